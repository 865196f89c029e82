/*
 * Turns a LetterInput into one plain-text page per key and hands the joined pages to the PDF
 * writer. ini_letter first calls letter_pages, which measures the label column once for all keys
 * and has page() build each text; the line height is then derived from the finished pages, so that
 * order is fixed. Padding and underlines count characters rather than bytes, so that translated
 * labels line up in the fixed-width font. A text missing from the table ends the call with
 * KeyError.
 */
#include "zelvo/ebics/letter.hpp"
#include "zelvo/calendar.hpp"

#include <ctime>

#include "zelvo/helpers.hpp"
#include "zelvo/pdf.hpp"
#include "zelvo/text.hpp"

namespace zelvo::ebics {

namespace {

// The reference points into in.texts, so it is valid only as long as the input is.
const std::string& text_of(const LetterInput& in, std::string_view key) {
    auto it = in.texts.find(key);
    if (it == in.texts.end()) throw KeyError("'" + std::string(key) + "'");
    return it->second;
}

// "%-<width>s": padded with blanks to `width` characters.
std::string left(std::string_view s, std::size_t width) {
    std::string out(s);
    // A string already at or above the width is returned whole, without a separating blank.
    for (std::size_t n = text::char_count(s); n < width; ++n) out.push_back(' ');
    return out;
}

std::string strftime_of(const DateTime& t, const std::string& pattern) {
    std::tm tm = calendar::to_tm(t);
    std::string out(pattern.size() * 4 + 64, '\0');
    // strftime returns 0 for an empty result and for one that does not fit the buffer, so both
    // give an empty string here.
    std::size_t n = std::strftime(out.data(), out.size(), pattern.c_str(), &tm);
    out.resize(n);
    return out;
}

std::string blocks(std::string_view hex) { return block_format(hex, 2, "  ", 64, "0"); }

// Line feeds stand only between parts, so a trailing empty part is what ends the text in one:
// {"a", ""} gives "a\n".
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += parts[i];
    }
    return out;
}

std::string page(const LetterInput& in, const LetterKey& key, std::size_t indent) {
    // The first letter of the version selects the page's wording and the caption keys. An empty
    // version becomes '?', which takes the last branch below and then asks for a caption key
    // ending in "_?".
    const char type = key.version.empty() ? '?' : key.version.front();
    std::string header, text;
    const std::string& head = text_of(in, "HEADER");
    if (type == 'A') {
        header = head + " (INI)";
        text = text_of(in, "CONFIRM_INI");
    } else if (type == 'X') {
        header = head + " (HIA) - " + text_of(in, "PAGE") + " 1/2";
        text = "\n\n" + text_of(in, "CONTINUATION") + " 2 ...";
    } else {
        header = head + " (HIA) - " + text_of(in, "PAGE") + " 2/2";
        text = text_of(in, "CONFIRM_HIA");
    }
    const std::string suffix(1, type);
    std::string caption;
    std::vector<std::string> repr;
    if (key.cert_pem) {
        caption = text_of(in, "CAPTION_CERT_" + suffix) + " (" + key.version + ")";
        repr = {caption, std::string(text::char_count(caption), '-'), "", *key.cert_pem, "",
                text_of(in, "HASH") + " (SHA-256)", "", blocks(key.fingerprint)};
    } else {
        caption = text_of(in, "CAPTION_KEY_" + suffix) + " (" + key.version + ")";
        // Sizes are four bits per hexadecimal digit, so 512 digits are shown as 2048.
        const std::string& bit = text_of(in, "BIT");
        repr = {caption,
                std::string(text::char_count(caption), '-'),
                "",
                text_of(in, "EXPONENT") + " (" + std::to_string(key.exp_hex.size() * 4) + " " + bit + ")",
                "",
                blocks(key.exp_hex),
                "",
                text_of(in, "MODULUS") + " (" + std::to_string(key.mod_hex.size() * 4) + " " + bit + ")",
                "",
                blocks(key.mod_hex),
                "",
                text_of(in, "HASH") + " (SHA-256)",
                "",
                blocks(key.hash_hex)};
    }
    auto row = [&](std::string_view label, const std::string& value) {
        return left(text_of(in, label), indent) + value;
    };
    std::vector<std::string> tokens = {header,
                                       std::string(text::char_count(header), '='),
                                       "",
                                       row("DATE", strftime_of(in.now, text_of(in, "DATE_FORMAT"))),
                                       row("TIME", strftime_of(in.now, text_of(in, "TIME_FORMAT"))),
                                       row("RECIPIENT", in.bankname),
                                       row("USER_ID", in.userid),
                                       row("PARTNER_ID", in.partnerid),
                                       "",
                                       "",
                                       join(repr),
                                       "",
                                       "",
                                       text,
                                       "",
                                       ""};
    if (type == 'A' || type == 'E') {
        // 23 underscores and two blanks make 25 characters, the width each caption below is padded
        // to; change them together.
        const std::string rule(23, '_');
        tokens.push_back("");
        tokens.push_back(rule + "  " + rule + "  " + rule);
        tokens.push_back(left(text_of(in, "CITY") + "/" + text_of(in, "DATE"), 25) +
                         left(text_of(in, "NAME") + "/" + text_of(in, "COMPANY"), 25) +
                         left(text_of(in, "SIGNATURE"), 25));
        tokens.push_back("");
    }
    return join(tokens);
}

// A final line feed opens no further line: "a\nb\n" counts 2, and so does "a\n\n".
std::size_t line_count(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = 1;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && i + 1 < text.size()) ++n;
    return n;
}

}  // namespace

std::vector<std::string> letter_pages(const LetterInput& in) {
    // Only the number of keys is checked; the pages follow the order the caller gives.
    if (in.keys.size() != 3) throw RuntimeError("not all keys available");
    std::size_t indent = 0;
    for (const char* label : {"DATE", "TIME", "RECIPIENT", "USER_ID", "PARTNER_ID"})
        indent = std::max(indent, text::char_count(text_of(in, label)));
    // Three blanks separate the widest label from its value, so a widest label of 12 characters
    // puts the values of all pages at column 15.
    indent += 3;
    std::vector<std::string> pages;
    for (const LetterKey& key : in.keys) pages.push_back(page(in, key, indent));
    return pages;
}

double letter_line_height(const std::vector<std::string>& pages) {
    std::size_t longest = 0;
    for (const std::string& p : pages) longest = std::max(longest, line_count(p));
    // n lines have n - 1 gaps: 53 lines give 260 / 52 = 5.0. Below two lines the unsigned
    // subtraction would yield zero or wrap around, hence the early return.
    if (longest < 2) return 260.0;
    return 260.0 / static_cast<double>(longest - 1);
}

std::string ini_letter(const LetterInput& in) {
    std::vector<std::string> pages = letter_pages(in);
    double line_height = letter_line_height(pages);
    pdf::Document doc;
    // One line height serves all pages, so the shorter ones leave space at the bottom.
    doc.append_text(join(pages), "Courier", 10, "I", line_height);
    doc.set_title(text_of(in, "HEADER"));
    doc.set_subject(text_of(in, "PARTNER_ID") + ": " + in.partnerid + " / " + text_of(in, "USER_ID") + ": " +
                    in.userid);
    doc.set_creator(in.creator);
    return doc.output();
}

}  // namespace zelvo::ebics
