// pain scheme rules, the checks of caller data and the pain.001/pain.008 writer.
#include "zelvo/sepa/document.hpp"

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <algorithm>
#include <new>

#include "zelvo/sepa/tables.hpp"
#include "zelvo/sepa/transaction.hpp"
#include "zelvo/text.hpp"

namespace zelvo::sepa {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum_upper(char c) { return is_upper(c) || is_digit(c); }
bool is_alnum(char c) { return is_alnum_upper(c) || (c >= 'a' && c <= 'z'); }

// The characters of the restricted identifiers: letters, digits and
// + ? / - : ( ) . , ' (and the blank where allowed).
bool is_restricted_char(char c, bool blank) {
    if (is_alnum(c)) return true;
    if (c == ' ') return blank;
    return std::string_view("+?/-:().,'").find(c) != std::string_view::npos;
}

bool all_restricted(std::string_view s, bool blank) {
    for (char c : s)
        if (!is_restricted_char(c, blank)) return false;
    return true;
}

// A character XML 1.0 can carry.
bool is_xml_char(char32_t c) {
    if (c == 0x9 || c == 0xA || c == 0xD) return true;
    if (c < 0x20) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    return c <= 0x10FFFF;
}

// Code points of valid UTF-8 made of XML characters; nullopt otherwise.
std::optional<std::size_t> xml_char_count(std::string_view s) {
    // The count is in code points, not bytes, because the limits of the elements are given in
    // characters: "Grüße" counts 5 although it takes 7 bytes. An empty text gives 0, not nullopt,
    // so callers that need text test for that themselves.
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (!is_xml_char(b)) return std::nullopt;
            ++i;
        } else {
            char32_t cp = 0;
            if (!text::decode_one(s, i, cp) || !is_xml_char(cp)) return std::nullopt;
        }
        ++n;
    }
    return n;
}

[[noreturn]] void refuse(const std::string& what, std::string_view value) {
    throw ValueError(what + " '" + std::string(value) + "'");
}

std::string_view cut_chars(std::string_view s, std::size_t max) {
    // Cuts between code points, so a multi-byte character is kept whole or dropped whole. A byte
    // that does not decode counts as one character and is stepped over, which keeps the loop
    // moving; text refuses such bytes later.
    std::size_t n = 0, i = 0;
    while (i < s.size() && n < max) {
        char32_t cp = 0;
        std::size_t before = i;
        if (static_cast<unsigned char>(s[i]) < 0x80) ++i;
        else if (!text::decode_one(s, i, cp)) i = before + 1;
        ++n;
    }
    return s.substr(0, i);
}

