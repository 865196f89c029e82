// The constant tables of the EBICS client.
#include "zelvo/ebics/tables.hpp"

#include <algorithm>

namespace zelvo::ebics {

namespace {

// H003 and H004 are not in this table but in the one below, so code that wants the namespace of a
// protocol version has to go through protocol_versions().
constexpr Namespace namespaces[] = {
    {"ds", "http://www.w3.org/2000/09/xmldsig#"},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
    {"H000", "http://www.ebics.org/H000"},
    {"S001", "http://www.ebics.org/S001"},
};

// One URI is an http address and the other a urn, so neither can be built from its prefix by a
// common pattern; it has to be looked up.
constexpr Namespace versions[] = {
    {"H003", "http://www.ebics.org/H003"},
    {"H004", "urn:org:ebics:H004"},
};

// Codes are written without their leading zeros because a leading zero makes a C++ literal octal,
// and 091010 would not compile. The values 0 and 91002 also occur in the functional table, so a
// bare number does not identify a row without its table.
constexpr ReturnCode technical[] = {
    {"EBICS_OK", 0},
    {"EBICS_DOWNLOAD_POSTPROCESS_DONE", 11000},
    {"EBICS_DOWNLOAD_POSTPROCESS_SKIPPED", 11001},
    {"EBICS_TX_SEGMENT_NUMBER_UNDERRUN", 11101},
    {"EBICS_ORDER_PARAMS_IGNORED", 31001},
    {"EBICS_AUTHENTICATION_FAILED", 61001},
    {"EBICS_INVALID_REQUEST", 61002},
    {"EBICS_INTERNAL_ERROR", 61099},
    {"EBICS_TX_RECOVERY_SYNC", 61101},
    {"EBICS_INVALID_USER_OR_USER_STATE", 91002},
    {"EBICS_USER_UNKNOWN", 91003},
    {"EBICS_INVALID_USER_STATE", 91004},
    {"EBICS_INVALID_ORDER_TYPE", 91005},
    {"EBICS_UNSUPPORTED_ORDER_TYPE", 91006},
    {"EBICS_DISTRIBUTED_SIGNATURE_AUTHORISATION_FAILED", 91007},
    {"EBICS_BANK_PUBKEY_UPDATE_REQUIRED", 91008},
    {"EBICS_SEGMENT_SIZE_EXCEEDED", 91009},
    {"EBICS_INVALID_XML", 91010},
    {"EBICS_INVALID_HOST_ID", 91011},
    {"EBICS_TX_UNKNOWN_TXID", 91101},
    {"EBICS_TX_ABORT", 91102},
    {"EBICS_TX_MESSAGE_REPLAY", 91103},
    {"EBICS_TX_SEGMENT_NUMBER_EXCEEDED", 91104},
    {"EBICS_INVALID_ORDER_PARAMS", 91112},
    {"EBICS_INVALID_REQUEST_CONTENT", 91113},
    {"EBICS_MAX_ORDER_DATA_SIZE_EXCEEDED", 91117},
    {"EBICS_MAX_SEGMENTS_EXCEEDED", 91118},
    {"EBICS_MAX_TRANSACTIONS_EXCEEDED", 91119},
    {"EBICS_PARTNER_ID_MISMATCH", 91120},
    {"EBICS_INCOMPATIBLE_ORDER_ATTRIBUTE", 91121},
};

// The rows are not sorted by value (91002 is followed by 90003), so a binary search would miss
// entries. 91002 is EBICS_DOWNLOAD_UNSIGNED_ONLY here but EBICS_INVALID_USER_OR_USER_STATE in the
// technical table, which is why the two cannot be merged into one lookup.
constexpr ReturnCode functional[] = {
    {"EBICS_OK", 0},
    {"EBICS_NO_ONLINE_CHECKS", 11301},
    {"EBICS_DOWNLOAD_SIGNED_ONLY", 91001},
    {"EBICS_DOWNLOAD_UNSIGNED_ONLY", 91002},
    {"EBICS_AUTHORISATION_ORDER_TYPE_FAILED", 90003},
    {"EBICS_INVALID_ORDER_DATA_FORMAT", 90004},
    {"EBICS_NO_DOWNLOAD_DATA_AVAILABLE", 90005},
    {"EBICS_UNSUPPORTED_REQUEST_FOR_ORDER_INSTANCE", 90006},
    {"EBICS_RECOVERY_NOT_SUPPORTED", 91105},
    {"EBICS_INVALID_SIGNATURE_FILE_FORMAT", 91111},
    {"EBICS_ORDERID_UNKNOWN", 91114},
    {"EBICS_ORDERID_ALREADY_EXISTS", 91115},
    {"EBICS_PROCESSING_ERROR", 91116},
    {"EBICS_KEYMGMT_UNSUPPORTED_VERSION_SIGNATURE", 91201},
    {"EBICS_KEYMGMT_UNSUPPORTED_VERSION_AUTHENTICATION", 91202},
    {"EBICS_KEYMGMT_UNSUPPORTED_VERSION_ENCRYPTION", 91203},
    {"EBICS_KEYMGMT_KEYLENGTH_ERROR_SIGNATURE", 91204},
    {"EBICS_KEYMGMT_KEYLENGTH_ERROR_AUTHENTICATION", 91205},
    {"EBICS_KEYMGMT_KEYLENGTH_ERROR_ENCRYPTION", 91206},
    {"EBICS_KEYMGMT_NO_X509_SUPPORT", 91207},
    {"EBICS_X509_CERTIFICATE_EXPIRED", 91208},
    {"EBICS_X509_CERTIFICATE_NOT_VALID_YET", 91209},
    {"EBICS_X509_WRONG_KEY_USAGE", 91210},
    {"EBICS_X509_WRONG_ALGORITHM", 91211},
    {"EBICS_X509_INVALID_THUMBPRINT", 91212},
    {"EBICS_X509_CTL_INVALID", 91213},
    {"EBICS_X509_UNKNOWN_CERTIFICATE_AUTHORITY", 91214},
    {"EBICS_X509_INVALID_POLICY", 91215},
    {"EBICS_X509_INVALID_BASIC_CONSTRAINTS", 91216},
    {"EBICS_ONLY_X509_SUPPORT", 91217},
    {"EBICS_KEYMGMT_DUPLICATE_KEY", 91218},
    {"EBICS_CERTIFICATES_VALIDATION_ERROR", 91219},
    {"EBICS_SIGNATURE_VERIFICATION_FAILED", 91301},
    {"EBICS_ACCOUNT_AUTHORISATION_FAILED", 91302},
    {"EBICS_AMOUNT_CHECK_FAILED", 91303},
    {"EBICS_SIGNER_UNKNOWN", 91304},
    {"EBICS_INVALID_SIGNER_STATE", 91305},
    {"EBICS_DUPLICATE_SIGNATURE", 91306},
};

// A key's position is its only link to the texts: texts[i] of each language belongs to keys[i].
// Adding, removing or moving a key needs the same change at the same place in each language, and
// letter_key_count must follow. The compiler rejects too many entries, but too few leave empty
// strings at the end, and a swapped pair compiles unnoticed.
constexpr std::array<std::string_view, letter_key_count> keys = {
    "HEADER",
    "PAGE",
    "CONFIRM_INI",
    "CONFIRM_HIA",
    "CONTINUATION",
    "CAPTION_KEY_A",
    "CAPTION_KEY_X",
    "CAPTION_KEY_E",
    "CAPTION_CERT_A",
    "CAPTION_CERT_X",
    "CAPTION_CERT_E",
    "EXPONENT",
    "MODULUS",
    "BIT",
    "HASH",
    "DATE",
    "DATE_FORMAT",
    "TIME",
    "TIME_FORMAT",
    "RECIPIENT",
    "USER_ID",
    "PARTNER_ID",
    "CITY",
    "NAME",
    "COMPANY",
    "SIGNATURE",
};

// The French wording is kept as the letters have always printed it.
constexpr LetterLanguage languages[] = {
    {"de",
     {
         "EBICS-Initialisierungsbrief",
         "Seite",
         "Ich bestätige hiermit den obigen öffentlichen Schlüssel\nfür meine elektronische Unterschrift.",
         "Ich bestätige hiermit die obigen öffentlichen Schlüssel\nfür meinen EBICS-Zugang.",
         "Fortsetzung auf Seite",
         "Öffentlicher Schlüssel für die elektronische Unterschrift",
         "Öffentlicher Authentifikationsschlüssel",
         "Öffentlicher Verschlüsselungsschlüssel",
         "Zertifikat für die elektronische Unterschrift",
         "Authentifikationszertifikat",
         "Verschlüsselungszertifikat",
         "Exponent",
         "Modulus",
         "Bit",
         "Hash",
         "Datum",
         "%d.%m.%Y",
         "Uhrzeit",
         "%H:%M:%S",
         "Empfänger",
         "Teilnehmer-ID",
         "Kunden-ID",
         "Ort",
         "Name",
         "Firma",
         "Unterschrift",
     }},
    {"en",
     {
         "EBICS initialization letter",
         "Page",
         "I hereby confirm the above public key for my electronic signature.",
         "I hereby confirm the above public keys for my EBICS account.",
         "Continuation on page",
         "Public key for the electronic signature",
         "Public authentication key",
         "Public encryption key",
         "Certificate for the electronic signature",
         "Certificate for authentication",
         "Certificate for encryption",
         "Exponent",
         "Modulus",
         "bit",
         "Hash",
         "Date",
         "%Y-%m-%d",
         "Time",
         "%H:%M:%S",
         "Recipient",
         "User ID",
         "Client ID",
         "City",
         "Name",
         "Company",
         "Signature",
     }},
    {"fr",
     {
         "EBICS lettre d'initialisation",
         "Page",
         "Je confirme par la présente la clé publique ci-dessus\npour ma signature électronique.",
         "Je confirme par la présente la clé publique ci-dessus\npour ma accès EBICS.",
         "Suite à la page",
         "Clé publique pour la signature électronique",
         "Clé publique pour l'authentification",
         "Clé publique pour le chiffrement",
         "Certificat pour la signature électronique",
         "Certificat pour l'authentification",
         "Certificat pour le chiffrement",
         "Exposant",
         "Modulo",
         "Bit",
         "Hash",
         "Date",
         "%d.%m.%Y",
         "Heure",
         "%H:%M:%S",
         "Destinataire",
         "ID utilisateur",
         "ID client",
         "Lieu",
         "Nom",
         "Entreprise",
         "Signature",
     }},
};

}  // namespace

// The version goes in as given, without a check, so an empty one leaves a space directly before
// the comma.
std::string product_name(std::string_view version) {
    return "Zelvo " + std::string(version) + ", Varnholt";
}

// These accessors return views of the constant arrays above and take the length from the array, so
// a new row reaches callers without a change here. The arrays have static storage, so the spans
// and the strings in them stay valid for the whole run.
std::span<const Namespace> xml_namespaces() { return namespaces; }
std::span<const Namespace> protocol_versions() { return versions; }
std::span<const ReturnCode> technical_return_codes() { return technical; }
std::span<const ReturnCode> functional_return_codes() { return functional; }

// Scans in table order and returns the first match: 91010 gives EBICS_INVALID_XML in the technical
// table and nothing in the functional one. The parameter is wider than the stored int, so a number
// beyond int's range is compared whole and finds nothing, where a narrowed one could hit a wrong
// row.
std::optional<std::string_view> return_code_name(std::span<const ReturnCode> table, long long value) {
    for (const auto& row : table)
        if (row.value == value) return row.name;
    return std::nullopt;
}

std::span<const std::string_view, letter_key_count> letter_keys() { return keys; }

// Some texts hold a line break, such as the German and French confirmations, so a caller cannot
// count on one line per text. The DATE_FORMAT and TIME_FORMAT entries are strftime patterns, not
// words to print.
std::span<const LetterLanguage> letter_languages() { return languages; }

// Turns the key into its position and uses that as the index into the language's texts: "en" with
// "DATE_FORMAT" finds position 16 and returns "%Y-%m-%d". Both comparisons are exact, so "EN"
// gives nothing, and no other language steps in.
std::optional<std::string_view> letter_text(std::string_view code, std::string_view key) {
    auto k = std::find(keys.begin(), keys.end(), key);
    // Has to come before the loop, since the end position would be index 26, one past the last
    // text.
    if (k == keys.end()) return std::nullopt;
    for (const auto& lang : languages)
        if (lang.code == code) return lang.texts[static_cast<std::size_t>(k - keys.begin())];
    return std::nullopt;
}

}  // namespace zelvo::ebics
