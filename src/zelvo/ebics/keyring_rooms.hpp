// What the key ring's rooms share (keyring_sets.cpp, keyring_file.cpp,
// keyring_beside.cpp, keyring_merge.cpp); nothing outside them includes it.
#pragma once

#include <openssl/crypto.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelvo/ebics/keyring.hpp"

namespace zelvo::ebics::keyring {

// ---------------------------------------------------------------------------
// The key sets (keyring_sets.cpp)

// Wipes a secret when it goes out of scope.
struct Cleansed {
    std::string& s;
    ~Cleansed() { OPENSSL_cleanse(s.data(), s.size()); }
};

// A legacy blob (IV and ciphertext, 1000 iterations) unwrapped: the current
// blob layout with the count, masked with the IV's first three bytes, in front.
std::string legacy_plain(const Pbkdf2& pbkdf, const json::Value& member);

// The digest of the plain key of a wrapped key that this process made or
// opened (by the Base64 of its blob; salted with a secret of this process);
// nothing for a blob it never met (see KnownBlobs).
std::optional<std::string> known_digest(const std::string& blob);

// What stands for a private key's record when two are compared without
// unwrapping: its wrapped blob (each wrap has a salt of its own, so the same
// blob is the same key), or the record's text where it has none.
std::string record_identity(const json::Value& record);

// The "version" of a key record ("" where it has none).
std::string record_version(const json::Value& record);

// The records of a key set (none where it is no object).
std::vector<const json::Value*> records_of(const json::Value& set);

bool is_private_name(std::string_view name);

// A private key (PKCS#8) known by its public part: the lower-case hex of the
// SHA-256 that the bank's letters print for it; nothing for bytes that are
// no RSA key. Unlike a stored blob, which each wrap makes anew, it stays the
// same under every passphrase and every name.
std::optional<std::string> public_identity(std::string_view der);

// Whether `keys` holds a private key.
bool holds_private_keys(const json::Value* keys);

// The private keys of the records that one comparison of the key file
// unwraps, each once, by record identity; wiped when it ends.
class Unwrapped {
public:
    explicit Unwrapped(const Pbkdf2* pbkdf) : pbkdf_(pbkdf) {}
    ~Unwrapped() {
        for (auto& [identity, key] : keys_)
            if (key) OPENSSL_cleanse(key->der.data(), key->der.size());
    }
    Unwrapped(const Unwrapped&) = delete;
    Unwrapped& operator=(const Unwrapped&) = delete;

    bool can_unwrap() const { return pbkdf_ != nullptr; }

    // Unwraps those of `records` not unwrapped yet, side by side.
    void unwrap(const std::vector<const json::Value*>& records) {
        if (pbkdf_ == nullptr) return;
        std::vector<const json::Value*> todo;
        std::unordered_set<std::string> asked;
        for (const json::Value* record : records) {
            std::string identity = record_identity(*record);
            if (keys_.count(identity) == 0 && asked.insert(identity).second) todo.push_back(record);
        }
        std::vector<ReadOutcome> plain = read_records(todo, true, pbkdf_);
        for (std::size_t i = 0; i < todo.size(); ++i) {
            std::optional<PlainKey>& key = keys_[record_identity(*todo[i])];
            if (!plain[i].error && plain[i].key) key = std::move(plain[i].key);
            if (plain[i].key) OPENSSL_cleanse(plain[i].key->der.data(), plain[i].key->der.size());
        }
    }

