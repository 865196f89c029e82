// EBICS requests: their element trees for H003 and H004 (and the H000
// version query), the authentication signature, the order data of the key
// management orders, the S001 user signature, and the checks of a bank's
// response (authentication signature, return codes).
//
// A request is built once from a snapshot of what it reads of its client
// (Subscriber) and keeps its tree to itself: no element leaves this layer
// except through the functions here. Keys come in as crypto-seam handles with
// their EBICS version (Key), so the callers decide where keys live.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/crypto.hpp"
#include "zelvo/ebics/keys.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::ebics {

// Host classes of the protocol's exceptions (the binding registers them).
inline constexpr const char* verification_error_class = "zelvo.ebics.EbicsVerificationError";
inline constexpr const char* technical_error_class = "zelvo.ebics.EbicsTechnicalError";
inline constexpr const char* functional_error_class = "zelvo.ebics.EbicsFunctionalError";

// Algorithm identifiers.
inline constexpr const char* c14n_algorithm = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr const char* rsa_sha256_algorithm = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr const char* sha256_algorithm = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr const char* authenticated_uri = "#xpointer(//*[@authenticate='true'])";

// An RSA key with its EBICS version and its certificates (DER, chain order).
struct Key {
    crypto::RsaKey rsa;
    KeyVersion version;
    std::vector<std::string> certificates;
};

// A key set: "A" signature, "X" authentication, "E" encryption.
using KeySet = std::map<std::string, Key, std::less<>>;

// The key of that type; KeyError naming the letter when the set has none.
const Key& key_of(const KeySet& keys, std::string_view type);

// What a request reads of its client, bank and user when it is built.
struct Subscriber {
    std::string version;  // "H003" or "H004"
    std::string host_id;
    std::string partner_id;
    std::string user_id;
    std::optional<std::string> system_id;  // none or empty: no SystemID
    bool manual_approval = false;
    std::string product;  // the product name text
};

// The namespace map of XML_NAMESPACES; KeyError for an unknown key.
const std::string& namespace_of(std::string_view key);

// ---------------------------------------------------------------------------
// Requests

class Request {
public:
    // `expected_size`: about the size of the rendering, when known (large
    // segments), else 0.
    explicit Request(xml::Element root, std::size_t expected_size = 0)
        : root_(std::move(root)), expected_size_(expected_size) {}

    const xml::Element& xml() const { return root_; }
    // The root's tag ends with "ebicsRequest": its response is verified.
    bool verified() const;
    // The AuthSignature child of the root, if the request is signed.
    std::optional<xml::Element> auth_signature() const;

    // The request's bytes (UTF-8, XML declaration). A request with an
    // AuthSignature child has it rebuilt first and filled with the
    // authentication signature made with `auth` (KeyError "X" when none);
    // `prettify` indents the tree first, so the indentation is signed.
    std::string render(const Key* auth, bool prettify = false);

private:
    xml::Element root_;
    std::size_t expected_size_ = 0;
};

// The version query (H000).
Request hev_request(const Subscriber& s);
// INI, HIA: order data sent unsigned. `order_id` none or empty: no OrderID.
Request unsecured_request(const Subscriber& s, std::string_view order_type, std::string_view data,
                          const std::optional<std::string>& order_id);
// H3K: order data with its S001 signature data, no authentication signature.
Request unsigned_request(const Subscriber& s, std::string_view order_type, std::string_view sig_data,
                         std::string_view data);
// HPB: signed, without digests of the bank's keys. Empty nonce / timestamp
// draw fresh ones.
Request no_pubkey_digests_request(const Subscriber& s, std::string_view order_type, std::string nonce = {},
                                  std::string timestamp = {});

// The initialisation requests. `bank` must hold two keys or more
// (RuntimeError "Bank public keys missing (call HPB first)"), among them
// "X" and "E". `params_kind` names the order parameters element
// ("<kind>OrderParams"), `params` is its content.
Request upload_init_request(const Subscriber& s, const KeySet& bank, std::string_view order_type,
                            std::string_view trans_key, long long num_seg, std::string_view sig_data,
                            std::string_view params_kind, const xml::Content& params,
                            const std::optional<std::string>& order_id, Personality personality,
                            std::string nonce = {}, std::string timestamp = {});
