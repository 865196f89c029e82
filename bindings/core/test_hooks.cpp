// The package's own test hooks (zelvo.__loader__._accepts, ...): the argument
// checker, the error translation, the byte-to-text rule, the lock file, the
// XML dictionary form, the SEPA info line, the faults of the file code and
// the function slots, each
// reachable without a module of its own.
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "binding.hpp"
#include "core/json.hpp"

namespace zelvo::bind {

namespace {

py::object probe_accepts(const std::string& declaration, const std::string& name) {
    auto sig = std::make_shared<Signature>(name, declaration);
    return py::cpp_function([sig](py::args args, py::kwargs kwargs) {
        Args a = sig->bind(args, kwargs);
        py::list named;
        for (auto& v : a.named) named.append(v);
        // A declaration without `*name` or `**name` leaves them null: shown empty.
        return py::make_tuple(named, a.star ? py::list(a.star) : py::list(), a.extra ? py::dict(a.extra) : py::dict());
    });
}

// Raises the host exception that a core error of this kind becomes: a
// built-in kind by its host name, else a custom error of that qualified
// class name, constructed with `args` when there are any.
void probe_raise(const std::string& kind, const std::string& message, py::args payload) {
    static const std::pair<const char*, ErrorKind> kinds[] = {
        {"ValueError", ErrorKind::Value}, {"TypeError", ErrorKind::Type},
        {"RuntimeError", ErrorKind::Runtime}, {"KeyError", ErrorKind::Key},
        {"IndexError", ErrorKind::Index}, {"NotImplementedError", ErrorKind::NotImplemented},
        {"ImportError", ErrorKind::Import}, {"OverflowError", ErrorKind::Overflow},
        {"AttributeError", ErrorKind::Attribute}, {"OSError", ErrorKind::OS},
        {"InvalidOperation", ErrorKind::DecimalInvalidOperation}};
    for (auto& [name, k] : kinds)
        if (kind == name) throw Error(k, message);
    if (kind == "std::out_of_range") throw std::out_of_range(message);
    if (kind == "std::bad_alloc") throw std::bad_alloc();
    if (kind == "unknown") throw 42;
    std::vector<ErrorArg> args;
    for (auto a : payload) {
        if (a.is_none())
            args.push_back(ErrorArg::none());
        else if (PyLong_CheckExact(a.ptr()))
            args.push_back(ErrorArg(a.cast<long long>()));
        else
            args.push_back(ErrorArg(text_utf8(a)));
    }
    throw CustomError(kind, message, std::move(args));
}

// Test hook with the calling convention of the byte-to-text conversion.
py::object probe_bytes2string(py::args args, py::kwargs kwargs) {
    bool deep = false, copy = true;
    for (auto item : kwargs) {
        std::string k = py_str(item.first);
        if (k == "deep") deep = py::bool_(py::reinterpret_borrow<py::object>(item.second));
        else if (k == "copy") copy = py::bool_(py::reinterpret_borrow<py::object>(item.second));
    }
    if (args.size() == 1) return bytes2string(args[0], deep, copy);
    py::list out;
    for (auto a : args) out.append(bytes2string(a, deep, copy));
    return out;
}

// Parses an XML document and returns its dictionary form (a test hook):
// built while parsing ("stream"), from the parsed tree ("element") or
// through the core's DictValue ("value").
py::object probe_xml_to_dict(py::bytes data, bool consistent, const std::string& via) {
    std::string_view view = data;
    if (via == "stream") return xml_parse_to_py_dict(view, consistent);
    if (via == "element") return xml_to_py_dict(xml::XML(view), consistent);
    if (via == "value") {
        xml::DictValue v;
        without_host_lock([&] {
            v = xml::XML(view).to_dict(consistent);
        });
        return to_py(v);
    }
    throw ValueError("via must be 'stream', 'element' or 'value'");
}
// Makes a checked function that returns its bound arguments, as the module
// bodies make theirs: each takes a function slot.
py::object probe_make_function(const std::string& name, const std::string& declaration) {
    py::object scope = py::module_::import("zelvo");
    return make_function(name, name, declaration, nullptr, [](Args& a) -> py::object {
        py::list named;
        for (auto& v : a.named) named.append(v);
        return named;
    }, scope, false);
}

template <class F, class... Extra>
void hook(const char* name, F&& f, const Extra&... extra) {
    register_internals("zelvo", name, py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

const InternalsAtStartup package_hooks([] {
    hook("_accepts", &probe_accepts, py::arg("declaration"), py::arg("name") = "f");
    hook("_raise", &probe_raise);
    hook("_bytes2string", &probe_bytes2string);
    hook("_lockfile", [](py::object path, py::object mode, double timeout) {
        return make_lockfile(path, mode, timeout);
    }, py::arg("path"), py::arg("mode") = py::none(), py::arg("timeout") = 0.5);
    // Faults of the file code at a named point ("stop", "kill", "errno:<n>";
    // empty clears it), for the crash tests of temporary files and locks.
    hook("_file_fault", [](const std::string& point, const std::string& action) {
        file_faults::set(point, action);
    }, py::arg("point"), py::arg("action") = "");
    // The SEPA info line: the line of a record, the record of a payload.
    hook("_sepa_info_line", [](py::handle record) { return sepa_info::line(json_from_py(record)); },
         py::arg("record"));
    hook("_sepa_info_read", [](const std::string& payload) { return json_to_py(sepa_info::decode_payload(payload)); },
         py::arg("payload"));
    hook("_xml_to_dict", &probe_xml_to_dict, py::arg("data"), py::arg("consistent") = false,
         py::arg("via") = "stream");
    hook("_make_function", &probe_make_function, py::arg("name"), py::arg("declaration"));
    hook("_function_slots", [] { return py::make_tuple(function_slots_used(), kFunctionSlots); });
    // How long the end of the program waits for daemon threads in a call.
    hook("_exit_wait", [](double seconds) { set_exit_wait_for_tests(seconds); }, py::arg("seconds"));
    hook("_calls_inside", [] { return calls_inside_for_tests(); });
    // Helper jobs that begin as the end of the program stops the threads at work.
    hook("_exit_late_helpers", [](bool on) { set_late_helpers_for_tests(on); }, py::arg("on"));
});

}  // namespace

}  // namespace zelvo::bind
