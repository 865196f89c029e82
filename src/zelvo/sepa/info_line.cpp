// The SEPA info line of a mandate PDF, read and rewritten under the file's lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "zelvo/files.hpp"
#include "zelvo/sepa/mandate.hpp"
#include "zelvo/sepa_info.hpp"

namespace zelvo::sepa {

namespace {

constexpr std::string_view kMarker = "%%SEPA ";
constexpr std::size_t kWindow = sepa_info::search_window;
constexpr std::string_view kTitleKey = "/Title";

RuntimeError not_a_pdf() { return RuntimeError("no valid pdf file"); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }

// The lock for one call: the caller's lock of the file entered once more
// (the holding thread counts up; another thread waits for it), else a lock
// of our own; released when the call ends. A call that only reads takes
// the lock also where the volume has no room for the lock's record.
class CallLock {
public:
    CallLock(const std::string& path, LockFile* held, bool reading) : lock_(held) {
        if (lock_ == nullptr) {
            own_ = std::make_unique<LockFile>(path);
            lock_ = own_.get();
        }
        lock_->lock({}, reading);
    }
    ~CallLock() {
        try {
            lock_->unlock();
        } catch (...) {
        }
    }
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;
    const LockFile& get() const { return *lock_; }

private:
    std::unique_ptr<LockFile> own_;
    LockFile* lock_;
};

std::size_t file_size(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw ErrnoError(errno, path);
    if (st.st_size == 0) throw ValueError("cannot mmap an empty file");
    return static_cast<std::size_t>(st.st_size);
}

std::string read_at(int fd, std::size_t offset, std::size_t length, const std::string& path) {
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ErrnoError(errno, path);
        }
        if (n == 0) break;  // the file got shorter
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

bool is_pdf_delimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct NameAt {
    std::size_t at;   // its "/"
    std::size_t end;  // the first byte after the name
};

// The next name "/ByteRange" in `chunk` at or after `from`, in any spelling:
// a PDF name may write any of its bytes as "#" and two hex digits, and
// "/Byte#52ange" is the same key to every reader. A name runs up to white
// space, a delimiter or the end of the chunk; each byte is looked at once.
std::optional<NameAt> find_byte_range(std::string_view chunk, std::size_t from) {
    constexpr std::string_view key = "ByteRange";
    for (std::size_t at = chunk.find('/', from); at != std::string_view::npos; at = chunk.find('/', at)) {
        std::size_t i = at + 1, matched = 0;
        bool same = true;
        while (i < chunk.size() && !is_pdf_space(chunk[i]) && !is_pdf_delimiter(chunk[i])) {
            char c = chunk[i++];
            if (c == '#' && i + 1 < chunk.size() && hex_value(chunk[i]) >= 0 && hex_value(chunk[i + 1]) >= 0) {
                c = static_cast<char>(hex_value(chunk[i]) * 16 + hex_value(chunk[i + 1]));
                i += 2;
            }
            same = same && matched < key.size() && c == key[matched];
            ++matched;
        }
        if (same && matched == key.size()) return NameAt{at, i};
        at = i;
    }
    return std::nullopt;
}

// The entry "/ByteRange [a b c d]" whose key ends at `i` of `chunk`: the
// bytes [a, a + b) and [c, c + d) are what its signature covers. Nothing when
// the entry cannot be read: anything but four non-negative integers of at
// most 18 digits (so that no sum overflows) in brackets, such as the
// placeholder a signer writes before it knows the offsets, or an entry cut
// off by the end of the chunk.
std::optional<std::array<unsigned long long, 4>> read_range(std::string_view chunk, std::size_t i) {
    auto skip = [&] {
        while (i < chunk.size() && is_pdf_space(chunk[i])) ++i;
    };
    skip();
    if (i >= chunk.size() || chunk[i] != '[') return std::nullopt;
    ++i;
    std::array<unsigned long long, 4> values{};
    for (auto& value : values) {
        skip();
        std::size_t digits = 0;
        while (i < chunk.size() && chunk[i] >= '0' && chunk[i] <= '9' && digits < 18) {
            value = value * 10 + static_cast<unsigned>(chunk[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || (i < chunk.size() && chunk[i] >= '0' && chunk[i] <= '9')) return std::nullopt;
    }
    skip();
    if (i >= chunk.size() || chunk[i] != ']') return std::nullopt;
    return values;
}

// The ByteRanges of the file's bytes.
// Only entries that begin before `limit` count.
void scan_ranges(std::string_view chunk, std::size_t& extent, bool& unreadable,
                 std::size_t limit = std::string_view::npos) {
    for (auto key = find_byte_range(chunk, 0); key && key->at < limit; key = find_byte_range(chunk, key->end)) {
        auto values = read_range(chunk, key->end);
        if (!values) {
            unreadable = true;
            continue;
        }
        auto& v = *values;
        extent = std::max(extent, static_cast<std::size_t>(std::max(v[0] + v[1], v[2] + v[3])));
    }
}

}  // namespace

std::size_t signed_extent(std::string_view data) {
    std::size_t extent = 0;
    bool unreadable = false;
    scan_ranges(data, extent, unreadable);
    return unreadable ? data.size() : extent;
}

std::vector<SignedSpan> signed_spans(std::string_view data) {
    std::vector<SignedSpan> spans;
    for (auto key = find_byte_range(data, 0); key; key = find_byte_range(data, key->end)) {
        if (auto values = read_range(data, key->end)) {
            // Both ranges and the gap between them, which holds the
            // signature itself; an empty range adds nothing.
            auto& v = *values;
            SignedSpan span{SIZE_MAX, 0};
            for (int k = 0; k < 4; k += 2) {
                if (v[k + 1] == 0) continue;
                span.begin = std::min(span.begin, static_cast<std::size_t>(v[k]));
                span.end = std::max(span.end, static_cast<std::size_t>(v[k] + v[k + 1]));
            }
            if (span.begin < span.end) spans.push_back(span);
            continue;
        }
        // What an entry we cannot read covers is unknown, and so is the end
        // of its revision: a "%%EOF" may as well stand in a comment, a
        // string or a stream of that revision. Everything counts as signed.
        return {SignedSpan{0, std::max<std::size_t>(data.size(), 1)}};
    }
    // Sorted and merged, so that a test of a line is a binary search however
    // many entries a file holds.
    std::sort(spans.begin(), spans.end(), [](const SignedSpan& a, const SignedSpan& b) { return a.begin < b.begin; });
    std::vector<SignedSpan> merged;
    for (const SignedSpan& s : spans) {
        if (s.end <= s.begin) continue;
        if (!merged.empty() && s.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, s.end);
        else merged.push_back(s);
    }
    return merged;
}

bool is_signed(const std::vector<SignedSpan>& spans, std::size_t begin, std::size_t end) {
    // The first span that ends after `begin`; it overlaps when it begins
    // before `end`.
    auto it = std::upper_bound(spans.begin(), spans.end(), begin,
                               [](std::size_t pos, const SignedSpan& s) { return pos < s.end; });
    return it != spans.end() && it->begin < end && begin < end;
}

InfoLineLayout locate_info_line(std::string_view head, std::string_view window, std::size_t offset) {
    if (!head.starts_with("%PDF")) throw not_a_pdf();
    InfoLineLayout out;
    std::size_t pos = window.rfind("%%EOF");
    if (pos == std::string_view::npos || pos == 0) throw not_a_pdf();
    // The line end before "%%EOF": LF, CR LF or CR; none is refused, as no
    // line can be placed in such a file without guessing.
    std::size_t eol_at = pos - 1;
    if (window[eol_at] == '\n' && eol_at > 0 && window[eol_at - 1] == '\r') --eol_at;
    else if (window[eol_at] != '\n' && window[eol_at] != '\r') throw not_a_pdf();
    out.eol = std::string(window.substr(eol_at, pos - eol_at));

    std::string sx_pattern = out.eol + "startxref";
    std::size_t sx = window.rfind(sx_pattern);
    if (sx != std::string_view::npos) {
        out.startxref = offset + sx;
        std::size_t i = sx + sx_pattern.size();
        while (i < window.size() && is_pdf_space(window[i])) ++i;
        std::size_t digits = i;
        while (i < window.size() && window[i] >= '0' && window[i] <= '9') ++i;
        if (i > digits) out.xref_offset = std::string(window.substr(digits, i - digits));
    }
    std::string pattern = out.eol + std::string(kMarker);
    std::size_t line = std::string_view::npos;
    if (sx == std::string_view::npos) line = window.rfind(pattern);
    else if (sx > 0) line = window.rfind(pattern, sx - 1);
    if (line != std::string_view::npos) {
        std::size_t start = line + pattern.size();
        std::size_t end = window.find(out.eol, start);
        if (end == std::string_view::npos) throw not_a_pdf();
        out.has_line = true;
        out.start = offset + start;
        out.end = offset + end;
    } else if (!out.startxref) {
        throw not_a_pdf();  // neither a line nor a place for one
    }
    std::size_t title = window.rfind(out.eol + std::string(kTitleKey));
    if (title != std::string_view::npos) out.title = offset + title;
    return out;
}

namespace {

// Searches of a file too large for the window, a fixed-size chunk at a time
// (consecutive chunks overlap by the pattern's length less one byte).
constexpr std::size_t kChunk = 1 << 18;

// The start of the last `pattern` that ends at or before `limit`.
std::optional<std::size_t> rfind_in_file(int fd, std::string_view pattern, std::size_t limit,
                                         const std::string& path) {
    std::size_t end = limit;
    while (end >= pattern.size()) {
        std::size_t begin = end > kChunk ? end - kChunk : 0;
        std::string chunk = read_at(fd, begin, end - begin, path);
        std::size_t at = chunk.rfind(pattern);
        if (at != std::string::npos) return begin + at;
        if (begin == 0 || chunk.size() < end - begin) break;
        end = begin + pattern.size() - 1;
    }
    return std::nullopt;
}

// The start of the first `pattern` at or after `from`.
std::optional<std::size_t> find_in_file(int fd, std::string_view pattern, std::size_t from,
                                        const std::string& path) {
    for (;;) {
        std::string chunk = read_at(fd, from, kChunk, path);
        std::size_t at = chunk.find(pattern);
        if (at != std::string::npos) return from + at;
        if (chunk.size() < kChunk) return std::nullopt;
        from += kChunk - pattern.size() + 1;
    }
}

// Bytes of a file from a position on, a chunk at a time.
class ByteReader {
public:
    ByteReader(int fd, std::size_t from, const std::string& path) : fd_(fd), pos_(from), path_(path) {}
    // The next byte, or -1 at the end of the file.
    int next() {
        if (at_ == chunk_.size()) {
            chunk_ = read_at(fd_, pos_, 4096, path_);
            pos_ += chunk_.size();
            at_ = 0;
            if (chunk_.empty()) {
                ended_ = true;
                return -1;
            }
        }
        ended_ = false;
        return static_cast<unsigned char>(chunk_[at_++]);
    }
    // Takes back what the last next() gave (nothing after the end).
    void put_back() {
        if (!ended_) --at_;
        ended_ = false;
    }

private:
    int fd_;
    std::size_t pos_;
    const std::string& path_;
    std::string chunk_;
    std::size_t at_ = 0;
    bool ended_ = false;
};

// The same over bytes in memory.
class ViewReader {
public:
    explicit ViewReader(std::string_view data) : data_(data) {}
    int next() { return at_ < data_.size() ? static_cast<unsigned char>(data_[at_++]) : (++at_, -1); }
    void put_back() { --at_; }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

bool is_octal(int c) { return c >= '0' && c <= '7'; }

// A PDF literal string whose "(" has been read: parentheses nest unless
// escaped, a backslash escapes the byte after it (\n \r \t \b \f \( \) \\,
// up to three octal digits, a line end that continues the string, any other
// byte standing for itself), and a line end inside the string reads as LF.
// None when the string is not closed.
template <class Reader>
std::optional<std::string> literal_string(Reader& in) {
    std::string out;
    int depth = 1;
    for (int c = in.next(); c >= 0; c = in.next()) {
        if (c == '\\') {
            int e = in.next();
            if (e < 0) return std::nullopt;
            switch (e) {
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case '\r':
                    if (in.next() != '\n') in.put_back();
                    break;
                case '\n': break;
                default:
                    if (is_octal(e)) {
                        int value = e - '0';
                        for (int k = 0; k < 2; ++k) {
                            int d = in.next();
                            if (!is_octal(d)) {
                                if (d >= 0) in.put_back();
                                break;
                            }
                            value = value * 8 + (d - '0');
                        }
                        out += static_cast<char>(value & 0xFF);
                    } else {
                        out += static_cast<char>(e);
                    }
            }
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return out;
        } else if (c == '\r') {
            if (in.next() != '\n') in.put_back();
            c = '\n';
        }
        out += static_cast<char>(c);
    }
    return std::nullopt;
}

// The title string at a "/Title" entry: Latin-1 bytes as UTF-8; empty when
// its value is not a closed literal string.
// The title string after a "/Title" key (`in` just past it): Latin-1 bytes
// as UTF-8; empty when its value is not a closed literal string.
template <class Reader>
std::string title_at(Reader& in) {
    int c = in.next();
    while (c >= 0 && is_pdf_space(static_cast<char>(c))) c = in.next();
    if (c != '(') return {};
    std::optional<std::string> raw = literal_string(in);
    if (!raw) return {};
    std::string title;
    for (char ch : *raw) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            title += static_cast<char>(b);
        } else {
            title += static_cast<char>(0xC0 | (b >> 6));
            title += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return title;
}

}  // namespace

std::string info_title(std::string_view window, std::size_t offset, const InfoLineLayout& layout) {
    if (!layout.title || *layout.title < offset) return {};
    ViewReader in(window.substr(*layout.title - offset + layout.eol.size() + kTitleKey.size()));
    return title_at(in);
}

InfoLineRead read_info_line(const std::string& path, bool get_title, LockFile* held) {
    CallLock lock(path, held, true);
    // The file the lock found, through the folder it holds: a link put at
    // the name since is refused, never followed, and nothing is opened for
    // writing.
    const UniqueFd fd(lock.get().read_locked_file());
    std::size_t size = file_size(fd.get(), path);
    std::string head = read_at(fd.get(), 0, 4, path);
    std::size_t offset = size > kWindow ? size - kWindow : 0;
    std::string window = read_at(fd.get(), offset, size - offset, path);
    InfoLineLayout layout = locate_info_line(head, window, offset);
    if (!layout.has_line && layout.startxref && offset > 0) {
        // Not in the window (another tool's update after it, a large
        // signature): the last line before the last "startxref" anywhere.
        std::string pattern = layout.eol + std::string(kMarker);
        if (auto line = rfind_in_file(fd.get(), pattern, *layout.startxref, path)) {
            std::size_t start = *line + pattern.size();
            auto end = find_in_file(fd.get(), layout.eol, start, path);
            if (!end) throw not_a_pdf();
            layout.has_line = true;
            layout.start = start;
            layout.end = *end;
        }
    }
    InfoLineRead out;
    if (layout.has_line) {
        std::string payload = layout.start >= offset && layout.end <= size
                                  ? window.substr(layout.start - offset, layout.end - layout.start)
                                  : read_at(fd.get(), layout.start, layout.end - layout.start, path);
        std::string_view text(payload);
        while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
        while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
        if (!text.empty()) out.payload = std::string(text);
    }
    if (get_title) {
        if (!layout.title && offset > 0)
            layout.title = rfind_in_file(fd.get(), layout.eol + std::string(kTitleKey),
                                         offset + layout.eol.size() + kTitleKey.size() - 1, path);
        if (layout.title) {
            ByteReader in(fd.get(), *layout.title + layout.eol.size() + kTitleKey.size(), path);
            out.title = title_at(in);
        } else {
            out.title = std::string();
        }
    }
    return out;
}

namespace {

// Copies bytes [from, from + length) of `in` to the end of `out`.
void copy_range(int in, std::size_t from, std::size_t length, int out, const std::string& path) {
    while (length > 0) {
        loff_t at = static_cast<loff_t>(from);
        ssize_t n = ::copy_file_range(in, &at, out, nullptr, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // not offered here: plain reads and writes
        from += static_cast<std::size_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    while (length > 0) {
        std::string chunk = read_at(in, from, std::min(length, kChunk), path);
        if (chunk.empty()) throw ErrnoError(EIO, path);  // the file got shorter under its lock
        write_all(out, chunk, path);
        from += chunk.size();
        length -= chunk.size();
    }
}

// The end of the signed bytes of a file (see signed_extent), read a chunk at
// a time; an entry may straddle two chunks, so they overlap.
std::size_t signed_extent_of(int fd, std::size_t size, const std::string& path) {
    constexpr std::size_t overlap = 512;
    std::size_t extent = 0;
    bool unreadable = false;
    for (std::size_t begin = 0; begin < size; begin += kChunk) {
        std::string chunk = read_at(fd, begin, std::min(size - begin, kChunk + overlap), path);
        // Entries that begin in the overlap belong to the next chunk.
        scan_ranges(chunk, extent, unreadable, kChunk);
    }
    return unreadable ? size : extent;
}

}  // namespace

namespace {

// Writes the PDF open as `fd` (named `path`) with `payload` as its info line
// to `target`, replacing that file atomically once the new one reads back.
// The replaced file's mode passes on only with its owner (another user's
// file planted at the name hands the new one nothing); otherwise the new
// file has 0666 less the umask.
void write_with_line(int fd, const std::string& path, const std::string& target, std::string_view payload,
                     int folder, bool journal) {
    std::size_t size = file_size(fd, path);
    std::string head = read_at(fd, 0, 4, path);
    std::size_t offset = size > kWindow ? size - kWindow : 0;
    std::string window = read_at(fd, offset, size - offset, path);
    if (window.size() < size - offset) throw ErrnoError(EIO, path);
    InfoLineLayout layout = locate_info_line(head, window, offset);
    std::size_t extent = signed_extent_of(fd, size, path);

    // What goes where: bytes [cut, resume) of the old file give way to
    // `insert`; the new line's line end before the marker is at `line`.
    std::size_t cut, resume, line;
    std::string insert;
    if (layout.has_line && layout.startxref && layout.end == *layout.startxref && layout.start >= extent) {
        cut = layout.start;
        resume = layout.end;
        insert = std::string(payload);
        line = cut - kMarker.size() - layout.eol.size();
    } else if (layout.startxref && *layout.startxref >= extent) {
        cut = resume = *layout.startxref;
        insert = layout.eol + std::string(kMarker) + std::string(payload);
        line = cut;
    } else if (layout.xref_offset) {
        // Signed up to the end: an update of its own after the last %%EOF.
        cut = resume = size;
        line = cut;
        if (window.ends_with(layout.eol)) line -= layout.eol.size();
        else insert = layout.eol;
        insert += std::string(kMarker) + std::string(payload) + layout.eol + "startxref" + layout.eol +
                  *layout.xref_offset + layout.eol + "%%EOF" + layout.eol;
    } else {
        throw not_a_pdf();
    }
    // Readers look at the end of the file: the line must stay there.
    std::size_t new_size = size - (resume - cut) + insert.size();
    sepa_info::check_fits(new_size - line);

    AtomicWrite how;
    how.folder = folder;
    how.journal_in_place = journal;
    how.check = [&](int in) {
        // Read back as every reader will, before it counts.
        std::size_t got = file_size(in, target);
        std::size_t from = got > kWindow ? got - kWindow : 0;
        InfoLineLayout back =
            locate_info_line(read_at(in, 0, 4, target), read_at(in, from, got - from, target), from);
        if (got != new_size || !back.has_line || back.end - back.start != payload.size() ||
            read_at(in, back.start, payload.size(), target) != payload)
            throw RuntimeError("SEPA info line could not be read back");
    };
    write_file_atomic(
        target,
        [&](int out) {
            copy_range(fd, 0, cut, out, path);
            write_all(out, insert, path);
            copy_range(fd, resume, size - resume, out, path);
        },
        how);
}

}  // namespace

void write_info_line(const std::string& path, std::string_view payload, LockFile* held) {
    CallLock lock(path, held, false);
    // The new file replaces the one the path leads to (a link stays a link).
    // The name was resolved once, by the lock: the file read is the one at
    // that name in the folder the lock holds (read only), not a link put
    // there since, and the new file is renamed to that name in that folder.
    const UniqueFd fd(lock.get().read_locked_file());
    // A file the caller locked (a mandate) may be another member's in a
    // group's sticky folder: rewritten in place through a journal there.
    write_with_line(fd.get(), path, lock.get().file_path(), payload, lock.get().folder_fd(), held != nullptr);
}

void copy_with_info_line(const std::string& document, const std::string& target, std::string_view payload,
                         const std::function<void(int fd)>& opened, int folder) {
    // A caller's file, never another user's link in a shared folder.
    const UniqueFd fd(open_regular_followed(document, O_RDONLY));
    if (opened) opened(fd.get());
    write_with_line(fd.get(), document, target, payload, folder, folder >= 0);
}

json::Value get_sepa_info(const std::string& path, LockFile* held) {
    InfoLineRead r = read_info_line(path, false, held);
    if (!r.payload) return json::Value::object();
    return sepa_info::decode_payload(*r.payload);
}

void set_sepa_info(const std::string& path, const json::Value& record, LockFile* held) {
    write_info_line(path, sepa_info::encode_payload(record), held);
}

}  // namespace zelvo::sepa
