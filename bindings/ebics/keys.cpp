// zelvo.ebics module body: the DER reader, the backend key class of the
// OpenSSL layer (PKey) and EbicsKey, the RSA key of one EBICS key version.
// (X509: x509.cpp.)
#include "keys.hpp"

#include <openssl/crypto.h>

#include "zelvo/ebics/der.hpp"
#include "zelvo/ebics/openssl_calls.hpp"
#include "zelvo/ebics/pem.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::bind::ebics {

namespace core = zelvo::ebics;
using core::KeyVersion;

namespace {

using KeyClass = ValueClass<KeyState>;
using PKeyClass = ValueClass<BackendKey>;

// ---------------------------------------------------------------------------
// Host values

py::object int_of_bytes(const std::string& big_endian) { return int_of(BigInt::from_bytes(big_endian)); }

// An element of a key's numbers: bytes as an unsigned big-endian number,
// an integer as it is.
BigInt big_of(py::handle v) {
    // Bytes carry no sign here, so the result is at least zero; b"\x01\x00\x01" gives 65537.
    if (PyBytes_Check(v.ptr())) {
        Bytes b(v);
        return BigInt::from_bytes(b.view());
    }
    if (!PyLong_Check(v.ptr())) throw TypeError("RSA numbers must be integers or bytes");
    // The comparison gives 1 for a negative number, 0 for any other and -1 when the host raised.
    // The -1 must be passed on at once, or the pending host error would surface in a later,
    // unrelated call.
    int sign = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
    if (sign < 0) throw py::error_already_set();
    // The host's to_bytes refuses negative numbers unless told otherwise, so the magnitude is
    // converted and the sign put back at the end.
    py::object a = py::reinterpret_steal<py::object>(PyNumber_Absolute(v.ptr()));
    if (!a) throw py::error_already_set();
    // Rounds the bit count up to whole bytes: 65537 has 17 bits, (17 + 7) / 8 = 3, hence the bytes
    // 01 00 01. Zero has 0 bits and gives an empty byte string.
    long long bits = a.attr("bit_length")().cast<long long>();
    py::object raw = a.attr("to_bytes")((bits + 7) / 8, "big");
    BigInt out = BigInt::from_bytes(Bytes(raw).view());
    // Zero must not carry a sign, so that there is one form of it.
    out.negative = sign == 1 && !out.is_zero();
    return out;
}

// Builds a new dictionary for the exp, mod and hash properties at every read, so a caller that
// changes it does not change the key's state.
py::dict encoded_dict(const core::Encoded& e) {
    py::dict d;
    d["hex"] = py::str(e.hex);
    d["base64"] = py::str(e.base64);
    return d;
}

// Text as Latin-1 bytes (the host's encoding error above U+00FF), bytes as
// they are.
py::object latin1(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return v.attr("encode")("latin-1");
    // A value that is neither text nor bytes comes back unchanged. make_key_state therefore tests
    // the type of a passphrase again after this call.
    return py::reinterpret_borrow<py::object>(v);
}

// The prefix brings its own trailing blank and the version is quoted as its text form:
// "unsupported key version " and X9 give unsupported key version "X9".
[[noreturn]] void version_error(py::handle version, const char* prefix) {
    throw ValueError(std::string(prefix) + "\"" + py_str(version) + "\"");
}

// The version test through the class's table (a subclass may narrow it).
KeyVersion checked_version(py::handle cls, py::handle version, const char* prefix) {
    // The table is read from the class the caller used, and the core must know the version as
    // well. A subclass can thus take versions away, but an entry it adds still fails at the second
    // test unless the core has that version.
    py::object table = cls.attr("_KEY_VERSIONS");
    if (!has_item(table, version) || !PyUnicode_Check(version.ptr())) version_error(version, prefix);
    auto v = core::key_version(utf8(version));
    if (!v) version_error(version, prefix);
    return *v;
}

// ---------------------------------------------------------------------------
// PKey

void init_pkey(Module& m) {
    PKeyClass c(m, "PKey", "RSA key of the OpenSSL layer (private or public); in a certificate also a public\n"
                           "key of another algorithm.");
    // Being final, the class has no host subclasses, so a PKey taken in by make_key_state or
    // __eq__ has the behaviour defined here.
    c.final_class();
    c.property("algorithm", "The key's algorithm (RSA for every EBICS key).",
               [](BackendKey& k) { return py::object(py::str(k.algorithm)); });
    c.property("key_size", "The size of the key in bits.", [](BackendKey& k) -> py::object {
        return py::int_(core::key_bits(k));
    });
    c.property("n", "The RSA modulus (None for another algorithm).", [](BackendKey& k) -> py::object {
        // The rsa member is empty for a key of another algorithm, as a certificate may hold; it
        // must be tested before it is dereferenced, here and in the members below.
        if (!k.rsa) return py::none();
        return int_of_bytes(k.rsa->n());
    });
    c.property("e", "The RSA public exponent (None for another algorithm).", [](BackendKey& k) -> py::object {
        if (!k.rsa) return py::none();
        return int_of_bytes(k.rsa->e());
    });
    c.method("has_private", "self", "Whether the key holds a private part.", [](BackendKey& k, Call&) {
        return py::object(py::bool_(k.rsa && k.rsa->has_private()));
    });
    c.method("public_key", "self", "The public part of the key.", [](BackendKey& k, Call& a) -> py::object {
        // A key without a private part, or one of another algorithm, is returned as the same
        // object, not as a copy. A new PKey is made just when there is a private part to leave
        // out.
        if (!k.rsa || !k.rsa->has_private()) return py::reinterpret_borrow<py::object>(a.self());
        return make_backend_key(BackendKey{k.rsa->public_key(), nullptr, k.algorithm});
    });
    c.method("__eq__", "self, other", "Return self==value: equal public parts.", [](BackendKey& k, Call& a) -> py::object {
        // NotImplemented leaves the answer to the other operand and then to the host's default, so
        // comparing a PKey with, say, a number gives False and no error.
        if (!PyObject_TypeCheck(a["other"].ptr(), PKeyClass::type()))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        std::shared_ptr<BackendKey> o = PKeyClass::pin(a["other"]);
        // Private parts do not count: a private key equals the result of its own public_key().
        return py::bool_(core::same_public_key(k, *o));
    });
    c.method("__repr__", "self", "Return repr(self).", [](BackendKey& k, Call&) {
        int bits = core::key_bits(k);
        bool priv = k.rsa && k.rsa->has_private();
        return py::object(py::str("<PKey " + k.algorithm + " " + std::to_string(bits) + " bit " +
                                  (priv ? "private" : "public") + ">"));
    });
    static py::object* made = nullptr;
    // The class is built on the first run and the same object is put into the scope on later ones,
    // so type tests against PKeyClass keep holding for existing keys. The pointer is not deleted,
    // which avoids releasing a host object while the process is being torn down.
    if (made == nullptr) made = new py::object(c.finish());
    scope()["PKey"] = *made;
}

// ---------------------------------------------------------------------------
// EbicsKey

std::shared_ptr<KeyState> make_key_state(Call& a) {
    py::handle self = a.self();
    py::object version = a["version"], key = a["key"], passphrase = a["passphrase"];
    // The type of self, not EbicsKey itself, is passed on, so that a subclass's own version table
    // applies. This comes before the key is looked at: a bad version is reported even when the key
    // is bad too.
    KeyVersion v = checked_version(py::type::of(self), version, "Unsupported key version ");
    const core::Personality p = personality();
    std::optional<crypto::RsaKey> rsa;
    // The key may be a PKey, encoded text or bytes, or a sequence of numbers. The passphrase is
    // looked at for the encoded form alone; with the other two it is ignored.
    if (PyObject_TypeCheck(key.ptr(), PKeyClass::type())) {
        std::shared_ptr<BackendKey> k = PKeyClass::pin(key);
        // A PKey from a certificate can be of another algorithm; without this test the next line
        // would dereference an empty value.
        if (!k->rsa) throw TypeError("invalid type '" + py_str(py::type::of(key)) + "' for key");
        rsa = *k->rsa;
    } else if (PyUnicode_Check(key.ptr()) || PyBytes_Check(key.ptr())) {
        py::object data = latin1(key);
        // Unset and empty are kept apart: None hands the loader a null pointer, while an empty
        // passphrase hands it a pointer to an empty string.
        std::optional<std::string> pass;
        if (!passphrase.is_none()) {
            // Text becomes one byte per character, so "é" is the byte E9 and not the two bytes of
            // UTF-8. The export method encodes its passphrase the same way, which lets a key
            // exported under such a passphrase be loaded with it again.
            py::object pb = latin1(passphrase);
            if (!PyBytes_Check(pb.ptr())) throw TypeError("passphrase must be text or bytes");
            pass = std::string(Bytes(pb).view());
        }
        // Keeps the key's bytes reachable while the host lock is released; inside the lambda no
        // host object may be touched, just this view and plain C++ values.
        Bytes bytes(data);
        without_host_lock([&] {
            rsa = core::load_key(bytes.view(), pass ? &*pass : nullptr, p);
        });
        if (pass) OPENSSL_cleanse(pass->data(), pass->size());
    } else if (PyTuple_Check(key.ptr()) || PyList_Check(key.ptr())) {
        py::list items = new_list(key);
        std::vector<BigInt> numbers;
        for (py::handle item : items) numbers.push_back(big_of(item));
        // Three numbers and two are the accepted forms. Any other length goes to unpack_error with
        // the expected and the actual count, such as 2 and 4, before an element is read by index.
        if (numbers.size() == 3) {
            without_host_lock([&] { rsa = core::key_from_numbers(numbers[0], numbers[1], numbers[2]); });
        } else {
            if (numbers.size() != 2) core::detail::unpack_error(2, numbers.size());
            rsa = core::key_from_numbers(numbers[0], numbers[1]);
        }
    } else {
        throw TypeError("invalid type '" + py_str(py::type::of(key)) + "' for key");
    }
    // The certificate chain starts as an empty tuple, not None, since __str__, export and
    // set_certificate's callers treat it as a sequence.
    auto s = std::make_shared<KeyState>(KeyState{v, version, *rsa, {}, {}, {}, py::tuple()});
    // The encoded forms and the digest are worked out once here and then served by the properties
    // and __str__. They derive from the public numbers, so code that replaced the key in this
    // state would have to renew all three.
    std::string e = rsa->e(), n = rsa->n();
    s->exp = core::encode(e);
    s->mod = core::encode(n);
    s->hash = core::encode(core::public_key_digest(e, n));
    return s;
}

// Distinguished names from keyword arguments, in their order, checked as
// the certificate is built: names first missing, then the private key, then
// each keyword's name and value in turn.
core::NameEntries name_entries(const KeyState& s, const py::dict& kwargs) {
    if (kwargs.size() == 0) throw ValueError("missing distinguished names");
    // The same test serves certificates and signing requests, since both are signed with the key
    // itself.
    if (!s.key.has_private()) throw TypeError("private key required for signing");
    core::NameEntries dn;
    for (auto [k, v] : kwargs) {
        std::string name = utf8(k);
        if (!core::known_attribute(name)) throw AttributeError("invalid DN '" + name + "'");
        std::string value;
        // Text is passed on as UTF-8 while bytes go through as they are, without a check of their
        // encoding at this point.
        if (PyUnicode_Check(v.ptr())) value = utf8(v);
        else if (PyBytes_Check(v.ptr())) value = std::string(Bytes(v).view());
        else throw TypeError("value of '" + name + "' must be text or bytes");
        dn.emplace_back(std::move(name), std::move(value));
    }
    return dn;
}

// Looked up at each call and not kept, so the X509 class need not exist yet when EbicsKey is being
// set up.
py::object x509_class() { return scope()["X509"]; }

// set_certificate's chain: PEM texts split into their certificate blocks,
// everything that is no X509 yet made one.
py::list certificate_list(const py::list& chain) {
    py::list items;
    for (py::handle arg : chain) {
        py::object item = py::reinterpret_borrow<py::object>(arg);
        // Bytes with a PEM marker become text so that the next test splits them. Latin-1 maps
        // every byte to a character, so this decoding cannot fail. DER bytes without the marker
        // stay bytes and go to the X509 constructor whole.
        if (PyBytes_Check(item.ptr()) && Bytes(item).view().find("-----BEGIN ") != std::string_view::npos)
            item = item.attr("decode")("latin-1");
        if (PyUnicode_Check(item.ptr()) && utf8(item).find("-----BEGIN ") != std::string::npos) {
            // One argument can give several entries: a text with three certificate blocks adds
            // three, in their order. A text whose marker belongs to something else can add none,
            // which set_certificate has to handle.
            for (const std::string& block : zelvo::ebics::pem::certificate_blocks(utf8(item)))
                items.append(host_text(block));
        } else {
            items.append(item);
        }
    }
    // Conversion starts after all arguments are split, and an entry that already is an X509 keeps
    // its identity.
    py::object cls = x509_class();
    for (size_t i = 0; i < items.size(); ++i)
        if (!is_x509(items[i])) items[i] = cls(items[i]);
    return items;
}

void init_ebics_key(Module& m) {
    KeyClass c(m, "EbicsKey", "EBICS RSA key representation");
    py::object ns = py::module_::import("types").attr("SimpleNamespace");
    py::object pss = ns(py::arg("name") = "EMSA-PSS", py::arg("mgf") = "MGF1", py::arg("hash") = "SHA256",
                        py::arg("salt_length") = 32);
    py::object pkcs1 = ns(py::arg("name") = "EMSA-PKCS1-v1_5");
    py::dict versions;
    // A006 alone maps to the PSS description; the other versions share one PKCS1 object.
    // checked_version looks at the keys of this table, not at these values.
    for (std::string_view name : core::key_version_names())
        versions[py::str(std::string(name))] = name == "A006" ? pss : pkcs1;
    c.attr("_KEY_VERSIONS", versions);
    // The class alone carries a docstring; its members none.
    c.init("self, version, key, passphrase=None", nullptr, make_key_state);
    c.property("version", nullptr, [](KeyState& s) { return s.version_text; });
    c.property("exp", nullptr, [](KeyState& s) -> py::object { return encoded_dict(s.exp); });
    c.property("mod", nullptr, [](KeyState& s) -> py::object { return encoded_dict(s.mod); });
    c.property("hash", nullptr, [](KeyState& s) -> py::object { return encoded_dict(s.hash); });
    c.property("cert_chain", nullptr, [](KeyState& s) { return s.cert_chain; });
    c.method("__str__", "self", nullptr, [](KeyState& s, Call&) -> py::object {
        std::string cert;
        py::tuple chain = s.cert_chain;
        // Just the first certificate, the one set_certificate matched against this key, is shown;
        // without a chain a null pointer tells key_text to leave that part out.
        if (chain.size() > 0) cert = utf8(py::str(chain[0]));
        return host_text(core::key_text(s.version, s.exp, s.mod, s.hash, chain.size() > 0 ? &cert : nullptr));
    });
    c.class_method("new", "cls, version, bitlength=2048", nullptr,
                   [](Call& a) -> py::object {
                       py::handle cls = a.self();
                       // Tested before the key is generated, so that a wrong version does not cost
                       // the time of a key generation.
                       checked_version(cls, a["version"], "unsupported key version ");
                       long long bits = int_arg(a["bitlength"]);
                       std::optional<crypto::RsaKey> key;
                       std::exception_ptr failure;
                       // Generating a key can take long, so other host threads run meanwhile. A
                       // failure is carried out of the lambda and thrown again once the host lock
                       // is held.
                       without_host_lock([&] {
                           try {
                               key = core::generate_key(bits);
                           } catch (...) {
                               failure = std::current_exception();
                           }
                       });
                       if (failure) std::rethrow_exception(failure);
                       // Goes through the class's constructor, so a subclass gets an object of its
                       // own type and its own __init__ runs.
                       return cls(a["version"], make_backend_key(BackendKey{*key, nullptr, "RSA"}));
                   });
    c.method("has_private", "self", nullptr,
             [](KeyState& s, Call&) { return py::object(py::bool_(s.key.has_private())); });
    c.method("export", "self, format, passphrase=None, pkcs=8, include_certs=False", nullptr,
             [](KeyState& s, Call& a) -> py::object {
                 // The pkcs value is tested first, for DER as well: a wrong one is refused
                 // whatever the format.
                 py::object pkcs = a["pkcs"];
                 bool one = pkcs.equal(py::int_(1)), eight = pkcs.equal(py::int_(8));
                 if (!one && !eight) throw ValueError("invalid pkcs version");
                 py::object format = a["format"].attr("upper")();
                 // This is a truth test, unlike the None test on loading: an empty passphrase
                 // exports the key without encryption.
                 bool with_pass = truth(a["passphrase"]);
                 bool include = truth(a["include_certs"]);
                 if (format.equal(py::str("PEM"))) {
                     std::string pass;
                     if (with_pass) {
                         if (!s.key.has_private()) throw ValueError("encryption of public keys not supported");
                         py::object pb = latin1(a["passphrase"]);
                         pass = std::string(Bytes(pb).view());
                     }
                     std::string pem;
                     without_host_lock([&] {
                         pem = core::encode_key(s.key, core::KeyFormat::PEM, one ? 1 : 8, pass);
                     });
                     OPENSSL_cleanse(pass.data(), pass.size());
                     // The host string must be made before the PEM buffer is wiped. The wiping
                     // covers these C++ buffers, not the string handed to the caller.
                     py::str out = host_text(pem);
                     OPENSSL_cleanse(pem.data(), pem.size());
                     if (include) {
                         // Each certificate is added after a line break, in chain order. The loop
                         // holds its own reference to the tuple, so a set_certificate call made
                         // meanwhile does not alter what it walks over.
                         for (py::handle cert : py::tuple(s.cert_chain))
                             out = py::str("{}\n{}").format(out, cert.attr("export")("PEM"));
                     }
                     return out;
                 }
                 if (format.equal(py::str("DER"))) {
                     // Both refusals come before the key is encoded, so no unencrypted key bytes
                     // are produced for a call that fails here.
                     if (with_pass) throw ValueError("encryption of DER formatted keys not supported");
                     if (include) throw ValueError("certificates cannot be added to DER formatted key");
                     std::string der = core::encode_key(s.key, core::KeyFormat::DER, one ? 1 : 8);
                     py::bytes out = to_bytes(der);
                     OPENSSL_cleanse(der.data(), der.size());
                     return out;
                 }
                 throw ValueError("invalid format '" + py_str(format) + "'");
             });
    c.method("_create_certificate", "self, validity_period=5, **x509_dn", nullptr,
             [](KeyState& s, Call& a) -> py::object {
                 // The names and the private key are checked before the validity period is read,
                 // so their errors win when several arguments are wrong.
                 core::NameEntries dn = name_entries(s, a.args.extra);
                 long long years = int_arg(a["validity_period"]);
                 std::string der;
                 without_host_lock([&] {
                     der = core::create_certificate(s.key, s.version, years, dn);
                 });
                 return x509_class()(to_bytes(der));
             });
    c.method("set_certificate", "self, *x509_chain, **x509_dn", nullptr,
             [](KeyState& s, Call& a) -> py::object {
                 py::list chain = a.args.star;
                 py::dict dn = a.args.extra;
                 // With neither certificates nor names, both branches below are passed over and
                 // the chain is replaced by an empty one; that is how a chain is removed.
                 if (chain.size() > 0 && dn.size() > 0) throw ValueError("expected either x509_chain or x509_dn");
                 py::list certs;
                 if (chain.size() > 0) {
                     certs = certificate_list(chain);
                     // Reached when arguments were given but their PEM texts held no certificate
                     // block; the first entry is needed just below.
                     if (certs.size() == 0) throw IndexError("list index out of range");
                     std::shared_ptr<CertState> first = cert_state(certs[0]);
                     const auto& theirs = first->cert.public_key().rsa;
                     // The first certificate has to carry this key's modulus and exponent, and a
                     // key of another algorithm counts as a mismatch. The further certificates of
                     // the chain are not compared or checked for order here.
                     if (!theirs || theirs->n() != s.key.n() || theirs->e() != s.key.e())
                         throw ValueError("public keys do not match");
                 } else if (dn.size() > 0) {
                     // Called through the object, so a subclass's override is used. The keywords
                     // are passed on as they are: a validity_period=2 among them sets the period
                     // there and does not count as a name.
                     certs.append(call_back(a.self().attr("_create_certificate"), py::tuple(), dn));
                 }
                 // The chain is replaced as the last step, so an error in any step above leaves
                 // the former one in place.
                 s.cert_chain = py::tuple(certs);
                 return py::none();
             });
    c.method("create_csr", "self, **x509_dn", nullptr,
             [](KeyState& s, Call& a) -> py::object {
                 core::NameEntries dn = name_entries(s, a.args.extra);
                 std::string pem;
                 without_host_lock([&] {
                     pem = core::create_csr(s.key, dn);
                 });
                 return to_bytes(pem);
             });
    c.method("sign", "self, data", nullptr,
             [](KeyState& s, Call& a) -> py::object {
                 // Bytes is made under the host lock and outlives the lambda, which reads the data
                 // through it while other threads run. The signing scheme follows from the key's
                 // version.
                 Bytes data(a["data"]);
                 std::string sig;
                 without_host_lock([&] {
                     sig = core::sign(s.key, s.version, data.view());
                 });
                 return py::str(b64encode(sig));
             });
    c.method("verify", "self, data, signature", nullptr,
             [](KeyState& s, Call& a) -> py::object {
                 // The signature is decoded first, so malformed Base64 raises an error before the
                 // data is looked at, and does not count as a failed verification.
                 std::string sig = base64_arg(a["signature"]);
                 Bytes data(a["data"]);
                 bool ok;
                 without_host_lock([&] {
                     ok = core::verify(s.key, s.version, data.view(), sig);
                 });
                 return py::bool_(ok);
             });
    c.method("decrypt", "self, data", nullptr,
             [](KeyState& s, Call& a) -> py::object {
                 // The counterpart of encrypt: Base64 in and raw bytes out here, raw bytes in and
                 // Base64 text out there.
                 std::string cipher = base64_arg(a["data"]);
                 std::string plain;
                 without_host_lock([&] {
                     plain = core::decrypt(s.key, s.version, cipher, personality());
                 });
                 py::bytes out = to_bytes(plain);
                 // Wiped after the host's bytes object has taken its copy; the copy belongs to the
                 // caller.
                 OPENSSL_cleanse(plain.data(), plain.size());
                 return out;
             });
    c.method("encrypt", "self, data", nullptr,
             [](KeyState& s, Call& a) -> py::object {
                 Bytes data(a["data"]);
                 std::string cipher;
                 without_host_lock([&] {
                     cipher = core::encrypt(s.key, s.version, data.view(), personality());
                 });
                 return py::str(b64encode(cipher));
             });
    static py::object* made = nullptr;
    if (made == nullptr) made = new py::object(c.finish());
    scope()["EbicsKey"] = *made;
}

// ---------------------------------------------------------------------------
// DER reader

void init_der(Module& m) {
    internal(m, "parse_der_integer", "value", [](Args& a) -> py::object {
        Bytes b(a[0]);
        return int_of(core::der::parse_integer(b.view()));
    });
    internal(m, "parse_der_sequence", "value", [](Args& a) -> py::object {
        Bytes b(a[0]);
        py::list out;
        for (const core::der::Member& member : core::der::parse_sequence(b.view())) {
            // Integers come back as host ints and other members as bytes, in the order of the
            // sequence.
            if (const auto* i = std::get_if<BigInt>(&member)) out.append(int_of(*i));
            else out.append(to_bytes(std::get<std::string>(member)));
        }
        return out;
    });
    internal(m, "parse_der_time", "value", [](Args& a) -> py::object {
        // Text has no buffer, so it ends here with the same kind of error for every such value,
        // before Bytes is tried.
        if (PyObject_CheckBuffer(a[0].ptr()) == 0) throw ValueError("not a DER time value");
        Bytes b(a[0]);
        return to_py(core::der::parse_time(b.view()));
    });
}

}  // namespace

