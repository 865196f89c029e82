// Code 39 reader for scanned mandate forms.
#include "zelvo/sepa/code39_reader.hpp"

#include <algorithm>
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
        int sum = 0;
        for (std::size_t i = 0; i + 1 < value.size(); ++i) sum += code39::check_value(value[i]);
        if (value.back() == code39::chars[static_cast<std::size_t>(sum % 43)]) {
            value.pop_back();
            return value;
        }
    }
}

std::optional<Reading> scan(std::string_view bitmap, std::size_t width, std::size_t height) {
    auto mm = static_cast<std::size_t>(static_cast<double>(height) / kPageHeightMm);
    if (mm == 0) throw ValueError("range() arg 3 must not be zero");
    std::size_t stride = width / 8 + (width % 8 != 0);
    if (stride != 0 && bitmap.size() / stride < height) throw ValueError("bitmap too short for its size");
    if (width < 2) return std::nullopt;  // no run in any row

    std::vector<unsigned char> row(width);
    for (std::size_t offset : kPassOffsetsMm) {
        if (offset * mm >= height - 1) continue;
        for (std::size_t y = height - 1 - offset * mm; y > 0; y = y > kRowStepMm * mm ? y - kRowStepMm * mm : 0) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(bitmap.data()) + y * stride;
            for (std::size_t x = 0; x < width; ++x) row[x] = (bytes[x >> 3] >> (7 - (x & 7))) & 1;
            for (bool skip : {true, false}) {
                std::vector<std::size_t> lengths = runs(row, skip);
                std::string code = letters(lengths);
                if (code.empty()) continue;
                // Runs alternate in colour; the first one has the colour of
                // the row's first pixel (0 is black in the packed bitmap).
                bool first_is_bar = row[0] == 0;
                std::optional<std::string> forward = decode(code, lengths, first_is_bar);
                std::reverse(code.begin(), code.end());
                std::reverse(lengths.begin(), lengths.end());
                bool last_is_bar = first_is_bar == (lengths.size() % 2 == 1);
                if (!forward) {
                    if (auto backward = decode(code, lengths, last_is_bar)) return Reading{std::move(*backward), true};
                    continue;
                }
                // A row that reads one way is read the other way too: two
                // different values leave the page unread.
                std::optional<std::string> backward = decode(code, lengths, last_is_bar);
                if (backward && *backward != *forward) return std::nullopt;
                return Reading{std::move(*forward), false};
            }
        }
    }
    return std::nullopt;
}

}  // namespace zelvo::sepa::code39_reader
