// zelvo.ebics module body: the PBKDF2 deriver of the key ring, which also
// wraps and unwraps private keys under its passphrase.
#include "ebics.hpp"

#include <openssl/crypto.h>

#include <memory>

namespace zelvo::bind::ebics {

namespace {

namespace core = zelvo::ebics;

struct Deriver {
    std::unique_ptr<core::Pbkdf2> pbkdf2;
    py::object hmac;  // the host's keyed HMAC object, never fed

    template <class V>
    void visit(V&& v) const {
        v(hmac);
    }
};

std::shared_ptr<Deriver> make_deriver(Call& a) {
    py::handle passphrase = a["passphrase"];
    py::object key;
    size_t length = 0;
    if (PyUnicode_Check(passphrase.ptr())) {
        length = static_cast<size_t>(PyUnicode_GET_LENGTH(passphrase.ptr()));
        if (length >= 8) key = passphrase.attr("encode")("utf-8");
    } else if (PyBytes_Check(passphrase.ptr())) {
        length = static_cast<size_t>(PyBytes_GET_SIZE(passphrase.ptr()));
        key = py::reinterpret_borrow<py::object>(passphrase);
    } else {
        throw TypeError("object of type '" + utf8(py::type::of(passphrase).attr("__name__")) + "' has no len()");
    }
    if (length < 8) throw ValueError("passphrase must be at least 8 characters long");
    py::object digestmod = a.is_none("digestmod") ? py::module_::import("hashlib").attr("sha1") : a["digestmod"];
    py::object hmac = py::module_::import("hmac").attr("new")(key, py::arg("digestmod") = digestmod);
    std::string name = utf8(hmac.attr("name"));
    crypto::Digest digest;
    if (name == "hmac-sha1") digest = crypto::Digest::SHA1;
    else if (name == "hmac-sha256") digest = crypto::Digest::SHA256;
    else throw ValueError("unsupported digest for PBKDF2: " + name.substr(name.find('-') + 1));
    auto d = std::make_shared<Deriver>();
    d->pbkdf2 = std::make_unique<core::Pbkdf2>(std::string_view(PyBytes_AS_STRING(key.ptr()),
                                                                static_cast<size_t>(PyBytes_GET_SIZE(key.ptr()))),
                                               length, digest);
    d->hmac = std::move(hmac);
    return d;
}

// Both derivers keyed alike: the digests of their keyed HMACs (the HMAC of
// the empty message) are equal. The other operand's `_hmac` is read, so an
// object without one raises AttributeError.
bool keyed_alike(const Deriver& d, py::handle other) {
    py::object mine = d.hmac.attr("digest")();
    py::object theirs = py::getattr(other, "_hmac").attr("digest")();
    return mine.equal(theirs);
}

// Bytes that were secret (a derived key, an unwrapped private key) as the
// host's bytes; the C++ copy is cleansed.
py::object secret_bytes(std::string& secret) {
    py::bytes out = to_bytes(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return out;
}

py::object make_class(Module& m) {
    ValueClass<Deriver> c(m, "PBKDF2", "Password based key derivation function 2 (PKCS #5 v2.0)");
    c.init("self, passphrase, digestmod=None",
           "Keys the derivation with the passphrase (text or bytes, at least 8 long)\n"
           "and the digest of its HMAC (SHA-1 when None).",
           make_deriver);
    c.method("encrypt", "self, data, iterations=10000, keysize=16",
             "Wraps data under a key derived from the passphrase.", [](Deriver& d, Call& a) -> py::object {
                 Bytes data(a["data"]);
                 long long iterations = int_arg(a["iterations"]), keysize = int_arg(a["keysize"]);
                 std::string blob;
                 {
                     py::gil_scoped_release release;
                     blob = d.pbkdf2->wrap(data.view(), iterations, keysize);
                 }
                 return to_bytes(blob);
             });
    c.method("decrypt", "self, data, keysize=16", "Unwraps data written by encrypt.",
             [](Deriver& d, Call& a) -> py::object {
                 Bytes data(a["data"]);
                 long long keysize = int_arg(a["keysize"]);
                 std::string plain;
                 {
                     py::gil_scoped_release release;
                     plain = d.pbkdf2->unwrap(data.view(), keysize);
                 }
                 return secret_bytes(plain);
             });
    c.method("__eq__", "self, other", "Whether both derivers are keyed alike.",
             [](Deriver& d, Call& a) -> py::object { return py::bool_(keyed_alike(d, a["other"])); });
    c.method("__ne__", "self, other", "Whether the derivers are keyed differently.",
             [](Deriver& d, Call& a) -> py::object { return py::bool_(!keyed_alike(d, a["other"])); });
    c.method("_prf", "self, msg", "The pseudo-random function of the derivation.",
             [](Deriver& d, Call& a) -> py::object {
                 Bytes msg(a["msg"]);
                 return to_bytes(d.pbkdf2->prf(msg.view()));
             });
    c.method("__call__", "self, length, salt, iterations=10000", "Derives length bytes from salt.",
             [](Deriver& d, Call& a) -> py::object {
                 long long length = int_arg(a["length"]);
                 Bytes salt(a["salt"]);
                 long long iterations = int_arg(a["iterations"]);
                 std::string key;
                 {
                     py::gil_scoped_release release;
                     key = d.pbkdf2->derive(length, salt.view(), iterations);
                 }
                 return secret_bytes(key);
             });
    c.property("_hmac", "The HMAC keyed with the passphrase (never fed).",
               [](Deriver& d) { return d.hmac; });
    return c.finish();
}

}  // namespace

std::shared_ptr<const core::Pbkdf2> pbkdf2_of(py::handle deriver) {
    if (deriver.is_none()) return nullptr;
    std::shared_ptr<Deriver> d = ValueClass<Deriver>::pin(deriver);
    return std::shared_ptr<const core::Pbkdf2>(d, d->pbkdf2.get());
}

void init_pbkdf2(Module& m) {
    // The class of a C++ state is made once per process: a reload binds the
    // same class, so derivers made before it keep working.
    static py::object* made = nullptr;
    if (made == nullptr) made = new py::object(make_class(m));
    scope()["PBKDF2"] = *made;
}

}  // namespace zelvo::bind::ebics
