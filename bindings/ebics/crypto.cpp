// zelvo.ebics module body, its crypto and encoding helpers: nonce, AES-CBC
// with the EBICS padding, pack/unpack of order data and the date-range
// order parameters. (PBKDF2 and extract_zipfile: pbkdf2.cpp, zip.cpp.)
#include "ebics.hpp"

#include <climits>

#include "zelvo/calendar.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::bind::ebics {

namespace core = zelvo::ebics;

py::object internal(Module& m, const char* name, const char* declaration, Impl impl) {
    py::object f = make_function(name, name, declaration, nullptr, std::move(impl), m.mod(), false);
    scope()[name] = f;
    return f;
}

long long int_arg(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

namespace {

// An optional key or IV: a false value is none.
std::optional<Bytes> optional_bytes(py::handle value) {
    if (!truth(value)) return std::nullopt;
    return std::optional<Bytes>(std::in_place, value);
}

py::object py_aes(Args& a, bool encrypt) {
    Bytes data(a[0]), key(a[1]);
    std::optional<Bytes> iv = optional_bytes(a[2]);
    std::string_view ivv = iv ? iv->view() : std::string_view();
    // An IV that is given must be 16 bytes (an empty one is none, above).
    return to_bytes(maybe_released(data.view().size(), [&] {
        return encrypt ? core::aes_encrypt(data.view(), key.view(), ivv)
                       : core::aes_decrypt(data.view(), key.view(), ivv);
    }));
}

py::object py_pack(Args& a) {
    Bytes data(a[0]);
    std::optional<Bytes> key = optional_bytes(a[1]);
    std::string_view k = key ? key->view() : std::string_view();
    if (key && k.empty()) throw ValueError("Invalid key size (0) for AES.");
    std::string text = maybe_released(data.view().size(), [&] { return core::pack(data.view(), k); });
    return py::str(text);
}

py::object py_unpack(Args& a) {
    py::object data = a[0];
    // Text is Base64 in ASCII: the host's own encoder refuses anything else.
    if (PyUnicode_Check(data.ptr())) data = data.attr("encode")("ascii");
    if (!PyObject_CheckBuffer(data.ptr()))
        throw TypeError("argument should be a bytes-like object or ASCII string, not '" +
                        utf8(py::type::of(data).attr("__name__")) + "'");
    Bytes packed(data);
    std::optional<Bytes> key = optional_bytes(a[1]);
    std::string_view k = key ? key->view() : std::string_view();
    if (key && k.empty()) throw ValueError("Invalid key size (0) for AES.");
    return to_bytes(host_errors([&] {
        return maybe_released(packed.view().size(), [&] { return core::unpack(packed.view(), k); });
    }));
}

// A start or end of a period: a false value gives `fallback`, text or bytes
// are read as ISO 8601, anything else is taken as it is.
py::object period_value(py::handle value, const std::function<py::object()>& fallback) {
    if (!truth(value)) return fallback();
    py::object text;
    if (PyUnicode_Check(value.ptr())) {
        text = py::reinterpret_borrow<py::object>(value);
    } else if (PyBytes_Check(value.ptr())) {
        // Bytes are ASCII text: anything else is the host's UnicodeDecodeError.
        text = value.attr("decode")("ascii");
    } else {
        return py::reinterpret_borrow<py::object>(value);
    }
    IsoDate parsed = parse_iso8601(TextView(text).view());
    if (auto* d = std::get_if<Date>(&parsed)) return to_py(*d);
    if (auto* dt = std::get_if<DateTime>(&parsed)) return to_py(*dt);
    return py::none();  // not reached: empty values are false
}

py::object py_create_date_params(Args& a) {
    py::dict out;
    if (!truth(a[0]) && !truth(a[1])) return out;
    py::object start = period_value(a[0], [] { return date_class()(2000, 1, 1); });
    py::object end = period_value(a[1], [] { return to_py(calendar::today()); });
    // Each value formats itself: a date-time gives its own calendar date.
    py::object start_text = start.attr("strftime")("%Y-%m-%d");
    py::object end_text = end.attr("strftime")("%Y-%m-%d");
    py::dict range;
    range["Start"] = start_text;
    range["End"] = end_text;
    out["DateRange"] = range;
    return out;
}

}  // namespace

void init_crypto(Module& m) {
    init_pbkdf2(m);
    internal(m, "nonce", "size=16", [](Args& a) -> py::object {
        // The size as the host's random source reads it: a C size, so a
        // larger number is an OverflowError and an impossible one a
        // MemoryError.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(a[0].ptr()));
        if (!index) throw py::error_already_set();
        const Py_ssize_t size = PyLong_AsSsize_t(index.ptr());
        if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
        try {
            return py::str(core::nonce(size));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
    });
    init_zipfile(m);
    internal(m, "aes_encrypt", "data, key, iv=None", [](Args& a) { return py_aes(a, true); });
    internal(m, "aes_decrypt", "data, key, iv=None", [](Args& a) { return py_aes(a, false); });
    internal(m, "pack", "data, aes_key=None", py_pack);
    internal(m, "unpack", "data, aes_key=None", py_unpack);
    internal(m, "create_date_params", "start, end", py_create_date_params);
}

}  // namespace zelvo::bind::ebics
