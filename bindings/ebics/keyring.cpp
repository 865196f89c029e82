// zelvo.ebics module body: the key ring (EbicsKeyRing) and its metaclass
// (KeyRingSingleton), which hands out one live key ring per key file and per
// key dictionary through the weak registry keyring_weakrefs.
//
// The key ring is a host-state class: its fields (_pbkdf, _keyfile,
// _iterations, _keys) are instance attributes, read at each call, and the
// persistence hook _write and the properties are looked up on the object, so
// host subclasses can override them. In dictionary mode _keys is the caller's
// own mapping, changed through the generic mapping protocol (a dict
// subclass's __setitem__/__delitem__ run).
#include "ebics.hpp"
#include "keyring_shared.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstring>

#include "core/json.hpp"
#include "core/signals.hpp"
#include "zelvo/ebics/keyring.hpp"
#include "zelvo/ebics/keys.hpp"
#include "zelvo/ebics/transaction.hpp"
#include "zelvo/files.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::bind::ebics {

namespace {

namespace core = zelvo::ebics;
namespace kr = zelvo::ebics::keyring;
namespace tx = zelvo::ebics::transaction;

py::object registry() { return scope()["keyring_weakrefs"]; }

// One thread at a time changes a key ring and writes its key file: a store
// wraps its keys under the passphrase the key ring holds and is in the file
// before a change of passphrase begins; a change rewraps every set at once;
// and each save renames its snapshot into place before the next one is
// taken, so the file last written holds every store that returned. The
// thread that holds a key ring may enter it again (a store's save, a host's
// _write that saves).
// The absolute path of a key file name (native bytes): a leading "~"
// expanded as the host expands it (also "~user"), made absolute and
// normalised, links kept.
std::string key_path(py::handle name) {
    py::object text = py::reinterpret_borrow<py::object>(name);
    if (fs_path(text).rfind('~', 0) == 0) text = py::module_::import("os.path").attr("expanduser")(text);
    return absolute_path(fs_path(text));
}

py::object dict_identity(py::handle d) {
    py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(d.ptr()));
    if (!id) throw py::error_already_set();
    return id;
}

struct SetName {
    py::object upper;  // the name upper-cased, as the host upper-cases
    kr::SetKind kind;
};

SetName set_name(py::handle name) {
    py::object upper = name.attr("upper")();
    return {upper, kr::set_kind(utf8(upper))};
}

py::object bytes_of(const std::string& s) { return to_bytes(s); }

// The set of names that the key ring keeps in its attribute `attribute`,
// made empty where it has none yet.
py::object names_in(py::handle self, const char* attribute) {
    py::object names = py::getattr(self, attribute, py::none());
    if (!PySet_Check(names.ptr())) {
        names = checked(PySet_New(nullptr));
        py::setattr(self, attribute, names);
    }
    return names;
}

