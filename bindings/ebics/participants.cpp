// zelvo.ebics module body: the participants of an EBICS exchange, the bank
// (EbicsBank) and the user (EbicsUser) with its keys, certificates and the
// initialisation letter.
//
// Both are host-state classes the host may subclass: the fields (_keys,
// _keyring, ...) are instance attributes, read at each call, and hooks such
// as EbicsBank._next_order_id are looked up on the object by their callers.
// Key sets reach the key ring through its item access (ring[name]), so a
// key ring subclass's hooks run too.
#include "ebics.hpp"

#include "keys.hpp"
#include "zelvo/calendar.hpp"
#include "zelvo/ebics/keys.hpp"
#include "zelvo/ebics/letter.hpp"
#include "zelvo/files.hpp"
#include "zelvo/helper_threads.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::bind::ebics {

namespace {

namespace core = zelvo::ebics;

// A key set read from the key ring, or a new empty one.
py::object read_keys(py::handle keyring, const py::object& name) {
    // Returns the very object the ring's item access gave when it holds something; an empty or
    // None result becomes a new dictionary the ring knows nothing of, so keys added to that one
    // reach the ring only through a later set_item.
    py::object keys = get_item(keyring, name);
    if (!truth(keys)) return py::dict();
    return keys;
}

// The key of `type` in a key set, or None.
py::object key_of(py::handle keys, const char* type) { return keys.attr("get")(type); }

// The text form of a key, or `absent` when there is none.
std::string key_line(py::handle keys, const char* type, const char* absent) {
    // The key's own str() supplies the line, so the text follows whatever the key class prints;
    // `absent` is used only when the set has no entry for the type.
    py::object key = key_of(keys, type);
    return key.is_none() ? std::string(absent) : py_str(key);
}

// Counts through the attribute at each call, so a set replaced since construction is seen. A full
// user set has three entries: A, E and X.
size_t key_count(py::handle self) { return py::len(self.attr("_keys")); }

// Looked up by name at each call instead of being held in a static, so the class has to exist only
// when a key is made, not when this module body registers its own classes.
py::object key_class() { return scope()["EbicsKey"]; }

// A key of the same version and numbers, without its certificates: what
// certificates are tried on before the key ring has stored them.
py::object copy_key(py::handle key) { return key_class()(key.attr("version"), key.attr("export")("DER")); }

// ---------------------------------------------------------------------------
// EbicsBank

void init_bank(Module& m) {
    // Registers EbicsBank. The constructor reads the bank's keys from the ring into _keys, __str__
    // and export_keys work from that field, and activate_keys replaces it.
    ClassBuilder c(m, "EbicsBank", "EBICS bank representation");
    c.init("self, keyring: EbicsKeyRing, hostid: str, url: str",
           "Initializes the EBICS bank instance.\n\n"
           ":param keyring: An :class:`EbicsKeyRing` instance.\n"
           ":param hostid: The HostID of the bank.\n"
           ":param url: The URL of the EBICS server.",
           [](Call& a) {
               py::handle self = a.self();
               if (!truth(a["url"].attr("startswith")("https://")))
                   throw ValueError("url must start with 'https://'");
               py::setattr(self, "_keyring", a["keyring"]);
               py::setattr(self, "_hostid", a["hostid"]);
               py::setattr(self, "_url", a["url"]);
               // The bank's set is filed under "@" and the host id, so host id "BANK1" reads the
               // entry "@BANK1". The prefix keeps bank sets apart from the user's "#USER" entry in
               // the same ring.
               py::setattr(self, "_keys", read_keys(a["keyring"], py::str("@") + a["hostid"]));
               return py::object(py::none());
           });
    c.property("keyring", "The :class:`EbicsKeyRing` instance (read-only).",
               [](py::handle self) { return py::object(self.attr("_keyring")); });
    c.property("hostid", "The HostID of the bank (read-only).",
               [](py::handle self) { return py::object(self.attr("_hostid")); });
    c.property("url", "The URL of the EBICS server (read-only).",
               [](py::handle self) { return py::object(self.attr("_url")); });
    c.method("__str__", "self", "Return str(self).", [](Call& a) {
        py::handle self = a.self();
        // Only the E and X keys are listed, as a bank has no signature line here; a missing one is
        // replaced by its "No ..." text, so a bank without keys can still be printed.
        py::object keys = self.attr("_keys");
        std::string text = "HostID: " + py_str(self.attr("_hostid")) + "\nURL: " + py_str(self.attr("_url")) + "\n\n" +
                           key_line(keys, "E", "No encryption key") + "\n" +
                           key_line(keys, "X", "No authentication key");
        return py::object(host_text(text));
    });
    c.method("_next_order_id", "self, partnerid",
             "Returns the order id of the next H003 order of the partner. Override it\n"
             "in a subclass to supply order ids.",
             [](Call&) -> py::object { throw NotImplementedError("order id generator not implemented"); });
    c.method("export_keys", "self", "Exports the bank keys in PEM format.\n\n:returns: A dictionary with pairs of key version and PEM encoded public key.",
             [](Call& a) {
                 // The result is keyed by each key's version, not by the type letter the set
                 // itself uses. An empty set raises instead of returning an empty dictionary.
                 py::object keys = a.self().attr("_keys");
                 if (!truth(keys)) throw RuntimeError("no keys available");
                 py::dict out;
                 for (py::handle key : keys.attr("values")()) out[key.attr("version")] = key.attr("export")("PEM");
                 return py::object(out);
             });
    c.method("activate_keys", "self", "Activates the bank keys downloaded via :func:`EbicsClient.HPB`.", [](Call& a) {
        // Reads the entry under "~" and the host id, which is separate from the "@" entry the
        // constructor reads. The emptiness test comes before the assignment, so the keys in use
        // stay in place when there is nothing to activate. Ring and host id come through the
        // properties here, so a subclass that overrides them is respected.
        py::handle self = a.self();
        py::object keys = get_item(self.attr("keyring"), py::str("~") + self.attr("hostid"));
        if (!truth(keys)) throw RuntimeError("no keys to activate");
        py::setattr(self, "_keys", keys);
        return py::object(py::none());
    });
    m.export_("EbicsBank", c.finish());
}

// ---------------------------------------------------------------------------
// EbicsUser: keys

// Three new keys, generated side by side.
py::object create_keys(Call& a) {
    // Everything taken from the host (the count, the bit length, the version objects) is read
    // while the host lock is still held, because the generation below runs without it.
    py::handle self = a.self();
    if (key_count(self) == 3) throw RuntimeError("keys already present");
    const long long bits = int_arg(a["bitlength"]);
    // Index i means the same key in `versions`, `made`, `errors` and `types`: 0 is the signature
    // key with the caller's version, 1 is E002 under "E", 2 is X002 under "X". Reordering one
    // array means reordering the others.
    const py::object versions[] = {a["keyversion"], py::str("E002"), py::str("X002")};
    std::vector<std::optional<crypto::RsaKey>> made(3);
    std::vector<std::exception_ptr> errors(3);
    // The jobs touch only C++ data, which is what allows them to run without the host lock. Each
    // writes its own slot of `made` or `errors`, so they need no lock among themselves, but the
    // vectors must keep their size while the jobs run.
    without_host_lock([&] {
        auto job = [&](size_t i) {
            try {
                // An exception must not leave the job on a helper thread, so it is parked in the
                // slot and raised again by the calling thread.
                made[i] = core::generate_key(bits);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        };
        // The job captures locals by reference, so this code relies on run() returning only after
        // all three jobs have ended.
        helper_threads::run(3, job);
    });
    // Runs with the host lock held again. The first error in index order wins, so if both E and X
    // failed, E's error is the one reported. Past this loop each `made[i]` has a value, which the
    // dereference below needs.
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    py::dict keys;
    const char* types[] = {"A", "E", "X"};
    for (size_t i = 0; i < 3; ++i)
        keys[types[i]] = key_class()(versions[i], make_backend_key(BackendKey{*made[i], nullptr, "RSA"}));
    // The ring is written first and the field second: if storing raises, the user object keeps its
    // former set and does not use keys that were never saved.
    set_item(self.attr("keyring"), py::str("#USER"), keys);
    py::setattr(self, "_keys", keys);
    return py::none();
}

// Imports any number of keys, given as version=value keywords, into a working copy of the set.
// Importing in several calls is possible until the set holds three keys; after that every call is
// refused.
py::object import_keys(Call& a) {
    py::handle self = a.self();
    if (key_count(self) == 3) throw RuntimeError("keys already present");
    // A new dictionary: py::dict(obj) would share a dict instead of copying
    // it, and a refused key or a key file that cannot be written must leave
    // the user's own set as it was.
    py::dict working;
    working.attr("update")(self.attr("_keys"));
    for (auto [name, value] : a.args.extra) {
        // The upper-cased keyword is the version and its first letter the type: a006=... makes a
        // key of version "A006", filed under "A". One slot per type means that when both A005 and
        // A006 are given, the later keyword wins, and that a key of the same type already in a
        // partial set is replaced.
        py::object version = py::reinterpret_borrow<py::object>(name).attr("upper")();
        py::object key = key_class()(version, value, a["passphrase"]);
        working[version[py::int_(0)]] = key;
    }
    // Reached only when every keyword has produced a key, so the ring is written once with the
    // whole set. The user's field follows only after the ring has accepted it.
    set_item(self.attr("keyring"), py::str("#USER"), working);
    py::setattr(self, "_keys", working);
    return py::none();
}

// Exports private keys, keyed by version. Missing keys are reported before a missing passphrase,
// and an empty passphrase is refused as well as None, so this method does not hand out PEM text
// without a passphrase.
py::object export_keys(Call& a) {
    py::object keys = a.self().attr("_keys");
    if (!truth(keys)) throw RuntimeError("no keys available");
    if (!truth(a["passphrase"])) throw ValueError("passphrase required");
    py::dict out;
    for (py::handle key : keys.attr("values")())
        out[key.attr("version")] = key.attr("export")("PEM", a["passphrase"], a["pkcs"]);
    return out;
}

// ---------------------------------------------------------------------------
// EbicsUser: certificates. New chains are set on copies of the keys, the
// copies stored, and only then the user's own keys given the chains: a
// failure anywhere leaves the keys as they were.

// The user's key set with `copies` (type -> copy) in place of its keys,
// stored under "#USER"; then each copy's chain moves to the user's key.
void commit_certificates(py::handle self, const py::dict& copies) {
    // `copies` may cover only some types, but each type in it must exist in the user's set, since
    // its key is looked up again below. The ring gets a new dictionary, with copies where there
    // are any and the user's own key objects elsewhere.
    py::object keys = self.attr("_keys");
    py::dict set;
    for (auto [type, key] : py::reinterpret_borrow<py::dict>(keys.attr("copy")()))
        set[type] = copies.contains(type) ? copies[type] : key;
    // The step that can fail for outside reasons, such as a ring that cannot be written, comes
    // before any of the user's keys is touched.
    set_item(self.attr("keyring"), py::str("#USER"), set);
    // The chains are moved onto the existing key objects instead of swapping the copies into
    // _keys, so code that already holds one of these keys sees the new chain too.
    for (auto [type, copy] : copies) {
        py::object key = get_item(keys, py::reinterpret_borrow<py::object>(type));
        py::tuple chain = copy.attr("cert_chain");
        key.attr("set_certificate")(*chain);
    }
}

py::object create_certificates(Call& a) {
    // Each key is copied without certificates, the copy gets a new one, and all copies are
    // committed together. If the second of three keys fails, nothing has been stored or changed.
    py::handle self = a.self();
    py::object keys = self.attr("_keys");
    if (!truth(keys)) throw RuntimeError("no keys available");
    // `dn` is the call's own dictionary of extra keywords, not a copy. Adding validity_period
    // cannot overwrite a caller's entry, because that name is a declared parameter and so is never
    // collected among the extras.
    py::dict dn = a.args.extra;
    dn["validity_period"] = a["validity_period"];
    py::dict copies;
    // Iterates a copy of the set because the calls in the body run host code, and a dictionary
    // must not change size while it is walked. The cast is unchecked, so copy() has to return a
    // real dictionary.
    for (auto [type, key] : py::reinterpret_borrow<py::dict>(keys.attr("copy")())) {
        py::object copy = copy_key(key);
        // Keywords ask set_certificate to build a certificate from these names;
        // import_certificates passes the certificates themselves as positional arguments to the
        // same method.
        copy.attr("set_certificate")(**dn);
        copies[type] = copy;
    }
    commit_certificates(self, copies);
    return py::none();
}

py::object import_certificates(Call& a) {
    // With no keys present every keyword ends in the "unknown key" error below, so there is no
    // separate test for an empty set.
    py::handle self = a.self();
    py::object keys = self.attr("_keys");
    py::dict copies;
    for (auto [name, value] : a.args.extra) {
        py::object upper = py::reinterpret_borrow<py::object>(name).attr("upper")();
        size_t length = py::len(upper);
        // The length test keeps an empty name from being indexed; it falls through to the "unknown
        // key" error instead.
        py::object key = length > 0 ? key_of(keys, utf8(upper[py::int_(0)]).c_str()) : py::none();
        // A name is either the type letter or the full version. With a key of version "A006", both
        // "a" and "a006" match; "A005" fails the startswith test, and "A0" fails on its length
        // although it is a prefix.
        if ((length != 1 && length != 4) || key.is_none() || !truth(key.attr("version").attr("startswith")(upper)))
            throw RuntimeError("unknown key '" + py_str(upper) + "'");
        py::list chain;
        // str and bytes are iterable themselves, so without this test a single certificate would
        // be split into characters or byte values. Anything else is taken as a sequence of
        // certificates.
        if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) chain.append(value);
        else chain = new_list(value);
        // An empty list is refused here because the call below would otherwise reach
        // set_certificate with no arguments at all.
        if (chain.size() == 0) throw ValueError("no certificates given for key '" + py_str(upper) + "'");
        py::object type = upper[py::int_(0)];
        // One copy per type: if "A" and "A006" are both given, the second is applied to the copy
        // that the first already used.
        if (!copies.contains(type)) copies[type] = copy_key(key);
        copies[type].attr("set_certificate")(*chain);
    }
    commit_certificates(self, copies);
    return py::none();
}

// Unlike export_keys, this does not raise on an empty set but returns an empty dictionary. A key
// whose chain is empty still appears, with an empty list. The order within each list is that of
// the chain.
py::object export_certificates(Call& a) {
    py::dict out;
    for (py::handle key : a.self().attr("_keys").attr("values")()) {
        py::list pems;
        for (py::handle cert : key.attr("cert_chain")) pems.append(cert.attr("export")("PEM"));
        out[key.attr("version")] = pems;
    }
    return out;
}

// ---------------------------------------------------------------------------
// EbicsUser: the initialisation letter

// The language of the process's default locale, as the host's
// locale.getdefaultlocale() finds it (the environment, normalised), before
// its first "_"; None when there is none.
py::object locale_language() {
    // The environment is read at each call, so a change made through os.environ takes effect with
    // the next letter.
    py::object environ = py::module_::import("os").attr("environ");
    py::object name = py::none();
    // The first variable with a non-empty value decides, and later ones are not consulted even if
    // its value turns out to be unusable. LANGUAGE may hold a list, of which the first entry
    // counts: "fr:de" gives "fr".
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
        py::object value = environ.attr("get")(variable);
        if (!truth(value)) continue;
        name = std::string_view(variable) == "LANGUAGE" ? value.attr("split")(":")[py::int_(0)] : value;
        break;
    }
    if (name.is_none()) return name;
    // Normalising expands short names, which is why a bare language still has the dot looked for
    // below. Traced: "de_DE.UTF-8" has no "@", is cut at the dot to "de_DE", and then at the
    // underscore to "de".
    std::string code = utf8(py::module_::import("locale").attr("normalize")(name));
    // Drops a modifier such as "@euro". When there is no "@", find gives npos and substr keeps the
    // whole string; the cut at "_" below works the same way.
    code = code.substr(0, code.find('@'));
    size_t dot = code.find('.');
    if (dot == std::string::npos) return py::none();  // "C", or no locale the host knows
    code.resize(dot);
    return host_text(code.substr(0, code.find('_')));
}

