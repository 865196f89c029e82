// Start-tag limits of the XML layer. libxml2 2.9 compares the attributes of
// one start tag pairwise (and the namespace declarations likewise), before
// any SAX callback sees the element: one element with 40,000 attributes
// takes seconds, twice as many four times as long. Statements and bank
// responses are untrusted, so a cheap scan over the raw document finds the
// first start tag beyond the limits before libxml2 reads it.
//
// The scan over-counts rather than under-counts: it looks at every "<" that
// may begin a start tag (also inside comments, CDATA sections and
// declarations, where no real document has hundreds of name="value" pairs)
// and counts each `= "` or `= '` up to the tag's end. libxml2 ends a start
// tag at a ">" outside quotes and never lets a "<" into one, so every
// attribute libxml2 sees is counted.
//
// The byte scan reads a document whose encoding keeps ASCII's bytes for
// "<", ">", "=" and the quotes (UTF-8, ISO-8859-x, Shift_JIS, ...). A
// document in any other encoding libxml2 reads (EBCDIC, UTF-7, ISO-2022-x,
// ...) is scanned in UTF-16 converted by ICU, a chunk at a time (the scan
// keeps its place between chunks, so a bank's file of hundreds of MiB costs
// no more than a small one); one ICU cannot convert is refused, as libxml2
// would read it unscanned.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include <libxml/encoding.h>
#include <unicode/ucnv.h>

#include "zelvo/host_text.hpp"
#include "zelvo/text.hpp"
#include "zelvo/xml.hpp"
#include "zelvo/xml_internal.hpp"

namespace zelvo::xml {

namespace {

// The document's code units: bytes, or UTF-16/UTF-32 units (detected as
// libxml2 does, by byte order mark or the first "<").
struct Units {
    const unsigned char* p;
    size_t n;       // number of units
    int width;      // bytes per unit
    bool big;       // big-endian units

    char32_t at(size_t i) const {
        switch (width) {
        case 1: return get<1>(i);
        case 2: return get<2>(i);
        default: return get<4>(i);
        }
    }

    // The unit at i for units of W bytes (W == width).
    template <int W>
    char32_t get(size_t i) const {
        const unsigned char* u = p + i * static_cast<size_t>(W);
        switch (W) {
        case 1: return u[0];
        case 2: return big ? (char32_t(u[0]) << 8 | u[1]) : (char32_t(u[1]) << 8 | u[0]);
        default:
            return big ? (char32_t(u[0]) << 24 | char32_t(u[1]) << 16 | char32_t(u[2]) << 8 | u[3])
                       : (char32_t(u[3]) << 24 | char32_t(u[2]) << 16 | char32_t(u[1]) << 8 | u[0]);
        }
    }

