#include "zelvo/zip.hpp"

#include <zip.h>

#include <memory>
#include <new>

#include "zelvo/calendar.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"

namespace zelvo::zip {

namespace {

struct ArchiveCloser {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
struct SourceFreer {
    void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using File = std::unique_ptr<zip_file_t, FileCloser>;
using Source = std::unique_ptr<zip_source_t, SourceFreer>;

// Holds a libzip error and frees it on every path.
struct ErrorHolder {
    zip_error_t error;
    ErrorHolder() { zip_error_init(&error); }
    explicit ErrorHolder(int code) { zip_error_init_with_code(&error, code); }
    ~ErrorHolder() { zip_error_fini(&error); }
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
    std::string text() { return zip_error_strerror(&error); }
};

[[noreturn]] void write_failed(zip_error_t* error) {
    if (zip_error_code_system(error) == ENOMEM || zip_error_code_zip(error) == ZIP_ER_MEMORY)
        throw std::bad_alloc();
    throw RuntimeError(std::string("cannot write ZIP archive: ") + zip_error_strerror(error));
}

std::string quoted(std::string_view name) { return host::repr(name); }

[[noreturn]] void too_large(std::uint64_t max_total) {
    throw ReadError(ReadFault::TooLarge, "ZIP contents exceed " + std::to_string(max_total) + " bytes");
}

// An archive without entries: the end of central directory record alone,
// which libzip does not write for an empty archive.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

// The DOS time and date fields of a local time (years before 1980 and after
// 2107 cannot be written; they are clamped to the ends of the range).
std::pair<zip_uint16_t, zip_uint16_t> dos_stamp(const DateTime& t) {
    int year = t.year < 1980 ? 1980 : (t.year > 2107 ? 2107 : t.year);
    auto time = static_cast<zip_uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    auto date = static_cast<zip_uint16_t>(((year - 1980) << 9) | (t.month << 5) | t.day);
    return {time, date};
}

}  // namespace

Entries read(std::string_view data, std::uint64_t max_total) {
    // libzip opens no bytes at all as an archive without members; no bytes
    // are no archive (an empty one still has its end record).
    if (data.empty()) throw ReadError(ReadFault::NotAnArchive, "File is not a zip file");
    ErrorHolder error;
    Source source(zip_source_buffer_create(data.data(), data.size(), 0, &error.error));
    if (!source) throw ReadError(ReadFault::NotAnArchive, "File is not a zip file");
    Archive archive(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error.error));
    if (!archive) throw ReadError(ReadFault::NotAnArchive, "File is not a zip file");
    source.release();  // owned by the archive now

    Entries entries;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
        if (raw_name == nullptr) throw ReadError(ReadFault::NotAnArchive, "File is not a zip file");
        std::string name = raw_name;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, 0, &st) != 0)
            throw ReadError(ReadFault::Damaged, "Bad ZIP entry " + quoted(name));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            throw ReadError(ReadFault::Encrypted,
                            "File " + quoted(name) + " is encrypted, password required for extraction");
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            throw ReadError(ReadFault::UnsupportedMethod,
                            "compression method " + std::to_string(st.comp_method) + " of " + quoted(name) +
                                " is not supported");
        const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        if (declared > max_total - total) too_large(max_total);
        File file(zip_fopen_index(archive.get(), index, 0));
        if (!file)
            throw ReadError(ReadFault::Damaged, "Bad ZIP entry " + quoted(name) + ": " + zip_strerror(archive.get()));
        std::string contents;
        contents.reserve(static_cast<std::size_t>(declared));
        char buf[65536];
        for (;;) {
            zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
            if (n < 0) {
                zip_error_t* e = zip_file_get_error(file.get());
                if (zip_error_code_zip(e) == ZIP_ER_CRC)
                    throw ReadError(ReadFault::Damaged, "Bad CRC-32 for file " + quoted(name));
                throw ReadError(ReadFault::Damaged, "Bad ZIP entry " + quoted(name) + ": " + zip_error_strerror(e));
            }
            if (n == 0) break;
            if (static_cast<std::uint64_t>(n) > max_total - total - contents.size()) too_large(max_total);
            contents.append(buf, static_cast<std::size_t>(n));
        }
        if (contents.size() != declared)
            throw ReadError(ReadFault::Damaged, "Bad ZIP entry " + quoted(name) + ": wrong size");
        total += contents.size();
        entries.emplace_back(std::move(name), std::move(contents));
    }
    return entries;
}

std::string write(const Entries& entries) {
    if (entries.empty()) return std::string(kEmptyZip, sizeof kEmptyZip);
    ErrorHolder error;
    Source target(zip_source_buffer_create(nullptr, 0, 0, &error.error));
    if (!target) write_failed(&error.error);
    Archive archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error.error));
    if (!archive) write_failed(&error.error);
    zip_source_keep(target.get());  // read back after the archive is closed
    const auto [dos_time, dos_date] = dos_stamp(calendar::now());
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(archive.get(), data.data(), data.size(), 0);
        if (!src) write_failed(zip_get_error(archive.get()));
        zip_int64_t index = zip_file_add(archive.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            write_failed(zip_get_error(archive.get()));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_dostime(archive.get(), at, dos_time, dos_date, 0) != 0)
            write_failed(zip_get_error(archive.get()));
    }
    if (zip_close(archive.get()) != 0) write_failed(zip_get_error(archive.get()));
    archive.release();  // closed

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(target.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        zip_source_open(target.get()) != 0)
        write_failed(zip_source_error(target.get()));
    std::string out(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t n = zip_source_read(target.get(), out.data(), out.size());
    zip_source_close(target.get());
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) write_failed(zip_source_error(target.get()));
    return out;
}

void write_file(const std::string& path, const Entries& entries, unsigned mode) {
    write_file_atomic(path, write(entries), mode);
}

}  // namespace zelvo::zip
