// Code 39 reader for scanned mandate forms.
#include "zelvo/sepa/code39_reader.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "zelvo/code39.hpp"
#include "zelvo/core.hpp"

namespace zelvo::sepa::code39_reader {

namespace {

constexpr double kPageHeightMm = 297.0;
constexpr std::size_t kRowStepMm = 10;
constexpr std::size_t kPassOffsetsMm[] = {0, 5, 3, 8, 1, 6, 2, 7, 4, 9};
constexpr std::string_view kStartPattern = "nwnnwnwnn";
constexpr std::size_t kWidth = 9;   // elements per character
constexpr std::size_t kPitch = 10;  // elements from one character to the next
constexpr double kQuietZone = 10;   // narrow widths of white around a symbol
constexpr std::size_t kBarHeightMm = 13;  // the form's bars are 12 mm high
constexpr double kUnits = 16;       // narrow units from one character to the next
// A wide element may be this much wider than the symbol's mean wide element;
// a wider run is a blot or a bar run together with its neighbours.
constexpr double kWideLimit = 2.0;
// A character may be this share of its 16 narrow units longer or shorter
// than the symbol's own unit says.
constexpr double kCharTolerance = 0.25;

// Whether the elements of the symbol from its start character at `start` to
// its stop character at `stop` have the widths of one printed symbol. A blot
// over a bar and its neighbours becomes one run that the letters call wide,
// and over the right elements the pattern around it is again a character:
// the symbol then reads with a character less (one "0" of two, whose check
// value is 0). Every wide element must be about as wide as the symbol's
// wide elements are, and every character about 16 narrow units long, the
// unit taken from the whole symbol (16 units a character, the last without
// its gap). Bar starts lie the same under ink spread or a thin toner, so
// character widths keep to their units on every sound scan.
bool well_formed(std::string_view code, std::span<const std::size_t> lengths, std::size_t start, std::size_t stop) {
    std::size_t end = stop + kWidth;
    std::size_t total = 0, wide_sum = 0, wide_count = 0;
    for (std::size_t i = start; i < end; ++i) {
        total += lengths[i];
        if (code[i] == 'w') wide_sum += lengths[i], ++wide_count;
    }
    if (wide_count == 0) return false;
    double wide = static_cast<double>(wide_sum) / static_cast<double>(wide_count);
    for (std::size_t i = start; i < end; ++i)
        if (code[i] == 'w' && static_cast<double>(lengths[i]) > kWideLimit * wide) return false;
    double characters = static_cast<double>((stop - start) / kPitch + 1);
    double unit = static_cast<double>(total) / (kUnits * characters - 1);
    for (std::size_t at = start; at <= stop; at += kPitch) {
        bool last = at == stop;
        std::size_t width = 0;
        for (std::size_t i = at; i < at + (last ? kWidth : kPitch); ++i) width += lengths[i];
        double expected = (last ? kUnits - 1 : kUnits) * unit;
        if (std::fabs(static_cast<double>(width) - expected) > kCharTolerance * kUnits * unit) return false;
    }
    return true;
}

}  // namespace

std::vector<std::size_t> runs(const std::vector<unsigned char>& row, bool skip_single_pix) {
    std::vector<std::size_t> out;
    if (row.size() < 2) return out;
    int current = -1;  // no colour yet
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
        int pixel = row[i];
        int next = skip_single_pix ? row[i + 1] : pixel;
        if (pixel != current && next != current) {
            out.push_back(1);
            current = pixel;
        } else {
            ++out.back();
        }
    }
    return out;
}

std::string letters(const std::vector<std::size_t>& runs) {
    std::vector<std::size_t> sorted(runs);
    std::sort(sorted.begin(), sorted.end());
    std::size_t n = sorted.size() > 2 ? sorted.size() - 2 : 0;  // the two largest dropped
    auto crop = static_cast<std::size_t>(static_cast<double>(n) * 0.2);
    if (crop == 0 || 2 * crop >= n - crop) return {};
    std::size_t sum = 0, count = 0;
    for (std::size_t i = 2 * crop; i < n - crop; ++i, ++count) sum += sorted[i];
    double threshold = static_cast<double>(sum) / (static_cast<double>(count) / 1.2);
    std::string out;
    out.reserve(runs.size());
    for (std::size_t r : runs) out += static_cast<double>(r) < threshold ? 'n' : 'w';
    return out;
}

