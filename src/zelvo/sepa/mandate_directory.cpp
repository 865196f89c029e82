// The mandate directory: configuration file, mandate paths, forms and files.
#include "zelvo/sepa/mandate_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <cstdio>
#include <cstdlib>

#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"
#include "zelvo/pdf.hpp"
#include "zelvo/sepa/mandate.hpp"
#include "zelvo/version.hpp"

namespace zelvo::sepa::mandates {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The host's os.path.join for relative parts.
void join(std::string& path, std::string_view part) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The file that `lock` found, at its name in the folder the lock holds, not
// following a link there: false with errno set (ELOOP for a link) otherwise.
bool locked_file(const LockFile& lock, struct stat& st) {
    if (::fstatat(lock.folder_fd(), lock.file_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    errno = ELOOP;
    return false;
}

std::string text_or_none(const std::optional<std::string>& v) { return v ? *v : "None"; }

json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

std::string two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

std::string pdf_path(std::string_view mref, std::string_view base) {
    bool bad = mref.find('\0') != std::string_view::npos;
    if (!bad && mref.find('/') != std::string_view::npos) {
        bad = mref.front() == '/';
        for (std::size_t start = 0; !bad && start <= mref.size();) {
            std::size_t end = mref.find('/', start);
            if (end == std::string_view::npos) end = mref.size();
            std::string_view part = mref.substr(start, end - start);
            bad = part.empty() || part == "." || part == "..";
            start = end + 1;
        }
    }
    if (bad) throw ValueError("invalid mandate reference " + host::repr(mref));
    // No file of a longer reference can exist (PATH_MAX), and the base
    // conversion below grows with the square of the length.
    if (mref.size() > max_reference_length) throw ValueError("mandate reference too long");

    // Q = N / 4095 by long division over the bytes, then Q's digits in base
    // 255 by repeated division (least significant first).
    std::vector<unsigned> q;
    unsigned long rem = 0;
    for (unsigned char byte : mref) {
        rem = rem * 256 + byte;
        q.push_back(static_cast<unsigned>(rem / 4095));
        rem %= 4095;
    }
    std::vector<unsigned> digits;
    auto nonzero = [&] {
        for (unsigned v : q)
            if (v != 0) return true;
        return false;
    };
    while (nonzero()) {
        unsigned long r = 0;
        for (unsigned& v : q) {
            r = r * 256 + v;
            v = static_cast<unsigned>(r / 255);
            r %= 255;
        }
        digits.push_back(static_cast<unsigned>(r));
    }
    std::string out(base);
    static constexpr char hex[] = "0123456789abcdef";
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) join(out, std::string{hex[*it >> 4], hex[*it & 15]});
    join(out, std::string(mref) + ".pdf");
    return out;
}

// ---------------------------------------------------------------------------
// The directory and its configuration file

namespace {
constexpr const char* link_refused =
    "a link inside a mandate directory is not followed where a user other than you and root could have "
    "placed it; move the data back into the directory, or mount it there (mount --bind)";
}  // namespace

const BelowLinks mandate_links{link_refused, true, {}};
const BelowLinks mandate_file_links{
    link_refused, false,
    "a mandate file that is a link is not followed; move the file back into the mandate directory, or mount "
    "the folder that holds it there (mount --bind)"};

std::vector<std::string> config_lines(std::string_view text) {
    text = strip(text);
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    return lines;
}

std::string next_counter(std::string_view counter) {
    std::string_view digits = strip(counter);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::size_t run = 0;
    while (run < digits.size() && digits[run] >= '0' && digits[run] <= '9') ++run;
    // The host's int(): a run of too many digits is refused by its count.
    if (run > 0) host::check_int_digits(run, run == digits.size());
    if (run == 0 || run != digits.size()) throw host::int_literal_error(counter);
    std::string n(digits);
    std::size_t i = n.size();
    while (i > 0 && n[i - 1] == '9') n[--i] = '0';
    if (i == 0) n.insert(n.begin(), '1');
    else ++n[i - 1];
    std::size_t first = n.find_first_not_of('0');
    n.erase(0, std::min(first, n.size() - 1));
    if (n.size() < counter.size()) n.insert(0, counter.size() - n.size(), '0');
    return n;
}

Directory open_directory(std::string_view path, std::string_view cid) {
    Directory d;
    d.path = absolute_path(path);
    d.cfg_file = d.path;
    join(d.cfg_file, ".sepa");
    if (!exists(d.path)) {
        // Missing parents may be made by others meanwhile; the folder itself
        // belongs to whoever makes it: a second maker fails with EEXIST, and
        // the configuration file is created complete, never replacing one.
        // The folders that exist on the way are found by the rule for links
        // followed by hand (another user's link in a shared folder is
        // refused before anything is made); the missing ones, the directory
        // and its configuration file are made one name at a time from there,
        // never through a link.
        std::string have = dir_of(d.path), missing, resolved;
        for (;;) {
            try {
                resolved = resolved_path(have);
                break;
            } catch (const ErrnoError& e) {
                const std::string up = dir_of(have);
                // Below a file (ENOTDIR) as below a missing folder: the walk
                // from the last folder that resolves tells which.
                if ((e.error_number() != ENOENT && e.error_number() != ENOTDIR) || up == have)
                    throw ErrnoError(e.error_number(), d.path);
                missing = missing.empty() ? have.substr(up.size()) : have.substr(up.size()) + "/" + missing;
                have = up;
            }
        }
        UniqueFd parent;
        try {
            parent.reset(open_folder_below(resolved, missing, true, dir_of(d.path), true));
        } catch (const ErrnoError& e) {
            // A file on the way: the host's makedirs names the first folder
            // it would make below it.
            if (e.error_number() == ENOTDIR && e.filename() == dir_of(d.path)) {
                if (missing.empty()) throw ErrnoError(ENOTDIR, d.path);
                std::string_view first(missing);
                while (!first.empty() && first.front() == '/') first.remove_prefix(1);
                std::string shown = have;
                join(shown, first.substr(0, first.find('/')));
                throw ErrnoError(ENOTDIR, shown);
            }
            throw;
        }
        if (int f = file_faults::at("dir-create")) throw ErrnoError(f, d.path);
        const std::string name = d.path.substr(d.path.rfind('/') + 1);
        if (::mkdirat(parent.get(), name.c_str(), 0777) != 0) throw ErrnoError(errno, d.path);
        // Below a group's sticky folder the directory is sticky too, as every
        // folder made below it (its members cannot remove or rename over each
        // other's mandates).
        struct stat above{};
        inherit_sticky(parent.get(), name, ::fstat(parent.get(), &above) == 0 && (above.st_mode & S_ISVTX) != 0);
        const UniqueFd made(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) throw ErrnoError(errno, d.path);
        AtomicWrite how;
        how.replace = false;
        how.folder = made.get();
        write_file_atomic(d.cfg_file, std::string(cid) + "\nM\n000000\n", how);
        return d;
    }
    // The configuration file in the folder opened without links, itself
    // followed only where mandate_links allows it. A file (or a link to
    // one) where the directory should be is no mandate directory.
    FoundBelow cfg;
    try {
        cfg = find_below(d.path, ".sepa", d.path, mandate_links);
    } catch (const ErrnoError& e) {
        if (e.error_number() == ENOTDIR && e.filename() == d.path) throw ValueError("Invalid path \"" + d.path + "\"");
        if (e.error_number() == ENOENT && e.filename() == d.cfg_file) throw ValueError("Invalid path \"" + d.path + "\"");
        throw;
    }
    struct stat st{};
    const bool found = ::fstatat(cfg.folder.get(), cfg.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && S_ISLNK(st.st_mode)) throw ErrnoError(ELOOP, d.cfg_file);
    if (!found || !S_ISREG(st.st_mode)) throw ValueError("Invalid path \"" + d.path + "\"");
    if (has_journal(cfg.folder.get(), cfg.path)) {
        // A counter that a killed member left half rewritten in place is put
        // in place first, under its lock, as its writers do.
        // A user who may not lock it (a read-only one), or a writer at work
        // meanwhile (who puts it in place itself), leaves it.
        try {
            LockFile lock(d.cfg_file, {}, LockFile::default_timeout, d.path, &mandate_links);
            LockFile::Scope scope(lock);
            complete_journal(lock.folder_fd(), lock.file_path(), false);
            scope.close();
        } catch (const ErrnoError&) {
        } catch (const RuntimeError&) {
        }
    }
    std::string text;
    {
        const UniqueFd fd(open_regular_at(cfg.folder.get(), cfg.name, O_RDONLY, d.cfg_file));
        text = read_file(fd.get(), d.cfg_file);
    }
    std::vector<std::string> lines = config_lines(text);
    if (lines.empty()) throw IndexError("list index out of range");
    if (lines[0] != cid) throw ValueError("creditor id mismatch");
    return d;
}

std::string allocate_reference(const std::string& cfg_file, const std::function<void(const std::string&)>& check) {
    LockFile lock(cfg_file, {}, LockFile::default_timeout, dir_of(cfg_file), &mandate_links);
    LockFile::Scope scope(lock);
    complete_journal(lock.folder_fd(), lock.file_path(), true);
    // Read through the folder the lock holds, for reading only.
    std::string text;
    {
        const UniqueFd fd(lock.read_locked_file());
        text = read_file(fd.get(), cfg_file);
    }
    std::vector<std::string> lines = config_lines(text);
    if (lines.size() < 3) throw IndexError("list index out of range");
    lines[2] = next_counter(lines[2]);
    if (check) check(lines[1] + lines[2]);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    // Replaced whole (readers find the old counter or the new one, never a
    // part) and on the disk before the lock is given back; in the folder the
    // lock holds.
    // In a group's sticky folder another member's file is rewritten in place
    // through a journal (AtomicWrite::journal_in_place).
    AtomicWrite how;
    how.folder = lock.folder_fd();
    how.journal_in_place = true;
    write_file_atomic(lock.file_path(), out, how);
    scope.close();
    return lines[1] + lines[2];
}

// ---------------------------------------------------------------------------
// Record and form

std::string iso_date(const Date& d) {
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
    return b;
}

std::string iso_datetime(const DateTime& t) {
    std::string s = iso_date(Date{t.year, t.month, t.day}) + "T" + two(t.hour) + ":" + two(t.minute) + ":" +
                    two(t.second);
    if (t.microsecond != 0) {
        char b[16];
        std::snprintf(b, sizeof b, ".%06d", t.microsecond);
        s += b;
    }
    return s;
}

json::Value party_record(const Party& p) {
    return json::Value::object({{"iban", opt(p.iban)},
                                {"bic", opt(p.bic)},
                                {"name", opt(p.name)},
                                {"country", opt(p.country)},
                                {"city", opt(p.city)},
                                {"postcode", opt(p.postcode)},
                                {"street", opt(p.street)},
                                {"ultimate_name", opt(p.ultimate_name)}});
}

json::Value new_record(std::string_view mref, bool is_signed, bool recurrent, bool b2b,
                       const std::optional<std::string>& cid, const DateTime& now, const Party& creditor,
                       const Party& debtor) {
    std::string created = iso_datetime(now);
    return json::Value::object({{"mref", json::Value(mref)},
                                {"signed", is_signed ? json::Value(iso_date({now.year, now.month, now.day})) : json::Value()},
                                {"recurrent", json::Value(recurrent)},
                                {"b2b", json::Value(b2b)},
                                {"cid", opt(cid)},
                                {"created", json::Value(created)},
                                {"modified", json::Value(created)},
                                {"executed", json::Value()},
                                {"closed", json::Value(false)},
                                {"creditor", party_record(creditor)},
                                {"debtor", party_record(debtor)}});
}

Values form_values(const Party& creditor, const std::optional<std::string>& cid, const Party& debtor,
                   std::string_view mref, const std::optional<std::string>& signature, const DateTime& now) {
    auto filled = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    std::string creditor_name = text_or_none(creditor.name);
    if (filled(creditor.ultimate_name)) creditor_name = *creditor.ultimate_name + "\n" + creditor_name;
    std::string sig;
    if (signature)
        sig = text_or_none(debtor.city) + ", " + two(now.day) + "." + two(now.month) + "." +
              iso_date({now.year, 1, 1}).substr(0, 4) + "   " + *signature;
    return {
        {"CREDITOR_ID", text_or_none(cid)},
        {"CREDITOR_NAME", creditor_name},
        {"CREDITOR_STREET", text_or_none(creditor.street)},
        {"CREDITOR_POSTCODE", text_or_none(creditor.postcode)},
        {"CREDITOR_CITY", text_or_none(creditor.city)},
        {"CREDITOR_COUNTRY", text_or_none(creditor.country)},
        {"MANDATE_REF", std::string(mref)},
        {"DEBTOR_ULTIMATE_NAME", filled(debtor.ultimate_name) ? *debtor.ultimate_name : text_or_none(debtor.name)},
        {"DEBTOR_NAME", text_or_none(debtor.name)},
        {"DEBTOR_STREET", text_or_none(debtor.street)},
        {"DEBTOR_POSTCODE", text_or_none(debtor.postcode)},
        {"DEBTOR_CITY", text_or_none(debtor.city)},
        {"DEBTOR_COUNTRY", text_or_none(debtor.country)},
        {"DEBTOR_IBAN", text_or_none(debtor.iban)},
        {"DEBTOR_BIC", filled(debtor.bic) ? *debtor.bic : "n/a"},
        {"SIGNATURE", sig},
    };
}

std::string fill_template(std::string_view text, const Values& values) {
    std::string out;
    out.reserve(text.size() + 512);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            throw ValueError("Single '}' encountered in format string");
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        std::size_t close = text.find('}', i + 1);
        if (close == std::string_view::npos) throw ValueError("Single '{' encountered in format string");
        std::string_view name = text.substr(i + 1, close - i - 1);
        const std::string* value = nullptr;
        for (const auto& [key, v] : values)
            if (key == name) value = &v;
        if (value == nullptr) throw KeyError(host::repr(name));
        out += *value;
        i = close;
    }
    return out;
}

double barcode_wide_width(std::string_view mref, double left) {
    constexpr double page = 210.0, wide = 1.5, min_narrow = 0.3, quiet = 10;
    // A narrowed symbol and its quiet zone end 3 mm inside the page's right
    // edge, which a skewed or cropped scan may cut into; the narrow width
    // that this costs is a few hundredths of a millimetre.
    constexpr double allowance = 3.0;
    // Start, text, check and stop character, each 3 wide and 6 narrow
    // elements and a narrow gap after it; the last gap lies in the quiet zone.
    double narrows = 16.0 * static_cast<double>(mref.size() + 3) - 1 + quiet;
    if (left + narrows * wide / 3.0 <= page) return wide;
    double narrow = (page - allowance - left) / narrows;
    return 3.0 * (narrow < min_narrow ? min_narrow : narrow);
}

std::string form_pdf(std::string_view text, std::string_view mref, std::string_view author,
                     const json::Value& record) {
    pdf::Document doc;
    std::vector<std::string> lines = doc.append_text(strip(text), "Helvetica", 12, "");
    constexpr double barcode_left = 20;
    doc.code39(mref, barcode_left, doc.get_y() + 20, barcode_wide_width(mref, barcode_left), 12.0, true);
    if (!lines.empty()) doc.set_title(lines.front());
    doc.set_subject(mref);
    doc.set_creator(std::string("Zelvo ") + version_text);
    doc.set_author(author);
    doc.set_sepa_info(record);
    return doc.output();
}

std::string scan_pdf(std::string_view png, int width, int height, std::string_view title,
                     std::string_view subject, std::string_view author, const json::Value& record) {
    if (width <= 0 || height <= 0) throw ValueError("empty image");
    pdf::Document doc;
    doc.set_margins(0, 0, 0);
    doc.add_page();
    double w = 210.0, h = 210.0 * height / width;
    if (h > 297.0) {
        w = 297.0 * width / height;
        h = 297.0;
    }
    doc.image("document.png", 0.0, 0.0, w, h, "png", "", png);
    doc.set_title(title);
    doc.set_subject(subject);
    doc.set_creator(std::string("Zelvo ") + version_text);
    doc.set_author(author);
    doc.set_sepa_info(record);
    return doc.output();
}

// ---------------------------------------------------------------------------
// Mandate files

std::string read_file(const std::string& path, std::size_t limit) {
    // A caller's file, never another user's link in a shared folder.
    const UniqueFd fd(open_regular_followed(path, O_RDONLY));
    return read_file(fd.get(), path, limit);
}

std::string read_file(int fd, const std::string& path, std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ErrnoError(errno, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void create_file(const std::string& root, const std::string& path, std::string_view data, std::string_view mref) {
    // Made in the folder opened one name at a time from the root without
    // following a link (missing folders made on the way): a link anywhere
    // below the root is refused, and a folder swapped for one since fails.
    std::string_view relative(path);
    if (relative.substr(0, root.size()) != root) throw ErrnoError(EINVAL, path);
    relative.remove_prefix(root.size());
    const std::size_t slash = relative.rfind('/');
    std::string resolved_root;
    try {
        resolved_root = resolved_path(root);
    } catch (const ErrnoError& e) {
        throw ErrnoError(e.error_number(), path);
    }
    if (int e = file_faults::at("folder-resolved")) throw ErrnoError(e, path);
    UniqueFd folder(open_folder_below(
        resolved_root, slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash), true, path,
        true, &mandate_links));
    // What killed writers of any mandate of this folder left (a killed
    // add's file is never written again by its own reference): only of a
    // reference whose file lives in this folder, not of a name that merely
    // looks like one.
    const std::string here = dir_of(path);
    remove_leftovers_of(folder.get(), [&](std::string_view name) {
        if (name.ends_with(".lock")) name.remove_suffix(5);
        if (!name.ends_with(".pdf") || name.size() == 4) return false;
        name.remove_suffix(4);
        try {
            return dir_of(pdf_path(name, root)) == here;
        } catch (const ValueError&) {
            return false;
        }
    });
    // 0666 less the umask, which the system applies as it creates the file
    // (reading the umask means setting it for a moment, for every thread).
    TempFile temp(folder.get(), path, 0666);
    folder.reset();  // the file keeps a descriptor of its own
    temp.write(data);
    temp.sync();
    if (int e = file_faults::at("temp-synced")) throw ErrnoError(e, path);
    // link() never replaces: of two creators of one reference only the
    // first gets the file.
    try {
        temp.link_to(path);
    } catch (const ErrnoError& e) {
        if (e.error_number() == EEXIST) throw ValueError("mandate '" + std::string(mref) + "' already exists");
        throw;
    }
}

void replace_file(const LockFile& lock, std::string_view data) {
    struct stat st{};
    if (!locked_file(lock, st)) throw ErrnoError(errno, lock.path());
    // The old owner, group and mode pass on as write_file_atomic gives
    // them: the mode only with its owner, never a set-id or sticky bit.
    AtomicWrite how;
    how.folder = lock.folder_fd();
    how.journal_in_place = true;
    write_file_atomic(lock.file_path(), data, how);
}

void replace_with_document(const LockFile& lock, const std::string& document, std::string_view payload,
                           std::string_view mref) {
    struct stat mine{};
    if (!locked_file(lock, mine)) throw ErrnoError(errno, lock.path());
    // Checked on the document that is read, not on its name a moment before.
    copy_with_info_line(
        document, lock.file_path(), payload,
        [&](int fd) {
            struct stat theirs{};
            if (::fstat(fd, &theirs) != 0) throw ErrnoError(errno, document);
            if (mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino)
                throw ValueError("mandate '" + std::string(mref) + "' cannot be signed with its own file");
        },
        lock.folder_fd());
}

namespace {

// The length of the line end that ends at `i` of `data` (CR LF, LF or CR; 0
// for none).
std::size_t eol_before(std::string_view data, std::size_t i) {
    if (i >= 2 && data[i - 2] == '\r' && data[i - 1] == '\n') return 2;
    return i >= 1 && (data[i - 1] == '\n' || data[i - 1] == '\r') ? 1 : 0;
}

bool ends_at(std::string_view data, std::size_t i, std::string_view text) {
    return i >= text.size() && data.substr(i - text.size(), text.size()) == text;
}

// Where a section that an info line update appended to a signed document
// begins, when one ends at `end`: after a "%%EOF" line (and whatever a
// document may carry after it, which stays its own), the info line and its
// own "startxref", offset and "%%EOF" lines. npos otherwise.
std::size_t appended_section(std::string_view data, std::size_t end) {
    std::size_t i = end - eol_before(data, end);
    if (!ends_at(data, i, "%%EOF")) return std::string_view::npos;
    i -= 5;
    std::size_t e = eol_before(data, i);
    if (e == 0) return std::string_view::npos;
    const std::size_t digits_end = i -= e;
    while (i > 0 && data[i - 1] >= '0' && data[i - 1] <= '9') --i;
    const std::string_view offset = data.substr(i, digits_end - i);
    if (i == digits_end || (e = eol_before(data, i)) == 0 || !ends_at(data, i -= e, "startxref"))
        return std::string_view::npos;
    i -= 9;
    if ((e = eol_before(data, i)) == 0) return std::string_view::npos;
    i -= e;
    std::size_t line = data.find_last_of("\r\n", i == 0 ? 0 : i - 1);
    line = line == std::string_view::npos || i == 0 ? 0 : line + 1;
    if (data.substr(line, 6) != "%%SEPA") return std::string_view::npos;
    if (line == 0 || eol_before(data, line) == 0) return std::string_view::npos;
    constexpr std::string_view white(" \t\r\n\f\0", 6);
    std::size_t last = data.find_last_not_of(white, line - 1);
    if (last != std::string_view::npos && ends_at(data, last + 1, "%%EOF")) return line;
    // Something else after the document's last "%%EOF" (a comment, stray
    // bytes): still a section of ours when it repeats the offset of the last
    // "startxref" before that "%%EOF", as every update appended after the
    // document does, and no revision of the document can.
    const std::size_t eof = data.rfind("%%EOF", line - 1);
    if (eof == std::string_view::npos) return std::string_view::npos;
    std::size_t sx = data.rfind("startxref", eof);
    if (sx == std::string_view::npos) return std::string_view::npos;
    sx += 9;
    while (sx < eof && (white.find(data[sx]) != std::string_view::npos)) ++sx;
    return data.substr(sx, offset.size()) == offset && sx + offset.size() < eof &&
                   (data[sx + offset.size()] < '0' || data[sx + offset.size()] > '9')
               ? line
               : std::string_view::npos;
}

}  // namespace

std::string without_info_line(std::string data) {
    std::size_t at = data.rfind("%%SEPA");
    if (at == std::string::npos) throw ValueError("need more than 1 value to unpack");
    // A signed byte never changes, or the signature no longer verifies: a
    // line inside a signed revision (a form the debtor signed after the
    // line was written) stays as it is, whichever record it holds. Sections
    // that updates appended after the document's last "%%EOF" are no part
    // of anything a signature inside it covers: what it signs ends before
    // them, also where one of its entries cannot be read.
    // Whatever was added after the last of them (a line end, NUL bytes, a
    // comment) changes none of that.
    std::size_t document = data.size();
    if (const std::size_t eof = data.rfind("%%EOF"); eof != std::string::npos) {
        std::size_t end = eof + 5;
        if (end < data.size() && data[end] == '\r') ++end;
        if (end < data.size() && data[end] == '\n') ++end;
        if (appended_section(data, end) != std::string::npos) document = end;
    }
    for (std::size_t s = appended_section(data, document); s != std::string::npos && s > 0;
         s = appended_section(data, document))
        document = s;
    std::vector<SignedSpan> spans = signed_spans(std::string_view(data).substr(0, document));
    std::size_t end = data.find_first_of("\r\n", at);
    std::size_t after = end;
    if (end == std::string::npos) {
        end = after = data.size();
    } else {
        after = end + 1;
        if (data[end] == '\r' && after < data.size() && data[after] == '\n') ++after;
    }
    if (!is_signed(spans, at, after)) {
        // Only the final "startxref" section after the line: cutting moves
        // no offset that the file records, nor a signed byte. Anything else
        // (a later revision): blank the line where it stands, a comment of
        // the same length.
        std::string_view rest = std::string_view(data).substr(after);
        bool final_section = rest.empty();
        if (rest.starts_with("startxref")) {
            std::size_t eof = rest.find("%%EOF");
            final_section = eof != std::string_view::npos && strip(rest.substr(eof + 5)).empty() &&
                            rest.find("startxref", 1) == std::string_view::npos;
        }
        if (final_section && !is_signed(spans, at, data.size())) {
            data.erase(at, after - at);
        } else {
            data.replace(at + 1, end - at - 1, end - at - 1, ' ');
        }
    }
    // Info lines of earlier revisions (a mandate signed with a document that
    // carried lines of its own) hold other records: blanked where they stand,
    // unless signed.
    for (std::size_t prev = at; prev > 0;) {
        prev = data.rfind("%%SEPA", prev - 1);
        if (prev == std::string::npos) break;
        if (prev > 0 && data[prev - 1] != '\n' && data[prev - 1] != '\r') continue;
        std::size_t stop = data.find_first_of("\r\n", prev);
        if (stop == std::string::npos || stop > at) stop = at;
        if (is_signed(spans, prev, stop)) continue;
        data.replace(prev + 1, stop - prev - 1, stop - prev - 1, ' ');
    }
    return data;
}

}  // namespace zelvo::sepa::mandates
