// SEPA character set, encode_sepa, uid and the creditor checks.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unordered_map>

#include "zelvo/crypto.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/pdf.hpp"
#include "zelvo/sepa/tables.hpp"
#include "zelvo/text.hpp"

namespace zelvo::sepa {

using text::is_ascii;

namespace {

// Membership of the SEPA character set for the ASCII range, one table look-up.
struct SepaTable {
    bool in[128] = {};
    constexpr SepaTable() {
        for (char c : SEPA_CHARS) in[static_cast<unsigned char>(c) & 0x7F] = true;
    }
};
constexpr SepaTable kSepaTable;

inline bool in_sepa_chars(char32_t c) noexcept { return c < 0x80 && kSepaTable.in[c]; }

icu::UnicodeString to_icu(std::u32string_view cps) {
    return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(cps.data()),
                                         static_cast<int32_t>(cps.size()));
}

const icu::Normalizer2& nfkd() {
    static const icu::Normalizer2* n = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* inst = icu::Normalizer2::getNFKDInstance(status);
        if (U_FAILURE(status) || inst == nullptr) throw RuntimeError("Unicode normalisation data not available");
        return inst;
    }();
    return *n;
}

template <class S>
S strip_spaces(const S& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(static_cast<char32_t>(static_cast<std::make_unsigned_t<typename S::value_type>>(s[b])))) ++b;
    while (e > b && is_space(static_cast<char32_t>(static_cast<std::make_unsigned_t<typename S::value_type>>(s[e - 1])))) --e;
    return s.substr(b, e - b);
}

// Letters beyond the SEPA set keep their Latin spelling, as the EPC's SEPA
// conversion table has it; only what has none is dropped.
//
// Letters of other scripts are transliterated before the NFKD step, whole
// words at a time, so that a letter's neighbours count and composed letters
// (the Cyrillic short i) are read before NFKD takes them apart: Greek by
// ELOT 743 (the UN system: beta v, eta i, chi ch), Bulgarian Cyrillic by the
// official system (short i y, zhe zh, shta sht, hard sign a, soft sign y before
// o), the letters of Serbian, Macedonian and Ukrainian by their own official
// spellings (lje lj, nje nj, dzhe dz, gje gj, kje kj, dze dz, ye, yi), the soft
// sign elsewhere not at all (as Russian, Ukrainian and Belarusian passports
// write it), other Cyrillic and every other script by ICU's Any-Latin. What
// is left outside the set after NFKD (o with stroke, l with stroke, ae, oe,
// thorn, eth, d with stroke, capital sharp s, ...) is spelled by ICU's
// Latin-ASCII, one letter at a time: AE, OE and TH written as Ae, Oe and Th
// before a small letter.
//
// Transliterators are not shared between threads: each thread works with
// clones of its own.
constexpr const char16_t* kScriptRules =
    u":: [[[:L:]-[:Latin:]-[:Common:]-[:Inherited:]][:M:]] ;"
    u":: NFC ;"
    u"\\u0419 > Y ; \\u0439 > y ; \\u042A > A ; \\u044A > a ;"
    u"\\u042C } [\\u041E\\u043E] > Y ; \\u044C } [\\u041E\\u043E] > y ; \\u042C > ; \\u044C > ;"
    u"\\u0409 } [:Lu:] > LJ ; \\u0409 > Lj ; \\u0459 > lj ; \\u040A } [:Lu:] > NJ ; \\u040A > Nj ; \\u045A > nj ;"
    u"\\u040F } [:Lu:] > DZ ; \\u040F > Dz ; \\u045F > dz ; \\u0405 } [:Lu:] > DZ ; \\u0405 > Dz ; \\u0455 > dz ;"
    u"\\u0403 } [:Lu:] > GJ ; \\u0403 > Gj ; \\u0453 > gj ; \\u040C } [:Lu:] > KJ ; \\u040C > Kj ; \\u045C > kj ;"
    u"\\u0404 } [:Lu:] > YE ; \\u0404 > Ye ; \\u0454 > ye ; \\u0407 } [:Lu:] > YI ; \\u0407 > Yi ; \\u0457 > yi ;"
    u":: Bulgarian-Latin/BGN ;"
    u":: Greek-Latin/UNGEGN ;"
    u":: Any-Latin ;";
constexpr const char16_t* kLetterId = u"Any-Latin; Latin-ASCII";

std::unique_ptr<icu::Transliterator> made_transliterator(bool scripts) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<icu::Transliterator> t(
        scripts ? icu::Transliterator::createFromRules(u"zelvo-sepa-scripts", icu::UnicodeString(kScriptRules),
                                                       UTRANS_FORWARD, parse, status)
                : icu::Transliterator::createInstance(icu::UnicodeString(kLetterId), UTRANS_FORWARD, status));
    if (U_FAILURE(status) || t == nullptr) throw RuntimeError("Unicode transliteration data not available");
    return t;
}