// Collects everything the letter needs into plain C++ values, renders the PDF without the host
// lock, then returns it or writes it to `path`. All three keys are required, since the letter
// takes A, X and E alike.
py::object create_ini_letter(Call& a) {
    py::handle self = a.self();
    py::object keys = self.attr("_keys");
    if (py::len(keys) != 3) throw RuntimeError("not all keys available");
    py::object table = scope()["I18N_INI_LETTER"];
    py::object lang;
    // A language the caller names must be in the table, otherwise the error lists the available
    // codes. "DE" is accepted, as the name is lower-cased first.
    if (truth(a["lang"])) {
        lang = a["lang"].attr("lower")();
        if (!has_item(table, lang)) {
            std::string codes;
            for (py::handle code : table) {
                if (!codes.empty()) codes += ", ";
                codes += py_str(code);
            }
            throw ValueError("language must be one of " + codes);
        }
    } else {
        // A language that was only guessed from the environment never raises: no locale, or one
        // without a table entry, falls back to English.
        lang = locale_language();
        if (lang.is_none() || !has_item(table, lang)) lang = py::str("en");
    }
    core::LetterInput in;
    // The texts are copied into C++ strings here, because the rendering below may not touch host
    // objects.
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(py::dict(get_item(table, lang)))) in.texts[utf8(k)] = utf8(v);
    in.now = calendar::now();
    in.bankname = utf8(a["bankname"]);
    in.userid = utf8(self.attr("userid"));
    in.partnerid = utf8(self.attr("partnerid"));
    // The order A, X, E is the order in which the keys are handed to the letter. It differs from
    // the A, E, X order used by create_keys and __str__.
    for (const char* type : {"A", "X", "E"}) {
        py::object key = get_item(keys, py::str(type));
        core::LetterKey k;
        k.version = utf8(key.attr("version"));
        k.exp_hex = utf8(key.attr("exp")["hex"]);
        k.mod_hex = utf8(key.attr("mod")["hex"]);
        k.hash_hex = utf8(key.attr("hash")["hex"]);
        py::list chain = new_list(key.attr("cert_chain"));
        // Only the first certificate goes into the letter, which by the chain's order is the key's
        // own. Without a chain both fields keep their defaults.
        if (chain.size() > 0) {
            k.cert_pem = utf8(chain[0].attr("export")("PEM"));
            k.fingerprint = utf8(chain[0].attr("fingerprint"));
        }
        in.keys.push_back(std::move(k));
    }
    in.creator = "Zelvo " + utf8(py::module_::import("zelvo").attr("__version__"));
    std::string pdf;
    // `in` and `pdf` hold no host objects, so other host threads can run while the PDF is made.
    without_host_lock([&] {
        pdf = core::ini_letter(in);
    });
    // An empty path counts as no path, just like None, and gives the PDF back as bytes.
    if (!truth(a["path"])) return to_bytes(pdf);
    // The path is converted while the host lock is held, as it may be any host path object; the
    // write itself then needs only the C++ string.
    std::string path = fs_path(a["path"]);
    without_host_lock([&] {
        // A link names its target (by the rule for links in shared
        // folders); a device, FIFO or /dev/stdout is written into; a regular
        // file is replaced whole, through the folder's descriptor.
        AtomicWrite how;
        how.follow_links = true;
        how.stream_into_special = true;
        write_file_atomic(path, pdf, how);
    });
    return py::none();
}

