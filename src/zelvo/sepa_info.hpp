// The SEPA info line of a mandate PDF: "%%SEPA " and the Base64 of the
// record's JSON text. The PDF writer writes it; readers of mandate files
// decode it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zelvo/json.hpp"

// ---------------------------------------------------------------------------
// The SEPA info line: a PDF comment line "%%SEPA <Base64 of JSON text>" on
// its own line directly before the last "startxref" of a mandate PDF.
namespace zelvo::sepa_info {

inline constexpr std::string_view prefix = "%%SEPA ";  // 7 bytes
// Readers look for the line within this many bytes at the end of the file.
inline constexpr std::size_t search_window = 65536;

// A line whose line end before it lies `from_line_to_end` bytes before the
// end of the file is outside the readers' window: ValueError "mandate record
// too large".
void check_fits(std::size_t from_line_to_end);
// The same for `line` (prefix and payload) put directly before a file's
// trailer: "startxref", an offset of up to 20 digits and "%%EOF", each on a
// line of its own.
void check_fits_before_trailer(std::string_view line);

// The Base64 payload of a record: b64encode(ASCII JSON text).
std::string encode_payload(const json::Value& record);
// The whole line without its line end: prefix + payload.
std::string line(const json::Value& record);
// The record from a payload: ASCII white space at both ends is ignored,
// characters outside the Base64 alphabet are skipped, wrong padding raises
// ValueError, then ASCII JSON text is parsed (ValueError when it is not).
json::Value decode_payload(std::string_view payload);

}  // namespace zelvo::sepa_info
