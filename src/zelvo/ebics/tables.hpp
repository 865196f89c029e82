// The constant tables of the EBICS client: the product name sent in
// requests, the XML namespaces, the return codes of the protocol with their
// symbolic names, and the fixed texts of the initialisation letter.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::ebics {

// "Zelvo <version>, Varnholt": the text of the Product element.
std::string product_name(std::string_view version);

struct Namespace {
    std::string_view prefix;
    std::string_view uri;
};

// The fixed namespaces, in table order: ds, xsi, H000, S001.
std::span<const Namespace> xml_namespaces();

// The protocol versions the client speaks and their namespaces: H003, H004.
std::span<const Namespace> protocol_versions();

struct ReturnCode {
    std::string_view name;  // "EBICS_INVALID_XML"
    int value;              // 91010 (the six-digit code without leading zeros)
};

// Technical return codes (response header), in declaration order (30 rows).
std::span<const ReturnCode> technical_return_codes();
// Business return codes (response body), in declaration order (38 rows).
std::span<const ReturnCode> functional_return_codes();

// The name of `value` in one of the tables above, if it has one.
std::optional<std::string_view> return_code_name(std::span<const ReturnCode> table, long long value);

// Initialisation letter texts: 26 keys, the same in every language.
inline constexpr std::size_t letter_key_count = 26;
std::span<const std::string_view, letter_key_count> letter_keys();

struct LetterLanguage {
    std::string_view code;  // "de", "en", "fr"
    std::array<std::string_view, letter_key_count> texts;  // in letter_keys() order
};

// The languages in table order: de, en, fr.
std::span<const LetterLanguage> letter_languages();

// The text of `key` in language `code`, if both exist.
std::optional<std::string_view> letter_text(std::string_view code, std::string_view key);

}  // namespace zelvo::ebics
