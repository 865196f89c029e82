// The SEPA info line of mandate PDFs as the module's internal functions
// _sepa_info, get_sepa_info and set_sepa_info (no attributes of the module).
#include "core/json.hpp"
#include "support.hpp"
#include "zelvo/pdf.hpp"
#include "zelvo/sepa_info.hpp"
#include "zelvo/sepa/mandate.hpp"

namespace zelvo::bind::sepa {

namespace {

py::object info_line_call(py::handle path, py::handle data, py::handle get_title, LockFile* held) {
    std::string file = fs_path(path);
    if (!data.is_none()) {
        // Encoded before the file is touched: a record without JSON form
        // leaves it alone.
        std::string payload = sepa_info::encode_payload(json_from_py(data));
        without_host_lock([&] {
            zelvo::sepa::write_info_line(file, payload, held);
        });
        return py::none();
    }
    int title = PyObject_IsTrue(get_title.ptr());
    if (title < 0) throw py::error_already_set();
    zelvo::sepa::InfoLineRead r;
    without_host_lock([&] {
        r = zelvo::sepa::read_info_line(file, title != 0, held);
    });
    py::object record = r.payload ? json_to_py(sepa_info::decode_payload(*r.payload)) : py::dict();
    if (!title) return record;
    return py::make_tuple(record, host_text(*r.title));
}

}  // namespace

py::object get_sepa_info(py::handle path, bool get_title, LockFile* held) {
    return info_line_call(path, py::none(), py::bool_(get_title), held);
}

void set_sepa_info(py::handle path, py::handle data, LockFile* held) {
    info_line_call(path, data, py::bool_(false), held);
}

void init_sepa_info(Module& m) {
    register_internals(m.name(), "_sepa_info",
                       internal_function(m, "_sepa_info", "path, data=None, get_title=False", [](Args& a) {
                           return info_line_call(a[0], a[1], a[2], nullptr);
                       }));
    register_internals(m.name(), "get_sepa_info",
                       internal_function(m, "get_sepa_info", "path, get_title=False", [](Args& a) {
                           return info_line_call(a[0], py::none(), a[1], nullptr);
                       }));
    register_internals(m.name(), "set_sepa_info",
                       internal_function(m, "set_sepa_info", "path, data", [](Args& a) {
                           info_line_call(a[0], a[1], py::bool_(false), nullptr);
                           return py::none();
                       }));
    // The same under a LockFile of the file that the caller holds, as the
    // mandate directory reads, changes and writes a record under one lock.
    register_internals(m.name(), "sepa_info_locked",
                       internal_function(m, "sepa_info_locked", "lock, path, data=None, get_title=False",
                                         [](Args& a) {
                                             std::shared_ptr<LockFile> held = core_lockfile(a[0]);
                                             return info_line_call(a[1], a[2], a[3], held.get());
                                         }));
    // Test hook: a one-page mandate PDF of the library's own writer, with the
    // record as its info line (None: no line) and the title given.
    register_internals(
        m.name(), "write_test_pdf",
        internal_function(m, "write_test_pdf", "path: fspath, record=None, title: str = '', compress: bool = True",
                          [](Args& a) {
                              zelvo::pdf::Document doc;
                              doc.set_compression(a[3].cast<bool>());
                              doc.set_title(utf8(a[2]));
                              doc.add_page();
                              doc.set_font("Helvetica", "", 12);
                              doc.cell(0, 10, "SEPA-Lastschriftmandat");
                              if (!a.is_none(1)) doc.set_sepa_info(json_from_py(a[1]));
                              doc.output(utf8(a[0]));
                              return py::none();
                          }));
}

}  // namespace zelvo::bind::sepa
