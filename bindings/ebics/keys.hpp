// The key and certificate classes of zelvo.ebics as the other families of
// the module reach them: the C++ state behind an EbicsKey, an X509 and a
// backend key object, checked.
#pragma once

#include "ebics.hpp"

#include <memory>

#include "core/class_builder.hpp"
#include "zelvo/ebics/keys.hpp"
#include "zelvo/ebics/x509.hpp"

namespace zelvo::bind::ebics {

// A key of the OpenSSL layer, as the host holds it (class `PKey`): an RSA
// key, or in a certificate a public key of another algorithm.
using BackendKey = zelvo::ebics::SubjectKey;

struct KeyState {
    zelvo::ebics::KeyVersion version;
    py::object version_text;  // the version as given
    crypto::RsaKey key;
    zelvo::ebics::Encoded exp, mod, hash;
    py::object cert_chain;  // tuple of X509
    template <class V>
    void visit(V&& v) const {
        v(version_text);
        v(cert_chain);
    }
};

struct CertState {
    zelvo::ebics::Certificate cert;
    py::object public_key;  // a PKey, made once
    template <class V>
    void visit(V&& v) const {
        v(public_key);
    }
};

// The state of an EbicsKey / X509 / PKey object (TypeError for another object).
std::shared_ptr<KeyState> key_state(py::handle key);
std::shared_ptr<CertState> cert_state(py::handle cert);
std::shared_ptr<BackendKey> backend_key(py::handle key);

// A host int of a core integer.
py::object int_of(const BigInt& v);

// A PKey object holding `key`.
py::object make_backend_key(BackendKey key);

// Whether `obj` is an X509 (or a subclass's) object.
bool is_x509(py::handle obj);

// Base64 text or bytes to bytes, as the package's b64decode: text must be
// ASCII (the host's encoding error), bad padding raises binascii.Error.
std::string base64_arg(py::handle v);

// Families (called by init_crypto's successor in the body's order).
void init_x509(Module& m);  // X509

}  // namespace zelvo::bind::ebics
