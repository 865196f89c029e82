/*
 * Reads DER byte strings into numbers, sequence members and date-times, and raises ValueError for
 * input it refuses. read_element decodes one header and checks that the content fits in the data;
 * content_of also demands a given tag and nothing after the element. parse_integer and
 * parse_sequence start from content_of, and parse_sequence then walks the content with
 * read_element, turning INTEGERs into numbers and keeping other members encoded. parse_time goes
 * by the tag and takes the text apart itself.
 */
#include "zelvo/ebics/der.hpp"

#include <algorithm>
#include <cstdio>

#include "zelvo/calendar.hpp"

namespace zelvo::ebics::der {

namespace {

unsigned char byte_at(std::string_view data, std::size_t i) { return static_cast<unsigned char>(data[i]); }

[[noreturn]] void truncated() { throw ValueError("truncated DER element"); }

// The content of the one element `value` holds, which must carry `tag`.
std::string_view content_of(std::string_view value, unsigned char tag, const char* what) {
    if (value.empty() || byte_at(value, 0) != tag) throw ValueError(std::string("not a DER ") + what);
    Element e = read_element(value);
    if (e.size() != value.size()) throw ValueError("unexpected data after the DER element");
    return value.substr(e.header, e.length);
}

// The host's text for a time text that is no date: repr of the text.
[[noreturn]] void no_match(std::string_view text) {
    std::string shown;
    for (char c : text) {
        if (c == '\'' || c == '\\') shown += '\\';
        shown += c;
    }
    throw ValueError("time data '" + shown + "' does not match format '%Y%m%d%H%M%S'");
}

}  // namespace

Element read_element(std::string_view data, std::size_t pos) {
    if (pos >= data.size()) truncated();
    Element e;
    e.tag = byte_at(data, pos);
    std::size_t i = pos + 1;
    if ((e.tag & 0x1F) == 0x1F) {  // high tag number: base-128 digits, last without bit 8
        // The tag number itself is not kept; the loop only finds where it ends.
        do {
            if (i >= data.size()) truncated();
        } while ((byte_at(data, i++) & 0x80) != 0);
    }
    if (i >= data.size()) truncated();
    unsigned char first = byte_at(data, i++);
    std::size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        std::size_t n = first & 0x7F;
        if (n == 0) throw ValueError("indefinite DER length");
        if (n == 0x7F) throw ValueError("invalid DER length");
        for (std::size_t k = 0; k < n; ++k) {
            if (i >= data.size()) truncated();
            // Tested before the shift, so length cannot overflow however many length bytes follow.
            // For 1000 bytes of data the bound is 3, since 4 << 8 is already 1024.
            if (length > (data.size() >> 8)) throw ValueError("DER length beyond the data");
            length = (length << 8) | byte_at(data, i++);
        }
    }
    e.header = i - pos;
    // i never exceeds data.size() here, so the subtraction cannot wrap.
    if (length > data.size() - i) truncated();
    e.length = length;
    return e;
}

BigInt parse_integer(std::string_view value) {
    std::string_view c = content_of(value, tag_integer, "INTEGER");
    if (c.empty()) throw ValueError("empty DER INTEGER");
    BigInt out;
    if ((byte_at(c, 0) & 0x80) == 0) {
        out = BigInt::from_bytes(c);
    } else {
        // Two's complement: the magnitude is the complement plus one.
        std::string mag(c);
        for (char& ch : mag) ch = static_cast<char>(~static_cast<unsigned char>(ch));
        // Adds one from the last byte on, carrying only past 0xFF: content FF 00 is complemented
        // to 00 FF and becomes 01 00, so the result is -256. The complement clears the top bit of
        // the first byte, so no carry runs out at the front.
        for (std::size_t i = mag.size(); i-- > 0;) {
            unsigned char b = static_cast<unsigned char>(mag[i]);
            mag[i] = static_cast<char>(b + 1);
            if (b != 0xFF) break;
        }
        out = BigInt::from_bytes(mag);
        out.negative = !out.is_zero();
    }
    return out;
}

std::vector<Member> parse_sequence(std::string_view value) {
    std::string_view c = content_of(value, tag_sequence, "SEQUENCE");
    std::vector<Member> out;
    std::size_t pos = 0;
    while (pos < c.size()) {
        Element e = read_element(c, pos);
        std::string_view whole = c.substr(pos, e.size());
        // Other members keep their tag and length bytes, so a nested SEQUENCE can be given to
        // parse_sequence again.
        if (e.tag == tag_integer) out.emplace_back(parse_integer(whole));
        else out.emplace_back(std::string(whole));
        pos += e.size();
    }
    return out;
}

DateTime parse_time(std::string_view value) {
    if (value.empty()) throw ValueError("not a DER time value");
    unsigned char tag = byte_at(value, 0);
    if (tag != tag_utc_time && tag != tag_generalized_time) throw ValueError("not a DER time value");
    std::string_view written = value.size() > 2 ? value.substr(2) : std::string_view();
    std::string_view century;
    // Compared as text: a UTCTime starting with 49 falls in 2049, one starting with 50 in 1950.
    if (tag == tag_utc_time) century = written < std::string_view("50") ? "20" : "19";
    std::string text;
    text.reserve(century.size() + written.size());
    text.append(century.data(), century.size());
    // The cap of fourteen characters in all drops what follows the seconds, such as a trailing Z.
    text.append(written.data(), std::min<std::size_t>(written.size(), 14 - century.size()));
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            char msg[120];
            std::snprintf(msg, sizeof msg,
                          "'ascii' codec can't decode byte 0x%02x in position %zu: ordinal not in range(128)", b, i);
            throw ValueError(msg);
        }
    }
    // Exactly fourteen digits; anything else is no date of this form.
    if (text.size() != 14) no_match(text);
    int f[6];
    static constexpr int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t pos = 0;
    for (int k = 0; k < 6; ++k) {
        int v = 0;
        for (int j = 0; j < widths[k]; ++j, ++pos) {
            char ch = text[pos];
            if (ch < '0' || ch > '9') no_match(text);
            v = v * 10 + (ch - '0');
        }
        f[k] = v;
    }
    // Seconds of 60 and 61 pass here, as the host's %S accepts them, and fail on the next line
    // with a message of their own.
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 61) no_match(text);
    if (f[5] > 59) throw ValueError("second must be in 0..59");
    if (f[0] < 1) throw ValueError("year 0 is out of range");
    // 30 February passes the range test above and is refused here.
    if (!calendar::valid_date(f[0], f[1], f[2])) throw ValueError("day is out of range for month");
    return DateTime{f[0], f[1], f[2], f[3], f[4], f[5], 0};
}

}  // namespace zelvo::ebics::der
