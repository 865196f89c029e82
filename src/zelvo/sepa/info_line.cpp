// The SEPA info line of a mandate PDF, read and rewritten under the file's lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "zelvo/sepa/mandate.hpp"
#include "zelvo/sepa_info.hpp"

namespace zelvo::sepa {

namespace {

constexpr std::string_view kMarker = "%%SEPA ";
constexpr std::size_t kWindow = 65536;

RuntimeError not_a_pdf() { return RuntimeError("no valid pdf file"); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The lock for one call: the caller's lock of the file entered once more
// (the holding thread counts up; another thread waits for it), else a lock
// of our own; released when the call ends.
class CallLock {
public:
    CallLock(const std::string& path, LockFile* held) : lock_(held) {
        if (lock_ == nullptr) {
            own_ = std::make_unique<LockFile>(path);
            lock_ = own_.get();
        }
        lock_->lock();
    }
    ~CallLock() {
        try {
            lock_->unlock();
        } catch (...) {
        }
    }
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;

private:
    std::unique_ptr<LockFile> own_;
    LockFile* lock_;
};

int open_rw(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw ErrnoError(errno, path);
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw ErrnoError(EISDIR, path);
    }
    return fd;
}

std::size_t file_size(int fd, const std::string& path, mode_t* mode = nullptr) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw ErrnoError(errno, path);
    if (mode) *mode = st.st_mode & 07777;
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

// The ByteRanges of the file's bytes.
void scan_ranges(std::string_view chunk, std::size_t& extent, bool& unreadable) {
    constexpr std::string_view key = "/ByteRange";
    for (std::size_t at = chunk.find(key); at != std::string_view::npos; at = chunk.find(key, at + 1)) {
        std::size_t i = at + key.size();
        auto skip = [&] {
            while (i < chunk.size() && is_pdf_space(chunk[i])) ++i;
        };
        skip();
        bool ok = i < chunk.size() && chunk[i] == '[';
        ++i;
        unsigned long long values[4] = {};
        for (int k = 0; ok && k < 4; ++k) {
            skip();
            std::size_t digits = 0;
            while (i < chunk.size() && chunk[i] >= '0' && chunk[i] <= '9' && digits < 18) {
                values[k] = values[k] * 10 + static_cast<unsigned>(chunk[i] - '0');
                ++i;
                ++digits;
            }
            ok = digits > 0 && (i >= chunk.size() || !(chunk[i] >= '0' && chunk[i] <= '9'));
        }
        skip();
        ok = ok && i < chunk.size() && chunk[i] == ']';
        if (!ok) {
            unreadable = true;
            continue;
        }
        std::size_t end = static_cast<std::size_t>(std::max(values[0] + values[1], values[2] + values[3]));
        extent = std::max(extent, end);
    }
}

}  // namespace

std::size_t signed_extent(std::string_view data) {
    std::size_t extent = 0;
    bool unreadable = false;
    scan_ranges(data, extent, unreadable);
    return unreadable ? data.size() : extent;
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
    std::size_t title = window.rfind(out.eol + "/Title");
    if (title != std::string_view::npos) out.title = offset + title;
    return out;
}

std::string info_title(std::string_view window, std::size_t offset, const InfoLineLayout& layout) {
    if (!layout.title || *layout.title < offset) return {};
    std::size_t open = window.find('(', *layout.title - offset);
    if (open == std::string_view::npos) return {};
    std::size_t start = open + 1, end = start;
    for (;;) {
        end = window.find(')', end);
        if (end == std::string_view::npos) return {};
        if (window[end - 1] != '\\') break;
        ++end;
    }
    std::string raw(window.substr(start, end - start));
    std::string unescaped;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '(') continue;
        unescaped += raw[i];
    }
    std::string title;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] == '\\' && i + 1 < unescaped.size() && unescaped[i + 1] == ')') continue;
        auto c = static_cast<unsigned char>(unescaped[i]);
        if (c < 0x80) {
            title += static_cast<char>(c);
        } else {
            title += static_cast<char>(0xC0 | (c >> 6));
            title += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return title;
}

InfoLineRead read_info_line(const std::string& path, bool get_title, LockFile* held) {
    CallLock lock(path, held);
    Fd fd(open_rw(path));
    std::size_t size = file_size(fd.get(), path);
    std::string head = read_at(fd.get(), 0, 4, path);
    std::size_t offset = size > kWindow ? size - kWindow : 0;
    std::string window = read_at(fd.get(), offset, size - offset, path);
    InfoLineLayout layout = locate_info_line(head, window, offset);
    InfoLineRead out;
    if (layout.has_line) {
        std::string_view payload(window);
        payload = payload.substr(layout.start - offset, layout.end - layout.start);
        while (!payload.empty() && is_ascii_space(payload.front())) payload.remove_prefix(1);
        while (!payload.empty() && is_ascii_space(payload.back())) payload.remove_suffix(1);
        if (!payload.empty()) out.payload = std::string(payload);
    }
    if (get_title) out.title = info_title(window, offset, layout);
    return out;
}

void write_info_line(const std::string& path, std::string_view payload, LockFile* held) {
    CallLock lock(path, held);
    Fd fd(open_rw(path));
    mode_t mode = 0;
    std::size_t size = file_size(fd.get(), path, &mode);
    std::string data = read_at(fd.get(), 0, size, path);
    size = data.size();
    std::size_t offset = size > kWindow ? size - kWindow : 0;
    std::string_view window = std::string_view(data).substr(offset);
    InfoLineLayout layout = locate_info_line(data, window, offset);
    std::size_t extent = signed_extent(data);

    // What goes where: bytes [cut, resume) of the old file give way to `insert`.
    std::size_t cut, resume;
    std::string insert;
    if (layout.has_line && layout.startxref && layout.end == *layout.startxref && layout.start >= extent) {
        cut = layout.start;
        resume = layout.end;
        insert = std::string(payload);
    } else if (layout.startxref && *layout.startxref >= extent) {
        cut = resume = *layout.startxref;
        insert = layout.eol + std::string(kMarker) + std::string(payload);
    } else if (layout.xref_offset) {
        // Signed up to the end: an update of its own after the last %%EOF.
        cut = resume = size;
        if (!window.ends_with(layout.eol)) insert = layout.eol;
        insert += std::string(kMarker) + std::string(payload) + layout.eol + "startxref" + layout.eol +
                  *layout.xref_offset + layout.eol + "%%EOF" + layout.eol;
    } else {
        throw not_a_pdf();
    }
    std::string out;
    out.reserve(size - (resume - cut) + insert.size());
    out.append(data, 0, cut).append(insert).append(data, resume, std::string::npos);
    data.clear();

    // The new file replaces the one the path leads to (a link stays a link).
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) throw ErrnoError(errno, path);
    std::string target(resolved);
    write_file_atomic(target, out, mode);
    ::chmod(target.c_str(), mode);  // as it was, whatever the umask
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
