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
#include "zelvo/helpers.hpp"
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

// What the answer to an ebicsRequest must agree with: the protocol version
// (the namespace of the answer), the transaction phase, and for transfer and
// receipt requests the transaction and the segment asked for. Empty texts
// are not compared.
struct Expectation {
    std::string version;         // "H003" or "H004"
    std::string phase;           // "Initialisation", "Transfer", "Receipt"
    std::string transaction_id;  // transfer and receipt requests
    std::string segment_number;  // transfer requests
    // An answer that reports success must name the segment (upload
    // transfers): one that names none may be the bank's answer to another
    // segment of the transaction.
    bool segment_named = false;
    // An answer that reports success must name the transaction (the last
    // segment of an upload): one that names none may be the bank's answer to
    // the last segment of another upload, and the order would pass for taken.
    bool transaction_named = false;
};

class Request {
public:
    // `expected_size`: about the size of the rendering, when known (large
    // segments), else 0.
    explicit Request(xml::Element root, std::size_t expected_size = 0)
        : root_(std::move(root)), expected_size_(expected_size) {}
    Request(xml::Element root, Expectation expected, std::size_t expected_size = 0)
        : root_(std::move(root)), expected_size_(expected_size), expected_(std::move(expected)) {}

    const xml::Element& xml() const { return root_; }
    // What the answer must agree with (the transaction requests).
    const std::optional<Expectation>& expected() const { return expected_; }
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
    std::optional<Expectation> expected_;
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

// The values of a verified answer to an ebicsRequest, each read once from
// its place in the schema (absent: none). OrderData is not signed itself: it
// is bound to the answer through the signed transaction key.
struct TransactionAnswer {
    std::optional<std::string> transaction_id;  // header/static/TransactionID
    std::optional<std::string> num_segments;    // header/static/NumSegments
    std::string phase;                          // header/mutable/TransactionPhase
    std::optional<std::string> segment_number;  // header/mutable/SegmentNumber
    std::optional<std::string> last_segment;    //   its lastSegment attribute
    std::optional<std::string> order_id;        // header/mutable/OrderID (H004)
    std::string return_code;                    // header/mutable/ReturnCode
    std::string report_text;                    // header/mutable/ReportText
    std::string body_return_code;               // body/ReturnCode
    std::optional<std::string> encryption_key_digest;  // .../DataEncryptionInfo/EncryptionPubKeyDigest
    std::optional<std::string> transaction_key;        // .../DataEncryptionInfo/TransactionKey
    std::optional<std::string> order_data;             // body/DataTransfer/OrderData
};

// Reads a verified answer to an ebicsRequest strictly (EbicsVerificationError
// "Unexpected response structure" for anything the schema does not place
// there, for a second element of a name at the place of one, and for
// authenticate marks anywhere but on the signed elements), then compares it
// with the request: the phase always, the transaction id and the segment
// number when the answer has them (EbicsVerificationError "Unexpected
// TransactionPhase", "Unexpected TransactionID", "Unexpected SegmentNumber";
// an answer to an upload segment that reports success, both return codes
// below 60000, must have its number: "Missing SegmentNumber"; a refusal may
// leave it out; one to the last segment must name the transaction too:
// "Missing TransactionID"), and the digest of the encryption key the transaction key was encrypted
// for with `user_encryption` when given (EbicsVerificationError
// "EncryptionPubKeyDigest does not match the user's encryption key").
// Elements of other namespaces at the schema's extension points, and the
// KeyInfo and Object of the signature, are passed over unread.
TransactionAnswer read_transaction_answer(const xml::Element& root, const Expectation& expected,
                                          const Key* user_encryption = nullptr);

// A bank's answer parsed as the client reads it: an EBICS answer is a few
// dozen elements, six levels deep, around its order data (Base64 text), so
// beyond `answer_bounds` its parse stops (SyntaxError "Too many nodes (more
// than 10000)", ...) before it costs more than a small tree, whatever the
// answer's size: every check before its signature's (canonicalisation of
// the signed elements included) then takes milliseconds.
inline constexpr xml::NodeBounds answer_bounds{10000, 10000, 64};
xml::Element parse_answer(std::string_view body);

// Checks a parsed response: with `verify`, its AuthSignature against the
// bank's key "X" (EbicsVerificationError "Missing AuthSignature",
// "Unsupported digest algorithm \"...\"", "DigestValue mismatch", "Invalid
// SignatureValue"; a SignatureValue that is no Base64 raises binascii.Error),
// then the answer read by read_transaction_answer (`expected` is required
// with `verify`: RuntimeError otherwise); then the technical and business
// return codes (EbicsTechnicalError with the code and the report text,
// EbicsFunctionalError with the code, for codes of 60000 and above; a
// business code in the answer to a transfer or receipt request whose answer
// names no TransactionID is EbicsVerificationError "Missing TransactionID":
// such a refusal is bound to no transaction).
// `on_unknown_digest` runs (with the algorithm, empty when there is none)
// before the refusal of a digest algorithm other than SHA-256. Returns the
// answer's values when the response was verified.
std::optional<TransactionAnswer> check_response(const xml::Element& root, bool verify, const KeySet* bank,
                                                const std::function<void(const std::string&)>& on_unknown_digest,
                                                const Expectation* expected = nullptr,
                                                const Key* user_encryption = nullptr);

// A return code's text read as the host's int() reads a decimal text
// (Unicode blanks around it, Unicode decimal digits, any size), as the
// decimal text of its value (str(int(text)), never converted to binary):
// ValueError "invalid literal for int() with base 10: '<text>'" otherwise.
std::string return_code_value(std::string_view text);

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
