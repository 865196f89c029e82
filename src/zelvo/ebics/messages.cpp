#include "zelvo/ebics/messages.hpp"

#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cctype>
#include <functional>
#include <memory>

#include "zelvo/ebics/crypto.hpp"
#include "zelvo/ebics/tables.hpp"
#include "zelvo/ebics/transaction.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"

namespace zelvo::ebics {

namespace {

using xml::Attrib;
using xml::Content;
using xml::Element;
using xml::ElementMaker;

// XML_NAMESPACES: the prefixes and the protocol versions.
xml::NsMap namespace_table() {
    xml::NsMap table;
    for (const auto& ns : xml_namespaces()) table.emplace_back(std::string(ns.prefix), std::string(ns.uri));
    for (const auto& ns : protocol_versions()) table.emplace_back(std::string(ns.prefix), std::string(ns.uri));
    return table;
}

ElementMaker maker(const std::vector<std::string>& keys) {
    static const xml::NsMap table = namespace_table();
    return ElementMaker(table, keys);
}

const Attrib authenticated{{"authenticate", "true"}};

std::string b64(std::string_view bytes) { return b64encode(bytes); }

// The digest of a public key, in Base64.
std::string key_digest(const Key& key) { return b64(public_key_digest(key.rsa.e(), key.rsa.n())); }

// The children of the key-management frame's static header up to Product.
std::vector<Content> static_head(ElementMaker& E, const Subscriber& s, const std::string* nonce,
                                 const std::string* timestamp) {
    std::vector<Content> out{E("HostID", {s.host_id})};
    if (nonce) out.push_back(E("Nonce", {*nonce}));
    if (timestamp) out.push_back(E("Timestamp", {*timestamp}));
    out.push_back(E("PartnerID", {s.partner_id}));
    out.push_back(E("UserID", {s.user_id}));
    if (s.system_id && !s.system_id->empty()) out.push_back(E("SystemID", {*s.system_id}));
    out.push_back(E("Product", {s.product}, {{"Language", "de"}}));
    return out;
}

Attrib root_attributes(const Subscriber& s) { return {{"Version", s.version}, {"Revision", "1"}}; }

void require_bank_keys(const KeySet& bank) {
    if (bank.size() < 2) throw RuntimeError("Bank public keys missing (call HPB first)");
}

std::vector<Content> bank_key_digests(ElementMaker& E, const KeySet& bank) {
    const Key& x = key_of(bank, "X");
    const Key& e = key_of(bank, "E");
    return {E("Authentication", {key_digest(x)}, {{"Version", key_version_name(x.version)}, {"Algorithm", sha256_algorithm}}),
            E("Encryption", {key_digest(e)}, {{"Version", key_version_name(e.version)}, {"Algorithm", sha256_algorithm}})};
}

// One ds:X509Data holding every certificate, in chain order; none without
// certificates.
void certificate_elements(ElementMaker& E, const Key& key, std::vector<Content>& out) {
    if (key.certificates.empty()) return;
    std::vector<Content> certs;
    for (const auto& der : key.certificates) certs.push_back(E("ds:X509Certificate", {b64(der)}));
    out.push_back(E("ds:X509Data", std::move(certs)));
}

Element rsa_key_value(ElementMaker& E, const Key& key) {
    return E("ds:RSAKeyValue", {E("ds:Modulus", {b64(key.rsa.n())}), E("ds:Exponent", {b64(key.rsa.e())})});
}

Element pub_key_info(const std::string& ns_key, const char* name, const char* version_name, const Key& key,
                     const std::string* timestamp) {
    ElementMaker E = maker({ns_key, "ds"});
    std::vector<Content> children;
    certificate_elements(E, key, children);
    std::vector<Content> value{rsa_key_value(E, key)};
    if (timestamp) value.push_back(E("TimeStamp", {*timestamp}));
    children.push_back(E("PubKeyValue", std::move(value)));
    children.push_back(E(version_name, {key_version_name(key.version)}));
    return E(name, std::move(children));
}

std::string now_or(std::string given) { return given.empty() ? iso_timestamp() : given; }

Element transaction_request(const Subscriber& s, std::string_view trans_id, std::vector<Content> mutable_part,
                            std::vector<Content> body) {
    ElementMaker E = maker({s.version, "ds"});
    return E("ebicsRequest",
             {E("header",
                {E("static", {E("HostID", {s.host_id}), E("TransactionID", {std::string(trans_id)})}),
                 E("mutable", std::move(mutable_part))},
                authenticated),
              E("AuthSignature"), E("body", std::move(body))},
             root_attributes(s));
}

// Python's \w for one code point.
bool word_char(UChar32 c) {
    if (c < 0x80) return std::isalnum(c) || c == '_';
    if (u_isalpha(c)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The length of the UTF-8 sequence at `i` and its code point (a lone byte
// counts as one character).
size_t next_char(std::string_view s, size_t i, UChar32& c) {
    size_t n = i;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), n, s.size(), c);
    return n - i;
}

// At `i` (a "<", or "</" with `closing`): the end of a tag whose name part
// ([\w\-:]*) holds "OrderData" or "SignatureValue", after its first ">"; 0
// when there is none.
size_t redacted_tag_end(std::string_view s, size_t i, bool closing) {
    size_t j = i + (closing ? 2 : 1);
    size_t run = j;
    while (run < s.size()) {
        UChar32 c;
        size_t len = next_char(s, run, c);
        if (!(c == '-' || c == ':' || word_char(c))) break;
        run += len;
    }
    std::string_view name = s.substr(j, run - j);
    if (name.find("OrderData") == std::string_view::npos && name.find("SignatureValue") == std::string_view::npos)
        return 0;
    size_t gt = s.find('>', run);
    return gt == std::string_view::npos ? 0 : gt + 1;
}

// Python's int() of a decimal text: blanks around, a sign, digits with
// single underscores between them.
std::optional<long long> parse_int(std::string_view t) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t a = 0, b = t.size();
    while (a < b && space(t[a])) ++a;
    while (b > a && space(t[b - 1])) --b;
    t = t.substr(a, b - a);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t.front() == '_' || t.back() == '_') return std::nullopt;
    long long value = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '_') {
            if (t[i - 1] == '_') return std::nullopt;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (1LL << 58)) return std::nullopt;  // far beyond any return code
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace

const Key& key_of(const KeySet& keys, std::string_view type) {
    auto it = keys.find(type);
    if (it == keys.end()) throw KeyError(std::string(type));  // the host's KeyError('X')
    return it->second;
}

const std::string& namespace_of(std::string_view key) {
    static const xml::NsMap table = namespace_table();
    for (const auto& [prefix, uri] : table)
        if (prefix && *prefix == key) return uri;
    throw KeyError(std::string(key));
}

// ---------------------------------------------------------------------------
// Requests

bool Request::verified() const {
    std::string tag = root_.local_name();
    static constexpr std::string_view suffix = "ebicsRequest";
    return tag.size() >= suffix.size() && tag.compare(tag.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<Element> Request::auth_signature() const {
    for (const auto& c : root_.children())
        if (c.local_name() == "AuthSignature") return c;
    return std::nullopt;
}

std::string authenticated_content(const Element& root) {
    std::string out;
    for (const auto& e : root.xpath("//*[@authenticate='true']")) out += e.c14n();
    return out;
}

std::string Request::render(const Key* auth, bool prettify) {
    std::optional<Element> sig = auth_signature();
    if (!sig) {
        if (prettify) xml::prettify_xml(root_);
        return root_.render("utf-8", true, expected_size_);
    }
    // A fresh AuthSignature in place of the old one: no children, text,
    // attributes or tail of an earlier rendering survive.
    long index = 0;
    for (const auto& c : root_.children()) {
        if (c == *sig) break;
        ++index;
    }
    Element fresh = Element::make(sig->tag());
    root_.replace(index, fresh);
    ElementMaker E = maker({"ds"});
    Element digest = E("ds:DigestValue");
    Element signed_info = E("ds:SignedInfo", {E("ds:CanonicalizationMethod", {}, {{"Algorithm", c14n_algorithm}}),
                                              E("ds:SignatureMethod", {}, {{"Algorithm", rsa_sha256_algorithm}}),
                                              E("ds:Reference",
                                                {E("ds:Transforms", {E("ds:Transform", {}, {{"Algorithm", c14n_algorithm}})}),
                                                 E("ds:DigestMethod", {}, {{"Algorithm", sha256_algorithm}}), digest},
                                                {{"URI", authenticated_uri}})});
    Element value = E("ds:SignatureValue");
    signed_info = fresh.append(signed_info);
    value = fresh.append(value);
    if (prettify) xml::prettify_xml(root_);
    // Handles into the tree as it now stands.
    Element digest_in = *signed_info.find("Reference/DigestValue");
    digest_in.set_text(b64(crypto::sha256(authenticated_content(root_))));
    if (auth == nullptr) throw KeyError("X");
    value.set_text(b64(sign(auth->rsa, auth->version, signed_info.c14n())));
    return root_.render("utf-8", true, expected_size_);
}

Request hev_request(const Subscriber& s) {
    ElementMaker E = maker({"H000"});
    return Request(E("ebicsHEVRequest", {E("HostID", {s.host_id})}));
}

Request unsecured_request(const Subscriber& s, std::string_view order_type, std::string_view data,
                          const std::optional<std::string>& order_id) {
    ElementMaker E = maker({s.version});
    std::vector<Content> details{E("OrderType", {std::string(order_type)})};
    if (order_id && !order_id->empty()) details.push_back(E("OrderID", {*order_id}));
    details.push_back(E("OrderAttribute", {"DZNNN"}));
    std::vector<Content> st = static_head(E, s, nullptr, nullptr);
    st.push_back(E("OrderDetails", std::move(details)));
    st.push_back(E("SecurityMedium", {"0000"}));
    return Request(E("ebicsUnsecuredRequest",
                     {E("header", {E("static", std::move(st)), E("mutable")}, authenticated),
                      E("body", {E("DataTransfer", {E("OrderData", {std::string(data)})})})},
                     root_attributes(s)));
}

Request unsigned_request(const Subscriber& s, std::string_view order_type, std::string_view sig_data,
                         std::string_view data) {
    ElementMaker E = maker({s.version});
    std::vector<Content> st = static_head(E, s, nullptr, nullptr);
    st.push_back(E("OrderDetails", {E("OrderType", {std::string(order_type)}), E("OrderAttribute", {"OZNNN"})}));
    st.push_back(E("SecurityMedium", {"0000"}));
    return Request(E("ebicsUnsignedRequest",
                     {E("header", {E("static", std::move(st)), E("mutable")}, authenticated),
                      E("body", {E("DataTransfer", {E("SignatureData", {std::string(sig_data)}, authenticated),
                                                    E("OrderData", {std::string(data)})})})},
                     root_attributes(s)));
}

Request no_pubkey_digests_request(const Subscriber& s, std::string_view order_type, std::string nonce_text,
                                  std::string timestamp) {
    ElementMaker E = maker({s.version, "ds"});
    if (nonce_text.empty()) nonce_text = nonce();
    timestamp = now_or(std::move(timestamp));
    std::vector<Content> st = static_head(E, s, &nonce_text, &timestamp);
    st.push_back(E("OrderDetails", {E("OrderType", {std::string(order_type)}), E("OrderAttribute", {"DZHNN"})}));
    st.push_back(E("SecurityMedium", {"0000"}));
    return Request(E("ebicsNoPubKeyDigestsRequest",
                     {E("header", {E("static", std::move(st)), E("mutable")}, authenticated), E("AuthSignature"),
                      E("body")},
                     root_attributes(s)));
}

bool order_data_is_digest(std::string_view order_type) { return order_type == "HVE" || order_type == "HVS"; }

Request upload_init_request(const Subscriber& s, const KeySet& bank, std::string_view order_type,
                            std::string_view trans_key, long long num_seg, std::string_view sig_data,
                            std::string_view params_kind, const Content& params,
                            const std::optional<std::string>& order_id, Personality personality,
                            std::string nonce_text, std::string timestamp) {
    require_bank_keys(bank);
    timestamp = now_or(std::move(timestamp));
    ElementMaker E = maker({s.version, "ds"});
    if (nonce_text.empty()) nonce_text = nonce();
    std::vector<Content> st = static_head(E, s, &nonce_text, &timestamp);
    std::vector<Content> details{E("OrderType", {std::string(order_type)})};
    if (order_id && !order_id->empty()) details.push_back(E("OrderID", {*order_id}));
    details.push_back(E("OrderAttribute", {num_seg == 0 ? "UZHNN" : s.manual_approval ? "DZHNN" : "OZHNN"}));
    details.push_back(E(std::string(params_kind) + "OrderParams", {params}));
    st.push_back(E("OrderDetails", std::move(details)));
    st.push_back(E("BankPubKeyDigests", bank_key_digests(E, bank)));
    st.push_back(E("SecurityMedium", {"0000"}));
    st.push_back(E("NumSegments", {std::to_string(num_seg)}));
    const Key& enc = key_of(bank, "E");
    std::string encrypted = encrypt(enc.rsa, enc.version, trans_key, personality);
    return Request(E(
        "ebicsRequest",
        {E("header", {E("static", std::move(st)), E("mutable", {E("TransactionPhase", {"Initialisation"})})},
           authenticated),
         E("AuthSignature"),
         E("body",
           {E("DataTransfer",
              {E("DataEncryptionInfo",
                 {E("EncryptionPubKeyDigest", {key_digest(enc)},
                    {{"Version", key_version_name(enc.version)}, {"Algorithm", sha256_algorithm}}),
                  E("TransactionKey", {b64(encrypted)})},
                 authenticated),
               E("SignatureData", {std::string(sig_data)}, authenticated)})})},
        root_attributes(s)));
}

Request download_init_request(const Subscriber& s, const KeySet& bank, std::string_view order_type,
                              std::string_view params_kind, const Content& params, std::string nonce_text,
                              std::string timestamp) {
    require_bank_keys(bank);
    timestamp = now_or(std::move(timestamp));
    ElementMaker E = maker({s.version, "ds"});
    if (nonce_text.empty()) nonce_text = nonce();
    std::vector<Content> st = static_head(E, s, &nonce_text, &timestamp);
    st.push_back(E("OrderDetails", {E("OrderType", {std::string(order_type)}), E("OrderAttribute", {"DZHNN"}),
                                    E(std::string(params_kind) + "OrderParams", {params})}));
    st.push_back(E("BankPubKeyDigests", bank_key_digests(E, bank)));
    st.push_back(E("SecurityMedium", {"0000"}));
    return Request(E("ebicsRequest",
                     {E("header",
                        {E("static", std::move(st)), E("mutable", {E("TransactionPhase", {"Initialisation"})})},
                        authenticated),
                      E("AuthSignature"), E("body")},
                     root_attributes(s)));
}

Request download_transfer_request(const Subscriber& s, std::string_view trans_id, std::string_view seg_num,
                                  bool last) {
    ElementMaker E = maker({s.version});
    std::vector<Content> mut{E("TransactionPhase", {"Transfer"}),
                             E("SegmentNumber", {std::string(seg_num)}, {{"lastSegment", last ? "true" : "false"}})};
    return Request(transaction_request(s, trans_id, std::move(mut), {}));
}

Request download_receipt_request(const Subscriber& s, std::string_view trans_id, std::string_view code) {
    ElementMaker E = maker({s.version});
    return Request(transaction_request(s, trans_id, {E("TransactionPhase", {"Receipt"})},
                                       {E("TransferReceipt", {E("ReceiptCode", {std::string(code)})}, authenticated)}));
}

Request upload_transfer_request(const Subscriber& s, std::string_view trans_id, std::string_view data,
                                long long seg_num, bool last) {
    ElementMaker E = maker({s.version});
    std::vector<Content> mut{E("TransactionPhase", {"Transfer"}),
                             E("SegmentNumber", {std::to_string(seg_num)}, {{"lastSegment", last ? "true" : "false"}})};
    // The segment's text goes into its element once, and the rendering
    // makes room for it at once.
    Element order_data = E("OrderData");
    order_data.set_text(data);
    return Request(transaction_request(s, trans_id, std::move(mut), {E("DataTransfer", {order_data})}),
                   data.size() + 4096);
}

// ---------------------------------------------------------------------------
// Order data

Element signature_pub_key_info(const KeySet& keys, std::string timestamp) {
    const Key& a = key_of(keys, "A");
    timestamp = now_or(std::move(timestamp));
    return pub_key_info("S001", "SignaturePubKeyInfo", "SignatureVersion", a, &timestamp);
}

Element authentication_pub_key_info(const std::string& version, const KeySet& keys) {
    namespace_of(version);
    return pub_key_info(version, "AuthenticationPubKeyInfo", "AuthenticationVersion", key_of(keys, "X"), nullptr);
}

Element encryption_pub_key_info(const std::string& version, const KeySet& keys) {
    namespace_of(version);
    return pub_key_info(version, "EncryptionPubKeyInfo", "EncryptionVersion", key_of(keys, "E"), nullptr);
}

Element signature_pub_key_order_data(const Subscriber& s, const KeySet& keys, std::string timestamp) {
    ElementMaker E = maker({"S001", "ds"});
    Element info = signature_pub_key_info(keys, std::move(timestamp));
    return E("SignaturePubKeyOrderData", {info, E("PartnerID", {s.partner_id}), E("UserID", {s.user_id})});
}

Element hia_request_order_data(const Subscriber& s, const KeySet& user_keys) {
    ElementMaker E = maker({s.version, "ds"});
    Element auth = authentication_pub_key_info(s.version, user_keys);
    Element enc = encryption_pub_key_info(s.version, user_keys);
    return E("HIARequestOrderData", {auth, enc, E("PartnerID", {s.partner_id}), E("UserID", {s.user_id})});
}

Element h3k_request_order_data(const Subscriber& s, const KeySet& user_keys) {
    ElementMaker E = maker({s.version, "ds"});
    std::vector<Content> children;
    static const struct {
        const char* type;
        const char* info;
        const char* version;
    } rows[] = {{"A", "SignatureCertificateInfo", "SignatureVersion"},
                {"X", "AuthenticationCertificateInfo", "AuthenticationVersion"},
                {"E", "EncryptionCertificateInfo", "EncryptionVersion"}};
    for (const auto& row : rows) {
        const Key& key = key_of(user_keys, row.type);
        std::vector<Content> info;
        certificate_elements(E, key, info);
        info.push_back(E(row.version, {key_version_name(key.version)}));
        children.push_back(E(row.info, std::move(info)));
    }
    children.push_back(E("PartnerID", {s.partner_id}));
    children.push_back(E("UserID", {s.user_id}));
    return E("H3KRequestOrderData", std::move(children));
}

Element hca_request_order_data(const Subscriber& s, const KeySet& keys) {
    ElementMaker E = maker({s.version, "ds"});
    Element auth = authentication_pub_key_info(s.version, keys);
    Element enc = encryption_pub_key_info(s.version, keys);
    return E("HCARequestOrderData", {auth, enc, E("PartnerID", {s.partner_id}), E("UserID", {s.user_id})});
}

Element hcs_request_order_data(const Subscriber& s, const KeySet& keys, std::string timestamp) {
    ElementMaker E = maker({s.version, "S001", "ds"});
    Element auth = authentication_pub_key_info(s.version, keys);
    Element enc = encryption_pub_key_info(s.version, keys);
    Element sig = signature_pub_key_info(keys, std::move(timestamp));
    return E("HCSRequestOrderData", {auth, enc, sig, E("PartnerID", {s.partner_id}), E("UserID", {s.user_id})});
}

Element user_signature_data(const Subscriber& s, const KeySet& user_keys, std::string_view data) {
    transaction::SignatureDigest digest;
    digest.update(data);
    return user_signature_data_of_digest(s, key_of(user_keys, "A"), digest.finish());
}

Element user_signature_data_of_digest(const Subscriber& s, const Key& a, std::string_view message_digest) {
    std::string signature = b64(transaction::s001_signature(a.rsa, a.version, message_digest));
    ElementMaker E = maker({"S001"});
    return E("UserSignatureData",
             {E("OrderSignatureData", {E("SignatureVersion", {key_version_name(a.version)}),
                                       E("SignatureValue", {signature}), E("PartnerID", {s.partner_id}),
                                       E("UserID", {s.user_id})})});
}

// ---------------------------------------------------------------------------
// Responses

long long return_code_value(std::string_view text) {
    if (auto v = parse_int(text)) return *v;
    throw host::int_literal_error(text);
}

void check_response(const Element& root, bool verify, const KeySet* bank,
                    const std::function<void(const std::string&)>& on_unknown_digest) {
    if (verify) {
        std::optional<Element> auth;
        for (const auto& c : root.children())
            if (c.local_name() == "AuthSignature") {
                auth = c;
                break;
            }
        if (!auth) throw CustomError(verification_error_class, "Missing AuthSignature");
        std::string content = authenticated_content(root);
        auto signed_info = auth->find("SignedInfo");
        if (!signed_info) throw AttributeError("'NoneType' object has no attribute 'find'");
        auto method = signed_info->find("*/DigestMethod");
        if (!method) throw AttributeError("'NoneType' object has no attribute 'get'");
        std::string algorithm = method->get("Algorithm").value_or("");
        std::string lower = algorithm;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("sha256") != std::string::npos) {
            auto digest = signed_info->find("*/DigestValue");
            if (!digest) throw AttributeError("'NoneType' object has no attribute 'text'");
            if (b64(crypto::sha256(content)) != digest->text().value_or(""))
                throw CustomError(verification_error_class, "DigestValue mismatch");
        } else if (on_unknown_digest) {
            on_unknown_digest(algorithm);
        }
        auto value = auth->find("SignatureValue");
        if (!value) throw AttributeError("'NoneType' object has no attribute 'text'");
        if (bank == nullptr) throw KeyError("X");
        const Key& x = key_of(*bank, "X");
        std::string signature = b64decode(value->text().value_or(""));
        if (!ebics::verify(x.rsa, x.version, signed_info->c14n(), signature))
            throw CustomError(verification_error_class, "Invalid SignatureValue");
    }
    if (auto code = root.find("header/mutable/ReturnCode")) {
        long long value = return_code_value(code->text().value_or(""));
        if (value >= 60000) {
            auto report = root.find("header/mutable/ReportText");
            ErrorArg message = report ? ErrorArg(report->text().value_or("")) : ErrorArg::none();
            throw CustomError(technical_error_class, "EBICS technical error " + std::to_string(value),
                              {ErrorArg(value), message});
        }
    }
    if (auto code = root.find("body/ReturnCode")) {
        long long value = return_code_value(code->text().value_or(""));
        if (value >= 60000)
            throw CustomError(functional_error_class, "EBICS functional error " + std::to_string(value),
                              {ErrorArg(value)});
    }
}

// ---------------------------------------------------------------------------
// Logging

std::string redact(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) break;
        size_t open_end = redacted_tag_end(s, lt, false);
        if (open_end != 0) {
            size_t content_end = s.find('<', open_end);
            if (content_end != std::string_view::npos && s.compare(content_end, 2, "</") == 0) {
                size_t close_end = redacted_tag_end(s, content_end, true);
                if (close_end != 0) {
                    out.append(s.substr(i, open_end - i));
                    out += "[...]";
                    out.append(s.substr(content_end, close_end - content_end));
                    i = close_end;
                    continue;
                }
            }
        }
        out.append(s.substr(i, lt + 1 - i));
        i = lt + 1;
    }
    out.append(s.substr(i));
    return out;
}

std::string log_text(std::string_view bytes) {
    std::string encoding = xml::get_xml_encoding(bytes);
    if (encoding != "utf-8" && encoding != "utf8") {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(encoding.c_str(), &status), ucnv_close);
        if (U_SUCCESS(status) && conv) {
            std::u16string wide(bytes.size() * 2 + 4, u'\0');
            status = U_ZERO_ERROR;
            int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
            if (U_SUCCESS(status)) {
                wide.resize(static_cast<size_t>(n));
                std::string out(wide.size() * 3 + 4, '\0');
                int32_t len = 0;
                status = U_ZERO_ERROR;
                u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(),
                                   static_cast<int32_t>(wide.size()), 0xFFFD, nullptr, &status);
                if (U_SUCCESS(status)) {
                    out.resize(static_cast<size_t>(len));
                    return out;
                }
            }
        }
    }
    // UTF-8, invalid sequences replaced by U+FFFD.
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        UChar32 c;
        size_t start = i;
        U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i, bytes.size(), c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

}  // namespace zelvo::ebics
