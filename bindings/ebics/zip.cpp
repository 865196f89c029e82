// zelvo.ebics module body: extract_zipfile, the members of a downloaded ZIP
// archive by name, raw or as parsed XML in dictionary form.
#include "ebics.hpp"

#include "zelvo/zip.hpp"

namespace zelvo::bind::ebics {

namespace {

// The host's zipfile names a damaged archive BadZipFile, an encrypted
// member RuntimeError and an unknown compression method NotImplementedError.
[[noreturn]] void raise_zip_error(const Error& e) {
    const std::string& m = e.message();
    auto starts = [&m](std::string_view p) { return m.compare(0, p.size(), p) == 0; };
    if (e.kind() == ErrorKind::Value) {
        if (starts("File is not a zip file") || starts("Bad CRC-32") || starts("Bad magic number") ||
            starts("Truncated") || starts("Corrupt") || starts("Overlapped"))
            raise_host_class(CustomError("zipfile.BadZipFile", m));
        if (m.find("is encrypted, password required") != std::string::npos) throw RuntimeError(m);
        if (starts("That compression method is not supported")) throw NotImplementedError(m);
    }
    throw e;
}

py::object py_extract_zipfile(Args& a) {
    Bytes data(a[0]);
    const bool parse = truthy(a[1]);
    zip::Entries entries;
    try {
        py::gil_scoped_release release;
        entries = zip::read(data.view());
    } catch (const Error& e) {
        raise_zip_error(e);
    }
    py::dict out;
    for (auto& [name, contents] : entries) {
        // A repeated name keeps the last member of that name.
        py::object value = parse ? xml_parse_to_py_dict(contents) : py::object(to_bytes(contents));
        out[host_text(name)] = value;
    }
    return out;
}

}  // namespace

void init_zipfile(Module& m) { internal(m, "extract_zipfile", "data, parse_xml=False", py_extract_zipfile); }

}  // namespace zelvo::bind::ebics
