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
#include <cstring>

#include "zelvo/text.hpp"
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

}  // namespace

std::optional<LimitHit> scan_start_tags(std::string_view data, bool* xml_id) {
    const Units u = units_of(data);
    switch (u.width) {
    case 1: return scan_units<1>(u, xml_id);
    case 2: return scan_units<2>(u, xml_id);
    default: return scan_units<4>(u, xml_id);
    }
}

}  // namespace zelvo::xml
