// The Code 39 table and its lookups.
#include "zelvo/code39.hpp"

#include "zelvo/core.hpp"
#include "zelvo/host_text.hpp"

namespace zelvo::code39 {

const Entry table[44] = {
    {'0', "nnnwwnwnn"}, {'1', "wnnwnnnnw"}, {'2', "nnwwnnnnw"}, {'3', "wnwwnnnnn"},
    {'4', "nnnwwnnnw"}, {'5', "wnnwwnnnn"}, {'6', "nnwwwnnnn"}, {'7', "nnnwnnwnw"},
    {'8', "wnnwnnwnn"}, {'9', "nnwwnnwnn"}, {'A', "wnnnnwnnw"}, {'B', "nnwnnwnnw"},
    {'C', "wnwnnwnnn"}, {'D', "nnnnwwnnw"}, {'E', "wnnnwwnnn"}, {'F', "nnwnwwnnn"},
    {'G', "nnnnnwwnw"}, {'H', "wnnnnwwnn"}, {'I', "nnwnnwwnn"}, {'J', "nnnnwwwnn"},
    {'K', "wnnnnnnww"}, {'L', "nnwnnnnww"}, {'M', "wnwnnnnwn"}, {'N', "nnnnwnnww"},
    {'O', "wnnnwnnwn"}, {'P', "nnwnwnnwn"}, {'Q', "nnnnnnwww"}, {'R', "wnnnnnwwn"},
    {'S', "nnwnnnwwn"}, {'T', "nnnnwnwwn"}, {'U', "wwnnnnnnw"}, {'V', "nwwnnnnnw"},
    {'W', "wwwnnnnnn"}, {'X', "nwnnwnnnw"}, {'Y', "wwnnwnnnn"}, {'Z', "nwwnwnnnn"},
    {'-', "nwnnnnwnw"}, {'.', "wwnnnnwnn"}, {' ', "nwwnnnwnn"}, {'$', "nwnwnwnnn"},
    {'/', "nwnwnnnwn"}, {'+', "nwnnnwnwn"}, {'%', "nnnwnwnwn"}, {'*', "nwnnwnwnn"},
};

std::string_view pattern(char c) noexcept {
    for (const Entry& e : table)
        if (e.character == c) return e.pattern;
    // An empty view means no pattern; encode() below turns it into a KeyError.
    return {};
}

char character(std::string_view p) noexcept {
    for (const Entry& e : table)
        if (e.pattern == p) return e.character;
    return '\0';
}

int check_value(char c) noexcept {
    if (c == '\0') return -1;
    std::size_t pos = chars.find(c);
    // '*' is not in chars, so it yields -1 here although the table gives it a pattern.
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

char check_character(std::string_view text) {
    int sum = 0;
    for (char c : text) {
        int v = check_value(c);
        if (v < 0) throw ValueError("substring not found");
        sum += v;
    }
    // "A1" sums to 10 + 1 = 11 and gives 'B'; "ZZ" sums to 70, and 70 % 43 = 27 gives 'R'. Empty
    // text sums to 0 and gives '0'.
    return chars[static_cast<std::size_t>(sum % 43)];
}

std::string encode(std::string_view text, bool iso) {
    if (iso) {
        // Computed before the output is built, this also rejects '*' and other characters without
        // a check value.
        char check = check_character(text);
        std::string out;
        out.reserve(text.size() + 3);
        out += start_stop;
        out += text;
        out += check;
        out += start_stop;
        return out;
    }
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t cp = host::next_code_point(text, i);
        // The range test has to come before the cast: U+0141 cut to a char would be 0x41 and pass
        // as 'A'. The bytes from at to i are the whole UTF-8 sequence, which becomes the key in
        // the error.
        if (cp >= 0x80 || pattern(static_cast<char>(cp)).empty()) throw KeyError(std::string(text.substr(at, i - at)));
    }
    return std::string(text);
}

std::string decode(std::span<const std::string_view> patterns, bool iso) {
    std::string out;
    out.reserve(patterns.size());
    for (std::string_view p : patterns) {
        char c = character(p);
        if (c == '\0') throw ValueError("unknown Code 39 pattern");
        out += c;
    }
    if (!iso) return out;
    if (out.size() < 3 || out.front() != start_stop || out.back() != start_stop)
        throw ValueError("missing Code 39 start/stop character");
    // For "*A1B*" the size is 5, so this takes the 2 characters "A1" and leaves out the check
    // character 'B' at index 3.
    std::string_view data = std::string_view(out).substr(1, out.size() - 3);
    // Tested before the check character is computed, since a '*' in the data would otherwise
    // surface from check_character() as "substring not found".
    if (data.find(start_stop) != std::string_view::npos) throw ValueError("misplaced Code 39 start/stop character");
    if (check_character(data) != out[out.size() - 2]) throw ValueError("wrong Code 39 check character");
    return std::string(data);
}

}  // namespace zelvo::code39