std::string base64_arg(py::handle v) {
    py::object data = PyUnicode_Check(v.ptr()) ? v.attr("encode")("ascii") : py::reinterpret_borrow<py::object>(v);
    Bytes b(data);
    // The try covers the decoding alone: the host's errors from encoding the text or reading the
    // buffer pass through unchanged.
    try {
        return b64decode(b.view());
    } catch (const ValueError& e) {
        raise_host_class(CustomError(core::base64_error_class, e.message()));
    }
}

// ---------------------------------------------------------------------------
// Shared with the other families

py::object int_of(const BigInt& v) {
    // Answered at once, because the parser below refuses an empty digit string, which a zero
    // without magnitude bytes would give.
    if (v.is_zero()) return py::int_(0);
    std::string hex = hexlify(v.magnitude);
    // Hexadecimal text is the bridge between the two number types: the magnitude 01 00 becomes
    // "0100" and then 256, or -256 when the sign is set. Base 16 is also exempt from the host's
    // limit on the digits of decimal text.
    py::object n = py::reinterpret_steal<py::object>(PyLong_FromString(hex.c_str(), nullptr, 16));
    if (!n) throw py::error_already_set();
    if (!v.negative) return n;
    py::object negative = py::reinterpret_steal<py::object>(PyNumber_Negative(n.ptr()));
    if (!negative) throw py::error_already_set();
    return negative;
}

std::shared_ptr<KeyState> key_state(py::handle key) { return KeyClass::pin(key); }
std::shared_ptr<BackendKey> backend_key(py::handle key) { return PKeyClass::pin(key); }

// The key is moved into shared state, so the new object does not follow later changes to the
// caller's value.
py::object make_backend_key(BackendKey key) { return PKeyClass::wrap(std::make_shared<BackendKey>(std::move(key))); }

// init_pkey has to run before a PKey is made or tested for, as it finishes that class. X509 is
// looked up in the scope when a certificate is needed, so it must be there by the first such call.
void init_keys(Module& m) {
    init_pkey(m);
    init_der(m);
    init_x509(m);
    init_ebics_key(m);
}

}  // namespace zelvo::bind::ebics
