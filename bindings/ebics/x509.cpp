// zelvo.ebics module body: X509, one X.509 certificate of an EBICS key.
#include "keys.hpp"

#include "zelvo/ebics/pem.hpp"

namespace zelvo::bind::ebics {

namespace core = zelvo::ebics;

namespace {

using CertClass = ValueClass<CertState>;

// The DER of a certificate given as PEM or DER, text or bytes.
std::string der_of(py::handle cert) {
    // The marker is searched for anywhere in the input, so text ahead of the PEM block does no
    // harm; input without it is taken as DER.
    constexpr std::string_view marker = "-----BEGIN ";
    if (PyUnicode_Check(cert.ptr())) {
        TextView text(cert);
        if (text.view().find(marker) != std::string_view::npos) return core::pem::certificate_to_der(text.view());
        // Latin-1 maps U+0000 to U+00FF onto the byte of the same value, so DER held in a str
        // comes back unchanged: "\x30\x82" gives the bytes 30 82. A character above U+00FF raises
        // UnicodeEncodeError.
        return std::string(Bytes(cert.attr("encode")("latin-1")).view());
    }
    Bytes bytes(cert);
    if (bytes.view().find(marker) != std::string_view::npos) {
        // Latin-1 has a character for each byte value, so non-ASCII notes around the PEM block
        // cannot make this decoding fail.
        py::object text = py::bytes(bytes.view().data(), bytes.view().size()).attr("decode")("latin-1");
        return core::pem::certificate_to_der(utf8(text));
    }
    return std::string(bytes.view());
}

}  // namespace

std::shared_ptr<CertState> cert_state(py::handle cert) { return CertClass::pin(cert); }

bool is_x509(py::handle obj) {
    // The null test must come first, since PyObject_TypeCheck would read through the missing type.
    // Instances of subclasses pass too.
    return CertClass::type() != nullptr && PyObject_TypeCheck(obj.ptr(), CertClass::type());
}

void init_x509(Module& m) {
    // Holds the class across repeated runs of the module body: a later run binds the same type
    // object again, so certificates made earlier still pass is_x509.
    static py::object* made = nullptr;
    if (made != nullptr) {
        scope()["X509"] = *made;
        return;
    }
    CertClass c(m, "X509", "EBICS X509 certificate representation");
    c.init("self, cert", "Reads a certificate given as PEM or DER, text or bytes.", [](Call& a) {
        std::string der = der_of(a["cert"]);
        auto s = std::make_shared<CertState>(
            CertState{core::Certificate::parse(std::move(der), personality()), py::none()});
        // Built once from the parsed certificate, so the property hands out the same key object on
        // each access. If this throws, the constructor fails as a whole.
        s->public_key = make_backend_key(s->cert.public_key());
        return s;
    });
    c.property("version", "The X.509 version (1 or 3).",
               [](CertState& s) -> py::object { return py::int_(s.cert.version()); });
    c.property("serial", "The serial number.", [](CertState& s) { return int_of(s.cert.serial()); });
    c.property("not_before", "Start of the validity (UTC, without time zone).",
               [](CertState& s) { return to_py(s.cert.not_before()); });
    c.property("not_after", "End of the validity (UTC, without time zone).",
               [](CertState& s) { return to_py(s.cert.not_after()); });
    c.property("public_key", "The subject public key (a backend key).", [](CertState& s) { return s.public_key; });
    c.property("fingerprint", "SHA-256 of the DER, lower-case hexadecimal.",
               [](CertState& s) -> py::object { return py::str(s.cert.fingerprint()); });
    c.method("__str__", "self", "Return str(self).",
             [](CertState& s, Call&) -> py::object { return py::str(s.cert.text()); });
    c.method("export", "self, format", "The certificate as PEM (text) or DER (bytes).",
             [](CertState& s, Call& a) -> py::object {
                 // Upper-casing lets "pem" match; the error below therefore shows the upper-cased
                 // name, 'PKCS7' for "pkcs7".
                 py::object format = a["format"].attr("upper")();
                 if (format.equal(py::str("PEM"))) return py::str(s.cert.pem());
                 if (format.equal(py::str("DER"))) return to_bytes(s.cert.der());
                 throw ValueError("invalid format '" + py_str(format) + "'");
             });
    c.method("get_distinguished_names", "self",
             "The subject's attributes: short name to value (bytes); a later entry of a name\n"
             "replaces an earlier one.",
             [](CertState& s, Call&) -> py::object {
                 py::dict out;
                 // The subject is read from the DER on each call into a new dict, so a caller may
                 // change the result freely. A repeated name keeps its first position in the dict.
                 for (const auto& [name, value] : core::subject_entries(s.cert.der()))
                     out[py::str(name)] = to_bytes(value);
                 return out;
             });
    // Set only once the class is complete: if a step above throws, the pointer stays null and the
    // next run builds the class again.
    made = new py::object(c.finish());
    scope()["X509"] = *made;
}

}  // namespace zelvo::bind::ebics