// Whether the set of names in `attribute` (none where it has none) holds `name`.
bool names_hold(py::handle self, const char* attribute, py::handle name) {
    py::object names = py::getattr(self, attribute, py::none());
    if (!PySet_Check(names.ptr())) return false;
    const int found = PySet_Contains(names.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The private sets that the key ring took in from its key file (another
// process stored them there) since its caller last read them, kept in
// _taken_in. The caller never saw what they hold: an assignment over one
// is no decision to replace those keys (see setitem).
py::object taken_in(py::handle self) { return names_in(self, "_taken_in"); }

bool is_taken_in(py::handle self, py::handle name) { return names_hold(self, "_taken_in", name); }

// The caller has read (or itself stored) the set `name`: no longer one taken
// in unseen, and one of those it read or stored since the key ring was made
// (kept in _caller_read).
void seen_by_caller(py::handle self, py::handle name) {
    py::object names = py::getattr(self, "_taken_in", py::none());
    if (PySet_Check(names.ptr()) && PySet_Discard(names.ptr(), name.ptr()) < 0) throw py::error_already_set();
    if (PySet_Add(names_in(self, "_caller_read").ptr(), name.ptr()) < 0) throw py::error_already_set();
}

// The private sets of the key ring's content that its caller never decided
// to keep: loaded with the file and never read or stored since, or taken in
// from the file since the caller last read them. A save leaves such a backup
// set out where a backup it writes holds every one of its keys.
std::vector<std::string> unread_sets(py::handle self, const json::Value& content) {
    std::vector<std::string> out;
    for (const auto& [name, set] : content.members()) {
        if (!name.starts_with('#')) continue;
        py::str n = host_text(name);
        if (!names_hold(self, "_caller_read", n) || is_taken_in(self, n)) out.push_back(name);
    }
    return out;
}

// What the key ring last read from its key file or wrote there, kept in
// _file_seen as (key file, whether there was a file, device, inode, bytes):
// a save compares the file with it, so that another process's changes are
// merged, never written over.
void set_seen(py::handle self, py::handle keyfile, const kr::Seen& seen) {
    py::setattr(self, "_file_seen",
                py::make_tuple(keyfile, py::bool_(seen.exists), py::int_(static_cast<unsigned long long>(seen.id.dev)),
                               py::int_(static_cast<unsigned long long>(seen.id.ino)), bytes_of(seen.text)));
}

// What the key ring saw of the key file `keyfile`; nothing when it never
// read or wrote that file (a dictionary given a key file by hand).
std::optional<kr::Seen> seen_of(py::handle self, py::handle keyfile) {
    py::object seen = py::getattr(self, "_file_seen", py::none());
    if (!PyTuple_Check(seen.ptr()) || py::len(seen) != 5) return std::nullopt;
    py::tuple t = py::reinterpret_borrow<py::tuple>(seen);
    if (!py::object(t[0]).equal(py::reinterpret_borrow<py::object>(keyfile)) || !PyBytes_Check(t[4].ptr()))
        return std::nullopt;
    // Device and inode as this module wrote them; anything else (a host that
    // set the field itself) is no record of the file.
    auto number = [](PyObject* item, unsigned long long& out) {
        if (!PyLong_Check(item)) return false;
        out = PyLong_AsUnsignedLongLong(item);
        if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    };
    unsigned long long dev = 0, ino = 0;
    if (!number(PyTuple_GET_ITEM(t.ptr(), 2), dev) || !number(PyTuple_GET_ITEM(t.ptr(), 3), ino)) return std::nullopt;
    kr::Seen out;
    out.exists = truth(t[1]);
    out.id = FileId{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    out.text = std::string(Bytes(t[4]).view());
    return out;
}

}  // namespace

// A key file's name as a message shows it: the host's name for it (bytes
// that are no UTF-8 as the surrogates os.fsdecode gives them), so that the
// message reads back as that name.
std::string shown_path(const std::string& native) {
    py::str name = host_path(native);
    py::object encoded =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) throw py::error_already_set();
    return std::string(Bytes(encoded).view());
}

namespace {

// Whether a key of a private set read from the key file opens.
std::function<void(std::string_view)> key_checker() {
    const core::Personality personality = ebics::personality();
    return [personality](std::string_view der) { core::load_key(der, nullptr, personality); };
}

// --- reading and storing key sets

// A key set (type -> EbicsKey) from a stored set.
py::object read_set(py::handle self, const py::object& stored, bool private_set) {
    json::Value set = json_from_py(stored);
    if (set.kind() != json::Value::Kind::Object) throw ValueError("stored key set must be an object");
    std::shared_ptr<const core::Pbkdf2> pbkdf = pbkdf2_of(self.attr("_pbkdf"));
    std::vector<const json::Value*> records;
    for (const auto& member : set.members()) records.push_back(&member.second);
    std::vector<kr::ReadOutcome> plain;
    without_host_lock([&] {
        plain = kr::read_records(records, private_set, pbkdf.get());
    });
    py::object key_class = scope()["EbicsKey"];
    py::dict result;
    for (size_t i = 0; i < records.size(); ++i) {
        if (plain[i].error) std::rethrow_exception(plain[i].error);
        kr::PlainKey& k = *plain[i].key;
        py::object der = bytes_of(k.der);
        OPENSSL_cleanse(k.der.data(), k.der.size());
        py::object key = key_class(host_text(k.version), der);
        if (!k.certs.empty()) {
            py::tuple certs(k.certs.size());
            for (size_t c = 0; c < k.certs.size(); ++c) certs[c] = bytes_of(k.certs[c]);
            key.attr("set_certificate")(*certs);
        }
        py::str type = host_text(set.members()[i].first);
        if (!truth(key.attr("version").attr("startswith")(type)))
            throw RuntimeError("key type does not match key version");
        result[type] = key;
    }
    return result;
}

}  // namespace

// The stored form of a key set under `pbkdf`, checked key by key before
// anything changes.
py::object stored_set(py::handle self, py::handle keyset, bool private_set, const core::Pbkdf2* pbkdf) {
    std::vector<py::object> types;
    std::vector<kr::PlainKey> keys;
    long long iterations = 0;
    bool counted = false;
    // The pairs are taken first: a key's members are host code, which may
    // change the caller's dictionary while the set is read.
    py::list pairs = checked(PyDict_Items(keyset.ptr()));
    for (py::handle pair : pairs) {
        py::handle type = PyTuple_GET_ITEM(pair.ptr(), 0), key = PyTuple_GET_ITEM(pair.ptr(), 1);
        py::object version = key.attr("version");
        if (!truth(version.attr("startswith")(type))) throw RuntimeError("key type does not match key version");
        if (truth(key.attr("has_private")()) != private_set)
            throw ValueError("key " + py_str(version) + " is not a " + (private_set ? "private" : "public") + " key");
        py::object der = key.attr("export")("DER");
        kr::PlainKey plain;
        plain.version = utf8(version);
        plain.der = std::string(Bytes(der).view());
        for (py::handle cert : key.attr("cert_chain")) plain.certs.emplace_back(Bytes(cert.attr("export")("DER")).view());
        if (private_set) {
            if (pbkdf == nullptr) throw RuntimeError("passphrase required to store private keys");
            if (!counted) {
                iterations = int_arg(self.attr("pbkdf_iterations"));
                counted = true;
            }
        }
        types.push_back(py::reinterpret_borrow<py::object>(type));
        keys.push_back(std::move(plain));
    }
    std::vector<json::Value> records;
    without_host_lock([&] {
        try {
            records = kr::make_records(keys, private_set, pbkdf, iterations);
        } catch (...) {
            for (auto& k : keys) OPENSSL_cleanse(k.der.data(), k.der.size());
            throw;
        }
        for (auto& k : keys) OPENSSL_cleanse(k.der.data(), k.der.size());
    });
    py::dict out;
    for (size_t i = 0; i < records.size(); ++i) out[types[i]] = json_to_py(records[i]);
    return out;
}

namespace {

// --- construction

void convert_legacy(py::handle self, py::object keys, const std::string* raw_file) {
    std::shared_ptr<const core::Pbkdf2> pbkdf = pbkdf2_of(self.attr("_pbkdf"));
    if (!pbkdf) throw ValueError("passphrase required");
    json::Value content = json_from_py(keys);
    long long iterations = int_arg(self.attr("pbkdf_iterations"));
    const core::Personality personality = ebics::personality();
    kr::Converted converted;
    without_host_lock([&] {
        converted = kr::convert_legacy(
            content, *pbkdf, [iterations] { return iterations; },
            [personality](std::string_view der) { core::load_key(der, nullptr, personality); });
    });
    py::object log = logger("zelvo.ebics");
    py::object keyfile = self.attr("_keyfile");
    // The file of the older layout is kept beside the key file until the
    // converted one has been written and read back whole: a failure or a kill
    // before that never loses a key. It holds the private keys under a weaker
    // wrapping (1000 iterations), so it goes once it is not needed, unless
    // it holds a key the conversion dropped.
    std::string backup;
    FileId backup_id;
    auto kept = [&] { call_back_with(log.attr("info"), "kept the key file of the older layout as %s", host_path(backup)); };
    if (raw_file != nullptr) {
        try {
            backup = kr::keep_backup(fs_path(keyfile), *raw_file, &backup_id);
        } catch (const ErrnoError& e) {
            // A folder its owner may not write: the key file is converted in
            // place, as every save there writes it, unless the copy would be
            // the only place of a key that the conversion drops.
            const int err = e.error_number();
            if (err != EACCES && err != EPERM && err != EROFS) throw;
            const std::string path = fs_path(keyfile);
            if (converted.dropped_signature_key)
                throw RuntimeError("the key file " + shown_path(path) +
                                   " of the older layout holds an A005 and an A006 signature key, and no copy of it "
                                   "can be kept beside it to keep the A005 key (its folder may not be written): "
                                   "keep a copy of the key file elsewhere, then load it once where its folder may "
                                   "be written");
            call_back_with(log.attr("warning"), "no copy of the key file %s of the older layout can be kept beside it (%s); it is "
                                "converted in place",
                                host_path(path), std::string(std::strerror(err)));
        }
    }
    if (converted.dropped_signature_key)
        call_back_with(log.attr("warning"), "the older key layout held an A005 and an A006 signature key; the A006 key is kept");
    Undo undo(keys);
    try {
        write_through(self, keys, undo, [&] {
            for (const std::string& name : converted.removed) {
                py::str n = host_text(name);
                undo.note(n);
                del_item(keys, n);
            }
            for (const auto& [name, set] : converted.sets) {
                py::str n = host_text(name);
                undo.note(n);
                set_item(keys, n, json_to_py(set));
            }
        });
    } catch (...) {
        if (!backup.empty()) {
            try {
                kept();
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    call_back_with(log.attr("info"), "converted key storage to new format");
    if (backup.empty()) return;
    const std::string path = fs_path(keyfile);
    const bool whole = !converted.dropped_signature_key && without_host_lock([&] {
        return kr::reads_back_converted(path, converted, *pbkdf,
                                        [personality](std::string_view der) { core::load_key(der, nullptr, personality); },
                                        check_host_signals);
    });
    if (!whole || !remove_same_file(backup, backup_id)) kept();
}

// A key file that cannot be read after a damaged in-place write has its
// complete copy beside it: the error that is raised names every such copy
// (a note added to it) and so does a WARNING. Returns (for the caller to
// rethrow) when there is none.
void name_recovery_copies(const std::string& path) {
    std::vector<std::string> copies = recovery_copies(path);
    if (copies.empty()) return;
    std::string names;
    for (const std::string& c : copies) names += (names.empty() ? "" : ", ") + c;
    const std::string text = "the key file " + path + " cannot be read; recovery copies beside it: " + names;
    if (!set_host_error(std::current_exception())) return;
    py::error_already_set error;
    call_back_with(logger("zelvo.ebics").attr("warning"),
                   "the key file %s cannot be read; recovery copies beside it: %s", host_path(path), host_path(names));
    py::object value = error.value();
    add_note(value, host_path(text));
    throw error;
}

// Whether `raw` is what an in-place write of a key file leaves when its
// writer stops: the NUL it puts first, then text without NUL bytes (new text
// over the old, the old one's tail), perhaps followed by the zeros that
// reserving room writes where the system cannot reserve it otherwise; or
// that NUL alone (a new file). Many NUL bytes alone (a file the system lost
// the content of) or NUL bytes within the text (another encoding) are no
// such write's, but for the copy of the new content with its trailer that
// this library's in-place writes put behind everything (not whole here, or
// the file would have been put right): a file that ends with its mark is
// one, whatever its first byte (its binary trailer is never read as text).
bool cut_in_place(std::string_view raw) {
    if (zelvo::in_place_remains(raw).trailer) return true;
    if (!raw.starts_with('\0')) return false;
    if (raw.size() == 1) return true;
    const std::size_t end = raw.find_last_not_of('\0');
    return end != std::string_view::npos && raw.substr(1, end).find('\0') == std::string_view::npos;
}

// The key sets of the key file's text `raw`, or the error its load fails
// with: a file that cannot be read names its recovery copies, and one that a
// writer stopped in the middle of an in-place write says so.
json::Value loaded_key_sets(const std::string& path, const std::string& raw) {
    try {
        return kr::parse_key_file(raw);
    } catch (...) {
        name_recovery_copies(path);
        // An in-place write makes the first byte NUL before anything else and
        // gives it back last: a file that still starts with it was cut by a
        // writer that stopped half-way, and with no copy beside it there is
        // nothing else to name.
        if (cut_in_place(raw))
            throw ValueError("the key file " + shown_path(path) +
                             " was being written in place when its writer stopped, and no whole content of it is "
                             "left in it or beside it; restore it from a backup");
        throw;
    }
}

py::object keyring_init(Call& a) {
    py::handle self = a.self();
    py::object keys = a["keys"], passphrase = a["passphrase"];
    py::object pbkdf = truth(passphrase) ? scope()["PBKDF2"](passphrase) : py::none();
    py::object keyfile = py::none();
    py::object dict;
    std::optional<std::string> raw;
    kr::Seen seen;
    if (PyUnicode_Check(keys.ptr())) {
        std::string path = key_path(keys);
        keyfile = host_path(path);
        {
            // Read under the file's shared lock, which its in-place writers
            // take exclusively: never half of one save and half of another.
            const std::string shown = shown_path(path);
            raw = without_host_lock([&] { return kr::read_key_file(path, check_host_signals, &seen.id, shown); });
            seen.exists = raw.has_value();
            if (raw) seen.text = *raw;
        }
        if (raw) {
            // The file's list of keys removed on purpose stays with what the
            // key ring saw of the file (its saves carry it on): no key set.
            dict = json_to_py(kr::key_sets_of(loaded_key_sets(path, *raw)));
        } else {
            dict = py::dict();
        }
    } else {
        dict = keys;
    }
    py::setattr(self, "_pbkdf", pbkdf);
    py::setattr(self, "_keyfile", keyfile);
    py::setattr(self, "_iterations", py::none());
    py::setattr(self, "_keys", dict);
    if (keyfile.is_none()) py::setattr(self, "_file_seen", py::none());
    else set_seen(self, keyfile, seen);
    if (has_item(dict, py::str("X002"))) convert_legacy(self, dict, raw ? &*raw : nullptr);
    // Entered only once the key ring is whole: a failed construction leaves
    // no entry behind.
    py::object reg = registry();
    if (!keyfile.is_none()) set_item(reg, keyfile, self);
    set_item(reg, dict_identity(dict), self);
    return py::none();
}

void reload(py::handle self);

py::object singleton_call(Call& a) {
    py::handle cls = a.self();
    py::object keys = a["keys"], passphrase = a["passphrase"];
    py::object reg = registry();
    py::object id;
    if (PyUnicode_Check(keys.ptr())) {
        keys = host_path(key_path(keys));
        id = keys;
    } else {
        id = dict_identity(keys);
    }
    py::object live = reg.attr("get")(id);
    if (!live.is_none() && !PyUnicode_Check(keys.ptr()) && !py::object(live.attr("_keys")).is(keys)) live = py::none();
    if (!live.is_none()) {
        if (truth(passphrase)) {
            py::object mine = scope()["PBKDF2"](passphrase);
            py::object theirs = live.attr("_pbkdf");
            if (theirs.is_none() || truth(mine.attr("__ne__")(theirs)))
                throw RuntimeError("passphrase mismatch with another instance");
        }
        // Loaded again: what changed in the key file since the live key ring
        // last saw it is taken in, as its next save would take it in.
        if (PyUnicode_Check(keys.ptr())) reload(live);
        return live;
    }
    return construct(cls, py::make_tuple(keys, passphrase));
}

// --- members

py::object getitem(Call& a) {
    py::handle self = a.self();
    SetName name = set_name(a["name"]);
    std::optional<RingLock> lock;
    if (name.kind == kr::SetKind::Pending) lock.emplace(self);
    py::object keys = self.attr("_keys");
    if (!has_item(keys, name.upper)) return py::none();
    py::object stored = get_item(keys, name.upper);
    py::object result = read_set(self, stored, name.kind == kr::SetKind::Private);
    if (name.kind == kr::SetKind::Private) seen_by_caller(self, name.upper);
    if (name.kind == kr::SetKind::Pending) {
        py::object active = py::str("@") + name.upper[py::slice(1, std::nullopt, std::nullopt)];
        Undo undo(keys);
        undo.note(active);
        undo.note(name.upper);
        write_through(self, keys, undo, [&] {
            set_item(keys, active, stored);
            del_item(keys, name.upper);
        });
    }
    return result;
}

// Whether the set `replaced` under `name` holds a private key that the key
// ring's sets `keys` would hold under no name once `stored` took its place
// (once it is removed, where `stored` is None). A mapping that only the
// host's encoder writes is never compared: such a set is kept.
bool held_nowhere_else(py::handle keys, py::handle name, py::handle replaced, py::handle stored,
                       const core::Pbkdf2* pbkdf) {
    if (!PyDict_Check(keys.ptr())) return true;
    py::dict after;
    for (auto [n, set] : py::reinterpret_borrow<py::dict>(keys)) after[n] = set;
    if (stored.is_none()) after.attr("pop")(name);
    else after[name] = stored;
    if (!text_keys_only(after) || !text_keys_only(replaced)) return true;
    const json::Value theirs = json_from_py(replaced), all = json_from_py(after);
    return without_host_lock([&] { return kr::holds_keys_held_nowhere_else(theirs, all, pbkdf); });
}

py::object setitem(Call& a) {
    py::handle self = a.self();
    SetName name = set_name(a["name"]);
    bool private_set = name.kind == kr::SetKind::Private;
    RingLock lock(self);
    std::shared_ptr<const core::Pbkdf2> pbkdf = pbkdf2_of(self.attr("_pbkdf"));
    py::object stored = stored_set(self, a["keyset"], private_set, pbkdf.get());
    py::object keys = self.attr("_keys");
    Undo undo(keys);
    undo.note(name.upper);
    // A set taken in from the key file that the caller has not read since
    // holds keys it never decided about (another process installed them: the
    // bank may hold them now): they are kept under a backup name of their
    // own, written with the new set, unless every one of them is held under
    // another name anyway (the new set, another process's backup).
    py::object backup, replaced;
    if (private_set && is_taken_in(self, name.upper) && has_item(keys, name.upper)) {
        replaced = get_item(keys, name.upper);
        if (truth(replaced) && !replaced.equal(stored) && held_nowhere_else(keys, name.upper, replaced, stored, pbkdf.get())) {
            backup = host_text(tx::backup_set_name(
                backup_time(), [&](std::string_view n) { return has_item(keys, host_text(n)); }));
            undo.note(backup);
        }
    }
    write_through(self, keys, undo, [&] {
        if (backup) set_item(keys, backup, replaced);
        set_item(keys, name.upper, stored);
    });
    if (private_set) seen_by_caller(self, name.upper);
    return py::none();
}

py::object delitem(Call& a) {
    py::handle self = a.self();
    SetName name = set_name(a["name"]);
    RingLock lock(self);
    py::object keys = self.attr("_keys");
    if (!has_item(keys, name.upper)) return py::none();
    // A set taken in from the key file that the caller has not read since
    // holds keys it never saw: removing them is no decision about them, so
    // the removal is refused as a save that meets a set changed in the file
    // is, unless every one of its keys is held under another name.
    if (name.kind == kr::SetKind::Private && is_taken_in(self, name.upper)) {
        py::object held = get_item(keys, name.upper);
        std::shared_ptr<const core::Pbkdf2> pbkdf = pbkdf2_of(self.attr("_pbkdf"));
        py::object keyfile = self.attr("_keyfile");
        if (truth(held) && !keyfile.is_none() && text_keys_only(keys) &&
            held_nowhere_else(keys, name.upper, held, py::none(), pbkdf.get())) {
            const json::Value content = json_from_py(keys);
            const kr::Seen seen = seen_of(self, keyfile).value_or(kr::Seen{});
            const std::string shown = shown_path(fs_path(keyfile));
            without_host_lock([&] { kr::refuse_unseen_removal(shown, utf8(name.upper), content, seen, pbkdf.get()); });
        }
    }
    Undo undo(keys);
    undo.note(name.upper);
    write_through(self, keys, undo, [&] { del_item(keys, name.upper); });
    return py::none();
}

}  // namespace

bool taken_in_unread(py::handle keyring, py::handle name) {
    return PyObject_IsInstance(keyring.ptr(), scope()["EbicsKeyRing"].ptr()) == 1 && is_taken_in(keyring, name);
}

void take_in_key_file(py::handle keyring) {
    if (PyObject_IsInstance(keyring.ptr(), scope()["EbicsKeyRing"].ptr()) == 1) reload(keyring);
}

// Whether every mapping inside `v` has text keys only. The host's json sorts
// a mapping's own keys before it turns them into text (numbers in numeric
// order; text mixed with other kinds is a TypeError), so a dictionary with
// other keys, which only a caller's own dictionary can hold, is written by
// the host's encoder itself. Cycles end at the depth limit; the encoder then
// reports them.
bool text_keys_only(py::handle v, int depth) {
    if (depth > 1000) return true;
    if (PyDict_Check(v.ptr())) {
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(v))
            if (!PyUnicode_Check(key.ptr()) || !text_keys_only(item, depth + 1)) return false;
    } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        for (py::handle item : py::reinterpret_borrow<py::sequence>(v))
            if (!text_keys_only(item, depth + 1)) return false;
    }
    return true;
}

namespace {

// The key ring takes in what another process stored in its key file or
// removed there: `merged`, the file's sets with this key ring's own changes,
// in place of `content`, what it held. The file's list of keys removed on
// purpose is no key set: it stays out of the key ring's mapping.
// Private sets taken in so are noted as not read by the caller since.
void take_in(py::handle self, py::handle keys, const json::Value& content_given, const json::Value& merged_given) {
    const json::Value content = kr::key_sets_of(content_given), merged = kr::key_sets_of(merged_given);
    for (const auto& [name, set] : merged.members()) {
        const json::Value* held = content.find(name);
        if (held == nullptr || kr::key_file_text(*held) != kr::key_file_text(set)) {
            py::str n = host_text(name);
            set_item(keys, n, json_to_py(set));
            if (name.starts_with('#') && PySet_Add(taken_in(self).ptr(), n.ptr()) < 0) throw py::error_already_set();
        }
    }
    for (const auto& member : content.members())
        if (merged.find(member.first) == nullptr) {
            py::str n = host_text(member.first);
            del_item(keys, n);
            seen_by_caller(self, n);
        }
}

void reload(py::handle self) {
    RingLock lock(self);
    py::object keyfile = self.attr("_keyfile");
    if (keyfile.is_none()) return;
    const std::optional<kr::Seen> seen = seen_of(self, keyfile);
    if (!seen) return;  // a key ring that never read or wrote its file
    const std::string path = fs_path(keyfile);
    py::object keys = self.attr("_keys");
    std::optional<json::Value> content;
    if (text_keys_only(keys)) content = json_from_py(keys);
    std::shared_ptr<const core::Pbkdf2> pbkdf = pbkdf2_of(self.attr("_pbkdf"));
    const auto check_key = key_checker();
    const std::string shown = shown_path(path);
    decltype(seen->id) id;
    std::optional<std::string> raw;
    try {
        raw = without_host_lock([&] { return kr::read_key_file(path, check_host_signals, &id, shown); });
    } catch (const ErrnoError& e) {
        // A file it may not read: the key ring says how to keep its keys.
        kr::refuse_unreadable(e.error_number(), path, content ? &*content : nullptr);
        throw;
    }
    if (!raw) return;  // gone: its next save makes it anew
    // A file that cannot be read fails this load as it fails any other load
    // (and the key ring keeps what it holds): never "load it again" to a load.
    if (!seen->exists || seen->id.dev != id.dev || seen->id.ino != id.ino || *raw != seen->text)
        loaded_key_sets(path, *raw);
    std::optional<kr::Saved> loaded = without_host_lock([&] {
        return kr::reload_key_text(std::move(*raw), id, content ? &*content : nullptr, *seen, pbkdf.get(), check_key,
                                   shown);
    });
    if (!loaded) return;
    take_in(self, keys, *content, *loaded->merged);
    set_seen(self, keyfile, loaded->seen);
}

py::object save(Call& a) {
    py::handle self = a.self();
    RingLock lock(self);
    const kr::OneSave once;
    py::object current = self.attr("_keyfile");
    py::object target = truth(a["path"]) ? a["path"] : current;
    if (target.is_none()) throw ValueError("path to key file required");
    std::string path = key_path(target);
    py::str target_text = host_path(path);
    bool moving = current.is_none() || !target_text.equal(current);
    const bool keep = truth(a["keep_keys"]);
    if (keep && moving) throw ValueError("keep_keys applies to the key ring's own key file only");
    py::object reg = registry();
    if (moving) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) throw RuntimeError("file already exists");
        if (!reg.attr("get")(target_text).is_none()) throw RuntimeError("file already loaded by another instance");
    }
    py::object keys = self.attr("_keys");
    std::optional<json::Value> content;
    std::string text;
    if (text_keys_only(keys)) {
        content = json_from_py(keys);
        text = kr::key_file_text(*content);
    } else {
        py::object dumps = py::module_::import("json").attr("dumps");
        text = utf8(dumps(keys, py::arg("indent") = 2, py::arg("sort_keys") = true));
    }
    // Another process may have changed the key file since this key ring
    // read or wrote it: its changes are kept (or the save refused).
    const std::optional<kr::Seen> seen = moving ? std::nullopt : seen_of(self, target_text);
    std::shared_ptr<const core::Pbkdf2> pbkdf = pbkdf2_of(self.attr("_pbkdf"));
    const std::shared_ptr<const core::Pbkdf2> former = former_pbkdf(self);
    const auto check_key = key_checker();
    const std::string shown = shown_path(path);
    const std::vector<std::string> unread = content ? unread_sets(self, *content) : std::vector<std::string>();
    kr::Saved saved = without_host_lock([&] {
        return kr::save_key_file(path, text, content ? &*content : nullptr, seen ? &*seen : nullptr, !moving,
                                 pbkdf.get(), check_key, check_host_signals, shown, keep, former.get(), unread);
    });
    set_seen(self, target_text, saved.seen);
    // The key ring takes in what the other process stored or removed.
    if (saved.merged && content) take_in(self, keys, *content, *saved.merged);
    if (moving && !current.is_none() && reg.attr("get")(current).is(self)) del_item(reg, current);
    py::setattr(self, "_keyfile", target_text);
    if (reg.attr("get")(target_text).is_none()) set_item(reg, target_text, self);
    return py::none();
}

py::object set_iterations(Call& a) {
    py::handle self = a.self();
    long long iterations = int_arg(a["iterations"]);
    double duration = a["duration"].is_none() ? 0.0 : a["duration"].cast<double>();
    std::shared_ptr<const core::Pbkdf2> pbkdf = pbkdf2_of(self.attr("_pbkdf"));
    long long settled;
    without_host_lock([&] {
        settled = kr::settle_iterations(iterations, duration, pbkdf.get());
    });
    py::object out = py::int_(settled);
    py::setattr(self, "_iterations", out);
    return out;
}

}  // namespace

void init_keyring(Module& m) {
    ClassBuilder meta(m, "KeyRingSingleton", nullptr);
    meta.base(&PyType_Type);
    meta.method("__call__", "cls, keys: fspath|dict, passphrase: str = None", nullptr, singleton_call);
    py::object meta_cls = meta.finish();
    scope()["KeyRingSingleton"] = meta_cls;

    ClassBuilder c(m, "EbicsKeyRing",
                   "EBICS key ring representation\n\n"
                   "An ``EbicsKeyRing`` instance can hold sets of private user keys\n"
                   "and/or public bank keys. Private user keys are always stored AES\n"
                   "encrypted by the specified passphrase (derived by PBKDF2). For\n"
                   "each key file on disk or same key dictionary a singleton instance\n"
                   "is created.");
    c.metaclass(meta_cls);
    c.weakref();
    c.init("self, keys: fspath|dict, passphrase: str = None",
           "Initializes the EBICS key ring instance.\n\n"
           ":param keys: The path to a key file or a dictionary of keys.\n"
           "    If *keys* is a path and the key file does not exist, it\n"
           "    will be created as soon as keys are added. If *keys* is a\n"
           "    dictionary, all changes are applied to this dictionary and\n"
           "    the caller is responsible to store the modifications. Key\n"
           "    files of the older layout are converted to the current one.\n"
           ":param passphrase: The passphrase by which all private keys\n"
           "    are encrypted/decrypted.",
           keyring_init);
    c.property("keyfile", "The path to the key file (read-only).",
               [](py::handle self) { return py::object(self.attr("_keyfile")); });
    c.method("__getitem__", "self, name: str", "Returns the key set of that name (None when absent).", getitem);
    c.method("__setitem__", "self, name: str, keyset: dict", "Stores a key set under that name.", setitem);
    c.method("__delitem__", "self, name: str", "Removes the key set of that name.", delitem);
    c.method("__contains__", "self, name: str", "Whether a key set of that name exists.", [](Call& a) {
        return py::object(py::bool_(has_item(a.self().attr("_keys"), a["name"].attr("upper")())));
    });
    c.method("_write", "self, keydict", "Saves the key file when the key ring has one.", [](Call& a) {
        if (!a.self().attr("_keyfile").is_none()) call_back(a.self().attr("save"), py::tuple());
        return py::object(py::none());
    });
    c.method("set_pbkdf_iterations", "self, iterations: int = 10000, duration: float = None",
             "Sets the number of iterations which is used to derive the\n"
             "passphrase by the PBKDF2 algorithm. The optimal number depends\n"
             "on the performance of the underlying system and how long one\n"
             "derivation may take.\n\n"
             ":param iterations: The minimum number of iterations to set.\n"
             ":param duration: The target run time in seconds to perform a\n"
             "    derivation by the PBKDF2 algorithm.\n"
             ":returns: The specified or calculated number of iterations,\n"
             "    whatever is higher.",
             set_iterations);
    c.property("pbkdf_iterations",
               "The number of iterations to derive the passphrase by\n"
               "the PBKDF2 algorithm. Initially it is set to a number that\n"
               "requires an approximate run time of 50 ms to perform the\n"
               "derivation function.",
               [](py::handle self) -> py::object {
                   py::object n = self.attr("_iterations");
                   if (!n.is_none()) return n;
                   py::dict duration;
                   duration["duration"] = 0.05;
                   return call_back(self.attr("set_pbkdf_iterations"), py::tuple(), duration);
               });
    c.method("save", "self, path: fspath = None, keep_keys: bool = False",
             "Saves all keys to the file specified by *path*. Usually it is\n"
             "not necessary to call this method, since most modifications\n"
             "are stored automatically.\n\n"
             ":param path: The path of the key file. If *path* is not\n"
             "    specified, the path of the current key file is used.\n"
             ":param keep_keys: Where the key file no longer holds private\n"
             "    keys that the key ring holds (a copy put back over it),\n"
             "    it is written with every key of the key ring instead of\n"
             "    being refused; the file as it was is kept beside it as\n"
             "    ``<key file>.put-back-<random>`` where its folder may be\n"
             "    written.",
             save);
    init_keyring_passphrase(c);
    py::object cls = c.finish();
    m.export_("EbicsKeyRing", cls);
    scope()["EbicsKeyRing"] = cls;
}

}  // namespace zelvo::bind::ebics
