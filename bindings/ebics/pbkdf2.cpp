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
};

Deriver& deriver_of(py::handle self) { return self.cast<Deriver&>(); }

std::shared_ptr<Deriver> make_deriver(Args& a) {
    py::handle passphrase = a[1];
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
    py::object digestmod = a[2].is_none() ? py::module_::import("hashlib").attr("sha1") : a[2];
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

py::object keyed_digest(py::handle obj) { return py::getattr(obj, "_hmac").attr("digest")(); }

py::object py_equal(Args& a) {
    py::object mine = keyed_digest(a[0]), theirs = keyed_digest(a[1]);
    return py::bool_(mine.equal(theirs));
}

}  // namespace

void init_pbkdf2(Module& m) {
    // A C++ type is bound once per process: a reload takes the same class.
    static py::object* made = nullptr;
    if (made != nullptr) {
        scope()["PBKDF2"] = *made;
        return;
    }
    py::class_<Deriver, std::shared_ptr<Deriver>> cls(m.mod(), "PBKDF2", py::module_local(),
                                                     "Password based key derivation function 2 (PKCS #5 v2.0)");
    def_init(cls, "self, passphrase, digestmod=None",
             "Keys the derivation with the passphrase (text or bytes, at least 8 long)\n"
             "and the digest of its HMAC (SHA-1 when None).",
             [](Args& a) { return make_deriver(a); });
    def_method(cls, "encrypt", "self, data, iterations=10000, keysize=16",
               "Wraps data under a key derived from the passphrase.", [](Args& a) -> py::object {
                   Deriver& d = deriver_of(a[0]);
                   Bytes data(a[1]);
                   long long iterations = int_arg(a[2]), keysize = int_arg(a[3]);
                   std::string blob;
                   {
                       py::gil_scoped_release release;
                       blob = d.pbkdf2->wrap(data.view(), iterations, keysize);
                   }
                   return to_bytes(blob);
               });
    def_method(cls, "decrypt", "self, data, keysize=16", "Unwraps data written by encrypt.",
               [](Args& a) -> py::object {
                   Deriver& d = deriver_of(a[0]);
                   Bytes data(a[1]);
                   long long keysize = int_arg(a[2]);
                   std::string plain;
                   {
                       py::gil_scoped_release release;
                       plain = d.pbkdf2->unwrap(data.view(), keysize);
                   }
                   py::bytes out = to_bytes(plain);
                   OPENSSL_cleanse(plain.data(), plain.size());
                   return out;
               });
    def_method(cls, "__eq__", "self, other", "Whether both derivers are keyed alike.", py_equal);
    def_method(cls, "__ne__", "self, other", "Whether the derivers are keyed differently.",
               [](Args& a) -> py::object { return py::bool_(!py_equal(a).cast<bool>()); });
    cls.attr("__hash__") = py::none();
    def_method(cls, "_prf", "self, msg", "The pseudo-random function of the derivation.",
               [](Args& a) -> py::object {
                   Deriver& d = deriver_of(a[0]);
                   Bytes msg(a[1]);
                   return to_bytes(d.pbkdf2->prf(msg.view()));
               });
    def_method(cls, "__call__", "self, length, salt, iterations=10000", "Derives length bytes from salt.",
               [](Args& a) -> py::object {
                   Deriver& d = deriver_of(a[0]);
                   long long length = int_arg(a[1]);
                   Bytes salt(a[2]);
                   long long iterations = int_arg(a[3]);
                   std::string key;
                   {
                       py::gil_scoped_release release;
                       key = d.pbkdf2->derive(length, salt.view(), iterations);
                   }
                   py::bytes out = to_bytes(key);
                   OPENSSL_cleanse(key.data(), key.size());
                   return out;
               });
    py::object hmac_getter = make_function(
        "_hmac", "PBKDF2._hmac", "self", nullptr,
        [](Args& a) -> py::object { return deriver_of(a[0]).hmac; }, cls, true);
    cls.attr("_hmac") = py::module_::import("builtins").attr("property")(hmac_getter.attr("__func__"),
                                                                          py::none(), py::none(),
                                                                          "The keyed HMAC (never fed).");
    made = new py::object(cls);
    scope()["PBKDF2"] = cls;
    py::delattr(m.mod(), "PBKDF2");
}

}  // namespace zelvo::bind::ebics
