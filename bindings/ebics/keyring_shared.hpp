// What the files of the key ring's binding share (keyring.cpp: the key ring
// and its sets; keyring_passphrase.cpp: the change of passphrase): the lock
// of a key ring, the undo of a change whose save fails, and the helpers both
// call. Nothing outside them includes it.
#pragma once

#include "ebics.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/object_lock.hpp"
#include "zelvo/ebics/crypto.hpp"

namespace zelvo::bind::ebics {

using RingLock = ObjectLock;

// Entries of the key dictionary as they were, to be put back when the key
// file cannot be written (so memory and file never part).
class Undo {
public:
    explicit Undo(py::object keys) : keys_(std::move(keys)) {}
    void note(py::handle name) {
        py::object n = py::reinterpret_borrow<py::object>(name);
        for (const auto& e : entries_)
            if (e.first.equal(n)) return;
        entries_.emplace_back(n, has_item(keys_, n) ? get_item(keys_, n) : py::object());
    }
    // Puts every noted entry back, newest first; the error being raised
    // stays the one the caller sees.
    void restore() noexcept {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            try {
                if (it->second) set_item(keys_, it->first, it->second);
                else if (has_item(keys_, it->first)) del_item(keys_, it->first);
            } catch (py::error_already_set&) {
            }
        }
        PyErr_Restore(type, value, trace);
    }

private:
    py::object keys_;
    std::vector<std::pair<py::object, py::object>> entries_;
};

// Runs `change`, then the key ring's _write; when either fails, the noted
// entries go back before the error reaches the caller.
template <class Change>
void write_through(py::handle self, py::object keys, Undo& undo, Change change) {
    try {
        change();
        call_back_with(self.attr("_write"), keys);
    } catch (py::error_already_set& e) {
        e.restore();
        undo.restore();
        throw py::error_already_set();
    } catch (abi::__forced_unwind&) {
        throw;  // the host ends this thread: its objects are not touched
    } catch (...) {
        undo.restore();
        throw;
    }
}

// A key file's name as a message shows it: the host's name for it (bytes
// that are no UTF-8 as the surrogates os.fsdecode gives them), so that the
// message reads back as that name.
std::string shown_path(const std::string& native);

// The stored form of a key set under `pbkdf`, checked key by key before
// anything changes.
py::object stored_set(py::handle self, py::handle keyset, bool private_set, const zelvo::ebics::Pbkdf2* pbkdf);

// Whether the key ring `keyring` holds the private set `name` as it took it in
// from its key file (another process stored it there) and its caller has
// not read it since: false for any other mapping.
bool taken_in_unread(py::handle keyring, py::handle name);

// What another process changed in the key file of the key ring `keyring`
// since it last read or wrote it, taken in as loading it again would (sets
// taken in so are noted as unread); nothing for any other mapping.
void take_in_key_file(py::handle keyring);

// Whether every mapping inside `v` has text keys only (see keyring.cpp).
bool text_keys_only(py::handle v, int depth = 0);

// The deriver of the passphrase that the key file of the key ring `self` is
// under while a change of its passphrase is being saved; null otherwise.
std::shared_ptr<const zelvo::ebics::Pbkdf2> former_pbkdf(py::handle self);

}  // namespace zelvo::bind::ebics
