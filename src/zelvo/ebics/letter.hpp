// The initialisation letter of INI and HIA: the user's three public keys (or
// their certificates) on three A4 pages, with the date, the bank and the
// user's identifiers, laid out as a text letter by the library's PDF writer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/core.hpp"

namespace zelvo::ebics {

// What the letter shows of one key.
struct LetterKey {
    std::string version;                 // "A006"
    std::string exp_hex, mod_hex;        // lower-case hexadecimal of the numbers
    std::string hash_hex;                // the public key digest
    std::optional<std::string> cert_pem;  // the key's own certificate, when it has one
    std::string fingerprint;             // of that certificate
};

struct LetterInput {
    // The texts of one language by key (HEADER, PAGE, DATE, ...); a missing
    // key raises KeyError naming it.
    std::map<std::string, std::string, std::less<>> texts;
    DateTime now;
    std::string bankname, userid, partnerid;
    std::vector<LetterKey> keys;  // the signature, authentication and encryption key, in this order
    std::string creator;          // the document's creator entry
};

// The page texts of the three keys (each ending in a line feed).
std::vector<std::string> letter_pages(const LetterInput& in);

// The line height of the letter: 260 mm shared by the lines of the longest
// page less one.
double letter_line_height(const std::vector<std::string>& pages);

// The letter as a PDF document.
std::string ini_letter(const LetterInput& in);

}  // namespace zelvo::ebics