std::optional<std::string> decode(std::string_view code, std::span<const std::size_t> lengths, bool first_is_bar) {
    if (lengths.size() != code.size()) return std::nullopt;
    auto is_bar = [&](std::size_t i) { return (i % 2 == 0) == first_is_bar; };
    std::size_t search = 0;
    for (;;) {
        std::size_t p = code.find(kStartPattern, search);
        if (p == std::string_view::npos) return std::nullopt;
        search = p + 1;
        // A start character begins with a bar after a gap: a match that
        // begins on a gap, or at the row's edge, is a piece of something else.
        if (p == 0 || !is_bar(p)) continue;
        std::string value;
        std::size_t stop = 0;  // first element of the stop character
        for (std::size_t at = p + kPitch; at < code.size() && code[at - 1] == 'n'; at += kPitch) {
            char c = code39::character(code.substr(at, kWidth));
            if (c == '\0') break;
            if (c == code39::start_stop) {
                stop = at;
                break;
            }
            value += c;
        }
        if (stop == 0 || value.empty()) continue;
        std::size_t end = stop + kWidth;  // the run after the stop character
        if (end >= code.size()) continue;
        // Both quiet zones must be gaps of at least ten narrow widths, the
        // narrow width being the mean narrow run of this symbol. Inside a
        // symbol no gap is that wide, so a character read backwards (an
        // upside-down "P" has the start pattern) never opens or closes one.
        std::size_t narrow_sum = 0, narrow_count = 0;
        for (std::size_t i = p; i < end; ++i)
            if (code[i] == 'n') narrow_sum += lengths[i], ++narrow_count;
        if (narrow_count == 0) continue;
        double quiet = kQuietZone * static_cast<double>(narrow_sum) / static_cast<double>(narrow_count);
        if (static_cast<double>(lengths[p - 1]) < quiet || static_cast<double>(lengths[end]) < quiet) continue;
        if (!well_formed(code, lengths, p, stop)) continue;
        int sum = 0;
        for (std::size_t i = 0; i + 1 < value.size(); ++i) sum += code39::check_value(value[i]);
        if (value.back() == code39::chars[static_cast<std::size_t>(sum % 43)]) {
            value.pop_back();
            return value;
        }
    }
}

std::optional<Reading> scan(std::string_view bitmap, std::size_t width, std::size_t height) {
    // Under an A4 height of 297 pixels there is no millimetre to step by.
    if (height < min_height) throw ValueError("image too small to read a barcode from");
    auto mm = static_cast<std::size_t>(static_cast<double>(height) / kPageHeightMm);
    std::size_t stride = width / 8 + (width % 8 != 0);
    if (stride != 0 && bitmap.size() / stride < height) throw ValueError("bitmap too short for its size");
    if (width < 2) return std::nullopt;  // no run in any row

    // Every row is read, and every reading must be the same: a damaged
    // symbol may read as another reference in the rows through the damage,
    // but not in the rows above or below it. The passes find the symbol;
    // then every pixel row from a bar height above the highest row that read
    // to a bar height below the lowest is read as well. One row alone is no
    // reading: two rows at different heights must give it.
    std::optional<Reading> found;
    std::size_t low = height, high = 0;  // the rows that read
    std::vector<unsigned char> row(width);
    // False when the row reads otherwise than the rows before it.
    auto read_row = [&](std::size_t y) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(bitmap.data()) + y * stride;
        for (std::size_t x = 0; x < width; ++x) row[x] = (bytes[x >> 3] >> (7 - (x & 7))) & 1;
        for (bool skip : {true, false}) {
            std::vector<std::size_t> lengths = runs(row, skip);
            std::string code = letters(lengths);
            if (code.empty()) continue;
            // Runs alternate in colour; the first one has the colour of the
            // row's first pixel (0 is black in the packed bitmap).
            bool first_is_bar = row[0] == 0;
            std::optional<std::string> forward = decode(code, lengths, first_is_bar);
            std::reverse(code.begin(), code.end());
            std::reverse(lengths.begin(), lengths.end());
            bool last_is_bar = first_is_bar == (lengths.size() % 2 == 1);
            std::optional<std::string> backward = decode(code, lengths, last_is_bar);
            // The same value both ways is the one read in row order.
            if (forward && backward && *backward != *forward) return false;
            std::optional<Reading> reading;
            if (forward) reading = Reading{std::move(*forward), false};
            else if (backward) reading = Reading{std::move(*backward), true};
            if (!reading) continue;
            if (found && *found != *reading) return false;
            if (!found) found = std::move(reading);
            low = std::min(low, y);
            high = std::max(high, y);
        }
        return true;
    };
    for (std::size_t offset : kPassOffsetsMm) {
        if (offset * mm >= height - 1) continue;
        for (std::size_t y = height - 1 - offset * mm; y > 0; y = y > kRowStepMm * mm ? y - kRowStepMm * mm : 0)
            if (!read_row(y)) return std::nullopt;
    }
    if (!found) return std::nullopt;
    std::size_t band = height * kBarHeightMm / min_height;
    for (std::size_t y = low > band ? low - band : 1, last = std::min(high + band, height - 1); y <= last; ++y)
        if (!read_row(y)) return std::nullopt;
    if (high == low) return std::nullopt;
    return found;
}

}  // namespace zelvo::sepa::code39_reader