// Registers EbicsUser. The signature strings define the names the functions above read through
// a["..."], and the ** parameter of a signature is what arrives in a.args.extra, so a renamed
// parameter has to be changed in both places.
void init_user(Module& m) {
    ClassBuilder c(m, "EbicsUser", "EBICS user representation");
    c.init("self, keyring: EbicsKeyRing, partnerid: str, userid: str, systemid: str = None",
           "Initializes the EBICS user instance.\n\n"
           ":param keyring: An :class:`EbicsKeyRing` instance.\n"
           ":param partnerid: The assigned PartnerID (Kunden-ID).\n"
           ":param userid: The assigned UserID (Teilnehmer-ID).\n"
           ":param systemid: The assigned SystemID (usually unused).",
           [](Call& a) {
               py::handle self = a.self();
               // The ring is read before any field is set. "#USER" is a fixed name without partner
               // or user id, so a ring holds one user set, and two user objects on the same ring
               // read and write the same entry.
               py::object keys = read_keys(a["keyring"], py::str("#USER"));
               py::setattr(self, "_keys", keys);
               py::setattr(self, "_keyring", a["keyring"]);
               py::setattr(self, "_partnerid", a["partnerid"]);
               py::setattr(self, "_userid", a["userid"]);
               py::setattr(self, "_systemid", a["systemid"]);
               py::setattr(self, "_manual_approval", py::bool_(false));
               return py::object(py::none());
           });
    c.property("keyring", "The :class:`EbicsKeyRing` instance (read-only).",
               [](py::handle self) { return py::object(self.attr("_keyring")); });
    c.property("partnerid", "The PartnerID of the EBICS account (read-only).",
               [](py::handle self) { return py::object(self.attr("_partnerid")); });
    c.property("userid", "The UserID of the EBICS account (read-only).",
               [](py::handle self) { return py::object(self.attr("_userid")); });
    c.property("systemid", "The SystemID of the EBICS account (read-only).",
               [](py::handle self) { return py::object(self.attr("_systemid")); });
    // The one property here with a setter. It stores the truth value and not the object given, so
    // the getter returns a real bool: setting 1 reads back as True.
    c.property(
        "manual_approval",
        "If uploaded orders are approved manually via accompanying\ndocument, this property must be set to ``True``.",
        [](py::handle self) { return py::object(self.attr("_manual_approval")); }, "value",
        [](Call& a) { py::setattr(a.self(), "_manual_approval", py::bool_(truth(a["value"]))); });
    c.method("__str__", "self", "Return str(self).", [](Call& a) {
        py::handle self = a.self();
        py::object keys = self.attr("_keys");
        // None and an empty string both print as "n/a".
        py::object systemid = self.attr("_systemid");
        std::string text = "PartnerID: " + py_str(self.attr("_partnerid")) + "\nUserID: " +
                           py_str(self.attr("_userid")) + "\nSystemID: " +
                           (truth(systemid) ? py_str(systemid) : std::string("n/a")) + "\n\n" +
                           key_line(keys, "A", "No signature key") + "\n" + key_line(keys, "E", "No encryption key") +
                           "\n" + key_line(keys, "X", "No authentication key");
        return py::object(host_text(text));
    });
    c.method("create_keys", "self, keyversion: 'A005'|'A006' = 'A006', bitlength: int = 2048",
             "Generates all missing keys that are required for a new EBICS\nuser. The key ring will be automatically updated and saved.\n\n"
             ":param keyversion: The key version of the electronic signature.\n"
             "    Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)\n"
             "    and *A006* (based on RSASSA-PSS).\n"
             ":param bitlength: The bit length of the generated keys. The\n"
             "    value must be between 1536 and 4096 (default is 2048).",
             create_keys);
    c.method("import_keys", "self, passphrase: str = None, **keys: bytes|str",
             "Imports private user keys from a set of keyword arguments.\n"
             "The key ring is automatically updated and saved.\n\n"
             ":param passphrase: The passphrase if the keys are encrypted.\n"
             "    At time only DES or 3TDES encrypted keys are supported.\n"
             ":param **keys: Additional keyword arguments, collected in\n"
             "    *keys*, represent the different private keys to import.\n"
             "    The keyword name stands for the key version and its value\n"
             "    for the byte string of the corresponding key. The keys\n"
             "    can be either in format DER or PEM (PKCS#1 or PKCS#8).\n"
             "    At time the following keywords are supported:\n\n"
             "    - A006: The signature key, based on RSASSA-PSS\n"
             "    - A005: The signature key, based on RSASSA-PKCS1-v1_5\n"
             "    - X002: The authentication key\n"
             "    - E002: The encryption key",
             import_keys);
    c.method("export_keys", "self, passphrase: str, pkcs: 1|8 = 8",
             "Exports the user keys in encrypted PEM format.\n\n"
             ":param passphrase: The passphrase by which all keys are\n"
             "    encrypted. The encryption algorithm depends on the used\n"
             "    cryptography library.\n"
             ":param pkcs: The PKCS version. An integer of either 1 or 8.\n"
             ":returns: A dictionary with pairs of key version and PEM\n"
             "    encoded private key.",
             export_keys);
    c.method("create_certificates", "self, validity_period: int = 5, **x509_dn: str",
             "Generates self-signed certificates for all keys that still\n"
             "lacks a certificate and adds them to the key ring. May\n"
             "**only** be used for EBICS accounts whose key management is\n"
             "based on certificates (eg. French banks).\n\n"
             ":param validity_period: The validity period in years.\n"
             ":param **x509_dn: Keyword arguments, collected in *x509_dn*,\n"
             "    are used as Distinguished Names to create the self-signed\n"
             "    certificates. Possible keyword arguments are:\n\n"
             "    - commonName [CN]\n"
             "    - organizationName [O]\n"
             "    - organizationalUnitName [OU]\n"
             "    - countryName [C]\n"
             "    - stateOrProvinceName [ST]\n"
             "    - localityName [L]\n"
             "    - emailAddress",
             create_certificates);
    c.method("import_certificates", "self, **certs: bytes|str|{list|tuple: bytes|str}",
             "Imports certificates from a set of keyword arguments. It is\n"
             "important that the order of the certificates in the chain\n"
             "matches the key version, the own certificate first.\n\n"
             ":param **certs: Keyword arguments, collected in *certs*,\n"
             "    represent the certificates to import. The keyword name\n"
             "    stands for the key version the certificate belongs to,\n"
             "    or its type letter (A, X, E). The value is a single\n"
             "    certificate (PEM or DER) or a list or tuple of them.",
             import_certificates);
    c.method("export_certificates", "self",
             "Exports the user certificates in PEM format.\n\n"
             ":returns: A dictionary with pairs of key version and a list\n"
             "    of PEM encoded certificates (the certificate chain).",
             export_certificates);
    c.method("create_ini_letter", "self, bankname: str, path: fspath = None, lang: str = None",
             "Creates the INI-letter as PDF document.\n\n"
             ":param bankname: The name of the bank which is printed\n"
             "    on the INI-letter as the recipient.\n"
             ":param path: The destination path of the created PDF file.\n"
             "    If *path* is not specified, the PDF will not be saved.\n"
             ":param lang: ISO 639-1 language code of the INI-letter\n"
             "    to create. Defaults to the system locale language\n"
             "    (German: 'de', English: 'en', French: 'fr').\n"
             ":returns: The PDF data as byte string if *path* is None.",
             create_ini_letter);
    m.export_("EbicsUser", c.finish());
}

}  // namespace

// Registers both classes. Neither needs the key class or the letter texts yet, as those are looked
// up in the module scope when a method runs.
void init_participants(Module& m) {
    init_bank(m);
    init_user(m);
}

}  // namespace zelvo::bind::ebics
