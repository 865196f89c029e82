// The mandate directory: MandateManager, and the internal functions
// scan_image (the Code 39 reader over a page image) and get_pdf_path.
//
// MandateManager is a host-state class with an instance __dict__ holding
// _path, _cfg_file, _account and _scl_check; its methods read the manager's
// path, account and flag, the accounts' properties, zelvo.iban's functions
// and MANDATE_TEMPLATES at every call, so subclasses and host edits count.
// A mandate's read-modify-write (sign, update) and get_pdf run under the
// mandate file's LockFile from first read to last write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/class_builder.hpp"
#include "core/json.hpp"
#include "core/signals.hpp"
#include "support.hpp"
#include "zelvo/calendar.hpp"
#include "zelvo/code39.hpp"
#include "zelvo/sepa/document.hpp"
#include "zelvo/sepa/code39_reader.hpp"
#include "zelvo/sepa/mandate_directory.hpp"
#include "zelvo/sepa/tables.hpp"
#include "zelvo/sepa_info.hpp"

namespace zelvo::bind::sepa {

namespace {

namespace md = zelvo::sepa::mandates;

std::string fs_text(py::handle s) { return text_utf8(s); }

// A path argument as the file system takes it; a NUL is refused as the
// host's open() refuses it.
std::string native(py::handle s) { return fs_path(s); }

bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The mandate file's lock, held for the whole of one operation. The file is
// found below the directory's root without following a link (see LockFile's
// `root`), and every read and write of the operation goes through the
// folder the lock holds.
class MandateLock {
public:
    // `reading`: see LockFile::lock.
    MandateLock(const std::string& root, const std::string& path, bool reading = false)
        : lock_(path, {}, LockFile::default_timeout, root, &md::mandate_file_links) {
        lock_waiting(lock_, reading);
        // A rewrite in place that a killed writer left half done is put in
        // place first; a reader that cannot leaves it to the next writer.
        without_host_lock([&] { complete_journal(lock_.folder_fd(), lock_.file_path(), !reading); });
    }
    ~MandateLock() {
        try {
            while (lock_.locked()) lock_.unlock();
        } catch (...) {
        }
    }
    MandateLock(const MandateLock&) = delete;
    MandateLock& operator=(const MandateLock&) = delete;
    LockFile* get() { return &lock_; }

private:
    LockFile lock_;
};

// ---------------------------------------------------------------------------
// get_pdf_path

// The upper-cased reference as ASCII: the host's upper() and its ASCII
// encoder (AttributeError, UnicodeEncodeError as the host raises them).
std::string reference_bytes(py::handle mref) {
    py::object upper = py::reinterpret_borrow<py::object>(mref).attr("upper")();
    py::object ascii = upper.attr("encode")("ascii");
    return std::string(PyBytes_AS_STRING(ascii.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(ascii.ptr())));
}

std::string pdf_path(py::handle mref, py::handle base) {
    std::string ref = reference_bytes(mref);
    if (!PyUnicode_Check(base.ptr()))
        throw TypeError("expected str, bytes or os.PathLike object, not " + type_name(base));
    return md::pdf_path(ref, fs_path(base));
}

// ---------------------------------------------------------------------------
// scan_image

py::object dither_none(py::handle image) {
    if (py::hasattr(image, "Dither")) return image.attr("Dither").attr("NONE");
    return image.attr("NONE");
}

py::object scan_image(py::handle img) {
    py::object image = image_module();
    py::object picture = py::reinterpret_borrow<py::object>(img);
    if (!py::isinstance(picture, image.attr("Image"))) picture = image.attr("open")(img);
    py::object bw = picture.attr("convert")("1", py::arg("dither") = dither_none(image));
    py::tuple size = bw.attr("size");
    auto width = size[0].cast<std::size_t>(), height = size[1].cast<std::size_t>();
    py::bytes data = bw.attr("tobytes")();
    std::string_view bits(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    std::optional<zelvo::sepa::code39_reader::Reading> reading;
    without_host_lock([&] {
        reading = zelvo::sepa::code39_reader::scan(bits, width, height);
    });
    if (!reading) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(host_text(reading->value), py::bool_(reading->rotated));
}

// ---------------------------------------------------------------------------
// MandateManager

py::object get(py::handle o, const char* name) { return py::reinterpret_borrow<py::object>(o).attr(name); }

std::optional<std::string> opt_text(py::handle account, const char* name) {
    py::object v = get(account, name);
    if (v.is_none()) return std::nullopt;
    return fs_text(py::str(v));
}

md::Party party(py::handle account) {
    md::Party p;
    p.iban = opt_text(account, "iban");
    p.bic = opt_text(account, "bic");
    p.name = opt_text(account, "name");
    p.country = opt_text(account, "country");
    p.city = opt_text(account, "city");
    p.postcode = opt_text(account, "postcode");
    p.street = opt_text(account, "street");
    p.ultimate_name = opt_text(account, "ultimate_name");
    return p;
}

bool kontocheck_loaded() { return truth(get(iban_module(), "kontocheck_version")); }

void require_mandate(const std::string& path, py::handle shown) {
    if (!is_regular_file(path)) throw ValueError("mandate '" + py_str(shown) + "' does not exist");
}

py::object init(Call& a) {
    py::handle self = a.self();
    py::object account = a["account"];
    py::object cid = get(account, "cid");
    if (!truth(cid)) throw ValueError("missing creditor-id for account");
    std::string path = native(a["path"]), cid_text = py_str(cid);
    md::Directory d;
    without_host_lock([&] {
        d = md::open_directory(path, cid_text);
    });
    py::setattr(self, "_path", host_path(d.path));
    py::setattr(self, "_cfg_file", host_path(d.cfg_file));
    py::setattr(self, "_account", account);
    bool german = truth(get(account, "iban").attr("startswith")("DE"));
    py::setattr(self, "_scl_check", py::bool_(kontocheck_loaded() && german));
    return py::none();
}

py::object get_mandate(Call& a) {
    py::handle self = a.self();
    py::object mref = a["mref"], base = get(self, "path");
    std::string path = pdf_path(mref, base);
    require_mandate(path, mref);
    py::object mandate;
    {
        // Read through the folder the lock holds, never through a link.
        MandateLock lock(fs_path(base), path, true);
        mandate = load_mandate(host_path(path), lock.get());
    }
    if (!get(mandate, "cid").equal(get(get(self, "account"), "cid")) ) throw RuntimeError("creditor-id mismatch");
    return mandate;
}

py::object get_pdf(Call& a) {
    py::object mref = a["mref"], base = get(a.self(), "path");
    std::string path = pdf_path(mref, base), root = fs_path(base);
    require_mandate(path, mref);
    py::object save_as = a["save_as"];
    std::optional<std::string> target;
    if (truth(save_as)) {
        target = native(save_as);
        struct stat mine{}, theirs{};
        if (::stat(path.c_str(), &mine) == 0 && ::stat(target->c_str(), &theirs) == 0 &&
            mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino)
            throw ValueError("mandate '" + py_str(mref) + "' cannot be saved over its own file");
    }
    std::string data;
    {
        MandateLock lock(root, path, true);  // no torn read while a signer replaces the file
        without_host_lock([&] {
            // The file the lock found, read through the folder it holds.
            {
                const UniqueFd fd(lock.get()->read_locked_file());
                data = md::read_file(fd.get(), path);
            }
            data = md::without_info_line(std::move(data));
        });
    }
    if (target) {
        // A link names its target; a device, FIFO or /dev/stdout is written
        // into; a regular file is replaced whole, or written in place where
        // no new file can take its name (a folder the caller may not write,
        // a file that is a mount point of its own).
        AtomicWrite how;
        how.follow_links = true;
        how.stream_into_special = true;
        how.in_place_fallback = true;
        how.warning_logger = "zelvo.sepa";
        how.between_attempts = check_host_signals;
        without_host_lock([&] { write_file_atomic(*target, data, how); });
    }
    return py::bytes(data);
}

// What keeps a reference from a mandate: ValueError "mref contains invalid
// characters" outside the SEPA characters (or with a blank at either end),
// "invalid mandate reference '%s': " and the reason where no pain scheme can
// carry it, the barcode's error where Code 39 cannot draw it, and the path's
// where it names no file below `base`. Host-free: it also runs while a
// reference is allocated.
void check_reference(const std::string& ref, const std::string& base) {
    if (zelvo::sepa::encode_sepa(ref) != ref) throw ValueError("mref contains invalid characters");
    zelvo::sepa::SchemeRules any_scheme;
    any_scheme.restricted = false;
    if (auto fault = zelvo::sepa::mandate_reference_fault(any_scheme, ref))
        throw ValueError("invalid mandate reference '" + ref + "': " + *fault);
    const std::string upper = zelvo::sepa::upper_ascii(ref);
    zelvo::code39::encode(upper, true);
    md::pdf_path(upper, base);
}

py::object add_mandate(Call& a) {
    py::handle self = a.self();
    py::object account = a["account"], mref = a["mref"], signature = a["signature"], lang = a["lang"];
    bool b2b = truth(a["b2b"]);
    if (truth(get(self, "scl_check"))) {
        py::object bic = get(account, "bic");
        if (truth(bic)) {
            py::object ok = get(iban_module(), "check_bic")(bic, py::arg("scl") = b2b ? "B2B" : "SDD");
            if (!truth(ok)) throw ValueError("SDD not supported by BIC \"" + py_str(bic) + "\"");
        }
    }
    // The signature as the form's fonts show it; one that shows nothing is
    // no signature.
    std::optional<std::string> sig;
    if (!signature.is_none()) {
        if (py::len(signature) < 5) throw ValueError("invalid signature");
        std::string shown = zelvo::sepa::form_text(fs_text(signature));
        if (shown.find_first_not_of(' ') == std::string::npos) throw ValueError("invalid signature");
        sig = std::move(shown);
    }
    // Everything is checked before a reference is allocated: a call that
    // fails leaves the counter as it was (only a number whose mandate file
    // exists already is passed over, being in use).
    py::object base = get(self, "path");
    std::string root = fs_path(base), ref_text, path;
    if (!mref.is_none()) {
        ref_text = fs_text(mref);
        check_reference(ref_text, root);
        path = pdf_path(mref, base);
        if (path_exists(path)) throw ValueError("mandate '" + ref_text + "' already exists");
    }
    DateTime now = calendar::now();
    py::object creditor_account = get(self, "account");
    md::Party creditor = party(creditor_account), debtor = party(account);
    std::optional<std::string> cid = opt_text(creditor_account, "cid");
    // Refused before a reference is taken: a record whose info line would lie
    // beyond where readers look for it (the longest reference stands in for
    // one still to be allocated).
    sepa_info::check_fits_before_trailer(sepa_info::line(md::new_record(
        mref.is_none() ? std::string(35, 'X') : ref_text, sig.has_value(), truth(a["recurrent"]), b2b, cid,
        now, creditor, debtor)));

    py::str scheme(b2b ? "B2B" : "CORE");
    py::object texts = table("MANDATE_TEMPLATES")[scheme];
    py::object key;
    if (truth(lang)) {
        key = lang.attr("lower")();
        if (!truth(texts.attr("__contains__")(key)))
            throw ValueError("language \"" + py_str(key) + "\" not available");
    } else {
        key = get(account, "iban")[py::slice(0, 2, 1)].attr("lower")();
        if (!truth(texts.attr("__contains__")(key))) key = py::str("en");
    }
    std::string text = fs_text(texts[key].attr("strip")());
    std::string author = creditor.name.value_or("None");
    if (mref.is_none()) {
        // The form made once with a stand-in reference (the reference itself
        // is checked as it is allocated): what cannot be printed fails here,
        // before a number is taken.
        const std::string stand_in(1, 'M');
        std::string form = md::fill_template(text, md::form_values(creditor, cid, debtor, stand_in, sig, now));
        json::Value record = md::new_record(stand_in, sig.has_value(), truth(a["recurrent"]), b2b, cid, now,
                                            creditor, debtor);
        without_host_lock([&] { md::form_pdf(form, stand_in, author, record); });
    }

    py::object ref = mref;
    if (ref.is_none()) {
        std::string cfg = fs_path(get(self, "_cfg_file")), allocated;
        without_host_lock([&] {
            allocated = md::allocate_reference(cfg, [&](const std::string& r) { check_reference(r, root); });
        });
        ref = host_text(allocated);
        ref_text = allocated;
        path = pdf_path(ref, base);
        if (path_exists(path)) throw ValueError("mandate '" + ref_text + "' already exists");
    }

    json::Value record = md::new_record(ref_text, sig.has_value(), truth(a["recurrent"]), b2b, cid, now, creditor, debtor);
    std::string form = md::fill_template(text, md::form_values(creditor, cid, debtor, ref_text, sig, now));
    without_host_lock([&] {
        std::string pdf = md::form_pdf(form, ref_text, author, record);
        md::create_file(root, path, pdf, ref_text);
    });
    return ref;
}

// The date of signature: today for None or empty, a date-time's date, text
// through parse_iso8601; never after today.
Date signature_date(py::handle signed_value) {
    Date today = calendar::today();
    if (!truth(signed_value)) return today;
    Date day;
    if (PyUnicode_Check(signed_value.ptr())) {
        IsoDate d = parse_iso8601(TextView(signed_value).view());
        if (std::holds_alternative<Date>(d)) day = std::get<Date>(d);
        else if (std::holds_alternative<DateTime>(d)) {
            const DateTime& t = std::get<DateTime>(d);
            day = Date{t.year, t.month, t.day};
        } else {
            return today;
        }
    } else {
        day = date_from_py(signed_value);
    }
    if (day > today) throw ValueError("invalid date of signature");
    return day;
}

// A scanned page made ready for filing: grey, at most 1654 x 2339 pixels,
// the reference read from its barcode when none is given (and the page
// turned upright) or checked against it when one is, then one bit per pixel
// as PNG bytes.
struct Scan {
    std::string png;
    int width = 0, height = 0;
};

Scan prepare_scan(const std::string& document, py::object& mref) {
    py::object image = image_module();
    if (image.is_none()) throw RuntimeError("python imaging library not available");
    // The page read is the file found by the rule for links followed by
    // hand, never another user's link in a shared folder put at its name.
    UniqueFd fd;
    without_host_lock([&] { fd.reset(open_regular_followed(document, O_RDONLY)); });
    py::object file = py::module_::import("os").attr("fdopen")(fd.get(), "rb");
    fd.release();  // now the file object's
    py::object page;
    try {
        page = image.attr("open")(file);
    } catch (py::error_already_set& e) {
        file.attr("close")();
        // Told by the name, as the image library tells a file it opens itself.
        if (!py::hasattr(image, "UnidentifiedImageError") || !e.matches(image.attr("UnidentifiedImageError"))) throw;
        py::object message = py::str("cannot identify image file {!r}").format(host_path(document));
        PyErr_SetObject(image.attr("UnidentifiedImageError").ptr(), message.ptr());
        throw py::error_already_set();
    }
    try {
        page = page.attr("convert")("L");
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    py::tuple size = page.attr("size");
    long width = size[0].cast<long>(), height = size[1].cast<long>();
    bool scale = false;
    if (width > 1654) {
        height = static_cast<long>(static_cast<double>(height) * (1654.0 / static_cast<double>(width)));
        width = 1654;
        scale = true;
    }
    if (height > 2339) {
        width = static_cast<long>(static_cast<double>(width) * (2339.0 / static_cast<double>(height)));
        height = 2339;
        scale = true;
    }
    if (scale) page = page.attr("resize")(py::make_tuple(width, height));
    if (!truth(mref)) {
        py::tuple found = scan_image(page);
        mref = found[0];
        if (truth(found[1])) page = page.attr("rotate")(180);
    } else if (static_cast<std::size_t>(height) >= zelvo::sepa::code39_reader::min_height) {
        // A named mandate is signed only with its own form: a barcode that
        // reads as another reference refuses the page; one that cannot be
        // read leaves the caller's word.
        py::tuple found = scan_image(page);
        py::object value = found[0], named = mref.attr("upper")();
        if (truth(value) && !value.equal(named))
            throw ValueError("document shows mandate '" + fs_text(value) + "', not '" + fs_text(named) + "'");
    }
    page = page.attr("convert")("1");
    py::object stream = py::module_::import("io").attr("BytesIO")();
    page.attr("save")(stream, "PNG");
    py::bytes png = stream.attr("getvalue")();
    return Scan{std::string(png), static_cast<int>(width), static_cast<int>(height)};
}

py::object sign_mandate(Call& a) {
    py::handle self = a.self();
    py::object document = a["document"], mref = a["mref"];
    std::string doc = native(document);
    if (!path_exists(doc)) throw ValueError("document '" + text_utf8(document) + "' does not exist");
    Date day = signature_date(a["signed"]);
    // The kind is in the first four bytes; the document itself is streamed
    // into the mandate's place later, never held in memory.
    std::string head;
    without_host_lock([&] {
        head = md::read_file(doc, 4);
    });
    bool is_pdf = head == "%PDF";
    Scan scan;
    if (!is_pdf) scan = prepare_scan(doc, mref);
    if (!truth(mref)) {
        if (is_pdf)
            throw ValueError("missing mref: a PDF document is stored as it is and never read for a barcode; "
                             "give mref, or hand in the page as an image");
        throw ValueError("missing mref, could not find barcode");
    }
    py::object ref = mref.attr("upper")();
    std::string ref_text = fs_text(ref);
    py::object base = get(self, "path");
    std::string path = pdf_path(ref, base);
    if (!path_exists(path)) throw ValueError("mandate '" + ref_text + "' does not exist");

    MandateLock lock(fs_path(base), path);  // from the read of the record to the new file in place
    py::tuple info = get_sepa_info(host_path(path), true, lock.get());
    py::object record = info[0];
    if (truth(record[py::str("signed")])) throw ValueError("mandate '" + ref_text + "' already signed");
    record[py::str("signed")] = host_text(md::iso_date(day));
    json::Value value = json_from_py(record);
    if (is_pdf) {
        std::string payload = sepa_info::encode_payload(value);
        without_host_lock([&] { md::replace_with_document(*lock.get(), doc, payload, ref_text); });
    } else {
        std::string title = fs_text(info[1]);
        std::string author = py_str(record[py::str("creditor")][py::str("name")]);
        without_host_lock([&] {
            md::replace_file(*lock.get(), md::scan_pdf(scan.png, scan.width, scan.height, title, ref_text, author, value));
        });
    }
    return ref;
}

// An execution date as the host's isoformat() writes it; text through
// parse_iso8601 first.
py::object iso_text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        IsoDate d = parse_iso8601(TextView(value).view());
        py::object v = std::holds_alternative<Date>(d) ? to_py(std::get<Date>(d)) : to_py(std::get<DateTime>(d));
        return v.attr("isoformat")();
    }
    return get(value, "isoformat")();
}

py::object update_mandate(Call& a) {
    py::object mref = a["mref"], executed = a["executed"], closed = a["closed"], base = get(a.self(), "path");
    std::string path = pdf_path(mref, base);
    require_mandate(path, mref);
    py::object executed_text = truth(executed) ? iso_text(executed) : py::object(py::none());
    MandateLock lock(fs_path(base), path);  // read and write as one: no update is lost
    py::object record = get_sepa_info(host_path(path), false, lock.get());
    if (!executed_text.is_none()) record[py::str("executed")] = executed_text;
    if (!closed.is_none()) record[py::str("closed")] = closed;
    record[py::str("modified")] = host_text(md::iso_datetime(calendar::now()));
    set_sepa_info(host_path(path), record, lock.get());
    return py::none();
}

py::object archive_mandates(Call& a) {
    py::object zipfile = a["zipfile"];
    struct stat st{};
    if (::lstat(native(zipfile).c_str(), &st) == 0)
        throw ValueError("file '" + text_utf8(zipfile) + "' already exists");
    PyErr_SetNone(PyExc_NotImplementedError);  // without a message
    throw py::error_already_set();
}

}  // namespace

void init_mandate_directory(Module& m) {
    register_internals(m.name(), "scan_image", internal_function(m, "scan_image", "img", [](Args& a) {
                           return scan_image(a[0]);
                       }));
    register_internals(m.name(), "get_pdf_path",
                       internal_function(m, "get_pdf_path", "mref, base=''", [](Args& a) -> py::object {
                           return host_path(pdf_path(a[0], a[1]));
                       }));

    ClassBuilder c(m, "MandateManager",
                   "The MandateManager class manages all SEPA mandates required for\n"
                   "direct debits and stores them as PDF files in a given directory.\n\n"
                   "The MandateManager is still BETA. Don't use for production!");
    c.dict();
    c.weakref();
    c.init("self, path: fspath, account: Account",
           "Initializes the mandate manager instance.\n\n"
           ":param path: The path where all mandates are stored.\n"
           ":param account: The creditor account with its creditor id.",
           init);
    c.property("path", "The path where all mandates are stored (read-only).", field("_path"));
    c.property("account", "The creditor account (read-only).", field("_account"));
    c.property(
        "scl_check",
        "Flag whether remote accounts should be verified against the SEPA\n"
        "Clearing Directory. The initial value is True if the kontocheck\n"
        "library is available and the local account is a German one,\n"
        "otherwise False.",
        field("_scl_check"), "value", [](Call& a) {
            bool on = truth(a["value"]);
            if (on && !kontocheck_loaded()) throw RuntimeError("kontocheck library not loaded");
            py::setattr(a.self(), "_scl_check", py::bool_(on));
        });
    c.method("get_mandate", "self, mref: str",
             "Get a stored SEPA mandate.\n\n:param mref: The mandate reference.\n:returns: A :class:`Mandate` object.",
             get_mandate);
    c.method("get_account", "self, mref: str",
             "Get the debtor account of a SEPA mandate.\n\n:param mref: The mandate reference.\n"
             ":returns: A :class:`Account` object.",
             [](Call& a) -> py::object { return get(get(a.self(), "get_mandate")(a["mref"]), "debtor"); });
    c.method("get_pdf", "self, mref: str, save_as: fspath = None",
             "Get the PDF document of a SEPA mandate.\n\n"
             "All SEPA meta data is removed from the PDF.\n\n"
             ":param mref: The mandate reference.\n"
             ":param save_as: If given, it must be the destination path\n    where the PDF file is saved.\n"
             ":returns: The raw PDF data.",
             get_pdf);
    c.method("add_mandate",
             "self, account: Account, mref: str = None, signature: str = None, recurrent: bool = True, "
             "b2b: bool = False, lang: str = None",
             "Adds a new SEPA mandate and creates the corresponding PDF file.\n"
             "If :attr:`scl_check` is set to ``True``, it is verified that\n"
             "a direct debit transaction can be routed to the target bank.\n\n"
             ":param account: The debtor's account.\n"
             ":param mref: The mandate reference. If not given, the next\n    reference is allocated.\n"
             ":param signature: The full name of the account holder. If given,\n"
             "    the mandate is signed now.\n"
             ":param recurrent: Flag whether this is a recurrent mandate.\n"
             ":param b2b: Flag whether this is a B2B mandate.\n"
             ":param lang: ISO 639-1 language code of the mandate form.\n"
             ":returns: The mandate reference.",
             add_mandate);
    c.method("sign_mandate", "self, document: fspath, mref: str = None, signed: str|date|datetime = None",
             "Updates a SEPA mandate with a signed document.\n\n"
             ":param document: The path to the signed document (a PDF or a\n    scanned image).\n"
             ":param mref: The mandate reference. If not given, it is read\n    from the barcode of a scanned image.\n"
             ":param signed: The date of signature (default: today).\n"
             ":returns: The mandate reference.",
             sign_mandate);
    c.method("update_mandate", "self, mref: str, executed: str|date|datetime = None, closed: bool = None",
             "Updates the SEPA mandate identified by its mandate reference.\n\n"
             ":param mref: The mandate reference.\n"
             ":param executed: The last execution date.\n"
             ":param closed: Flag whether the mandate is closed.",
             update_mandate);
    c.method("archive_mandates", "self, zipfile: fspath",
             "Archives all closed SEPA mandates into the zip file *zipfile*.\n(Not implemented.)",
             archive_mandates);
    m.export_("MandateManager", c.finish());
}

}  // namespace zelvo::bind::sepa