Request download_init_request(const Subscriber& s, const KeySet& bank, std::string_view order_type,
                              std::string_view params_kind, const xml::Content& params, std::string nonce = {},
                              std::string timestamp = {});

// Whether the order data of an order type is the S001 message digest of
// another order's data (HVE, HVS: a waiting order's DataDigest), to be
// signed by user_signature_data_of_digest as it stands, never digested again.
bool order_data_is_digest(std::string_view order_type);

// Transfer and receipt phases. A download transfer always writes
// `lastSegment`: "true" when `last`, else "false" (the schema requires it).
Request download_transfer_request(const Subscriber& s, std::string_view trans_id, std::string_view seg_num,
                                  bool last);
Request download_receipt_request(const Subscriber& s, std::string_view trans_id, std::string_view code);
Request upload_transfer_request(const Subscriber& s, std::string_view trans_id, std::string_view data,
                                long long seg_num, bool last);

// ---------------------------------------------------------------------------
// Order data and signature data (element trees; render() gives the bytes)

// Public key information: the certificates (one ds:X509Data holding every
// certificate, in chain order, when there are any), PubKeyValue, version.
xml::Element signature_pub_key_info(const KeySet& keys, std::string timestamp = {});
xml::Element authentication_pub_key_info(const std::string& version, const KeySet& keys);
xml::Element encryption_pub_key_info(const std::string& version, const KeySet& keys);

xml::Element signature_pub_key_order_data(const Subscriber& s, const KeySet& keys, std::string timestamp = {});
xml::Element hia_request_order_data(const Subscriber& s, const KeySet& user_keys);
xml::Element h3k_request_order_data(const Subscriber& s, const KeySet& user_keys);
xml::Element hca_request_order_data(const Subscriber& s, const KeySet& keys);
xml::Element hcs_request_order_data(const Subscriber& s, const KeySet& keys, std::string timestamp = {});

// The S001 signature of order data: CR, LF and Ctrl-Z removed, signed with
// the key "A" (A006: over the SHA-256 digest of the data).
xml::Element user_signature_data(const Subscriber& s, const KeySet& user_keys, std::string_view data);
// The same from the data's S001 message digest (transaction::SignatureDigest),
// signed with the signature key `a`, for data read in one pass elsewhere.
xml::Element user_signature_data_of_digest(const Subscriber& s, const Key& a, std::string_view message_digest);

// ---------------------------------------------------------------------------
// The authentication signature

// Concatenated canonical forms of every element marked authenticate="true".
std::string authenticated_content(const xml::Element& root);

// ---------------------------------------------------------------------------
// Responses

// What the check of a response reports besides raising.
struct ResponseCheck {
    // The digest algorithm was not SHA-256, so the digest was not compared.
    std::optional<std::string> unknown_digest_algorithm;
};

// Checks a parsed response: with `verify`, its AuthSignature against the
// bank's key "X" (EbicsVerificationError "Missing AuthSignature",
// "DigestValue mismatch", "Invalid SignatureValue"); then the technical and
// business return codes (EbicsTechnicalError with the code and the report
// text, EbicsFunctionalError with the code, for codes of 60000 and above).
// `on_unknown_digest` runs (with the algorithm) before the signature check
// when the digest algorithm is not SHA-256.
void check_response(const xml::Element& root, bool verify, const KeySet* bank,
                    const std::function<void(const std::string&)>& on_unknown_digest);

// A return code's text read as the host's int() reads a decimal: ValueError
// "invalid literal for int() with base 10: '<text>'" otherwise.
long long return_code_value(std::string_view text);

// ---------------------------------------------------------------------------
// Logging

// The text with the contents of every element whose tag contains
// "OrderData" or "SignatureValue" and which holds text only replaced by
// "[...]".
std::string redact(std::string_view text);

// Bytes as log text: decoded in the encoding their XML declaration names
// (UTF-8 when none), undecodable bytes replaced by U+FFFD; never raises.
std::string log_text(std::string_view bytes);

}  // namespace zelvo::ebics
