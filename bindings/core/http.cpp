#include "core/http.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/internals.hpp"
#include "core/signals.hpp"
#include "core/values.hpp"

namespace zelvo::bind {

using http::TransferError;

namespace {

// Bytes from the wire as the host's http.client reads them (ISO-8859-1).
py::str latin1(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// A URL: as given (UTF-8), or a server's Location bytes that are not UTF-8.
py::str url_text(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (s != nullptr) return py::reinterpret_steal<py::str>(s);
    PyErr_Clear();
    return latin1(bytes);
}

const TransferError* transfer_error(const Error& e, TransferError::Category category) {
    const auto* t = dynamic_cast<const TransferError*>(&e);
    return t != nullptr && t->category() == category ? t : nullptr;
}

// URLError(reason): urllib's reason is the socket's OSError where there is
// one ("[Errno 111] Connection refused" is a ConnectionRefusedError, an
// unknown name a socket.gaierror, a connect time-out a TimeoutError), else
// the text.
py::object make_url_error(py::handle cls, const Error& e) {
    const TransferError* t = transfer_error(e, TransferError::Category::Url);
    if (t == nullptr) return py::object();
    py::object reason;
    if (t->os_errno() != 0) {
        std::string text = e.message();
        const std::string prefix = "[Errno " + std::to_string(t->os_errno()) + "] ";
        if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
        py::object kind = t->os_errno() < 0 ? py::module_::import("socket").attr("gaierror") : builtin("OSError");
        reason = kind(t->os_errno(), host_text(text));
    } else if (e.message() == "timed out") {
        reason = builtin("TimeoutError")(host_text(e.message()));
    } else {
        reason = host_text(e.message());
    }
    return py::reinterpret_borrow<py::object>(cls)(reason);
}

// CertificateError as the host's ssl module raises a failed verification:
// args (1, "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: ..."),
// `library` "SSL", `reason` "CERTIFICATE_VERIFY_FAILED", `verify_code` and
// `verify_message`. A failure of the TLS library itself keeps its own text as
// the one argument.
py::object make_certificate_error(py::handle cls, const Error& e) {
    const TransferError* t = transfer_error(e, TransferError::Category::Certificate);
    if (t == nullptr) return py::object();
    std::string text = e.message();
    const std::string prefix = "certificate verify failed: ";
    const bool verification = text.compare(0, prefix.size(), prefix) == 0;
    py::handle make = cls;
    py::object exc = verification ? make(py::int_(1), host_text("[SSL: CERTIFICATE_VERIFY_FAILED] " + text))
                                  : make(host_text(text));
    if (verification) {
        text.erase(0, prefix.size());
        exc.attr("library") = py::str("SSL");
        exc.attr("reason") = py::str("CERTIFICATE_VERIFY_FAILED");
    }
    exc.attr("verify_code") = py::int_(t->verify_code());
    exc.attr("verify_message") = host_text(text);
    return exc;
}

// HTTPError(url, code, reason, headers, fp) as urllib raises it: headers an
// http.client.HTTPMessage in the server's order, the body readable from fp.
py::object make_http_error(py::handle cls, const Error& e) {
    const TransferError* t = transfer_error(e, TransferError::Category::Http);
    if (t == nullptr) return py::object();
    py::object headers = py::module_::import("http.client").attr("HTTPMessage")();
    for (const auto& [name, value] : t->headers()) headers.attr("__setitem__")(latin1(name), latin1(value));
    py::object body = py::module_::import("io").attr("BytesIO")(py::bytes(t->body()));
    return py::reinterpret_borrow<py::object>(cls)(url_text(t->url()), py::int_(t->status()), latin1(t->reason()),
                                                   headers, body);
}

// Test hook: one transfer as the binding's callers make it; returns
// (status, [(name, value), ...], body). Without ca_file the CA bundle rule
// applies ("" is the system's default store).
py::tuple probe_http_fetch(py::object method, py::object url, py::object body, py::object content_type,
                           py::object timeout, py::object verify, py::object ca_file, py::object follow_redirects) {
    auto text = [](py::handle value, const char* what) {
        if (!PyUnicode_Check(value.ptr())) throw TypeError(std::string(what) + " must be a str");
        return utf8(value);
    };
    if (!body.is_none() && !PyBytes_Check(body.ptr())) throw TypeError("body must be bytes or None");
    std::optional<double> seconds;
    if (!timeout.is_none()) {
        seconds = PyFloat_AsDouble(timeout.ptr());
        if (*seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }
    http::Options o = http::with_timeout(seconds);
    o.verify = truth(verify);
    o.follow_redirects = truth(follow_redirects);
    o.ca_file = ca_file.is_none() ? host_ca_bundle() : fs_path(ca_file);
    if (o.ca_file.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    std::string_view document = body.is_none() ? std::string_view() : std::string_view(py::reinterpret_borrow<py::bytes>(body));
    http::Response r = host_fetch(text(method, "method"), text(url, "url"), document,
                                  content_type.is_none() ? std::string() : text(content_type, "content_type"),
                                  std::move(o));
    py::list headers;
    for (const auto& [name, value] : r.headers) headers.append(py::make_tuple(latin1(name), latin1(value)));
    return py::make_tuple(r.status, headers, py::bytes(r.body));
}

const InternalsAtStartup http_errors_and_hooks([] {
    register_exception(TransferError::timeout_error_class, PyExc_TimeoutError);
    register_exception_by_name(TransferError::url_error_class, &make_url_error);
    register_exception_by_name(TransferError::certificate_error_class, &make_certificate_error);
    register_exception_by_name(TransferError::http_error_class, &make_http_error);
    register_internals("zelvo", "_http_fetch",
                       py::cpp_function(&probe_http_fetch, py::name("_http_fetch"), py::arg("method"), py::arg("url"),
                                        py::arg("body") = py::none(), py::arg("content_type") = py::none(),
                                        py::arg("timeout") = py::none(), py::arg("verify") = true,
                                        py::arg("ca_file") = py::none(), py::arg("follow_redirects") = true));
    // The read timeout the calling thread's last stalled transfer applied and
    // the seconds of silence it gave up after: (timeout, silent).
    register_internals("zelvo", "_http_last_stall", py::cpp_function([] {
        http::StallRecord r = http::last_stall();
        return py::make_tuple(r.timeout, r.silent);
    }, py::name("_http_last_stall")));
    register_internals("zelvo", "_http_ca_bundle",
                       py::cpp_function([] { return host_path(host_ca_bundle()); }, py::name("_http_ca_bundle")));
});

}  // namespace

http::Response host_fetch(const std::string& method, const std::string& url, std::string_view body,
                          const std::string& content_type, http::Options options) {
    const bool post = method == "POST";
    if (!post && method != "GET") throw ValueError("method must be 'GET' or 'POST', not '" + method + "'");
    if (options.user_agent.empty()) options.user_agent = host_user_agent();
    options.cancel = [own = std::move(options.cancel)] {
        check_host_signals();
        return own && own();
    };
    std::shared_ptr<http::Transport> transport = http::transport();
    return without_host_lock(
        [&] { return post ? transport->post(url, body, content_type, options) : transport->get(url, options); });
}

const std::string& host_user_agent() {
    // An extension module loads only into the minor version it was built for.
    static const std::string agent =
        "Python-urllib/" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    return agent;
}

std::string host_ca_bundle() {
    py::object named = py::module_::import("os").attr("environ").attr("get")("SSL_CERT_FILE");
    if (!named.is_none() && truth(named)) return fs_path(named);
    py::object certifi;
    try {
        certifi = py::module_::import("certifi");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return std::string();
    }
    return fs_path(certifi.attr("where")());
}

}  // namespace zelvo::bind
