// Reading the Code 39 barcode of a mandate form back from a scanned page.
//
// The page comes as a packed 1-bit bitmap: one row after the other, each row
// (width + 7) / 8 bytes, the leftmost pixel in the most significant bit (the
// layout of a 1-bit image's raw bytes), a 0 bit black and a 1 bit white.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::sepa::code39_reader {

// What a scan found: the text between the start and stop characters without
// the check character, and whether it was read right to left (the page lies
// upside down).
struct Reading {
    std::string value;
    bool rotated = false;
    friend bool operator==(const Reading&, const Reading&) = default;
};

// The run lengths of one pixel row (the last pixel only ever a neighbour).
// With `skip_single_pix` a lone pixel of the other colour is counted into the
// run it interrupts.
std::vector<std::size_t> runs(const std::vector<unsigned char>& row, bool skip_single_pix);

// The runs as letters: 'n' below the row's threshold, 'w' at or above it.
// Empty when the row has too few runs for a threshold.
std::string letters(const std::vector<std::size_t>& runs);

// The barcode in one letter string, or nothing when no start character leads
// to a stop character with a matching check character. `lengths` are the runs
// behind the letters (same order, same count) and `first_is_bar` tells the
// colour of the first one. A start character counts only when it begins with
// a bar, and a symbol only when a gap of at least ten narrow widths (its mean
// narrow run) lies before its start and after its stop character, no wide
// element is more than twice as wide as its wide elements are on average,
// and every character keeps to its 16 narrow units (the last one without its
// gap: 15) within 4, the unit measured over the whole symbol.
std::optional<std::string> decode(std::string_view letters, std::span<const std::size_t> lengths,
                                  bool first_is_bar);

// Scans the page from the bottom up, one row per millimetre of an A4 height
// (coarse passes first), then every pixel row from 13 mm (a bar height and
// a little) above the highest row that read to 13 mm below the lowest, in
// both noise modes and both reading directions. A reading counts only when
// every row that reads gives it (the same value the same way round; the same
// value both ways in one row is read in row order) and at least two rows at
// different heights do. ValueError "image too small to read a barcode
// from" for a page less than `min_height` pixels high (no millimetre to step
// by) and "bitmap too short for its size" for a bitmap shorter than its size
// says. A page without a readable barcode gives nothing.
inline constexpr std::size_t min_height = 297;
std::optional<Reading> scan(std::string_view bitmap, std::size_t width, std::size_t height);

}  // namespace zelvo::sepa::code39_reader