    // The plain key of a record unwrapped before; null where it did not open.
    const PlainKey* plain(const json::Value& record) const {
        auto at = keys_.find(record_identity(record));
        return at == keys_.end() || !at->second ? nullptr : &*at->second;
    }

private:
    const Pbkdf2* pbkdf_;
    std::unordered_map<std::string, std::optional<PlainKey>> keys_;
};

// Whether every key of the private set `set` opens under the key ring's
// passphrase (and `check_key` takes it).
bool opens_under(const json::Value& set, Unwrapped& unwrapped,
                 const std::function<void(std::string_view der)>& check_key);

// Whether two private sets hold the same keys, wrapped apart (two processes
// that converted the same file of the older layout, or stored the same
// keys): each key as the passphrase unwraps it, with its version and
// certificates.
bool same_keys(const json::Value* a, const json::Value* b, Unwrapped& unwrapped);

// ---------------------------------------------------------------------------
// The key file's bytes (keyring_file.cpp)

// The whole content of the open file at `fd`, read from its start
// (key_file_too_large once it is past `limit`).
std::string read_from_start(int fd, const std::string& path, std::uint64_t limit = UINT64_MAX,
                            std::string_view shown = {});

// The refusal of a key file larger than key_file_limit (ErrnoError EFBIG
// naming it), and of one that is no regular file (a folder: EISDIR; a FIFO,
// a device, a socket: EINVAL), for a load: never read as an empty key ring.
[[noreturn]] void key_file_too_large(const std::string& path, std::string_view shown, std::uint64_t size);
void refuse_odd_key_file(const struct stat& st, const std::string& path, std::string_view shown);

// A save that cannot write anything, refused before it tries: the key file
// on a read-only file system (its folder, for a new one).
void refuse_read_only(const std::string& path);

// A key file of the owner of its folder, saved by another user who may
// write the folder: refused, naming the owner.
void refuse_owners_file(const std::string& path);

// The key file's bytes kept beside it as "<file>.put-back-<16 random hex
// digits>" before a save that keeps this key ring's keys writes over them;
// false where the folder may not be written.
bool keep_put_back(const std::string& path, std::string_view bytes);

bool same_id(const FileId& a, const FileId& b);

// ---------------------------------------------------------------------------
// The files beside the key file (keyring_beside.cpp)

// The most that a file beside the key file which the library reads as a
// copy of it (a killed writer's leftover, a recovery copy, a conversion's
// copy) may hold: anything larger is passed over unread. A key file holds a
// few sets of a few keys: a 4096-bit key wrapped is about 3.5 KB as Base64, a
// certificate about 2 KB, so a set with certificate chains is some tens of
// KB, and even hundreds of backup sets stay within a few MB. 16 MiB is far
// beyond any key file, and all that a store reads of each such file.
constexpr std::uint64_t key_file_limit = std::uint64_t{16} << 20;

// The INFO "<path> is passed over unread: <why>", said once while a OneSave
// lives on this thread, and at every call outside one.
void passed_over(const std::string& path, std::string_view why);

// Whether the leftover `base` of a killed writer in the folder open at
// `folder` (shown as `name`; open at `fd`, or -1 for anything but a regular
// file) holds a private key that the key file's new `text` lacks: then it
// stays, named by an INFO (`holds_keys` set). See keyring_beside.cpp.
bool keeps_lost_keys(int folder, int fd, const std::string& base, const std::string& name, std::string_view text,
                     bool* holds_keys = nullptr, const Pbkdf2* pbkdf = nullptr);

// The temporary files of killed writers of copies beside the key file
// removed, in one look at its folder: those of conversions' copies
// ("<key file>.legacy.new-*", ...) and of put-back copies
// ("<key file>.put-back-<16 hex>.new-<16 hex>"), the saver's or the folder
// owner's, regular, opened without following a link, none that a live
// writer holds by its flock; but one that holds a private key the key file's
// content `text` lacks (unwrapped under `pbkdf` where its blob is new), and
// a conversion's that holds an A005 key beside an A006 one: those stay,
// named by an INFO, as anything that may not be read does.
void remove_copy_temporaries(const std::string& path, std::string_view text, const Pbkdf2* pbkdf);

// Whether the file text `copy` (a key file of either layout) holds a private
// key that the key file's content `text` lacks under every name: by stored
// blob, and with `pbkdf`, unwrapped (a copy of the older layout is judged
// only where its keys open under `pbkdf`). See keyring_merge.cpp.
bool copy_holds_lost_keys(std::string_view copy, std::string_view text, const Pbkdf2* pbkdf);


// ---------------------------------------------------------------------------
// What a save keeps (keyring_merge.cpp)

// `mine` with the private keys it no longer holds since `seen` listed as
// removed on purpose (see keyring_merge.cpp).
json::Value with_own_removals(const Seen& seen, const json::Value& mine, const Pbkdf2* pbkdf, const Pbkdf2* former);

// The text a save of `mine` (file text `text`) writes over the key file at
// `path` whose whole content, read under its exclusive flock, is `current`,
// changed since `seen`: the merge, or (`keep`) this key ring's keys with the
// file as it was kept beside it. `merged` gets the content where it is not
// `text`'s. `unread` and `former` as save_key_file takes them. Refusals as save_key_file
// tells them.
std::string text_over_changed(const std::string& path, std::string_view shown, const Seen& seen,
                              const std::string& current, const std::string& text, const json::Value* mine,
                              const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key,
                              bool keep, const std::vector<std::string>& unread,
                              std::optional<json::Value>& merged, const Pbkdf2* former = nullptr);

// A save over a key file as this key ring last saw it (`seen`): `mine`
// without the backup sets named in `unread` (its caller never read or stored
// them) whose every key a backup that this save adds or changes holds;
// nothing where none is left out. See drop_second_copies.
std::optional<json::Value> without_second_copies(const Seen& seen, const json::Value& mine,
                                                 const std::vector<std::string>& unread, const Pbkdf2* pbkdf);

}  // namespace zelvo::ebics::keyring
