// zelvo.ebics: the key-management orders of EbicsClient that run without an
// upload or download transaction: the protocol versions (HEV), the
// subscriber's initialisation (INI, HIA, or H3K under H004), the bank's keys
// (HPB), and the order id the client itself draws under H003. Each order
// builds one request, sends it once and reads its answer; only HPB writes to
// the key ring, as its last step, after every check has passed.
#include "messages.hpp"

#include "zelvo/ebics/crypto.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::bind::ebics {

namespace core = zelvo::ebics;

namespace {

// The text of the element at `path`, which must be there.
std::string required_text(const xml::Element& root, const std::string& path) {
    auto e = root.find(path);
    if (!e) throw AttributeError("'NoneType' object has no attribute 'text'");
    return e->text().value_or("");
}

// The answer to a key order as the bank gives it: an
// ebicsKeyManagementResponse in the request's namespace with its return code
// (send_request raised a refusal). Anything else, a proxy's page served with
// 200 say, proves nothing: the order may or may not have reached the bank.
xml::Element key_order_answer(const core::Request& request, xml::Element answer) {
    if (answer.local_name() != "ebicsKeyManagementResponse" || answer.ns_uri() != request.xml().ns_uri() ||
        !answer.find("header/mutable/ReturnCode"))
        throw CustomError(core::verification_error_class, "Unexpected response structure");
    return answer;
}

// INI and HIA: order data compressed and Base64-encoded, sent unsecured.
py::object unsecured_order(py::handle self, const char* order_type,
                           xml::Element (*order_data)(const core::Subscriber&, const core::KeySet&)) {
    core::Subscriber s = subscriber_of(self);
    core::KeySet keys = key_set_of(self.attr("user").attr("_keys"));
    std::string packed = core::pack(order_data(s, keys).render());
    py::object order_id = call_back(self.attr("_get_order_id"), py::tuple());
    core::Request request = core::unsecured_request(s, order_type, packed, order_id_text(order_id));
    return order_id_result(order_id, key_order_answer(request, send_request(self, request)));
}

xml::Element ini_order_data(const core::Subscriber& s, const core::KeySet& keys) {
    return core::signature_pub_key_order_data(s, keys);
}

bool order_id_form(std::string_view id) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (id.size() != 4 || !upper(id[0])) return false;
    for (size_t i = 1; i < 4; ++i)
        if (!upper(id[i]) && !digit(id[i])) return false;
    return true;
}

// The sizes of bank key HPB accepts, and the most its order data may
// inflate to (two keys with their certificates take a few KiB).
constexpr std::size_t min_bank_key_bits = 1024;
constexpr std::size_t max_bank_key_bits = 4096;
constexpr std::size_t max_hpb_order_data = std::size_t{1} << 20;

// The bit length of a big-endian unsigned number.
std::size_t bit_length(std::string_view number) {
    std::size_t i = 0;
    while (i < number.size() && number[i] == '\0') ++i;
    if (i == number.size()) return 0;
    std::size_t bits = (number.size() - i - 1) * 8;
    for (auto top = static_cast<unsigned char>(number[i]); top != 0; top >>= 1) ++bits;
    return bits;
}

// One bank key of the HPB answer: the key value under `stem`PubKeyInfo with
// its version, and the certificates that come with it.
py::object bank_key(const xml::Element& data, const std::string& stem) {
    const std::string info = "*/" + stem + "PubKeyInfo";
    const std::string version = required_text(data, info + "/" + stem + "Version");
    // A version the answer leaves empty gives no key the key ring could hold.
    if (version.empty()) throw RuntimeError("the bank's " + stem + "PubKeyInfo names no key version");
    const std::string modulus = b64decode(required_text(data, info + "/*/Modulus"));
    const std::string exponent = b64decode(required_text(data, info + "/*/Exponent"));
    const std::size_t bits = bit_length(modulus);
    if (bits < min_bank_key_bits || bits > max_bank_key_bits)
        throw ValueError("bank key of " + std::to_string(bits) + " bits is outside 1024 to 4096");
    py::object key = scope()["EbicsKey"](host_text(version), py::make_tuple(to_bytes(modulus), to_bytes(exponent)));
    py::list chain;
    for (const xml::Element& cert : data.findall(info + "/*/X509Certificate"))
        chain.append(to_bytes(b64decode(cert.text().value_or(""))));
    if (chain.size() > 0) key.attr("set_certificate")(*chain);
    return key;
}

}  // namespace

std::optional<std::string> first_text(const xml::Element& root, std::string_view path) {
    auto e = root.find(path);
    if (!e) return std::nullopt;
    return e->text();
}

py::object text_or_none(const std::optional<std::string>& value) {
    if (!value) return py::none();
    return host_text(*value);
}

