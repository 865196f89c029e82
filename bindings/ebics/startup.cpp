// Start-up of zelvo.ebics: the CA bundle, the sibling modules and the
// choice of the cryptographic library's personality.
#include "ebics.hpp"

#include "core/http.hpp"

#include <sys/stat.h>

#include <optional>

namespace zelvo::bind::ebics {

namespace {

std::optional<zelvo::ebics::Personality>& chosen() {
    static std::optional<zelvo::ebics::Personality> p;
    return p;
}

std::string& bundle() {
    static auto* s = new std::string();
    return *s;
}

bool is_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The CA bundle of the verified HTTPS transport, by the library's one rule
// (host_ca_bundle: SSL_CERT_FILE when set, else certifi's bundle), and when
// that names none, the system's default bundle file. A SSL_CERT_FILE naming
// no file fails rather than trusting another bundle than the one asked for;
// without any bundle the import fails.
std::string resolve_ca_bundle() {
    std::string path = host_ca_bundle();
    if (!path.empty()) {
        if (is_file(path)) return path;
        py::object named = py::module_::import("os").attr("environ").attr("get")("SSL_CERT_FILE");
        if (truth(named))
            throw ImportError("CA bundle not found: SSL_CERT_FILE names no file ('" + path + "')");
    }
    py::object paths = py::module_::import("ssl").attr("get_default_verify_paths")();
    py::object cafile = paths.attr("cafile");
    if (!cafile.is_none()) {
        std::string system = utf8(py::module_::import("os").attr("fsdecode")(cafile));
        if (is_file(system)) return system;
    }
    throw ImportError("no CA bundle found: set SSL_CERT_FILE or install certifi");
}

// `from <module> import <names>` into the scope: a missing name is the
// host's ImportError for it, with its name and path.
void import_from(const char* module, std::initializer_list<const char*> names) {
    py::module_ mod = py::module_::import(module);
    for (const char* name : names) {
        PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
        if (value != nullptr) {
            scope()[name] = py::reinterpret_steal<py::object>(value);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object path = py::getattr(mod, "__file__", py::none());
        py::object where = path.is_none() ? py::str("unknown location") : py::str(path);
        py::str message = py::str("cannot import name {!r} from {!r} ({})").format(name, module, where);
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            message, py::arg("name") = module, py::arg("path") = path);
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
}

// The setting `zelvo.cryptolib`, as the choice reads it.
zelvo::ebics::Setting read_setting() {
    using Kind = zelvo::ebics::Setting::Kind;
    // A missing setting is none; any other failure to read it is the caller's.
    py::object package = py::module_::import("zelvo");
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(package.ptr(), "cryptolib"));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    if (!truth(value)) return {};
    for (auto [text, kind] : {std::pair{"pycrypto", Kind::PyCrypto}, std::pair{"cryptography", Kind::Cryptography}}) {
        int eq = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq == 1) return {kind, {}};
    }
    return {Kind::Unknown, text_utf8(py::str(value))};
}

// Raises the choice's failure with the ImportErrors handled before it as
// its context chain, as the host shows them.
[[noreturn]] void raise_choice_failure(const zelvo::ebics::Choice& c) {
    py::object context;
    for (const std::string& message : c.context) {
        py::object e = py::reinterpret_borrow<py::object>(PyExc_ImportError)(py::str(message));
        if (context) PyException_SetContext(e.ptr(), context.release().ptr());
        context = e;
    }
    PyObject* kind = c.error_kind == ErrorKind::Import ? PyExc_ImportError : PyExc_ValueError;
    py::object error = py::reinterpret_borrow<py::object>(kind)(host_text(c.error));
    if (context) PyException_SetContext(error.ptr(), context.release().ptr());
    PyErr_SetObject(kind, error.ptr());
    throw py::error_already_set();
}

// Chooses once per process; a later start-up (a reload) keeps the choice
// and does not read the setting again.
void choose_library() {
    if (chosen()) return;
    const zelvo::ebics::LibraryProbe openssl = zelvo::ebics::openssl_probe();
    zelvo::ebics::Choice c = zelvo::ebics::choose_library(read_setting(), openssl, openssl);
    if (!c.personality) raise_choice_failure(c);
    py::object log = logger("zelvo.ebics");
    if (*c.personality == zelvo::ebics::Personality::PyCrypto) {
        call_back_with(log.attr("debug"), "using crypto package PyCrypto %s", openssl.version);
    } else {
        call_back_with(log.attr("debug"), "using crypto package cryptography %s (%s)", openssl.version, "openssl");
    }
    chosen() = c.personality;
}

// The personality's names in the module scope: `cryptography` is None for
// "pycrypto"; for "cryptography" it stands for that library (its
// __version__ the OpenSSL version) and CRYPTO_BACKEND for its back end.
void bind_personality() {
    py::dict& s = scope();
    if (personality() == zelvo::ebics::Personality::PyCrypto) {
        s["cryptography"] = py::none();
        return;
    }
    py::module_ lib = py::reinterpret_steal<py::module_>(PyModule_New("zelvo.ebics.openssl"));
    if (!lib) throw py::error_already_set();
    lib.attr("__doc__") = py::str("The OpenSSL layer in its \"cryptography\" personality.");
    lib.attr("__version__") = py::str(zelvo::ebics::openssl_version());
    s["cryptography"] = lib;
    s["CRYPTO_BACKEND"] = py::module_::import("types").attr("SimpleNamespace")(py::arg("name") = "openssl");
}

}  // namespace

py::dict& scope() {
    static auto* d = new py::dict();
    return *d;
}

zelvo::ebics::Personality personality() {
    if (!chosen()) throw RuntimeError("zelvo.ebics is not loaded");
    return *chosen();
}

const std::string& ca_bundle() { return bundle(); }

std::string replace_ca_bundle(std::string path) {
    std::string old = std::move(bundle());
    bundle() = std::move(path);
    return old;
}

void startup(Module& m) {
    // A reload starts from an empty scope, as a fresh module body would.
    scope().clear();
    bundle() = resolve_ca_bundle();
    scope()["ca_certs"] = py::str(bundle());
    import_from("zelvo.sepa", {"SEPACreditTransfer", "SEPADirectDebit"});
    import_from("zelvo.swift", {"parse_mt940"});
    choose_library();
    bind_personality();
    register_internals(m.name(), scope());
    // Host classes the module's core errors name, wherever they are raised
    // from (binascii.Error for a key file's bad Base64, zlib.error for
    // damaged order data): imported when first raised.
    for (const char* cls : {zelvo::ebics::base64_error_class, zelvo::ebics::zlib_error_class, "zipfile.BadZipFile"})
        register_exception_by_name(cls);
}

// ---------------------------------------------------------------------------
// Helpers

Bytes::Bytes(py::handle value) {
    if (PyObject_GetBuffer(value.ptr(), &buf_, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        throw TypeError("a bytes-like object is required, not '" + utf8(py::type::of(value).attr("__name__")) +
                        "'");
    }
}

Bytes::~Bytes() { PyBuffer_Release(&buf_); }

void raise_host_class(const Error& e) {
    const std::string& qual = e.custom();
    size_t dot = qual.rfind('.');
    if (dot == std::string::npos) throw e;
    py::object cls = py::module_::import(qual.substr(0, dot).c_str()).attr(qual.substr(dot + 1).c_str());
    PyErr_SetObject(cls.ptr(), host_text(e.message()).ptr());
    throw py::error_already_set();
}

}  // namespace zelvo::bind::ebics
