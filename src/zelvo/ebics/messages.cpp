#include "zelvo/ebics/messages.hpp"

#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cctype>
#include <functional>
#include <memory>
#include <unordered_set>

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

// s.find(c, from) for calls whose `from` never decreases: a search ends at
// the first `c` or at the end, and a later call that starts before where
// the last one ended has the same answer. So each character is looked at
// once, however many calls ask.
class ForwardFind {
public:
    explicit ForwardFind(char c) : c_(c) {}
    size_t operator()(std::string_view s, size_t from) {
        if (!searched_ || from < from_ || from > at_) {
            at_ = s.find(c_, from);
            searched_ = true;
        }
        from_ = from;
        return at_;
    }

private:
    char c_;
    bool searched_ = false;
    size_t from_ = 0;
    size_t at_ = 0;  // npos: none from from_ on
};

// At `i` (a "<", or "</" with `closing`): the end of a tag whose name part
// ([\w\-:]*) holds "OrderData" or "SignatureValue", after its first ">"; 0
// when there is none. `gt` finds that ">".
size_t redacted_tag_end(std::string_view s, size_t i, bool closing, ForwardFind& gt_after) {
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
    size_t gt = gt_after(s, run);
    return gt == std::string_view::npos ? 0 : gt + 1;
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
        root_attributes(s)), Expectation{s.version, "Initialisation", {}, {}});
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
                     root_attributes(s)),
                   Expectation{s.version, "Initialisation", {}, {}});
}

Request download_transfer_request(const Subscriber& s, std::string_view trans_id, std::string_view seg_num,
                                  bool last) {
    ElementMaker E = maker({s.version});
    std::vector<Content> mut{E("TransactionPhase", {"Transfer"}),
                             E("SegmentNumber", {std::string(seg_num)}, {{"lastSegment", last ? "true" : "false"}})};
    return Request(transaction_request(s, trans_id, std::move(mut), {}),
                   Expectation{s.version, "Transfer", std::string(trans_id), std::string(seg_num)});
}

