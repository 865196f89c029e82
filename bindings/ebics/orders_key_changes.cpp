// zelvo.ebics: the orders of EbicsClient that change the subscriber's
// standing with the bank: new keys (PUB the signature key, HCA the
// authentication and encryption keys, HCS all three) and the access lock
// (SPR). Each sends one ordinary upload through `self.upload`, looked up on
// the client at each call, so a subclass or a test may replace it.
//
// A key change keeps the new private keys safe whatever happens to the
// upload. They are stored in the key ring as "#USER_PENDING" before anything
// is sent (which also proves the key ring can store private keys: without a
// passphrase nothing is sent). After the upload:
//   - it returned: the current set is backed up under a name no other backup
//     has, the new set becomes "#USER" and the user's key set, and
//     "#USER_PENDING" is removed (unless another process stored keys of its
//     own there meanwhile);
//   - its outcome is unknown (the upload recorded its hash as sent: the
//     request that completes the order may have reached the bank and no
//     answer proves a refusal: no verified answer, or one with a technical
//     return code): the new keys stay as "#USER_PENDING", a WARNING says how
//     to install them, and nothing else changes;
//   - any other failure (the bank refused the order with a business return
//     code, or nothing reached it): "#USER_PENDING" is removed and nothing
//     else changes.
// The user object changes only together with "#USER", so it never holds a
// set the key ring does not.
#include "keyring_shared.hpp"
#include "messages.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zelvo/calendar.hpp"
#include "zelvo/ebics/transaction.hpp"
#include "zelvo/ebics/transport.hpp"