    // The next "<" at or after i (n when none).
    size_t next_lt(size_t i) const {
        if (width == 1) {
            const void* hit = i < n ? std::memchr(p + i, '<', n - i) : nullptr;
            return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - p) : n;
        }
        while (i < n && at(i) != '<') ++i;
        return i;
    }
};

Units units_of(std::string_view data) {
    auto b = reinterpret_cast<const unsigned char*>(data.data());
    size_t size = data.size();
    auto starts = [&](std::initializer_list<unsigned char> bytes) {
        if (size < bytes.size()) return false;
        size_t k = 0;
        for (unsigned char c : bytes)
            if (b[k++] != c) return false;
        return true;
    };
    if (starts({0x00, 0x00, 0xFE, 0xFF}) || starts({0x00, 0x00, 0x00, 0x3C})) return {b, size / 4, 4, true};
    if (starts({0xFF, 0xFE, 0x00, 0x00}) || starts({0x3C, 0x00, 0x00, 0x00})) return {b, size / 4, 4, false};
    if (starts({0xFE, 0xFF}) || starts({0x00, 0x3C, 0x00, 0x3F})) return {b, size / 2, 2, true};
    if (starts({0xFF, 0xFE}) || starts({0x3C, 0x00, 0x3F, 0x00})) return {b, size / 2, 2, false};
    return {b, size, 1, false};
}

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the name that ends just before the "=" at `eq` declares a
// namespace ("xmlns" or "xmlns:prefix").
// The units [start, end) of the attribute name before the "=" at `eq`.
std::pair<size_t, size_t> name_before(const Units& u, size_t from, size_t eq) {
    size_t end = eq;
    while (end > from && is_space(u.at(end - 1))) --end;
    size_t start = end;
    while (start > from) {
        char32_t c = u.at(start - 1);
        if (is_space(c) || c == '"' || c == '\'' || c == '<') break;
        --start;
    }
    return {start, end};
}

// Whether the units from `start` on begin with ASCII `text`.
bool starts_with(const Units& u, size_t start, size_t end, std::string_view text) {
    if (end - start < text.size()) return false;
    for (size_t k = 0; k < text.size(); ++k)
        if (u.at(start + k) != static_cast<char32_t>(text[k])) return false;
    return true;
}

bool declares_namespace(const Units& u, size_t start, size_t end) {
    return starts_with(u, start, end, "xmlns") && (end - start == 5 || u.at(start + 5) == ':');
}

// Line and column (1-based, in characters) of unit `pos`.
void locate(const Units& u, size_t pos, int& line, int& column) {
    long l = 1, c = 1;
    for (size_t i = 0; i < pos; ++i) {
        char32_t ch = u.at(i);
        if (ch == '\n') {
            ++l;
            c = 1;
        } else if (!((u.width == 1 && ch >= 0x80 && ch < 0xC0) || (u.width == 2 && ch >= 0xDC00 && ch < 0xE000))) {
            ++c;  // a character starts here (not a UTF-8 continuation byte, not a low surrogate)
        }
    }
    line = static_cast<int>(std::min<long>(l, INT32_MAX));
    column = static_cast<int>(std::min<long>(c, INT32_MAX));
}

// The scan for units of W bytes: the units are read without a test of the
// width at each one (most documents are a byte per unit).
template <int W>
std::optional<LimitHit> scan_units(const Units& u, bool* xml_id) {
    size_t i = u.next_lt(0);
    while (i < u.n) {
        const size_t open = i;
        if (i + 1 >= u.n) break;
        char32_t first = u.template get<W>(i + 1);
        if (first == '!' || first == '?' || first == '/' || first == '<' || is_space(first)) {
            i = u.next_lt(i + 1);
            continue;
        }
        size_t attributes = 0, namespaces = 0;
        size_t j = i + 1;
        size_t next = u.n;  // where the scan goes on after this tag
        while (j < u.n) {
            char32_t c = u.template get<W>(j);
            if (c == '<') { next = j; break; }
            if (c == '>') { next = j + 1; break; }
            if (c != '=') { ++j; continue; }
            size_t eq = j++;
            while (j < u.n && is_space(u.template get<W>(j))) ++j;
            if (j >= u.n) break;
            char32_t quote = u.template get<W>(j);
            if (quote != '"' && quote != '\'') continue;
            const auto [name_start, name_end] = name_before(u, open + 1, eq);
            bool ns = declares_namespace(u, name_start, name_end);
            if (xml_id && !ns && name_end - name_start == 6 && starts_with(u, name_start, name_end, "xml:id"))
                *xml_id = true;
            size_t& count = ns ? namespaces : attributes;
            if (++count > (ns ? kMaxNamespaceDeclarations : kMaxAttributes)) {
                LimitHit hit;
                std::string name;
                size_t k = open + 1;
                for (; k < u.n; ++k) {
                    char32_t ch = u.template get<W>(k);
                    if (is_space(ch) || ch == '>' || ch == '/' || ch == '<' || ch == '=') break;
                    if (name.size() < 80) text::append_utf8(name, ch >= 0xD800 && ch < 0xE000 ? 0xFFFD : ch);
                }
                hit.offset = k * static_cast<size_t>(u.width);
                hit.message = std::string(ns ? "Too many namespace declarations" : "Too many attributes") +
                              " on element '" + name + "' (more than " +
                              std::to_string(ns ? kMaxNamespaceDeclarations : kMaxAttributes) + ")";
                locate(u, open, hit.line, hit.column);
                return hit;
            }
            ++j;
            while (j < u.n) {
                char32_t v = u.template get<W>(j);
                if (v == quote || v == '<') break;
                ++j;
            }
            if (j < u.n && u.template get<W>(j) == quote) ++j;  // a "<" ends the tag at the top of the loop
        }
        i = next < u.n ? u.next_lt(next) : u.n;
    }
    return std::nullopt;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The encoding named in the XML declaration at the start of `data` (ASCII
// bytes, after a byte order mark of UTF-8 if there is one), empty when none
// is named. libxml2 reads the declaration whatever its length (white space
// may run on for megabytes) and takes its encoding after that mark too, so
// the whole declaration is read here. With `after`, also where libxml2
// begins to read the named encoding: at the byte after the name's closing
// quote (counted from the start of `data`, mark included).
std::string declared_encoding(std::string_view data, size_t* after = nullptr) {
    const size_t bom = data.substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0;
    data.remove_prefix(bom);
    if (data.substr(0, 5) != "<?xml") return {};
    const size_t end = std::min(data.find("?>"), data.size());
    size_t i = 5;
    while (i < end) {
        size_t at = data.find("encoding", i);
        if (at == std::string_view::npos || at >= end) return {};
        i = at + 8;
        if (!is_space(static_cast<unsigned char>(data[at - 1]))) continue;
        while (i < end && is_space(static_cast<unsigned char>(data[i]))) ++i;
        if (i >= end || data[i] != '=') continue;
        ++i;
        while (i < end && is_space(static_cast<unsigned char>(data[i]))) ++i;
        if (i >= end || (data[i] != '"' && data[i] != '\'')) return {};
        const char quote = data[i++];
        const size_t close = data.find(quote, i);
        if (close == std::string_view::npos || close > end) return {};
        if (after) *after = bom + close + 1;
        return std::string(data.substr(i, close - i));
    }
    return {};
}

// The name of an EBCDIC document's encoding: its declaration's, read in
// the characters all EBCDIC code pages share.
std::string ebcdic_encoding(std::string_view data) {
    static constexpr char kInvariant[][2] = {
        {'\x4C', '<'}, {'\x6F', '?'}, {'\x6E', '>'}, {'\x7E', '='}, {'\x7F', '"'}, {'\x7D', '\''},
        {'\x40', ' '}, {'\x60', '-'}, {'\x6D', '_'}, {'\x4B', '.'}, {'\x25', '\n'}, {'\x15', '\n'},
        {'\x0D', '\r'}, {'\x05', '\t'}};
    std::string ascii;
    for (size_t i = 0; i < std::min<size_t>(data.size(), 200); ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        char c = '\0';
        if (b >= 0x81 && b <= 0x89) c = static_cast<char>('a' + (b - 0x81));
        else if (b >= 0x91 && b <= 0x99) c = static_cast<char>('j' + (b - 0x91));
        else if (b >= 0xA2 && b <= 0xA9) c = static_cast<char>('s' + (b - 0xA2));
        else if (b >= 0xC1 && b <= 0xC9) c = static_cast<char>('A' + (b - 0xC1));
        else if (b >= 0xD1 && b <= 0xD9) c = static_cast<char>('J' + (b - 0xD1));
        else if (b >= 0xE2 && b <= 0xE9) c = static_cast<char>('S' + (b - 0xE2));
        else if (b >= 0xF0 && b <= 0xF9) c = static_cast<char>('0' + (b - 0xF0));
        else
            for (const auto& m : kInvariant)
                if (static_cast<unsigned char>(m[0]) == b) c = m[1];
        if (!c) break;
        ascii += c;
        if (c == '>') break;
    }
    return declared_encoding(ascii);
}

// Whether the byte scan reads a document in `encoding` right: its bytes
// below 0x80 are ASCII and no multibyte character holds one of the bytes
// the scan looks for. Names compared loosely (case, "-", "_", " ", ".").
bool byte_scan_reads(const std::string& encoding) {
    std::string e;
    for (char c : encoding)
        if (c != '-' && c != '_' && c != ' ' && c != '.' && c != ':') e += lower(c);
    // libxml2 reads a document that starts in ASCII bytes and names UTF-16
    // as the bytes it is.
    static constexpr std::string_view kExact[] = {
        "", "utf8", "u8", "utf16", "usascii", "ascii", "ansix341968", "iso646us", "us", "646", "macintosh",
        "macroman", "mac", "ibm437", "cp437", "ibm850", "cp850", "ibm852", "cp852", "ibm866", "cp866", "tis620",
        "windows874", "cp874"};
    static constexpr std::string_view kPrefix[] = {
        "iso8859", "iso88591", "latin", "windows125", "cp125", "ms125", "shiftjis", "sjis", "windows31j",
        "mskanji", "cp932", "ms932", "eucjp", "euckr", "euccn", "euctw", "cp949", "ms949", "uhc", "gb2312",
        "gbk", "gb18030", "cp936", "ms936", "big5", "cp950", "ms950", "koi8", "l1", "l2", "l3", "l4", "l5",
        "l6", "l7", "l8", "l9", "l10"};
    for (auto x : kExact)
        if (e == x) return true;
    for (auto x : kPrefix)
        if (e.size() >= x.size() && std::string_view(e).substr(0, x.size()) == x) {
            // "latin"/"l" prefixes name single-byte Latin code pages only.
            if (x[0] == 'l' && x != "latin" && e.size() != x.size()) continue;
            return true;
        }
    return false;
}

// Whether libxml2 reads documents in `encoding` (its own converters or
// iconv/ICU).
bool libxml2_reads(const std::string& encoding) {
    xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler(encoding.c_str());
    if (!h) return false;
    xmlCharEncCloseFunc(h);
    return true;
}

// The reading of scan_units over UTF-16 units that arrive a chunk at a
// time, each with the offset of the byte it was converted from (-1: none,
// as ICU gives for the later units of a character split between two
// calls). It reads each unit once, in order, and keeps between chunks only
// what scan_units looks back for: where the open tag began (line and
// column), its counts, its name so far (the message's first 80 bytes) and
// where the name ends, and the first units of the attribute name before an
// "=" (enough to tell "xmlns", "xmlns:..." and "xml:id" apart). So a tag or
// an attribute may span any number of chunks.
class ChunkScan {
public:
    explicit ChunkScan(bool* xml_id) : xml_id_(xml_id) {}

    // Reads `n` units; `offsets` count from `base`. True once the scan is
    // over (a hit whose offset is known).
    bool feed(const UChar* units, const int32_t* offsets, size_t n, size_t base) {
        for (size_t k = 0; k < n; ++k) {
            const char32_t c = units[k];
            const long long off = offsets[k] < 0 ? -1 : static_cast<long long>(base) + offsets[k];
            if (name_end_pending_ && off >= 0) {
                // The name ended at a unit without an offset: the next one
                // with an offset stands for it.
                name_end_ = static_cast<size_t>(off);
                name_end_pending_ = false;
                if (hit_) return true;
            }
            if (!hit_) step(c, off);
            if (hit_ && !name_end_pending_) return true;
            if (c == '\n') {
                ++line_;
                column_ = 1;
            } else if (!(c >= 0xDC00 && c < 0xE000)) {
                ++column_;  // a character starts here (not a low surrogate)
            }
        }
        return false;
    }

    // The hit, once all units are read (`size`: the document's bytes).
    std::optional<LimitHit> finish(size_t size) {
        if (hit_ && name_end_pending_) hit_->offset = size;
        else if (hit_) hit_->offset = name_end_;
        return std::move(hit_);
    }

private:
    enum class State { outside, after_lt, tag, after_eq, value };

    // The units of the name that ends at an "=" (from the last space or
    // quote of the tag, or its start): the first six and how many.
    struct Token {
        char32_t head[6] = {};
        size_t size = 0;
        bool spaced = false;  // spaces came after it: the next unit begins a new one

        void add(char32_t c) {
            if (is_space(c)) {
                spaced = true;
            } else if (c == '"' || c == '\'') {
                size = 0;
                spaced = false;
            } else {
                if (spaced) size = 0;
                spaced = false;
                if (size < 6) head[size] = c;
                ++size;
            }
        }
        bool is(std::string_view text, bool prefix = false) const {
            if (size < text.size() || (!prefix && size != text.size())) return false;
            for (size_t k = 0; k < text.size(); ++k)
                if (head[k] != static_cast<char32_t>(text[k])) return false;
            return true;
        }
        bool declares_namespace() const { return is("xmlns", true) && (size == 5 || head[5] == ':'); }
    };

    void open_tag() {
        state_ = State::after_lt;
        open_line_ = line_;
        open_column_ = column_;
    }

    void step(char32_t c, long long off) {
        switch (state_) {
        case State::outside:
            if (c == '<') open_tag();
            return;
        case State::after_lt:
            if (c == '<') {
                open_tag();
                return;
            }
            if (c == '!' || c == '?' || c == '/' || is_space(c)) {
                state_ = State::outside;
                return;
            }
            // A start tag: its first unit is read as the tag's.
            attributes_ = namespaces_ = 0;
            name_.clear();
            in_name_ = true;
            name_end_pending_ = false;
            token_ = Token{};
            state_ = State::tag;
            tag(c, off);
            return;
        case State::tag:
            tag(c, off);
            return;
        case State::after_eq:
            if (is_space(c)) {
                token_.add(c);
            } else if (c == '"' || c == '\'') {
                attribute(c);
            } else {
                state_ = State::tag;  // no value: the unit is read again as the tag's
                tag(c, off);
            }
            return;
        case State::value:
            if (c == quote_) {
                token_.add(c);
                state_ = State::tag;
            } else if (c == '<') {
                open_tag();  // a "<" ends the tag
            }
            return;
        }
    }

    void tag(char32_t c, long long off) {
        if (in_name_) {
            if (is_space(c) || c == '>' || c == '/' || c == '<' || c == '=') {
                in_name_ = false;
                name_end_pending_ = off < 0;
                name_end_ = off < 0 ? 0 : static_cast<size_t>(off);
            } else if (name_.size() < 80) {
                text::append_utf8(name_, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
            }
        }
        if (c == '<') {
            open_tag();
        } else if (c == '>') {
            state_ = State::outside;
        } else if (c == '=') {
            before_eq_ = token_;
            token_.add(c);
            state_ = State::after_eq;
        } else {
            token_.add(c);
        }
    }

    // A quote after "=": one more attribute named before_eq_.
    void attribute(char32_t quote) {
        const bool ns = before_eq_.declares_namespace();
        if (xml_id_ && !ns && before_eq_.is("xml:id")) *xml_id_ = true;
        size_t& count = ns ? namespaces_ : attributes_;
        if (++count > (ns ? kMaxNamespaceDeclarations : kMaxAttributes)) {
            hit_.emplace();
            hit_->message = std::string(ns ? "Too many namespace declarations" : "Too many attributes") +
                            " on element '" + name_ + "' (more than " +
                            std::to_string(ns ? kMaxNamespaceDeclarations : kMaxAttributes) + ")";
            hit_->line = static_cast<int>(std::min<unsigned long long>(open_line_, INT32_MAX));
            hit_->column = static_cast<int>(std::min<unsigned long long>(open_column_, INT32_MAX));
            return;
        }
        quote_ = quote;
        state_ = State::value;
    }

    bool* xml_id_;
    State state_ = State::outside;
    unsigned long long line_ = 1, column_ = 1;  // of the unit being read
    unsigned long long open_line_ = 0, open_column_ = 0;
    size_t attributes_ = 0, namespaces_ = 0;
    std::string name_;
    bool in_name_ = false;
    size_t name_end_ = 0;
    bool name_end_pending_ = false;
    Token token_, before_eq_;
    char32_t quote_ = 0;
    std::optional<LimitHit> hit_;
};

// Feeds the bytes [from, to) of `data` to `scan` as characters, `chunk` at
// a time (the ASCII declaration before a switch to another encoding).
void feed_bytes(ChunkScan& scan, std::string_view data, size_t from, size_t to, size_t chunk,
                std::vector<UChar>& text, std::vector<int32_t>& offsets) {
    for (size_t at = from; at < to;) {
        const size_t n = std::min(chunk, to - at);
        for (size_t k = 0; k < n; ++k) {
            text[k] = static_cast<unsigned char>(data[at + k]);
            offsets[k] = static_cast<int32_t>(k);
        }
        scan.feed(text.data(), offsets.data(), n, at);
        at += n;
    }
}

// The scan of `data` from `from` on as units of `width` bytes (UTF-16 or
// UTF-32) in one byte order, `chunk` at a time, each character beyond
// UTF-16's first plane as its two surrogates.
std::optional<LimitHit> scan_wide(ChunkScan scan, std::string_view data, size_t from, int width, bool big,
                                  size_t chunk, std::vector<UChar>& text, std::vector<int32_t>& offsets) {
    const Units u{reinterpret_cast<const unsigned char*>(data.data() + from), (data.size() - from) / width, width,
                  big};
    for (size_t i = 0; i < u.n;) {
        const size_t first = i;
        const size_t base = from + first * static_cast<size_t>(width);
        size_t n = 0;
        for (; i < u.n && n + 2 <= chunk; ++i) {
            const char32_t c = u.at(i);
            const auto off = static_cast<int32_t>((i - first) * static_cast<size_t>(width));
            if (c > 0xFFFF && c <= 0x10FFFF) {
                text[n] = static_cast<UChar>(0xD7C0 + (c >> 10));
                offsets[n++] = off;
                text[n] = static_cast<UChar>(0xDC00 | (c & 0x3FF));
                offsets[n++] = off;
            } else {
                text[n] = static_cast<UChar>(c > 0xFFFF ? 0xFFFD : c);
                offsets[n++] = off;
            }
        }
        if (scan.feed(text.data(), offsets.data(), n, base)) break;
    }
    return scan.finish(data.size());
}

// LookupError for a name no converter knows. The name comes from the
// document's bytes: those that are no UTF-8 are shown escaped, as the host
// shows bytes it cannot decode.
[[noreturn]] void unknown_encoding(const std::string& encoding) {
    throw CustomError(lookup_error_class, "unknown encoding: '" + host::backslash_replaced(encoding) + "'");
}

// The scan of a document in `encoding`, converted to UTF-16 by ICU
// `chunk` units at a time from byte `from` on (the bytes before it, from
// `skip` on, are ASCII: read as they are); the hit's offset is that of the
// document's byte. ICU is given all the rest of the document at each call
// (so no character waits in the converter for bytes of the next call) and a
// target of `chunk` units.
std::optional<LimitHit> scan_converted(std::string_view data, const std::string& encoding, bool* xml_id,
                                       size_t chunk, size_t skip = 0, size_t from = 0) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(encoding.c_str(), &status);
    if (U_FAILURE(status) || !conv) {
        if (conv) ucnv_close(conv);
        if (!libxml2_reads(encoding)) return std::nullopt;  // libxml2 refuses it too
        unknown_encoding(encoding);
    }
    std::unique_ptr<UConverter, decltype(&ucnv_close)> guard(conv, &ucnv_close);
    // Bytes ICU cannot read are skipped, not replaced by U+FFFD: iconv,
    // which libxml2 reads through, drops a UTF-7 shift that holds no
    // character ("+" before a quote or a space), and a U+FFFD between an
    // "=" and its quote would hide the attribute from the scan.
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) unknown_encoding(encoding);
    chunk = std::max<size_t>(chunk, 2);  // ICU needs room for a surrogate pair
    std::vector<UChar> text(chunk);
    std::vector<int32_t> offsets(chunk);
    ChunkScan scan(xml_id);
    feed_bytes(scan, data, skip, from, chunk, text, offsets);
    // UTF-16 and UTF-32 are read unit by unit. libxml2 reads one without a
    // byte order in the host's order (iconv's "UCS-2", "UNICODE", ...), ICU
    // in big-endian: both orders are scanned, and the first hit counts.
    int width = 0;
    bool either = false, big = true;
    switch (ucnv_getType(conv)) {
    case UCNV_UTF16: either = true; [[fallthrough]];
    case UCNV_UTF16_BigEndian: width = 2; break;
    case UCNV_UTF16_LittleEndian: width = 2; big = false; break;
    case UCNV_UTF32: either = true; [[fallthrough]];
    case UCNV_UTF32_BigEndian: width = 4; break;
    case UCNV_UTF32_LittleEndian: width = 4; big = false; break;
    default: break;
    }
    if (width) {
        auto hit = scan_wide(scan, data, from, width, big, chunk, text, offsets);
        if (either) {
            auto other = scan_wide(scan, data, from, width, !big, chunk, text, offsets);
            if (other && (!hit || other->offset < hit->offset)) hit = std::move(other);
        }
        return hit;
    }
    const char* source = data.data() + from;
    const char* const end = data.data() + data.size();
    bool over = false;
    do {
        const size_t base = static_cast<size_t>(source - data.data());
        UChar* target = text.data();
        status = U_ZERO_ERROR;
        ucnv_toUnicode(conv, &target, text.data() + text.size(), &source, end, offsets.data(), true, &status);
        // Once the hit is found the rest is still converted (not scanned):
        // a document ICU fails on is refused whatever it holds.
        if (!over) over = scan.feed(text.data(), offsets.data(), static_cast<size_t>(target - text.data()), base);
    } while (status == U_BUFFER_OVERFLOW_ERROR);
    if (U_FAILURE(status)) unknown_encoding(encoding);
    return scan.finish(data.size());
}

}  // namespace

std::optional<LimitHit> scan_start_tags(std::string_view data, bool* xml_id, size_t chunk) {
    const Units u = units_of(data);
    if (u.width == 1) {
        static constexpr char kEbcdic[] = "\x4C\x6F\xA7\x94";
        const bool ebcdic = data.substr(0, 4) == std::string_view(kEbcdic, 4);
        // libxml2 converts an EBCDIC document from its start, another one
        // from the end of the encoding's name in its declaration on (the
        // declaration before is ASCII, after a byte order mark of UTF-8).
        size_t from = 0;
        std::string encoding = ebcdic ? ebcdic_encoding(data) : declared_encoding(data, &from);
        if (ebcdic && encoding.empty()) encoding = "IBM037";
        // A name that is no UTF-8 names no encoding the host knows; it is
        // refused before a converter is asked, as iconv takes some such
        // names for another one and libxml2 refuses others as syntax.
        if (host::backslash_replaced(encoding) != encoding) unknown_encoding(encoding);
        if (ebcdic || !byte_scan_reads(encoding)) {
            const size_t skip = !ebcdic && data.substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0;
            return scan_converted(data, encoding, xml_id, chunk, skip, from);
        }
    }
    switch (u.width) {
    case 1: return scan_units<1>(u, xml_id);
    case 2: return scan_units<2>(u, xml_id);
    default: return scan_units<4>(u, xml_id);
    }
}

}  // namespace zelvo::xml