// This thread's transliterator of the kind, cloned from one made once.
icu::Transliterator& transliterator(bool scripts) {
    static const std::unique_ptr<icu::Transliterator> script_prototype = made_transliterator(true);
    static const std::unique_ptr<icu::Transliterator> letter_prototype = made_transliterator(false);
    thread_local std::unique_ptr<icu::Transliterator> own[2];
    std::unique_ptr<icu::Transliterator>& t = own[scripts ? 1 : 0];
    if (!t) {
        static std::mutex cloning;
        std::lock_guard<std::mutex> hold(cloning);
        t.reset((scripts ? script_prototype : letter_prototype)->clone());
        if (!t) throw RuntimeError("Unicode transliteration data not available");
    }
    return *t;
}

inline bool is_letter(UChar32 c) noexcept { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }

// A letter of a script other than Latin (letters shared by scripts, such as
// the letterlike symbols, are left to NFKD).
bool is_other_script_letter(char32_t c) {
    if (c < 0x370 || !is_letter(static_cast<UChar32>(c))) return false;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    return U_SUCCESS(status) && script != USCRIPT_LATIN && script != USCRIPT_COMMON &&
           script != USCRIPT_INHERITED;
}

inline bool is_mark(UChar32 c) noexcept { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// The text with its words of other scripts transliterated. Each word (a run
// of such letters with their marks) goes alone, and a very long one in
// pieces: the transliterator's work grows with the square of the text it is
// given, so that a long text must not reach it whole.
icu::UnicodeString with_other_scripts_in_latin(std::u32string_view t) {
    constexpr std::size_t kPiece = 64;
    icu::UnicodeString out;
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t j = i;
        while (j < t.size() && !is_other_script_letter(t[j])) ++j;
        out.append(to_icu(t.substr(i, j - i)));
        i = j;
        while (j < t.size() && j - i < kPiece &&
               (is_other_script_letter(t[j]) || is_mark(static_cast<UChar32>(t[j]))))
            ++j;
        while (j < t.size() && is_mark(static_cast<UChar32>(t[j]))) ++j;  // a letter keeps its marks
        if (j > i) {
            icu::UnicodeString word = to_icu(t.substr(i, j - i));
            transliterator(true).transliterate(word);
            out.append(word);
        }
        i = j;
    }
    return out;
}

// The SEPA characters of a letter's Latin spelling (possibly none).
const std::string& latin_spelling(UChar32 c) {
    thread_local std::unordered_map<UChar32, std::string> known;
    auto it = known.find(c);
    if (it != known.end()) return it->second;
    icu::UnicodeString u(c);
    transliterator(false).transliterate(u);
    std::string spelled;
    for (int32_t i = 0; i < u.length();) {
        UChar32 d = u.char32At(i);
        i += U16_LENGTH(d);
        if (d >= 0 && in_sepa_chars(static_cast<char32_t>(d))) spelled.push_back(static_cast<char>(d));
    }
    return known.emplace(c, std::move(spelled)).first->second;
}

std::u32string_view translit(char32_t c) noexcept {
    switch (c) {
        case 0xC4: return U"Ae";
        case 0xD6: return U"Oe";
        case 0xDC: return U"Ue";
        case 0xE4: return U"ae";
        case 0xF6: return U"oe";
        case 0xFC: return U"ue";
        case 0xDF: return U"ss";
        case 0x0A: return U", ";
        default: return {};
    }
}

// The SEPA spelling of punctuation the set has no place for, 0 for none:
// typographic apostrophes, quotes, primes and the accents typed for an
// apostrophe as the apostrophe, dashes, hyphens and minus signs as the
// hyphen-minus, and white space other than the line feed (tab, a lone
// carriage return, the other line and paragraph breaks, the Unicode
// spaces) as a blank. The straight double quote stays outside the set.
char punctuation(char32_t c) noexcept {
    switch (c) {
        case 0x60: case 0xAB: case 0xB4: case 0xBB: case 0x2B9: case 0x2BA: case 0x2BC:
        case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x201C: case 0x201D: case 0x201E: case 0x201F:
        case 0x2032: case 0x2033: case 0x2034: case 0x2035: case 0x2036: case 0x2037: case 0x2039: case 0x203A:
        case 0x2057: case 0x301D: case 0x301E: case 0x301F:
            return '\'';
        case 0x2D7: case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2043:
        case 0x2212: case 0x2E17: case 0x2E1A: case 0x2E3A: case 0x2E3B: case 0x2E40: case 0xFE58: case 0xFE63:
        case 0xFF0D:
            return '-';
        default:
            return c != '\n' && is_space(c) ? ' ' : 0;
    }
}

