// zelvo.ebics module body: EbicsKeyRing.change_passphrase, which wraps every
// private set anew under another passphrase and saves them at once, and what
// goes with it: the copies beside the key file that still open under the old
// passphrase, and the note that tells the save which keys were wrapped anew
// (not removed).
#include "keyring_shared.hpp"

#include "core/json.hpp"
#include "core/signals.hpp"
#include "zelvo/ebics/keyring.hpp"
#include "zelvo/files.hpp"

namespace zelvo::bind::ebics {

namespace kr = zelvo::ebics::keyring;
namespace core = zelvo::ebics;

namespace {

// The key rings whose passphrase is being changed, each with the deriver of
// the passphrase its key file is under until that change is saved: the
// save tells keys wrapped anew from keys removed. Used under the
// interpreter lock only.
std::vector<std::pair<PyObject*, std::shared_ptr<const core::Pbkdf2>>>& rewrapping() {
    static auto* rings = new std::vector<std::pair<PyObject*, std::shared_ptr<const core::Pbkdf2>>>();
    return *rings;
}

struct Rewrapping {
    PyObject* ring;
    Rewrapping(py::handle keyring, std::shared_ptr<const core::Pbkdf2> former) : ring(keyring.ptr()) {
        rewrapping().emplace_back(ring, std::move(former));
    }
    ~Rewrapping() {
        auto& rings = rewrapping();
        for (auto it = rings.begin(); it != rings.end(); ++it)
            if (it->first == ring) {
                rings.erase(it);
                break;
            }
    }
    Rewrapping(const Rewrapping&) = delete;
    Rewrapping& operator=(const Rewrapping&) = delete;
};

}  // namespace

std::shared_ptr<const core::Pbkdf2> former_pbkdf(py::handle self) {
    for (const auto& [ring, former] : rewrapping())
        if (ring == self.ptr()) return former;
    return nullptr;
}

namespace {

// A WARNING of the zelvo.ebics logger for each file of `paths`, named first in `message`.
void warn_each(py::handle log, const std::vector<std::string>& paths, const char* message) {
    for (const std::string& path : paths) call_back_with(log.attr("warning"), message, host_path(path));
}

// After a passphrase change no copy that the library left beside the key
// file may still open the private keys under the old passphrase: the files
// of the older layout kept by a conversion go (the one that a kill left
// before the converted file was read back), unless one holds the A005 key
// that the conversion dropped: that key is in no other file, so the copy
// stays and a WARNING says what to do with it. The temporary files of killed
// writers, among them the recovery copy of a damaged in-place write, went
// with the save that replaced the key file. A file at such a name that
// holds a private key that the key ring (`before`: its content under the
// old passphrase, `former`) lacks stays too, named by an INFO.
void remove_old_copies(py::handle self, const std::string& before, const core::Pbkdf2* former,
                       bool name_left = true) {
    py::object keyfile = self.attr("_keyfile");
    if (keyfile.is_none()) return;
    const std::string path = fs_path(keyfile);
    std::vector<std::string> left, kept;
    std::vector<std::string> removed =
        without_host_lock([&] { return kr::remove_conversion_copies(path, &left, &kept, before, former); });
    // The change is made: a logging failure does not undo it.
    try {
        py::object log = logger("zelvo.ebics");
        for (const std::string& copy : removed)
            call_back_with(log.attr("info"), "removed %s, a copy of the key file under the old passphrase", host_path(copy));
        // Another user's file, a link or one that cannot be removed is left
        // to its owner, who must know what it may hold.
        if (!name_left) return;
        warn_each(log, left,
                  "%s beside the key file was left in place (a link, another user's file, or one that cannot be "
                  "removed); a copy of the key file there still opens the private keys under the old passphrase: "
                  "remove it");
        warn_each(log, kept,
                  "%s beside the key file was kept: it holds the A005 signature key that the key file lacks, and "
                  "it opens under the old passphrase: keep that key elsewhere and remove it");
    } catch (py::error_already_set&) {
    }
}

// The leftovers of stopped saves that a change of passphrase kept (each
// holds a private key the key file lacks) open under the old passphrase:
// a WARNING names each. The change is made: a logging failure does not undo it.
void name_kept_leftovers(const std::vector<std::string>& kept) {
    try {
        warn_each(logger("zelvo.ebics"), kept,
                  "%s beside the key file was kept: it holds private keys that the key file lacks (a save that was "
                  "stopped), and it opens under the old passphrase: keep those keys elsewhere and remove it");
    } catch (py::error_already_set&) {
    }
}

// Whether the key file on disk holds exactly the key ring's content: every
// private set in it then opens as the one in memory does.
bool key_file_is_current(py::handle self, py::handle keys) {
    py::object keyfile = self.attr("_keyfile");
    if (keyfile.is_none() || !text_keys_only(keys)) return false;
    try {
        const std::string path = fs_path(keyfile);
        const std::string text = kr::key_file_text(json_from_py(keys));
        const std::string shown = shown_path(path);
        std::optional<std::string> raw =
            without_host_lock([&] { return kr::read_key_file(path, check_host_signals, nullptr, shown); });
        // The file's list of keys removed on purpose is no key set.
        return raw && kr::key_file_text(kr::key_sets_of(kr::parse_key_file(*raw))) == text;
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        return false;
    }
}

py::object change_passphrase(Call& a) {
    py::handle self = a.self();
    if (!truth(a["passphrase"])) throw ValueError("passphrase required");
    RingLock lock(self);
    const kr::OneSave once;
    py::object keys = self.attr("_keys");
    // The key ring as it is under the old passphrase: what the copies beside
    // the key file are judged by.
    const std::string before = text_keys_only(keys) ? kr::key_file_text(json_from_py(keys)) : std::string();
    const std::shared_ptr<const core::Pbkdf2> old_pbkdf = pbkdf2_of(self.attr("_pbkdf"));
    // Every private set read under the old passphrase ...
    std::vector<std::pair<py::object, py::object>> sets;
    for (py::handle name : new_list(keys)) {
        if (!PyUnicode_Check(name.ptr()) || utf8(name).rfind('#', 0) != 0) continue;
        py::object keyset = call_back_with(self.attr("__getitem__"), name);
        sets.emplace_back(py::reinterpret_borrow<py::object>(name), keyset);
    }
    py::object fresh = scope()["PBKDF2"](a["passphrase"]);
    std::shared_ptr<const core::Pbkdf2> pbkdf = pbkdf2_of(fresh);
    // ... wrapped again under the new one, all before anything changes ...
    std::vector<std::pair<py::object, py::object>> stored;
    for (auto& [name, keyset] : sets) {
        if (keyset.is_none()) continue;
        py::object upper = name.attr("upper")();
        stored.emplace_back(upper, stored_set(self, keyset, true, pbkdf.get()));
    }
    // Copies left until now go before the key file changes when it is whole
    // on disk: a process killed right after the write below must not leave
    // them under the old passphrase for good.
    // The leftovers of killed saves beside it are not needed then either.
    // A leftover that holds a private key the key file lacks (a change by
    // hand whose store was stopped after the bank took the key) is the only
    // copy of that key: it stays, and a WARNING below says what it is.
    std::vector<std::string> kept_leftovers;
    if (key_file_is_current(self, keys)) {
        remove_old_copies(self, before, old_pbkdf.get(), false);
        const std::string path = fs_path(self.attr("_keyfile"));
        const std::string text = kr::key_file_text(json_from_py(keys));
        std::shared_ptr<const core::Pbkdf2> former = pbkdf2_of(self.attr("_pbkdf"));
        without_host_lock([&] {
            try {
                kr::remove_leftovers_keeping_keys(path, text, former.get(), &kept_leftovers);
            } catch (const Error&) {
                // The save below meets what stands in the way.
            }
        });
    }
    // ... then swapped in and written once.
    py::object previous = self.attr("_pbkdf");
    py::setattr(self, "_pbkdf", fresh);
    if (stored.empty()) {
        remove_old_copies(self, before, old_pbkdf.get());
        name_kept_leftovers(kept_leftovers);
        return py::none();
    }
    Undo undo(keys);
    try {
        // The save knows the keys it writes are the same, wrapped anew.
        const Rewrapping rewrapped(self, pbkdf2_of(previous));
        write_through(self, keys, undo, [&] {
            for (auto& [name, set] : stored) {
                undo.note(name);
                set_item(keys, name, set);
            }
        });
    } catch (...) {
        py::setattr(self, "_pbkdf", previous);
        throw;
    }
    remove_old_copies(self, before, old_pbkdf.get());
    name_kept_leftovers(kept_leftovers);
    return py::none();
}

}  // namespace

void init_keyring_passphrase(ClassBuilder& c) {
    c.method("change_passphrase", "self, passphrase: str",
             "Changes the passphrase by which all private keys are encrypted.\n"
             "If a passphrase is omitted, it is left unchanged. The key ring is\n"
             "automatically updated and saved.\n\n"
             ":param passphrase: The new passphrase.",
             change_passphrase);
}

}  // namespace zelvo::bind::ebics