std::string_view strip_ws(std::string_view s) {
    while (!s.empty() && text::is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && text::is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Schemes

SchemeRules scheme_rules(std::string_view scheme) {
    SchemeRules r;
    r.name = std::string(scheme);
    // The prefix alone decides the payment type, and whatever does not start with "pain.008." is
    // treated as a credit transfer. Both known prefixes are nine characters long, so the test
    // below looks at what follows them: "pain.001.002.03" has "002.03" there and makes the BIC
    // mandatory. The size test keeps substr from throwing on a shorter name.
    r.type = scheme.starts_with("pain.008.") ? PainType::DirectDebit : PainType::CreditTransfer;
    r.restricted = !(scheme == "pain.001.001.03" || scheme == "pain.008.001.02");
    if (scheme.size() > 9 && scheme.substr(9).starts_with("002.")) {
        r.bic_required = true;
        r.cor1 = false;
    }
    return r;
}

void check_scheme_bic(const SchemeRules& rules, bool has_bic) {
    if (rules.bic_required && !has_bic) throw ValueError("BIC required by pain scheme '" + rules.name + "'");
}

void check_scheme_type(const SchemeRules& rules, std::string_view type) {
    if (rules.type == PainType::DirectDebit && !rules.cor1 && type == "COR1")
        throw ValueError("direct debit type '" + std::string(type) + "' not supported by pain scheme '" +
                         rules.name + "'");
}

// ---------------------------------------------------------------------------
// Checks

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

void check_currency_code(std::string_view currency) {
    // Case does not matter here, and the message quotes the caller's own spelling. payment relies
    // on this test when it reads exactly three characters of the currency.
    std::string up = upper_ascii(currency);
    if (up.size() != 3 || !is_upper(up[0]) || !is_upper(up[1]) || !is_upper(up[2]))
        refuse("invalid currency", currency);
}

void check_scheme_currency(const SchemeRules& rules, std::string_view currency) {
    check_currency_code(currency);
    if (rules.restricted && upper_ascii(currency) != "EUR")
        throw ValueError("currency '" + std::string(currency) + "' not supported by pain scheme '" + rules.name + "'");
}

std::string checked_country(std::string_view country) {
    std::string up = upper_ascii(country);
    if (up.size() != 2 || !is_upper(up[0]) || !is_upper(up[1])) refuse("invalid country code", country);
    return up;
}

std::string checked_iban(std::string_view iban) {
    std::string up = upper_ascii(iban);
    // The length test comes first, so the four fixed positions exist when they are read. This is a
    // test of form: two letters, two digits, then letters or digits. account repeats it on a stack
    // buffer, so a change here has to be made there too.
    bool ok = up.size() >= 5 && up.size() <= 34 && is_upper(up[0]) && is_upper(up[1]) && is_digit(up[2]) &&
              is_digit(up[3]);
    for (std::size_t i = 4; ok && i < up.size(); ++i) ok = is_alnum_upper(up[i]);
    if (!ok) refuse("invalid IBAN", iban);
    return up;
}

std::string checked_bic(std::string_view bic) {
    std::string up = upper_ascii(bic);
    // Once ok is false no later position is read, which is what keeps up[6] and up[7] within a
    // text of the wrong length. The seventh character may be a letter or 2 to 9, the eighth a
    // digit or a letter other than O.
    bool ok = up.size() == 8 || up.size() == 11;
    for (std::size_t i = 0; ok && i < 6; ++i) ok = is_upper(up[i]);
    if (ok) ok = is_upper(up[6]) || (up[6] >= '2' && up[6] <= '9');
    if (ok) ok = (is_upper(up[7]) && up[7] != 'O') || is_digit(up[7]);
    for (std::size_t i = 8; ok && i < up.size(); ++i) ok = is_alnum_upper(up[i]);
    if (!ok) refuse("invalid BIC", bic);
    return up;
}

void refuse_amount_above_maximum(const SchemeRules& rules, std::string_view amount_text) {
    throw ValueError("amount '" + std::string(amount_text) + "' exceeds the maximum of pain scheme '" + rules.name +
                     "'");
}

void check_amount(const SchemeRules& rules, std::int64_t cents) {
    if (cents > max_amount_cents) refuse_amount_above_maximum(rules, format_cents(cents));
}

void check_purpose_code(std::string_view code) {
    auto n = xml_char_count(code);
    if (!n || *n < 1 || *n > 4) refuse("invalid purpose code", code);
}

std::optional<std::string> mandate_reference_fault(const SchemeRules& rules, std::string_view mref) {
    // The fault comes back as words instead of an exception, so a caller can report it without
    // catching; check_mandate_reference turns it into a ValueError. The tests run from general to
    // particular, and the loop below can count on text that decodes, because this count has
    // already succeeded.
    auto n = xml_char_count(mref);
    if (!n) return "it holds a character XML cannot carry";
    if (*n == 0) return "it is empty, a payment carries 1 to 35 characters";
    if (*n > 35) return "it has " + std::to_string(*n) + " characters, a payment carries at most 35";
    if (rules.restricted) {
        for (std::size_t i = 0; i < mref.size();) {
            // Keeps the start of the character, so that the message can quote all bytes of a
            // multi-byte one.
            const std::size_t at = i;
            char32_t cp = static_cast<unsigned char>(mref[i]);
            if (cp < 0x80) ++i;
            else text::decode_one(mref, i, cp);
            // The range test has to come before the cast. U+0141, for example, would shrink to
            // 0x41 and pass as the letter A.
            if (cp < 0x80 && is_restricted_char(static_cast<char>(cp), false)) continue;
            if (cp == ' ') return std::string("it holds a blank, which the scheme does not allow");
            return "it holds '" + std::string(mref.substr(at, i - at)) +
                   "', the scheme allows only A-Z, a-z, 0-9 and + ? / - : ( ) . , '";
        }
    }
    return std::nullopt;
}

void check_mandate_reference(const SchemeRules& rules, std::string_view mref) {
    if (auto fault = mandate_reference_fault(rules, mref))
        throw ValueError("invalid mandate reference '" + std::string(mref) + "' for pain scheme '" + rules.name +
                         "': " + *fault);
}

void check_creditor_identifier(const SchemeRules& rules, std::string_view cid, bool scheme_id) {
    auto n = xml_char_count(cid);
    bool ok = n && *n >= 1 && *n <= 35;
    // The stricter pattern applies only where the identifier is written as the creditor's scheme
    // identification, which group asks for with scheme_id true. The constructor passes false for
    // the initiating party, where 1 to 35 XML characters are enough. A missing identifier arrives
    // as an empty text and is refused in both cases.
    if (ok && rules.restricted && scheme_id) {
        ok = cid.size() >= 8 && std::isalpha(static_cast<unsigned char>(cid[0])) &&
             std::isalpha(static_cast<unsigned char>(cid[1])) && is_digit(cid[2]) && is_digit(cid[3]) &&
             all_restricted(cid.substr(4), false);
    }
    if (!ok) refuse("invalid creditor id", cid);
}

bool is_structured_reference(std::string_view purpose) {
    // The limit is on the text with its blanks, because remittance writes the reference to an
    // element of at most 35 characters without removing them. The limit of 25 below is on the
    // reference itself, once the blanks are out.
    if (purpose.size() > 35) return false;
    // Most texts are no reference: they fail at their first two letters.
    std::size_t first = purpose.find_first_not_of(' ');
    if (first == std::string_view::npos || (purpose[first] != 'R' && purpose[first] != 'r')) return false;
    std::string s;
    for (char c : purpose)
        if (c != ' ') s.push_back(c);
    s = upper_ascii(s);
    if (s.size() < 5 || s.size() > 25 || s[0] != 'R' || s[1] != 'F' || !is_digit(s[2]) || !is_digit(s[3]))
        return false;
    for (std::size_t i = 4; i < s.size(); ++i)
        if (!is_alnum_upper(s[i])) return false;
    return check_creditor_reference(s);
}

// ---------------------------------------------------------------------------
// Output

struct PainOutput::OwnBuffer : PainBuffer {
    std::string text;
    char* resize(std::size_t, std::size_t capacity) override {
        // A string keeps its contents when it is resized, so the number of bytes in use, the
        // unnamed argument, is not needed here.
        text.resize(capacity);
        return text.data();
    }
};

PainOutput::PainOutput(PainBuffer* buffer) {
    if (buffer == nullptr) {
        // The buffer is a heap object, so buffer_ still points to it when own_ passes to another
        // owner.
        own_ = std::make_unique<OwnBuffer>();
        buffer = own_.get();
    }
    buffer_ = buffer;
}

void PainOutput::grow(std::size_t more) {
    // Comparing against the room that is left, rather than adding first, keeps size_ + more from
    // wrapping around.
    if (more > std::numeric_limits<std::size_t>::max() / 2 - size_) throw std::bad_alloc();
    // Growing by at least half keeps the number of copies low when many small pieces are added.
    // With 65,536 bytes full and 100 more wanted, the new capacity is 98,304.
    std::size_t capacity = std::max({size_ + more, capacity_ + capacity_ / 2, std::size_t(64 * 1024)});
    // The buffer may move here, so a pointer obtained before the growth must not be used
    // afterwards. capacity_ is set last and keeps its old value if resize throws.
    data_ = buffer_->resize(size_, capacity);
    capacity_ = capacity;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// Serves the lines put together with append, and is enough for a depth of 32.
constexpr std::string_view kIndent =
    "                                                                ";  // 64 blanks

bool is_sequence_type(std::string_view s) { return s == "FRST" || s == "RCUR" || s == "OOFF" || s == "FNAL"; }

}  // namespace

namespace {

// Writers of the element layout into a buffer of sufficient size; each
// returns the end of what it wrote.
inline char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// The indent of a line, in eight-byte stores: the room asked for a line
// has kSlack bytes beyond it for the last store to run over.
constexpr std::size_t kSlack = 8;

inline char* put_indent(char* p, int depth) {
    // The stores may run past the indent, but the returned end does not, so the tag overwrites the
    // surplus blanks. At depth 5 the indent is 10 bytes and two stores write 16; as n is even, the
    // surplus is at most 6 bytes and stays within kSlack.
    const std::size_t n = static_cast<std::size_t>(depth) * 2;
    constexpr std::uint64_t blanks = 0x2020202020202020ULL;
    for (std::size_t i = 0; i < n; i += 8) std::memcpy(p + i, &blanks, 8);
    return p + n;
}

// ASCII characters written as they are in element text: all but controls
// (tab and line feed excepted), '&', '<' and '>'.
struct PlainTable {
    bool plain[256] = {};
    constexpr PlainTable() {
        // Bytes from 0x80 up stay false, which sends non-ASCII text down the slower path in text,
        // where it is decoded and counted. The carriage return stays false as well, because it has
        // to be written as a reference.
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '&' && c != '<' && c != '>';
        plain[static_cast<int>('\t')] = plain[static_cast<int>('\n')] = true;
    }
};
constexpr PlainTable kPlain;

inline bool all_plain(std::string_view s) {
    bool plain = true;
    for (char c : s) plain &= kPlain.plain[static_cast<unsigned char>(c)];
    return plain;
}

}  // namespace

namespace {

// `value` escaped for element text, or for a double-quoted attribute (which
// also keeps its quotes, tabs and line breaks).
void append_escaped(PainOutput& out, std::string_view value, bool attribute) {
    // start marks the first byte not yet copied, so stretches without special characters go out in
    // one piece. For "A&B" the pieces are "A", "&amp;" and "B". A bare carriage return would reach
    // the reader as a line feed, and a tab or line feed in an attribute as a blank, hence the
    // numeric references.
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char* rep = nullptr;
        switch (value[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '\r': rep = "&#13;"; break;
            case '"': rep = attribute ? "&quot;" : nullptr; break;
            case '\t': rep = attribute ? "&#9;" : nullptr; break;
            case '\n': rep = attribute ? "&#10;" : nullptr; break;
            default: break;
        }
        if (rep == nullptr) continue;
        out.append(value.substr(start, i - start));
        out.append(rep);
        start = i + 1;
    }
    out.append(value.substr(start));
}

// "<tag>" and "</tag>" plus the line break, each returning the end.
inline char* put_start(char* p, std::string_view tag) {
    *p++ = '<';
    p = put(p, tag);
    *p++ = '>';
    return p;
}

inline char* put_end_line(char* p, std::string_view tag) {
    p[0] = '<';
    p[1] = '/';
    p = put(p + 2, tag);
    p[0] = '>';
    p[1] = '\n';
    return p + 2;
}

}  // namespace

void PainWriter::open(std::string_view tag, int depth) {
    // The 3 stands for the two angle brackets and the line break. Room is asked with kSlack on
    // top, but only n bytes are committed, so the surplus blanks of the indent never count as
    // output. close and leaf work the same way with 4 and 6 fixed characters.
    const std::size_t n = static_cast<std::size_t>(depth) * 2 + tag.size() + 3;
    *put_start(put_indent(out_.room(n + kSlack), depth), tag) = '\n';
    out_.commit(n);
}

void PainWriter::close(std::string_view tag, int depth) {
    const std::size_t n = static_cast<std::size_t>(depth) * 2 + tag.size() + 4;
    put_end_line(put_indent(out_.room(n + kSlack), depth), tag);
    out_.commit(n);
}

// A leaf whose text is known to need no escaping.
void PainWriter::leaf(std::string_view tag, std::string_view value, int depth) {
    // The size must match what is written to the byte, or the next line would overwrite this one
    // or leave a hole. For Cd with "SEPA" at depth 5 it is 10 + 4 + 4 + 6 = 24.
    const std::size_t n = static_cast<std::size_t>(depth) * 2 + 2 * tag.size() + value.size() + 6;
    char* p = put_start(put_indent(out_.room(n + kSlack), depth), tag);
    put_end_line(put(p, value), tag);
    out_.commit(n);
}

// A leaf of caller text: 1 to max_chars XML characters, escaped.
void PainWriter::text(std::string_view tag, std::string_view value, std::size_t max_chars, int depth) {
    // ASCII text without characters to escape is written as it is.
    if (!value.empty() && value.size() <= max_chars && all_plain(value)) {
        leaf(tag, value, depth);
        return;
    }
    // The value is counted before escaping, so "&" uses up one character of the limit although
    // five are written. The test comes before the first byte of the element goes out.
    auto n = xml_char_count(value);
    if (!n || *n < 1 || *n > max_chars)
        throw ValueError("value '" + std::string(value) + "' cannot be written as " + std::string(tag) +
                         " (1 to " + std::to_string(max_chars) + " characters)");
    out_.append(kIndent.substr(0, static_cast<std::size_t>(depth) * 2));
    out_.append('<');
    out_.append(tag);
    out_.append('>');
    append_escaped(out_, value, false);
    out_.append("</");
    out_.append(tag);
    out_.append(">\n");
}

void PainWriter::party(std::string_view tag, const PartyData& p, int depth) {
    open(tag, depth);
    text("Nm", p.name, 70, depth + 1);
    // The address depends on the country: without one, street, postcode and city are left out. A
    // name above 70 characters is refused by text, while the address lines are cut to 70.
    if (p.country && !p.country->empty()) {
        open("PstlAdr", depth + 1);
        leaf("Ctry", checked_country(*p.country), depth + 2);
        if (p.street && !p.street->empty()) text("AdrLine", cut_chars(*p.street, 70), 70, depth + 2);
        bool has_postcode = p.postcode && !p.postcode->empty();
        bool has_city = p.city && !p.city->empty();
        if (has_postcode || has_city) {
            std::string line = std::string(has_postcode ? *p.postcode : "") + " " + std::string(has_city ? *p.city : "");
            // Stripping removes the joining blank when postcode or city is missing, and leaves
            // nothing when both hold only white space. It runs before the cut, so that outer
            // blanks do not use up the 70 characters. The result is a view into line, which has to
            // stay alive until it is written.
            std::string_view stripped = cut_chars(strip_ws(line), 70);
            if (!stripped.empty()) text("AdrLine", stripped, 70, depth + 2);
        }
        close("PstlAdr", depth + 1);
    }
    close(tag, depth);
}

void PainWriter::account(std::string_view tag, const PartyData& p, int depth) {
    open(tag, depth);
    open("Id", depth + 1);
    // checked_iban's test, upper-cased on the stack (an IBAN is at most 34 characters).
    char buf[34];
    // Other lengths go to checked_iban, which refuses them with the same message as the test
    // below.
    if (p.iban.size() >= 5 && p.iban.size() <= sizeof buf) {
        for (std::size_t i = 0; i < p.iban.size(); ++i) {
            const char c = p.iban[i];
            buf[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        std::string_view up(buf, p.iban.size());
        bool ok = is_upper(up[0]) && is_upper(up[1]) && is_digit(up[2]) && is_digit(up[3]);
        for (std::size_t i = 4; ok && i < up.size(); ++i) ok = is_alnum_upper(up[i]);
        if (!ok) refuse("invalid IBAN", p.iban);
        leaf("IBAN", up, depth + 2);
    } else {
        leaf("IBAN", checked_iban(p.iban), depth + 2);
    }
    close("Id", depth + 1);
    close(tag, depth);
}

void PainWriter::agent(std::string_view tag, const PartyData& p, int depth, bool bic_only) {
    // An empty BIC counts as missing. There are three outcomes without one: an exception if the
    // scheme demands it, no element at all with bic_only, and otherwise the placeholder
    // NOTPROVIDED. The scheme test has to come first, or bic_only would leave the element out
    // silently.
    bool has_bic = p.bic && !p.bic->empty();
    check_scheme_bic(doc_.rules, has_bic);
    if (!has_bic && bic_only) return;
    open(tag, depth);
    open("FinInstnId", depth + 1);
    if (has_bic) {
        leaf("BIC", checked_bic(*p.bic), depth + 2);
    } else {
        open("Othr", depth + 2);
        leaf("Id", "NOTPROVIDED", depth + 3);
        close("Othr", depth + 2);
    }
    close("FinInstnId", depth + 1);
    close(tag, depth);
}

void PainWriter::remittance(std::string_view purpose, int depth) {
    // An empty purpose has no remittance information (Ustrd needs text).
    if (purpose.empty()) return;
    open("RmtInf", depth);
    if (is_structured_reference(purpose)) {
        open("Strd", depth + 1);
        open("CdtrRefInf", depth + 2);
        open("Tp", depth + 3);
        open("CdOrPrtry", depth + 4);
        leaf("Cd", "SCOR", depth + 5);
        close("CdOrPrtry", depth + 4);
        close("Tp", depth + 3);
        // The 35 characters cannot be exceeded here, because is_structured_reference has already
        // turned down anything longer. Text that fails its test, a mistyped reference included, is
        // written as free text instead.
        text("Ref", upper_ascii(purpose), 35, depth + 3);
        close("CdtrRefInf", depth + 2);
        close("Strd", depth + 1);
    } else {
        text("Ustrd", purpose, 140, depth + 1);
    }
    close("RmtInf", depth);
}

PainWriter::PainWriter(const DocumentData& doc, PainBuffer* buffer) : doc_(doc), out_(buffer) {
    bool dd = doc_.rules.type == PainType::DirectDebit;
    root_child_ = dd ? "CstmrDrctDbtInitn" : "CstmrCdtTrfInitn";
    // The sum is tested before any output is reserved or written. group applies the same limits to
    // the sum of each group.
    if (doc_.cents > max_control_sum_cents || doc_.cents < 0)
        throw ValueError("control sum '" + format_cents(doc_.cents) + "' exceeds the maximum of pain scheme '" +
                         doc_.rules.name + "'");
    // Room for the whole document, as far as it can be told in advance (a
    // payment takes some 600 to 1,200 bytes); the output grows beyond it.
    out_.reserve(4096 + static_cast<std::size_t>(std::clamp<std::int64_t>(doc_.count, 0, 1 << 20)) * 1024);
    const std::string scheme_ns = "urn:iso:std:iso:20022:tech:xsd:" + doc_.rules.name;
    // ns may be a view into scheme_ns, which is why that string is a named local that outlives the
    // view. A namespace given by the caller replaces the one derived from the scheme name.
    const std::string_view ns = doc_.namespace_uri ? *doc_.namespace_uri : std::string_view(scheme_ns);
    if (!xml_char_count(ns)) throw ValueError("the document's namespace holds characters XML cannot carry");
    out_.append("<?xml version='1.0' encoding='utf-8'?>\n<Document xmlns=\"");
    append_escaped(out_, ns, true);
    out_.append("\">\n");
    open(root_child_, 1);
    open("GrpHdr", 2);
    text("MsgId", doc_.message_id, 35, 3);
    leaf("CreDtTm", doc_.created, 3);
    leaf("NbOfTxs", std::to_string(doc_.count), 3);
    leaf("CtrlSum", format_cents(doc_.cents), 3);
    open("InitgPty", 3);
    text("Nm", doc_.account.name, 70, 4);
    // Zero leaves the identification out, 'P' writes it as PrvtId and any other value as OrgId.
    // The kind is kept in a variable so that the opening and closing tags agree.
    if (doc_.initiating_id != 0) {
        std::string_view cid = doc_.cid ? *doc_.cid : std::string_view();
        check_creditor_identifier(doc_.rules, cid, false);
        open("Id", 4);
        std::string_view kind = doc_.initiating_id == 'P' ? "PrvtId" : "OrgId";
        open(kind, 5);
        open("Othr", 6);
        text("Id", cid, 35, 7);
        close("Othr", 6);
        close(kind, 5);
        close("Id", 4);
    }
    close("InitgPty", 3);
    close("GrpHdr", 2);
}

void PainWriter::close_group() {
    // The flag lets group and finish both call this without knowing whether a group is open. The
    // first group finds nothing to close, each later one ends its predecessor, and finish ends the
    // last.
    if (group_open_) close("PmtInf", 2);
    group_open_ = false;
}

void PainWriter::group(const GroupData& g) {
    close_group();
    bool dd = doc_.rules.type == PainType::DirectDebit;
    if (g.cents > max_control_sum_cents || g.cents < 0)
        throw ValueError("control sum '" + format_cents(g.cents) + "' exceeds the maximum of pain scheme '" +
                         doc_.rules.name + "'");
    open("PmtInf", 2);
    // The element stays open when group returns, because the payment calls that follow write their
    // transactions into it. Payments therefore belong between their group call and the next one,
    // or finish.
    group_open_ = true;
    text("PmtInfId", g.kref, 35, 3);
    leaf("PmtMtd", dd ? "DD" : "TRF", 3);
    leaf("BtchBookg", doc_.batch ? "true" : "false", 3);
    leaf("NbOfTxs", std::to_string(g.count), 3);
    leaf("CtrlSum", format_cents(g.cents), 3);
    open("PmtTpInf", 3);
    if (!dd) {
        // modality has two meanings: the priority in a credit transfer, and the sequence type in a
        // direct debit, tested further down. It is compared with the fixed words first because
        // leaf writes without escaping.
        if (g.modality != "NORM" && g.modality != "HIGH") refuse("invalid instruction priority", g.modality);
        leaf("InstrPrty", g.modality, 4);
    }
    open("SvcLvl", 4);
    leaf("Cd", "SEPA", 5);
    close("SvcLvl", 4);
    if (dd) {
        if (doc_.type != "CORE" && doc_.type != "COR1" && doc_.type != "B2B") refuse("invalid direct debit type", doc_.type);
        check_scheme_type(doc_.rules, doc_.type);
        open("LclInstrm", 4);
        leaf("Cd", doc_.type, 5);
        close("LclInstrm", 4);
        if (!is_sequence_type(g.modality)) refuse("invalid sequence type", g.modality);
        leaf("SeqTp", g.modality, 4);
    }
    if (doc_.category_purpose && !doc_.category_purpose->empty()) {
        check_purpose_code(*doc_.category_purpose);
        open("CtgyPurp", 4);
        text("Cd", *doc_.category_purpose, 4, 5);
        close("CtgyPurp", 4);
    }
    close("PmtTpInf", 3);
    leaf(dd ? "ReqdColltnDt" : "ReqdExctnDt", iso_date(g.due), 3);
    if (dd) {
        // The document's own account collects the money in a direct debit and pays it in a credit
        // transfer. It is therefore Cdtr here and Dbtr in the other branch, and payment gives the
        // other party the opposite role.
        party("Cdtr", doc_.account, 3);
        account("CdtrAcct", doc_.account, 3);
        agent("CdtrAgt", doc_.account, 3, false);
        leaf("ChrgBr", "SLEV", 3);
        std::string_view cid = doc_.cid ? *doc_.cid : std::string_view();
        check_creditor_identifier(doc_.rules, cid, true);
        open("CdtrSchmeId", 3);
        open("Id", 4);
        open("PrvtId", 5);
        open("Othr", 6);
        text("Id", cid, 35, 7);
        open("SchmeNm", 7);
        leaf("Prtry", "SEPA", 8);
        close("SchmeNm", 7);
        close("Othr", 6);
        close("PrvtId", 5);
        close("Id", 4);
        close("CdtrSchmeId", 3);
    } else {
        party("Dbtr", doc_.account, 3);
        account("DbtrAcct", doc_.account, 3);
        agent("DbtrAgt", doc_.account, 3, false);
        leaf("ChrgBr", "SLEV", 3);
    }
}

void PainWriter::payment(const PaymentData& p) {
    bool dd = doc_.rules.type == PainType::DirectDebit;
    // The amount and currency tests run before the transaction is opened. One cent is the least
    // amount accepted, so zero and negative amounts end here.
    if (p.cents < 1) refuse("invalid amount", format_cents(p.cents));
    check_amount(doc_.rules, p.cents);
    check_scheme_currency(doc_.rules, p.currency);
    // A missing or empty reference is replaced before the test, and the placeholder passes it.
    // Blanks are allowed here, unlike in a mandate reference; the length is left to text, which
    // refuses more than 35 characters.
    std::string_view eref = p.eref && !p.eref->empty() ? *p.eref : std::string_view("NOTPROVIDED");
    if (doc_.rules.restricted && !all_restricted(eref, true)) refuse("invalid end-to-end reference", eref);

    const int d = 3;
    open(dd ? "DrctDbtTxInf" : "CdtTrfTxInf", d);
    open("PmtId", d + 1);
    text("InstrId", p.id, 35, d + 2);
    text("EndToEndId", eref, 35, d + 2);
    close("PmtId", d + 1);
    const std::string amount = format_cents(p.cents);
    char currency[3];  // three letters A-Z after check_scheme_currency, upper-cased
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = p.currency[i];
        currency[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // Put together by hand because leaf has no attributes. Nothing needs escaping: the currency is
    // three letters A-Z and the amount comes from format_cents. The element stands directly in the
    // transaction for a direct debit, at depth 4, and inside Amt for a credit transfer, at depth
    // 5, hence the two indents.
    auto instd = [&] {
        out_.append(kIndent.substr(0, static_cast<std::size_t>(dd ? d + 1 : d + 2) * 2));
        out_.append("<InstdAmt Ccy=\"");
        out_.append(std::string_view(currency, 3));
        out_.append("\">");
        out_.append(amount);
        out_.append("</InstdAmt>\n");
    };
    if (dd) {
        instd();
        // text alone would accept any XML characters up to 35, so the narrower set of a restricted
        // scheme has to be enforced here.
        check_mandate_reference(doc_.rules, p.mref);
        open("DrctDbtTx", d + 1);
        open("MndtRltdInf", d + 2);
        text("MndtId", p.mref, 35, d + 3);
        leaf("DtOfSgntr", iso_date(p.signed_on), d + 3);
        leaf("AmdmntInd", "false", d + 3);
        close("MndtRltdInf", d + 2);
        close("DrctDbtTx", d + 1);
    } else {
        open("Amt", d + 1);
        instd();
        close("Amt", d + 1);
    }
    // The two ultimate parties sit on opposite sides: this one belongs to the document's account,
    // remote_role below to the payment's party. An empty name is treated like a missing one, since
    // Nm needs at least one character.
    std::string_view local_role = dd ? "UltmtCdtr" : "UltmtDbtr";
    if (p.local_ultimate_name && !p.local_ultimate_name->empty()) {
        open(local_role, d + 1);
        text("Nm", *p.local_ultimate_name, 70, d + 2);
        close(local_role, d + 1);
    }
    // pain.001.003.03 names the creditor's bank by BIC only.
    agent(dd ? "DbtrAgt" : "CdtrAgt", p.party, d + 1, !dd && doc_.rules.restricted);
    party(dd ? "Dbtr" : "Cdtr", p.party, d + 1);
    account(dd ? "DbtrAcct" : "CdtrAcct", p.party, d + 1);
    std::string_view remote_role = dd ? "UltmtDbtr" : "UltmtCdtr";
    if (p.party.ultimate_name && !p.party.ultimate_name->empty()) {
        open(remote_role, d + 1);
        text("Nm", *p.party.ultimate_name, 70, d + 2);
        close(remote_role, d + 1);
    }
    if (p.purpose_code && !p.purpose_code->empty()) {
        check_purpose_code(*p.purpose_code);
        open("Purp", d + 1);
        text("Cd", *p.purpose_code, 4, d + 2);
        close("Purp", d + 1);
    }
    remittance(p.purpose, d + 1);
    close(dd ? "DrctDbtTxInf" : "CdtTrfTxInf", d);
}

PainOutput PainWriter::finish() {
    // The open elements are closed from the inside out: group, root child, document. The output is
    // then moved out of the writer, so this has to be the last call on it.
    close_group();
    close(root_child_, 1);
    out_.append("</Document>\n");
    return std::move(out_);
}

}  // namespace zelvo::sepa
