// zelvo.ebics module body: extract_zipfile, the members of a downloaded ZIP
// archive by name, raw or as parsed XML in dictionary form.
#include "ebics.hpp"

#include "zelvo/zip.hpp"

namespace zelvo::bind::ebics {

namespace {

// The failures of the host's zipfile: BadZipFile for data that is no
// archive or a damaged entry, RuntimeError for an encrypted entry,
// NotImplementedError for a compression method or another feature it does
// not implement. Contents
// beyond the reader's limit stay a ValueError.
[[noreturn]] void raise_zip_error(const zip::ReadError& e) {
    switch (e.fault) {
        case zip::ReadFault::NotAnArchive:
        case zip::ReadFault::Damaged:
            raise_host_class(CustomError("zipfile.BadZipFile", e.message()));
        case zip::ReadFault::Encrypted:
            throw RuntimeError(e.message());
        case zip::ReadFault::UnsupportedMethod:
            throw NotImplementedError("That compression method is not supported");
        case zip::ReadFault::Unsupported:
            throw NotImplementedError(e.message());
        case zip::ReadFault::BadName: {
            // The host's UTF-8 decoder says what is wrong with the name.
            PyObject* text = PyUnicode_DecodeUTF8(e.raw_name.data(), static_cast<Py_ssize_t>(e.raw_name.size()),
                                                  "strict");
            if (text == nullptr) throw py::error_already_set();
            Py_DECREF(text);
            break;
        }
        case zip::ReadFault::TooLarge:
            break;
    }
    throw ValueError(e.message());
}

}  // namespace

py::dict archive_members(py::handle archive, bool parse, std::uint64_t max_size) {
    Bytes data(archive);
    // The members are checked without the interpreter lock and stored ones
    // handed over from where they lie: bytes the host's other threads may
    // change meanwhile are copied first (under the lock), so that what
    // comes out is what was checked.
    std::string own;
    std::string_view bytes = data.view();
    if (data.writable()) bytes = own.assign(bytes);
    std::vector<zip::Entry> entries;
    try {
        without_host_lock([&] { entries = zip::read_entries(bytes, max_size); });
    } catch (const zip::ReadError& e) {
        raise_zip_error(e);
    }
    // A stored member goes from the archive's bytes (held by `data` or `own`) into
    // its value in one copy; an inflated one is freed as soon as its value
    // exists, so each member is held once from there on.
    py::dict out;
    for (zip::Entry& entry : entries) {
        const std::string_view contents = entry.contents();
        py::object value = parse ? xml_parse_to_py_dict(contents)
                                 : py::object(py::bytes(contents.data(), contents.size()));
        std::string().swap(entry.inflated);
        out[host_text(entry.name)] = value;
    }
    return out;
}

namespace {

py::object py_extract_zipfile(Args& a) { return archive_members(a[0], truth(a[1])); }

}  // namespace

PyObject* own_extract_zipfile = nullptr;

void init_zipfile(Module& m) {
    own_extract_zipfile = internal(m, "extract_zipfile", "data, parse_xml=False", py_extract_zipfile).release().ptr();
}

bool is_own_extract_zipfile(py::handle f) { return f.ptr() == own_extract_zipfile; }

}  // namespace zelvo::bind::ebics
