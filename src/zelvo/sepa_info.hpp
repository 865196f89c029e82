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

// The Base64 payload of a record: b64encode(ASCII JSON text).
std::string encode_payload(const json::Value& record);
// The whole line without its line end: prefix + payload.
std::string line(const json::Value& record);
// The record from a payload: ASCII white space at both ends is ignored,
// characters outside the Base64 alphabet are skipped, wrong padding raises
// ValueError, then ASCII JSON text is parsed (ValueError when it is not).
json::Value decode_payload(std::string_view payload);

}  // namespace zelvo::sepa_info