// The spelling of a compatibility form of such punctuation (a superscript
// minus, a vertical dash, a fullwidth grave), 0 for none. Asked of the text
// as typed, before other scripts are transliterated: an apostrophe that a
// letter's Latin spelling brings is no punctuation of the caller's.
char compatible_punctuation(char32_t c) {
    if (c < 0x80) return 0;
    icu::UnicodeString d;
    if (!nfkd().getDecomposition(static_cast<UChar32>(c), d) || d.countChar32() != 1) return 0;
    return punctuation(static_cast<char32_t>(d.char32At(0)));
}

}  // namespace

std::string encode_sepa(std::string_view text) {
    std::string out;
    if (!text.empty() && text.front() != ' ' && text.back() != ' ') {
        // Text of SEPA characters only, without blanks at either end, comes
        // out as it is (the blank is the only white space among them).
        bool as_is = true;
        for (char c : text) as_is = as_is && in_sepa_chars(static_cast<unsigned char>(c));
        if (as_is) return std::string(text);
    }
    if (is_ascii(text)) {
        std::string_view s = strip_spaces(text);
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '\n') out += ", ";
            else if (in_sepa_chars(static_cast<unsigned char>(c))) out.push_back(c);
            else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // a line end of two
            else if (const char p = punctuation(static_cast<unsigned char>(c))) out.push_back(p);
        }
    } else {
        std::u32string s = strip_spaces(decode_utf8(text));
        std::u32string t;
        t.reserve(s.size() + 8);
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char32_t c = s[i];
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // a line end of two
            std::u32string_view r = translit(c);
            if (!r.empty()) t.append(r);
            else if (const char p = punctuation(c)) t.push_back(static_cast<char32_t>(p));
            else if (const char q = compatible_punctuation(c)) t.push_back(static_cast<char32_t>(q));
            else t.push_back(c);
        }
        bool other_script = false;
        for (char32_t c : t) other_script = other_script || is_other_script_letter(c);
        const icu::UnicodeString u = other_script ? with_other_scripts_in_latin(t) : to_icu(t);
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString norm = nfkd().normalize(u, status);
        if (U_FAILURE(status)) throw RuntimeError("Unicode normalisation failed");
        out.reserve(static_cast<size_t>(norm.length()));
        for (int32_t i = 0; i < norm.length();) {
            UChar32 c = norm.char32At(i);
            i += U16_LENGTH(c);
            if (c >= 0 && in_sepa_chars(static_cast<char32_t>(c))) {
                out.push_back(static_cast<char>(c));
            } else if (is_letter(c)) {
                const std::string& spelled = latin_spelling(c);
                // A capital spelled with several letters before a small
                // letter (marks between them aside) is written as a word
                // begins: "Aebler", "Thorsson".
                bool title = spelled.size() > 1 && u_isupper(c);
                for (char l : spelled) title = title && !(l >= 'a' && l <= 'z');
                if (title) {
                    int32_t j = i;
                    UChar32 next = 0;
                    while (j < norm.length()) {
                        next = norm.char32At(j);
                        j += U16_LENGTH(next);
                        if ((U_GET_GC_MASK(next) & U_GC_M_MASK) == 0) break;
                        next = 0;
                    }
                    title = next != 0 && u_islower(next);
                }
                for (std::size_t k = 0; k < spelled.size(); ++k) {
                    const char l = spelled[k];
                    out.push_back(title && k > 0 && l >= 'A' && l <= 'Z' ? static_cast<char>(l - 'A' + 'a') : l);
                }
            }
        }
    }
    size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    size_t e = out.find_last_not_of(' ');
    return out.substr(b, e - b + 1);
}

std::string form_text(std::string_view text) {
    static const icu::Normalizer2* nfc = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* inst = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status) || inst == nullptr) throw RuntimeError("Unicode normalisation data not available");
        return inst;
    }();
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfc->normalize(to_icu(decode_utf8(text)), status);
    if (U_FAILURE(status)) throw RuntimeError("Unicode normalisation failed");
    std::string out;
    std::u32string run;  // characters the fonts lack, spelled together (a word's neighbours count)
    auto spell_run = [&] {
        if (run.empty()) return;
        out += encode_sepa(encode_utf8(run));
        run.clear();
    };
    for (int32_t i = 0; i < composed.length();) {
        const UChar32 u = composed.char32At(i);
        i += U16_LENGTH(u);
        const char32_t c = static_cast<char32_t>(u);
        if (is_space(c)) {
            spell_run();
            out += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            // a control shows nothing
        } else if (pdf::in_cp1252(c)) {
            spell_run();
            text::append_utf8(out, c);
        } else {
            run.push_back(c);
        }
    }
    spell_run();
    return out;
}

