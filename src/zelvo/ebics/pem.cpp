/*
 * Reads and writes PEM text by plain string search and leaves the Base64 work to shared helpers.
 * blocks() yields labels and offsets, and the slice between two offsets is the form that
 * has_encryption_header() and contents() work on. certificate_to_der() and certificate_blocks() do
 * without that scan and look for the fixed certificate markers themselves, the first raising
 * ValueError on malformed text, the second passing over what does not match. Nothing is kept
 * between calls.
 */
#include "zelvo/ebics/pem.hpp"

#include "zelvo/helpers.hpp"
#include "zelvo/core.hpp"

namespace zelvo::ebics::pem {

namespace {

constexpr std::string_view dashes = "-----";

// The control characters 0x1c to 0x1f count as white space too; std::isspace in the "C" locale
// rejects them, so the two are not interchangeable.
bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<Block> blocks(std::string_view text) {
    std::vector<Block> out;
    constexpr std::string_view begin = "-----BEGIN ";
    std::size_t pos = 0;
    while ((pos = text.find(begin, pos)) != std::string_view::npos) {
        std::size_t label_start = pos + begin.size();
        std::size_t label_end = text.find(dashes, label_start);
        std::size_t eol = text.find('\n', label_start);
        // No dashes after this marker means no later marker either, so the scan can end.
        if (label_end == std::string_view::npos) break;
        if (eol != std::string_view::npos && eol < label_end) {  // no label on this line
            pos = label_start;
            continue;
        }
        std::string label(text.substr(label_start, label_end - label_start));
        std::string end_line = "-----END " + label + "-----";
        std::size_t end = text.find(end_line, label_end + dashes.size());
        if (end == std::string_view::npos) {
            // Resumes at the label's closing dashes, not after them, because they may open the
            // next marker, as in "-----BEGIN -----BEGIN X-----".
            pos = label_end;
            continue;
        }
        out.push_back(Block{label, pos, end + end_line.size()});
        pos = end + end_line.size();
    }
    return out;
}

// Only the line of the first "Proc-Type:" counts, so the word ENCRYPTED in a block's label does
// not make this true.
bool has_encryption_header(std::string_view block) {
    std::size_t p = block.find("Proc-Type:");
    if (p == std::string_view::npos) return false;
    std::size_t eol = block.find('\n', p);
    std::string_view line = block.substr(p, eol == std::string_view::npos ? std::string_view::npos : eol - p);
    return line.find("ENCRYPTED") != std::string_view::npos;
}

const std::string* Contents::header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.first == name) return &h.second;
    return nullptr;
}

Contents contents(std::string_view block) {
    Contents out;
    std::size_t first = block.find('\n');
    std::size_t end = block.rfind("-----END ");
    // A block with no line break before its end marker gives empty Contents, not an error; the
    // check also keeps the length below from wrapping around.
    if (first == std::string_view::npos || end == std::string_view::npos || end < first) return out;
    std::string_view inner = block.substr(first + 1, end - first - 1);
    // Header lines come first, each holding a colon; an empty line ends them.
    std::size_t pos = 0;
    bool in_headers = true;
    std::string body;
    while (pos < inner.size()) {
        std::size_t eol = inner.find('\n', pos);
        std::string_view line = inner.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? inner.size() : eol + 1;
        std::size_t colon = line.find(':');
        if (in_headers && colon != std::string_view::npos) {
            out.headers.emplace_back(std::string(strip(line.substr(0, colon))), std::string(strip(line.substr(colon + 1))));
            continue;
        }
        // A blank line is taken as the separator only after a header. From the first body line on,
        // a colon no longer makes a header.
        if (in_headers && !out.headers.empty() && strip(line).empty()) {
            in_headers = false;
            continue;
        }
        in_headers = false;
        body.append(line);
    }
    out.der = b64decode(body);
    return out;
}

std::string encode(std::string_view der, std::string_view label) {
    std::string body = b64encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // 100 bytes encode to 136 characters, giving lines of 64, 64 and 8; append() cuts the last
    // count to what is left.
    for (std::size_t i = 0; i < body.size(); i += 64) {
        out.append(body, i, 64);
        out += '\n';
    }
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

std::string certificate_to_der(std::string_view text) {
    std::string_view s = strip(text);
    if (s.substr(0, certificate_begin.size()) != certificate_begin)
        throw ValueError("Invalid PEM encoding; must start with " + std::string(certificate_begin));
    // The length is tested because the markers can share dashes: "-----BEGIN CERTIFICATE-----END
    // CERTIFICATE-----" passes both marker tests with 47 characters, and taking 27 and 25 from
    // that would wrap around.
    if (s.size() < certificate_begin.size() + certificate_end.size() ||
        s.substr(s.size() - certificate_end.size()) != certificate_end)
        throw ValueError("Invalid PEM encoding; must end with " + std::string(certificate_end));
    std::string_view body =
        s.substr(certificate_begin.size(), s.size() - certificate_begin.size() - certificate_end.size());
    if (body.find(dashes) != std::string_view::npos)
        throw ValueError("Invalid PEM encoding; one certificate expected");
    return b64decode(ascii_text(body));
}

std::vector<std::string> certificate_blocks(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = text.find(certificate_begin, pos)) != std::string_view::npos) {
        std::size_t inner = pos + certificate_begin.size();
        std::size_t end = text.find(certificate_end, inner);
        if (end == std::string_view::npos) break;
        // The body is neither decoded nor checked here, and line ends inside it stay as they were.
        out.push_back(std::string(certificate_begin) + "\n" + std::string(strip(text.substr(inner, end - inner))) +
                      "\n" + std::string(certificate_end));
        pos = end + certificate_end.size();
    }
    return out;
}

}  // namespace zelvo::ebics::pem