namespace zelvo::bind::ebics {

namespace core = zelvo::ebics;
namespace tx = zelvo::ebics::transaction;

namespace {

// What sets one key change apart from the others. The new keys are made in
// the order of `made`; `kept_before` are read from the current set before
// the first key is made, `kept_after` once they all are. Certificates are
// renewed for the made keys, in their order.
struct KeyChange {
    const char* order_type;
    std::vector<const char*> made;
    std::vector<const char*> kept_before;
    std::vector<const char*> kept_after;
    xml::Element (*order_data)(const core::Subscriber&, const core::KeySet&);
};

// Wrappers where the order data function has a further, defaulted parameter.
xml::Element signature_key_order_data(const core::Subscriber& s, const core::KeySet& keys) {
    return core::signature_pub_key_order_data(s, keys);
}
xml::Element hcs_order_data(const core::Subscriber& s, const core::KeySet& keys) {
    return core::hcs_request_order_data(s, keys);
}

const KeyChange pub_change{"PUB", {"A"}, {}, {"E", "X"}, signature_key_order_data};
const KeyChange hca_change{"HCA", {"E", "X"}, {"A"}, {}, core::hca_request_order_data};
const KeyChange hcs_change{"HCS", {"A", "E", "X"}, {}, {}, hcs_order_data};

bool replaces_authentication_key(const KeyChange& change) {
    for (const char* type : change.made)
        if (std::string_view(type) == "X") return true;
    return false;
}

py::str pending_name() { return host_text(tx::pending_user_set); }


// The steps that install new keys by hand and keep the current ones.
#define ZELVO_INSTALL_RECIPE                                                                                  \
    "copy keyring[\"#USER\"] to a \"#USER_BACKUP_<date>_<time>\" name not yet present, set keyring[\"#USER\"] = " \
    "keyring[\"#USER_PENDING\"], delete keyring[\"#USER_PENDING\"], and make the user and the client anew"

constexpr const char* unknown_outcome_warning =
    "the outcome of the %s order is unknown: its new keys are kept in the key ring as \"#USER_PENDING\". "
    "Once the bank confirms the key change (customer protocol HAC or PTK%s), install them: " ZELVO_INSTALL_RECIPE
    "; if the bank did not apply it, remove them with del keyring[\"#USER_PENDING\"]";
// HCA and HCS replace the authentication key: once the bank has installed
// the new keys, it refuses every request signed with the current ones,
// among them HAC and PTK.
constexpr const char* authentication_hint =
    "; if they fail with EBICS_AUTHENTICATION_FAILED with the current keys, the change went through";
constexpr const char* install_failed_warning =
    "the bank accepted the %s order, but its new keys could not be installed: they are kept in the key ring as "
    "\"#USER_PENDING\"; to install them, " ZELVO_INSTALL_RECIPE;
constexpr const char* pending_error =
    "the key ring holds new keys of an earlier key change as \"#USER_PENDING\": install them once the bank "
    "confirms that change (" ZELVO_INSTALL_RECIPE "), or remove them (del keyring[\"#USER_PENDING\"])";
// A key ring used for a request while it holds new keys of a key change
// whose outcome was never learnt (the process was killed, or its answer was
// lost): the bank may hold those rather than the current ones.
constexpr const char* unfinished_warning =
    "the key ring%s holds new keys of an unfinished key change as \"#USER_PENDING\": the bank may hold them "
    "rather than the current ones, and then refuses requests with EBICS_AUTHENTICATION_FAILED or "
    "EBICS_SIGNATURE_VERIFICATION_FAILED. Once the bank confirms that change (customer protocol HAC or PTK), "
    "install them: " ZELVO_INSTALL_RECIPE "; if the bank did not apply it, remove them with "
    "del keyring[\"#USER_PENDING\"]";
constexpr const char* unfinished_note =
    "the key ring holds new keys of an unfinished key change as \"#USER_PENDING\": the bank may hold them "
    "rather than the current ones. If it applied that change, install them: " ZELVO_INSTALL_RECIPE
    "; if not, remove them with del keyring[\"#USER_PENDING\"]";
#undef ZELVO_INSTALL_RECIPE
constexpr const char* drop_failed_warning =
    "the %s order failed, but its new keys could not be removed from the key ring; remove them with "
    "del keyring[\"#USER_PENDING\"]";
// After the bank accepted a key change and its keys became "#USER".
constexpr const char* pending_replaced_warning =
    "the bank accepted the %s order and its new keys are installed as \"#USER\"; the key set \"#USER_PENDING\" "
    "is left in the key ring: another process stored it in the key file since, with keys that this order did "
    "not make";
constexpr const char* pending_kept_warning =
    "the bank accepted the %s order and its new keys are installed as \"#USER\", but the same keys could not be "
    "removed from the key ring as \"#USER_PENDING\" (%s); remove them with del keyring[\"#USER_PENDING\"]";

// The upload hash of a key change's order data, as the upload records it.
std::string upload_hash_of(const core::Subscriber& s, std::string_view data) {
    tx::UploadHash hash;
    hash.update(data);
    return hash.finish(s.host_id, s.partner_id);
}

// The key rings whose key change is under way in this process: their
// "#USER_PENDING" is that change's own. Used under the interpreter lock only.
std::vector<PyObject*>& changing_rings() {
    static auto* rings = new std::vector<PyObject*>();  // lives as long as the process
    return *rings;
}

struct ChangeUnderWay {
    PyObject* ring;
    explicit ChangeUnderWay(py::handle keyring) : ring(keyring.ptr()) { changing_rings().push_back(ring); }
    ~ChangeUnderWay() {
        std::vector<PyObject*>& rings = changing_rings();
        auto it = std::find(rings.begin(), rings.end(), ring);
        if (it != rings.end()) rings.erase(it);
    }
    ChangeUnderWay(const ChangeUnderWay&) = delete;
    ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;
};

// The refusals of the user's keys: the bank checks the authentication
// signature (X) and the order's signature (A) with the keys it holds.
bool refuses_user_keys(py::handle error) {
    py::dict s = scope();
    py::object code = error.attr("code");
    auto is = [&](const char* cls, const char* name) {
        return PyObject_IsInstance(error.ptr(), s[cls].ptr()) == 1 && code.equal(s[cls].attr(name));
    };
    return is("EbicsTechnicalError", "EBICS_AUTHENTICATION_FAILED") ||
           is("EbicsFunctionalError", "EBICS_SIGNATURE_VERIFICATION_FAILED") ||
           is("EbicsFunctionalError", "EBICS_INVALID_SIGNER_STATE") ||
           is("EbicsFunctionalError", "EBICS_X509_INVALID_THUMBPRINT");
}

// A WARNING of a key change that never raises, whatever the logging
// handlers do: the caller learns the order's own outcome (its id, or the
// error that ended it).
template <class... Why>
void warn_quietly(const char* format, const char* order_type, Why... why) {
    try {
        core::ebics_logger().warning(format, order_type, why()...);
    } catch (...) {
    }
}

// The new set is the bank's and the user's now: back up the current set
// under a name of its own, store the new one as "#USER", give it to the
// user, and remove "#USER_PENDING".
void install(py::handle user, py::handle keyring, const py::object& current, const py::dict& fresh,
             const char* order_type) {
    try {
        const std::string backup = tx::backup_set_name(
            backup_time(), [&](std::string_view name) { return has_item(keyring, host_text(name)); });
        set_item(keyring, host_text(backup), current);
        set_item(keyring, py::str("#USER"), fresh);
    } catch (...) {
        warn_quietly(install_failed_warning, order_type);
        throw;
    }
    py::setattr(user, "_keys", fresh);
    // The set is "#USER" now: a failure to remove it loses nothing, and the
    // order went through, which the caller learns from its order id.
    try {
        // A "#USER_PENDING" that another process stored in the key file
        // since this order stored its own (taken in, and never read here)
        // is that process's key change: it stays.
        take_in_key_file(keyring);
        if (!taken_in_unread(keyring, pending_name())) {
            del_item(keyring, pending_name());
            return;
        }
    } catch (py::error_already_set& e) {
        warn_quietly(pending_kept_warning, order_type, [&] { return utf8(py::str(e.value())); });
        return;
    } catch (const std::exception& e) {  // the key file's own errors, raised before they reach the host
        warn_quietly(pending_kept_warning, order_type, [&] { return std::string(e.what()); });
        return;
    }
    warn_quietly(pending_replaced_warning, order_type);
}

py::object change_keys(Call& a, const KeyChange& change) {
    py::handle self = a.self();
    py::object user = self.attr("user");
    py::object keyring = user.attr("keyring");
    if (has_item(keyring, pending_name()))
        throw RuntimeError(pending_error);
    const ChangeUnderWay under_way(keyring);
    py::object current = user.attr("_keys");
    // PUB and HCS: the new signature key's version, by default the current one's.
    py::object signature_version;
    if (std::string_view(change.made.front()) == "A") {
        signature_version = a["keyversion"];
        if (signature_version.is_none()) signature_version = get_item(current, py::str("A")).attr("version");
    }

    // The new set: made and kept keys, then renewed certificates.
    py::dict kept;
    for (const char* type : change.kept_before) kept[type] = get_item(current, py::str(type));
    py::object key_class = scope()["EbicsKey"];
    py::dict made;
    for (const char* type : change.made) {
        py::object version =
            std::string_view(type) == "A" ? signature_version : get_item(current, py::str(type)).attr("version");
        made[type] = key_class.attr("new")(version, a["bitlength"]);
    }
    for (const char* type : change.kept_after) kept[type] = get_item(current, py::str(type));
    for (const char* type : change.made) {
        py::tuple chain = get_item(current, py::str(type)).attr("cert_chain");
        if (chain.size() == 0) continue;
        py::dict names = chain[0].attr("get_distinguished_names")();
        made[type].attr("set_certificate")(**names);
    }
    py::dict fresh;
    for (const char* type : {"A", "E", "X"}) {
        if (made.contains(type)) fresh[type] = made[type];
        else if (kept.contains(type)) fresh[type] = kept[type];
    }

    core::Subscriber s = subscriber_of(self);
    py::bytes data = to_bytes(change.order_data(s, key_set_of(fresh)).render());

    // The upload records its hash when its outcome is unknown (the order may
    // have reached the bank without a verified answer): only then are the
    // new keys kept.
    const py::str hash = host_text(upload_hash_of(s, static_cast<std::string>(data)));
    const bool recorded_before = has_item(self.attr("_recent_uploads"), hash);
    set_item(keyring, pending_name(), fresh);
    py::object order_id;
    try {
        order_id = call_back_with(self.attr("upload"), change.order_type, data);
    } catch (py::error_already_set&) {
        const bool unknown = !recorded_before && has_item(self.attr("_recent_uploads"), hash);
        if (tx::key_change_step(unknown ? tx::UploadFailure::NoAnswer : tx::UploadFailure::BeforeFinal) ==
            tx::KeyChangeStep::Keep) {
            // The upload's error is the one the caller sees, whatever the
            // logging handlers do.
            warn_quietly(unknown_outcome_warning, change.order_type,
                         [&] { return replaces_authentication_key(change) ? authentication_hint : ""; });
            throw;
        }
        try {
            // Another process's "#USER_PENDING" in its place stays (see install).
            take_in_key_file(keyring);
            if (!taken_in_unread(keyring, pending_name())) del_item(keyring, pending_name());
        } catch (const std::exception&) {  // the host's errors and the key file's own
            warn_quietly(drop_failed_warning, change.order_type);
        }
        throw;
    }
    install(user, keyring, current, fresh, change.order_type);
    return order_id;
}

constexpr const char* bitlength_doc =
    ":param bitlength: The bit length of the generated keys. The\n"
    "    value must be between 1536 and 4096 (default is 2048).\n";
constexpr const char* keyversion_doc =
    ":param keyversion: The key version of the electronic signature.\n"
    "    Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)\n"
    "    and *A006* (based on RSASSA-PSS). If not specified, the\n"
    "    version of the current signature key is used.\n";
constexpr const char* order_id_doc = ":returns: The assigned order id.";

}  // namespace

std::string backup_time() {
    const DateTime t = calendar::now();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

bool unfinished_key_change(py::handle client) {
    py::object keyring = client.attr("user").attr("keyring");
    const std::vector<PyObject*>& rings = changing_rings();
    if (std::find(rings.begin(), rings.end(), keyring.ptr()) != rings.end()) return false;
    return truth(call_back_with(keyring.attr("__contains__"), pending_name()));
}

void warn_unfinished_key_change(py::handle client) {
    py::object keyfile = py::getattr(client.attr("user").attr("keyring"), "keyfile", py::none());
    const std::string where = keyfile.is_none() ? std::string() : " " + utf8(py::str(keyfile));
    core::ebics_logger().warning(unfinished_warning, where);
}

void raise_refusal_of_old_keys(const std::exception_ptr& failure) {
    if (!set_host_error(failure)) std::rethrow_exception(failure);
    py::error_already_set error;
    // The caller sees the bank's refusal, whatever happens to its note.
    try {
        py::object value = error.value();
        if (refuses_user_keys(value)) {
            add_note(value, py::str(unfinished_note));
        }
    } catch (py::error_already_set&) {
    }
    throw error;
}

void add_key_changes(ClassBuilder& c) {
    static const std::string pub_doc = std::string("Creates a new electronic signature key, transfers it to the bank\n"
                                                   "and updates the user key ring.\n\n") +
                                       bitlength_doc + keyversion_doc + order_id_doc;
    static const std::string hca_doc = std::string("Creates a new authentication and encryption key, transfers them\n"
                                                   "to the bank and updates the user key ring.\n\n") +
                                       bitlength_doc + order_id_doc;
    static const std::string hcs_doc = std::string("Creates a new signature, authentication and encryption key,\n"
                                                   "transfers them to the bank and updates the user key ring.\n"
                                                   "It acts like a combination of :meth:`EbicsClient.PUB` and\n"
                                                   ":meth:`EbicsClient.HCA`.\n\n") +
                                       bitlength_doc + keyversion_doc + order_id_doc;
    c.method("PUB", "self, bitlength: int = 2048, keyversion: 'A005'|'A006' = None", pub_doc.c_str(),
             [](Call& a) { return change_keys(a, pub_change); });
    c.method("HCA", "self, bitlength: int = 2048", hca_doc.c_str(), [](Call& a) { return change_keys(a, hca_change); });
    c.method("HCS", "self, bitlength: int = 2048, keyversion: 'A005'|'A006' = None", hcs_doc.c_str(),
             [](Call& a) { return change_keys(a, hcs_change); });
}

void add_access_lock(ClassBuilder& c) {
    c.method("SPR", "self",
             "Locks the EBICS access of the current user.\n\n:returns: The assigned order id.",
             [](Call& a) -> py::object { return call_back_with(a.self().attr("upload"), "SPR", py::bytes(" ", 1)); });
    // What the discard_data mark records for SPR as the class is made: its
    // upload sends the signature of the blank only.
    scope()["DISCARD_DATA"].attr("append")(py::str("SPR"));
}

}  // namespace zelvo::bind::ebics
