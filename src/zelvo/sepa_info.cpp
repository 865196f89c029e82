// The SEPA info line: its payload written and read back.
#include "zelvo/sepa_info.hpp"

#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"

namespace zelvo::sepa_info {

// A size equal to the window still passes.
void check_fits(std::size_t from_line_to_end) {
    if (from_line_to_end > search_window) throw ValueError("mandate record too large");
}

void check_fits_before_trailer(std::string_view line) {
    // Counting every line break at its longest means a file with bare LF can only come out shorter
    // than the estimate, which is the line's size plus 44.
    constexpr std::size_t eol = 2;  // CR LF at the most
    check_fits(eol + line.size() + eol + 9 + eol + 20 + eol + 5 + eol);
}

std::string encode_payload(const json::Value& record) { return b64encode(json::dumps(record)); }

std::string line(const json::Value& record) { return std::string(prefix) + encode_payload(record); }

json::Value decode_payload(std::string_view payload) {
    // Only the ends are trimmed, using a fixed ASCII set.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!payload.empty() && space(payload.front())) payload.remove_prefix(1);
    while (!payload.empty() && space(payload.back())) payload.remove_suffix(1);
    std::string bytes = b64decode(payload);
    // Checks the decoded bytes, not the payload text, before the JSON parser sees them.
    host::check_ascii_bytes(bytes);
    return json::loads(bytes);
}

}  // namespace zelvo::sepa_info