Request download_receipt_request(const Subscriber& s, std::string_view trans_id, std::string_view code) {
    ElementMaker E = maker({s.version});
    return Request(transaction_request(s, trans_id, {E("TransactionPhase", {"Receipt"})},
                                       {E("TransferReceipt", {E("ReceiptCode", {std::string(code)})}, authenticated)}),
                   Expectation{s.version, "Receipt", std::string(trans_id), {}});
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
                   Expectation{s.version, "Transfer", std::string(trans_id), std::to_string(seg_num), true, last},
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

namespace {

[[noreturn]] void verification_error(std::string message) {
    throw CustomError(verification_error_class, std::move(message));
}

[[noreturn]] void unexpected_structure() { verification_error("Unexpected response structure"); }

bool marked(const Element& e) {
    auto mark = e.get("authenticate");
    return mark && *mark == "true";
}

// The element children of one element of the answer, taken in the order
// of its schema: each name in the answer's namespace at most once where
// the schema has it once; elements of other namespaces only where the
// schema has its extension point, and never read.
class Sequence {
public:
    Sequence(const Element& parent, const std::string& ns) : items_(parent.children()), ns_(ns) {}

    std::optional<Element> optional(std::string_view name, std::string_view ns = {}) {
        if (pos_ >= items_.size() || !is(items_[pos_], name, ns)) return std::nullopt;
        Element e = items_[pos_++];
        if (pos_ < items_.size() && is(items_[pos_], name, ns)) unexpected_structure();
        return e;
    }
    Element required(std::string_view name, std::string_view ns = {}) {
        auto e = optional(name, ns);
        if (!e) unexpected_structure();
        return *e;
    }
    // Any number of elements of that name (ds:Object).
    void repeated(std::string_view name, std::string_view ns) {
        while (pos_ < items_.size() && is(items_[pos_], name, ns)) ++pos_;
    }
    // The rest: elements of other namespaces (none that is in no namespace).
    void extensions() {
        for (; pos_ < items_.size(); ++pos_) {
            const std::string uri = items_[pos_].ns_uri();
            if (uri.empty() || uri == ns_) unexpected_structure();
        }
    }
    void end() const {
        if (pos_ != items_.size()) unexpected_structure();
    }

private:
    bool is(const Element& e, std::string_view name, std::string_view ns) const {
        return e.local_name() == name && e.ns_uri() == (ns.empty() ? std::string_view(ns_) : ns);
    }
    std::vector<Element> items_;
    std::string ns_;
    size_t pos_ = 0;
};

// The text of an element that holds text only.
std::string leaf_text(const Element& e) {
    if (e.size() != 0) unexpected_structure();
    return e.text().value_or("");
}

bool same_hex(std::string_view a, std::string_view b) {
    a = xml::xml_strip_view(a);
    b = xml::xml_strip_view(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Two segment numbers as the schema's integers: the same digits once leading
// zeros are gone.
bool same_number(std::string_view a, std::string_view b) {
    auto digits = [](std::string_view s) -> std::optional<std::string_view> {
        s = xml::xml_strip_view(s);
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
        for (char c : s)
            if (c < '0' || c > '9') return std::nullopt;
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
    };
    auto x = digits(a), y = digits(b);
    return x && y && *x == *y;
}

// A return code (its decimal text) as its host integer: the number when it
// fits, else the digits, which the host converts (once, as its own int()).
ErrorArg code_arg(const std::string& code) {
    if (code.size() <= 18) return ErrorArg(std::stoll(code));
    return ErrorArg::big_int(code);
}

bool at_least_60000(const std::string& code) {
    if (code.front() == '-') return false;
    return code.size() > 5 || (code.size() == 5 && code >= "60000");
}

void raise_technical(const std::string& code, const ErrorArg& report) {
    throw CustomError(technical_error_class, "EBICS technical error " + code, {code_arg(code), report});
}

void raise_functional(const std::string& code) {
    throw CustomError(functional_error_class, "EBICS functional error " + code, {code_arg(code)});
}

void verify_signature(const Element& root, const KeySet* bank,
                      const std::function<void(const std::string&)>& on_unknown_digest) {
    std::optional<Element> auth;
    for (const auto& c : root.children())
        if (c.local_name() == "AuthSignature") {
            auth = c;
            break;
        }
    if (!auth) verification_error("Missing AuthSignature");
    auto signed_info = auth->find("SignedInfo");
    if (!signed_info) throw AttributeError("'NoneType' object has no attribute 'find'");
    auto method = signed_info->find("*/DigestMethod");
    if (!method) throw AttributeError("'NoneType' object has no attribute 'get'");
    // The banks of both protocol versions digest with SHA-256; any other
    // algorithm, or none named, leaves the signed elements unbound.
    std::string algorithm = method->get("Algorithm").value_or("");
    std::string lower = algorithm;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("sha256") == std::string::npos) {
        if (on_unknown_digest) on_unknown_digest(algorithm);
        verification_error("Unsupported digest algorithm \"" + algorithm + "\"");
    }
    auto digest = signed_info->find("*/DigestValue");
    if (!digest) throw AttributeError("'NoneType' object has no attribute 'text'");
    if (b64(crypto::sha256(authenticated_content(root))) != digest->text().value_or(""))
        verification_error("DigestValue mismatch");
    auto value = auth->find("SignatureValue");
    if (!value) throw AttributeError("'NoneType' object has no attribute 'text'");
    if (bank == nullptr) throw KeyError("X");
    const Key& x = key_of(*bank, "X");
    // As EbicsKey.verify reads its signature argument: ASCII, then Base64
    // with binascii's error.
    const std::string text = value->text().value_or("");
    const std::string_view ascii = ascii_text(text);
    std::string signature;
    try {
        signature = b64decode(ascii);
    } catch (const ValueError& e) {
        throw CustomError(base64_error_class, e.message());
    }
    if (!ebics::verify(x.rsa, x.version, signed_info->c14n(), signature))
        verification_error("Invalid SignatureValue");
}

// What every answer is before anything in it is read: no document type
// declaration (EBICS answers carry none, and an attribute default it gives,
// such as lastSegment="true", would read as if the bank had written it), and
// no element with more namespace declarations in scope than an answer
// needs. Canonicalisation works through every declaration in scope at each
// element it renders (and looks each one up among the ancestors), so without
// a bound a small answer costs without bound: 250 levels of 250 prefixes,
// 1.3 MB, took minutes. A declaration made again on an inner element counts
// again, as canonicalisation goes through it again. Answers declare their
// own namespace, ds and xsi, some a few more (a prefixed copy of their own,
// xs, S001/S002, xenc, esig): under ten, and a serialiser that declares the
// answer's namespaces again on the signed elements adds a few per level.
// Thirty-two leaves room for that and keeps the cost per element within a
// small multiple of an answer's own.
constexpr size_t max_answer_namespaces = 32;

void check_answer_form(const Element& root) {
    if (root.has_doctype() || root.namespaces_in_scope() > max_answer_namespaces) unexpected_structure();
}

// The authenticate marks stand at the places the signature covers and
// nowhere else (read_transaction_answer checks the rest of the structure
// once the signature holds): checked before any element is canonicalised,
// so that unsigned content (in ds:Object, in extension elements) is never
// canonicalised, once or once per mark around it.
void check_marked_places(const Element& root, const std::string& ns) {
    auto is = [&](const Element& e, std::string_view name) { return e.local_name() == name && e.ns_uri() == ns; };
    std::unordered_set<const void*> places;
    for (const auto& c : root.children()) {
        if (is(c, "header")) {
            places.insert(c.node());
        } else if (is(c, "body")) {
            for (const auto& b : c.children()) {
                if (is(b, "ReturnCode") || is(b, "TimestampBankParameter")) {
                    places.insert(b.node());
                } else if (is(b, "DataTransfer")) {
                    for (const auto& d : b.children())
                        if (is(d, "DataEncryptionInfo")) places.insert(d.node());
                }
            }
        }
    }
    for (const auto& e : root.xpath("//*[@authenticate='true']"))
        if (!places.count(e.node())) unexpected_structure();
}

}  // namespace

std::string return_code_value(std::string_view text) { return BigInt::decimal_of_text(text); }

xml::Element parse_answer(std::string_view body) { return xml::XML(body, answer_bounds); }

namespace {

// Whether the answer carries a return code of 60000 or above (technical or
// business): the bank's refusal rather than a report of success.
bool refuses(const TransactionAnswer& a) {
    return at_least_60000(return_code_value(a.return_code)) || at_least_60000(return_code_value(a.body_return_code));
}

}  // namespace

TransactionAnswer read_transaction_answer(const Element& root, const Expectation& expected,
                                          const Key* user_encryption) {
    const std::string& ns = namespace_of(expected.version);
    const std::string& ds = namespace_of("ds");
    if (root.local_name() != "ebicsResponse" || root.ns_uri() != ns) unexpected_structure();
    TransactionAnswer a;
    // The elements the signature covers, in document order: exactly these
    // may carry the mark.
    std::vector<Element> signed_elements;
    auto signed_element = [&](const Element& e) {
        if (!marked(e)) unexpected_structure();
        signed_elements.push_back(e);
    };

    Sequence top(root, ns);
    Element header = top.required("header");
    Element auth = top.required("AuthSignature");
    Element body = top.required("body");
    top.end();

    signed_element(header);
    Sequence parts(header, ns);
    Element st = parts.required("static");
    Element mut = parts.required("mutable");
    parts.end();

    Sequence statics(st, ns);
    if (auto e = statics.optional("TransactionID")) a.transaction_id = leaf_text(*e);
    if (auto e = statics.optional("NumSegments")) a.num_segments = leaf_text(*e);
    statics.end();

    Sequence mutables(mut, ns);
    a.phase = leaf_text(mutables.required("TransactionPhase"));
    if (auto e = mutables.optional("SegmentNumber")) {
        a.segment_number = leaf_text(*e);
        a.last_segment = e->get("lastSegment");
    }
    if (expected.version != "H003")
        if (auto e = mutables.optional("OrderID")) a.order_id = leaf_text(*e);
    a.return_code = leaf_text(mutables.required("ReturnCode"));
    a.report_text = leaf_text(mutables.required("ReportText"));
    mutables.extensions();

    // The signature: its SignedInfo and SignatureValue were checked; what
    // may follow them is never read.
    Sequence signature(auth, ns);
    signature.required("SignedInfo", ds);
    signature.required("SignatureValue", ds);
    signature.optional("KeyInfo", ds);
    signature.repeated("Object", ds);
    signature.end();

    Sequence contents(body, ns);
    if (auto dt = contents.optional("DataTransfer")) {
        Sequence transfer(*dt, ns);
        if (auto info = transfer.optional("DataEncryptionInfo")) {
            signed_element(*info);
            Sequence key(*info, ns);
            a.encryption_key_digest = leaf_text(key.required("EncryptionPubKeyDigest"));
            a.transaction_key = leaf_text(key.required("TransactionKey"));
            key.extensions();
        }
        a.order_data = leaf_text(transfer.required("OrderData"));
        transfer.extensions();
    }
    Element code = contents.required("ReturnCode");
    signed_element(code);
    a.body_return_code = leaf_text(code);
    if (auto stamp = contents.optional("TimestampBankParameter")) signed_element(*stamp);
    contents.end();

    // No mark elsewhere (in an extension element, in ds:Object): the digest
    // covers what is read and nothing else.
    if (root.xpath("//*[@authenticate='true']") != signed_elements) unexpected_structure();

    if (!expected.phase.empty() && xml::xml_strip_view(a.phase) != expected.phase)
        verification_error("Unexpected TransactionPhase");
    if (!expected.transaction_id.empty() && a.transaction_id && !same_hex(*a.transaction_id, expected.transaction_id))
        verification_error("Unexpected TransactionID");
    // A transaction is established, so the bank names it in every answer of
    // it; a success without it proves nothing about this one.
    if (expected.transaction_named && !a.transaction_id && !refuses(a)) verification_error("Missing TransactionID");
    if (!expected.segment_number.empty()) {
        if (!a.segment_number) {
            // Banks name the segment in the answers that report success, and
            // not in their refusals (the schema makes it optional): a refusal
            // of the transaction stands for itself, whichever segment it
            // came to.
            if (expected.segment_named && !refuses(a)) verification_error("Missing SegmentNumber");
        } else if (!same_number(*a.segment_number, expected.segment_number)) {
            verification_error("Unexpected SegmentNumber");
        }
    }
    if (user_encryption && a.encryption_key_digest) {
        std::string digest;
        try {
            digest = b64decode(ascii_text(*a.encryption_key_digest));
        } catch (const Error&) {
            digest.clear();
        }
        if (digest != public_key_digest(user_encryption->rsa.e(), user_encryption->rsa.n()))
            verification_error("EncryptionPubKeyDigest does not match the user's encryption key");
    }
    return a;
}

std::optional<TransactionAnswer> check_response(const Element& root, bool verify, const KeySet* bank,
                                                const std::function<void(const std::string&)>& on_unknown_digest,
                                                const Expectation* expected, const Key* user_encryption) {
    check_answer_form(root);
    if (verify) {
        if (expected == nullptr) throw RuntimeError("a verified response needs the request's expectation");
        check_marked_places(root, namespace_of(expected->version));
        verify_signature(root, bank, on_unknown_digest);
        TransactionAnswer a = read_transaction_answer(root, *expected, user_encryption);
        const std::string technical = return_code_value(a.return_code);
        if (at_least_60000(technical)) raise_technical(technical, ErrorArg(a.report_text));
        const std::string business = return_code_value(a.body_return_code);
        if (at_least_60000(business)) {
            // A refusal within a transaction counts only when it names the
            // transaction: one that names none may be the bank's genuine
            // refusal of any other transaction, served again, and in answer
            // to the request that completes an order it would pass for the
            // refusal of an order the bank took.
            if (!expected->transaction_id.empty() && !a.transaction_id) verification_error("Missing TransactionID");
            raise_functional(business);
        }
        return a;
    }
    if (auto code = root.find("header/mutable/ReturnCode")) {
        const std::string value = return_code_value(code->text().value_or(""));
        if (at_least_60000(value)) {
            auto report = root.find("header/mutable/ReportText");
            raise_technical(value, report ? ErrorArg(report->text().value_or("")) : ErrorArg::none());
        }
    }
    if (auto code = root.find("body/ReturnCode")) {
        const std::string value = return_code_value(code->text().value_or(""));
        if (at_least_60000(value)) raise_functional(value);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Logging

std::string redact(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Linear in the text: the searches from the start tags, from their ends
    // and from the end tags each move forward only (a start tag's end and its
    // content's end do not move back from one "<" to the next).
    ForwardFind open_gt('>'), content_lt('<'), close_gt('>');
    size_t i = 0;
    while (i < s.size()) {
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) break;
        size_t open_end = redacted_tag_end(s, lt, false, open_gt);
        if (open_end != 0) {
            size_t content_end = content_lt(s, open_end);
            if (content_end != std::string_view::npos && s.compare(content_end, 2, "</") == 0) {
                size_t close_end = redacted_tag_end(s, content_end, true, close_gt);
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
    // A declaration naming its encoding in other than ASCII names none the
    // log can tell: the answer is logged as UTF-8, and its reader decides
    // what the call raises.
    std::string encoding;
    try {
        encoding = xml::get_xml_encoding(bytes);
    } catch (const ValueError&) {
        encoding = "utf-8";
    }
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
