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
    // The length is counted before encoding: characters of a text, bytes of
    // a byte string (the host's len(), so an object without one is its
    // TypeError).
    const Py_ssize_t counted = PyObject_Size(passphrase.ptr());
    if (counted < 0) throw py::error_already_set();
    const auto length = static_cast<size_t>(counted);
    if (length < 8) throw ValueError("passphrase must be at least 8 characters long");
    py::object key = PyUnicode_Check(passphrase.ptr()) ? passphrase.attr("encode")("utf-8")
                                                       : py::reinterpret_borrow<py::object>(passphrase);
    py::object digestmod = a.is_none("digestmod") ? py::module_::import("hashlib").attr("sha1") : a["digestmod"];
    // The host's HMAC takes bytes-like keys and refuses anything else.
    py::object hmac = py::module_::import("hmac").attr("new")(key, py::arg("digestmod") = digestmod);
    key = py::reinterpret_steal<py::object>(PyBytes_FromObject(key.ptr()));
    if (!key) throw py::error_already_set();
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

// The key size of wrapping and unwrapping, checked before anything else:
// any value that does not equal 16, 24 or 32 (text, None, 20) is refused
// with the same ValueError.
long long keysize_arg(py::handle value) {
    for (long long size : {16LL, 24LL, 32LL}) {
        int eq = PyObject_RichCompareBool(value.ptr(), py::int_(size).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq == 1) return size;
    }
    throw ValueError("keysize must be one of (16, 24, 32)");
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
    // The class has its docstring; its methods have none.
    c.init("self, passphrase, digestmod=None", nullptr, make_deriver);
    c.method("encrypt", "self, data, iterations=10000, keysize=16",
             nullptr, [](Deriver& d, Call& a) -> py::object {
                 const long long keysize = keysize_arg(a["keysize"]);
                 long long iterations = int_arg(a["iterations"]);
                 Bytes data(a["data"]);
                 std::string blob;
                 without_host_lock([&] {
                     blob = d.pbkdf2->wrap(data.view(), iterations, keysize);
                 });
                 return to_bytes(blob);
             });
    c.method("decrypt", "self, data, keysize=16", nullptr,
             [](Deriver& d, Call& a) -> py::object {
                 const long long keysize = keysize_arg(a["keysize"]);
                 Bytes data(a["data"]);
                 std::string plain;
                 without_host_lock([&] {
                     plain = d.pbkdf2->unwrap(data.view(), keysize);
                 });
                 return secret_bytes(plain);
             });
    c.method("__eq__", "self, other", nullptr,
             [](Deriver& d, Call& a) -> py::object { return py::bool_(keyed_alike(d, a["other"])); });
    c.method("__ne__", "self, other", nullptr,
             [](Deriver& d, Call& a) -> py::object { return py::bool_(!keyed_alike(d, a["other"])); });
    c.method("_prf", "self, msg", nullptr,
             [](Deriver& d, Call& a) -> py::object {
                 Bytes msg(a["msg"]);
                 return to_bytes(d.pbkdf2->prf(msg.view()));
             });
    c.method("__call__", "self, length, salt, iterations=10000", nullptr,
             [](Deriver& d, Call& a) -> py::object {
                 long long length = int_arg(a["length"]);
                 long long iterations = int_arg(a["iterations"]);
                 if (PyUnicode_Check(a["salt"].ptr())) {
                     // A text salt passes the length and count checks as
                     // bytes would; it fails only where the first block
                     // joins it with the block number.
                     if (PyUnicode_GET_LENGTH(a["salt"].ptr()) < 8)
                         throw ValueError("salt must be at least 8 characters long");
                     if (iterations < 1000) throw ValueError("number of iterations must be at least 1000");
                     if (length <= 0) return py::bytes();
                     throw TypeError("can only concatenate str (not \"bytes\") to str");
                 }
                 Bytes salt(a["salt"]);
                 std::string key;
                 without_host_lock([&] {
                     key = d.pbkdf2->derive(length, salt.view(), iterations);
                 });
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