py::object order_id_result(const py::object& local, const xml::Element& response) {
    if (!local.is_none()) return local;
    return text_or_none(first_text(response, "*/OrderID"));
}

std::optional<std::string> order_id_text(const py::object& id) {
    if (id.is_none()) return std::nullopt;
    return utf8(py::str(id));
}

void add_key_orders(ClassBuilder& c) {
    c.method("_get_order_id", "self",
             "Returns the order id the client must send itself: under H003\n"
             "the next one from the bank's order id generator, otherwise None.",
             [](Call& a) -> py::object {
                 py::handle self = a.self();
                 if (utf8(py::str(self.attr("version"))) != "H003") return py::none();
                 py::object user = self.attr("user");
                 py::object id = call_back_with(self.attr("bank").attr("_next_order_id"), user.attr("partnerid"));
                 py::object upper = id.attr("upper")();
                 if (!PyUnicode_Check(upper.ptr()) || !order_id_form(utf8(upper)))
                     throw ValueError("invalid order id '" + utf8(py::str(upper)) + "'");
                 return upper;
             });
}

void add_key_management_orders(ClassBuilder& c) {
    c.method("HEV", "self",
             "Returns a dictionary of supported protocol versions.",
             [](Call& a) -> py::object {
                 core::Request request = core::hev_request(subscriber_of(a.self()));
                 xml::Element response = send_request(a.self(), request);
                 py::dict versions;
                 for (const xml::Element& e : response.findall("*/VersionNumber"))
                     versions[text_or_none(e.get("ProtocolVersion"))] = text_or_none(e.text());
                 return versions;
             });
    c.method("INI", "self",
             "Sends the public key of the electronic signature. Returns the\nassigned order id.",
             [](Call& a) { return unsecured_order(a.self(), "INI", ini_order_data); });
    c.method("HIA", "self",
             "Sends the public authentication (X002) and encryption (E002) keys.\nReturns the assigned order id.",
             [](Call& a) { return unsecured_order(a.self(), "HIA", core::hia_request_order_data); });
    c.method("H3K", "self",
             "Sends the public key of the electronic signature, the public\n"
             "authentication key and the encryption key based on certificates.\n"
             "At least the certificate for the signature key must be signed\n"
             "by a certification authority (CA) or the bank itself. Returns\n"
             "the assigned order id.",
             [](Call& a) -> py::object {
                 py::handle self = a.self();
                 if (utf8(py::str(self.attr("version"))) < "H004")
                     throw NotImplementedError("H3K is not available before version H004");
                 py::object user_keys = self.attr("user").attr("_keys");
                 for (py::handle key : user_keys.attr("values")()) {
                     if (py::len(key.attr("cert_chain")) == 0)
                         throw RuntimeError("no certificate available for key '" + utf8(py::str(key.attr("version"))) +
                                            "'");
                 }
                 core::Subscriber s = subscriber_of(self);
                 core::KeySet keys = key_set_of(user_keys);
                 std::string data = core::h3k_request_order_data(s, keys).render();
                 std::string signature = core::user_signature_data(s, keys, data).render();
                 core::Request request = core::unsigned_request(s, "H3K", core::pack(signature), core::pack(data));
                 return order_id_result(py::none(), key_order_answer(request, send_request(self, request)));
             });
}

void add_bank_key_order(ClassBuilder& c) {
    c.method("HPB", "self",
             "Receives the public authentication (X002) and encryption (E002)\n"
             "keys from the bank. The keys are added to the key file and must\n"
             "be activated by calling the method :meth:`EbicsBank.activate_keys`.\n"
             "Returns the string representation of the keys.",
             [](Call& a) -> py::object {
                 py::handle self = a.self();
                 core::Request request = core::no_pubkey_digests_request(subscriber_of(self), "HPB");
                 xml::Element response = send_request(self, request);
                 const std::string key_text = required_text(response, "*/TransactionKey");
                 py::object aes_key = self.attr("user").attr("_keys")["E"].attr("decrypt")(host_text(key_text));
                 const std::string order_text = required_text(response, "*/OrderData");
                 Bytes key(aes_key);
                 std::string plain = host_errors([&] { return core::unpack(order_text, key.view(), max_hpb_order_data); });
                 // Two keys and the host id, a few dozen nodes: read within the
                 // bounds of an answer, as the answer around it is.
                 xml::Element data = xml::XML(plain, core::answer_bounds);
                 py::dict keys;
                 keys["X"] = bank_key(data, "Authentication");
                 keys["E"] = bank_key(data, "Encryption");
                 py::object bank = self.attr("bank");
                 call_back_with(bank.attr("keyring").attr("__setitem__"), py::str("~") + py::str(bank.attr("hostid")), keys);
                 return py::str(keys["X"]) + py::str("\n") + py::str(keys["E"]);
             });
}

}  // namespace zelvo::bind::ebics
