// PEM armour (RFC 7468) as the EBICS keys and certificates read and write
// it: finding blocks by label, the certificate block of one certificate,
// and the split of a certificate chain into its blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::ebics::pem {

inline constexpr std::string_view certificate_begin = "-----BEGIN CERTIFICATE-----";
inline constexpr std::string_view certificate_end = "-----END CERTIFICATE-----";

// One "-----BEGIN <label>-----" ... "-----END <label>-----" block of a text:
// its label and where it begins and ends (just after the end line's dashes).
struct Block {
    std::string label;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The complete blocks of `text`, in order; a begin line without its end line
// is no block.
std::vector<Block> blocks(std::string_view text);

// Whether a block carries OpenSSL's traditional encryption header
// ("Proc-Type: 4,ENCRYPTED").
bool has_encryption_header(std::string_view block);

// The inside of one block (from its begin line to its end line): the
// RFC 1421 header lines, when the block begins with them (each "Name: value",
// ended by an empty line), and the Base64 body decoded as the host's
// non-strict decoder reads it. Names and values keep their case; values
// are stripped of surrounding white space.
struct Contents {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string der;
    // The value of the first header of that name (compared exactly), or null.
    const std::string* header(std::string_view name) const;
};
Contents contents(std::string_view block);

// `der` in a block labelled `label`: Base64 lines of 64 characters, every
// line ending in "\n".
std::string encode(std::string_view der, std::string_view label);

// The DER of a text holding one CERTIFICATE block (white space around it
// allowed, line ends LF or CRLF). ValueError "Invalid PEM encoding; must
// start with -----BEGIN CERTIFICATE-----" / "...; must end with -----END
// CERTIFICATE-----" as the host's PEM conversion words them, "Invalid PEM
// encoding; one certificate expected" for several blocks; the Base64 body
// reads as the host's decoder reads it.
std::string certificate_to_der(std::string_view text);

// The certificate blocks of a text (a chain, with anything around and
// between them), each rebuilt as begin line, "\n", its body stripped of the
// white space at both ends, "\n", end line. Other blocks give nothing.
std::vector<std::string> certificate_blocks(std::string_view text);

}  // namespace zelvo::ebics::pem