namespace {

// SHA-1 of `data` as a version 5 UUID: 32 upper-case hexadecimal digits.
std::string uuid5_hex(const char* data, std::size_t size) {
    const EVP_MD* sha1 = crypto::evp_md(crypto::Digest::SHA1);
    // One digest context per thread, set up again for each identifier.
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (sha1 == nullptr || context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, sha1, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, data, size) != 1 || EVP_DigestFinal_ex(context.ctx, md, &mdlen) != 1 ||
        mdlen < 16)
        throw RuntimeError("SHA-1 digest failed");
    md[6] = static_cast<unsigned char>((md[6] & 0x0F) | 0x50);
    md[8] = static_cast<unsigned char>((md[8] & 0x3F) | 0x80);
    static const char digits[] = "0123456789ABCDEF";
    std::string out(32, '0');
    for (size_t i = 0; i < 16; ++i) {
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 15];
    }
    return out;
}

// The digest input's ASCII characters: upper-cased, and whether kept (the
// host's white space within ASCII, TAB to CR, FS to US and blank, is not).
struct IdTextTable {
    unsigned char upper[128] = {};
    unsigned char keep[128] = {};
    constexpr IdTextTable() {
        for (int c = 0; c < 128; ++c) {
            upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            keep[c] = !(c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f));
        }
    }
};
constexpr IdTextTable kIdText;

}  // namespace

std::string uid(const std::array<unsigned char, 16>& ns, std::initializer_list<std::string_view> parts) {
    // The digest input: the namespace bytes, then the parts joined without
    // white space and upper-cased.
    bool ascii = true;
    std::size_t size = ns.size();
    for (std::string_view p : parts) {
        ascii = ascii && is_ascii(p);
        size += p.size();
    }
    if (ascii) {
        char small[512];
        std::string large;
        char* data = small;
        if (size > sizeof small) {
            large.resize(size);
            data = large.data();
        }
        std::memcpy(data, ns.data(), ns.size());
        std::size_t n = ns.size();
        for (std::string_view p : parts)
            for (char c : p) {
                // Each character written upper-cased; white space is written
                // too, but not kept (the next character goes in its place).
                const unsigned char u = static_cast<unsigned char>(c);
                data[n] = static_cast<char>(kIdText.upper[u]);
                n += kIdText.keep[u];
            }
        return uuid5_hex(data, n);
    }
    std::string joined;
    for (std::string_view p : parts) joined += p;
    std::string data(reinterpret_cast<const char*>(ns.data()), ns.size());
    data += uid_text(joined);
    return uuid5_hex(data.data(), data.size());
}

std::string uid_exact(const std::array<unsigned char, 16>& ns, std::string_view name) {
    std::string data(reinterpret_cast<const char*>(ns.data()), ns.size());
    data += name;
    return uuid5_hex(data.data(), data.size());
}

std::string uid_text(std::string_view part) {
    std::string out;
    if (is_ascii(part)) {
        out.reserve(part.size());
        for (char c : part) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (kIdText.keep[u]) out.push_back(static_cast<char>(kIdText.upper[u]));
        }
        return out;
    }
    std::u32string cps = decode_utf8(part), kept;
    kept.reserve(cps.size());
    for (char32_t c : cps)
        if (!is_space(c)) kept.push_back(c);
    return upper(encode_utf8(kept));
}

std::string uid(const std::array<unsigned char, 16>& ns, std::span<const std::string> parts) {
    std::string joined;
    for (const auto& p : parts) joined += p;
    return uid(ns, {std::string_view(joined)});
}

bool check_creditor_id(std::string_view cid, std::optional<std::string_view> country) {
    const size_t length = decode_utf8(cid).size();
    if (length < 8 || length > 35) return false;
    const std::u32string up = decode_utf8(upper(cid));
    if (country && !country->empty()) {
        const std::u32string prefix = decode_utf8(*country);
        if (up.size() < prefix.size() || up.compare(0, prefix.size(), prefix) != 0) return false;
    }
    std::u32string check = up.size() > 7 ? up.substr(7) : std::u32string();
    check += up.substr(0, 4);
    return mod97_check_digit(encode_utf8(check)) == "01";
}

bool check_creditor_reference(std::string_view cref) {
    const std::u32string up = decode_utf8(upper(cref));
    if (up.size() < 2 || up[0] != U'R' || up[1] != U'F') return false;
    if (up.size() < 5) return false;
    std::u32string check = up.substr(4) + up.substr(0, 4);
    return mod97_check_digit(encode_utf8(check)) == "01";
}

}  // namespace zelvo::sepa
