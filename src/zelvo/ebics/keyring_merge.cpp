// The one decision of what a save keeps: the file as another process left
// it merged with this key ring's changes, the marks of keys removed on
// purpose (and of keys a change of passphrase wrapped anew), what counts as
// a lost private key, and the refusals, among them the one whose advice is
// keep_keys, with what such a save then writes.
//
// What holds here: no private key that this key ring holds is merged away
// unless the file marks it removed on purpose, whatever the name of its set
// (refuse_lost_keys says that once, for every save and live load); while the
// file lacks such a key, the refusal is the keep-keys one and comes before
// every other; a save or live load that meets another process's changes
// takes them in set by set, and refuses where the same set changed on both
// sides; a backup set that only repeats keys a backup of this save holds is
// kept once. Nothing here writes a file but through keyring_file.cpp.
#include <array>
#include <cerrno>
#include <cstring>

#include "zelvo/ebics/keyring.hpp"
#include "zelvo/ebics/keyring_rooms.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::ebics::keyring {

namespace {

bool same_set(const json::Value* a, const json::Value* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return key_file_text(*a) == key_file_text(*b);
}

// The records of every private set of `keys`, in order.
std::vector<const json::Value*> private_records(const json::Value& keys) {
    std::vector<const json::Value*> out;
    for (const auto& [name, set] : keys.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) out.push_back(record);
    return out;
}

// What the refusal of a save or load that would lose private keys says to do.
const std::string keep_advice =
    "To keep the keys this process holds, save its key ring with keyring.save(keep_keys=True): the key file then "
    "holds every key of the key ring, and the file as it is now is kept beside it as <key file>.put-back-<random> "
    "where its folder may be written";

// The words of every refusal that asks to load the key file again; said
// only through Refusal::load_again (below), which looks for lost keys first.
[[noreturn]] void changed_since_loaded(std::string_view shown, const std::string& why) {
    throw RuntimeError("the key file " + std::string(shown) + " changed since it was loaded (" + why +
                       ") and must be loaded again");
}

// The member of the key file that lists the private keys that processes of
// this library removed or replaced there on purpose (`del`, a set stored over
// another): the SHA-256 of each key's stored blob, never the blob itself. A
// running key ring that still holds such a key takes its removal in; a key
// that the file lacks without such a mark was lost by a copy put back. It is
// no key set (no "#", "@" or "~" in front), so every version of this library
// passes over it and keeps it as it is.
constexpr std::string_view removal_member = "_removed_private_keys";
constexpr std::size_t removal_marks_kept = 1024;

std::string removal_mark(const json::Value& record) { return hexlify(crypto::sha256(record_identity(record))); }

// The marks listed in `keys`, in order (anything else in the list is passed over).
std::vector<std::string> removal_marks(const json::Value& keys) {
    std::vector<std::string> out;
    if (keys.kind() != json::Value::Kind::Object) return out;
    const json::Value* list = keys.find(removal_member);
    if (list == nullptr || list->kind() != json::Value::Kind::Array) return out;
    for (const json::Value& item : list->items())
        if (item.kind() == json::Value::Kind::String) out.push_back(item.as_string());
    return out;
}

// A change of passphrase removes no key, yet the blobs it leaves behind are
// gone from the file: another running key ring that still holds them must
// tell that from a copy put back under another passphrase. So the change
// notes them in the same list, as one item of its own that names no removal,
// {"rewrapped": [<mark>, ...]}, which earlier versions pass over. Besides
// the marks of the blobs, it names every key the changed file holds by its
// public part (public_identity): a key ring that holds one of them under a
// blob the change never met (it missed a key change that kept the key under
// a backup name, wrapped anew) knows it by that. The newest few such items
// are kept.
constexpr std::string_view rewrap_member = "rewrapped";
constexpr std::size_t rewraps_kept = 4;

// The passphrase changes noted in `keys`, in order.
std::vector<json::Value> rewraps_noted(const json::Value& keys) {
    std::vector<json::Value> out;
    if (keys.kind() != json::Value::Kind::Object) return out;
    const json::Value* list = keys.find(removal_member);
    if (list == nullptr || list->kind() != json::Value::Kind::Array) return out;
    for (const json::Value& item : list->items())
        if (item.kind() == json::Value::Kind::Object)
            if (const json::Value* marks = item.find(rewrap_member); marks != nullptr && marks->kind() == json::Value::Kind::Array)
                out.push_back(item);
    return out;
}

// The marks of the blobs that passphrase changes noted in `keys` left behind.
std::vector<std::string> rewrapped_marks(const json::Value& keys) {
    std::vector<std::string> out;
    for (const json::Value& item : rewraps_noted(keys))
        for (const json::Value& mark : item.find(rewrap_member)->items())
            if (mark.kind() == json::Value::Kind::String) out.push_back(mark.as_string());
    return out;
}

// `keys` with its list set to `marks` (each once, the newest kept) and the
// passphrase changes `rewraps` (each once, the newest kept), in place of the
// one it has; no list where there is nothing to list.
json::Value with_removal_marks(const json::Value& keys, const std::vector<std::string>& marks,
                               const std::vector<json::Value>& rewraps = {}) {
    std::vector<std::string> unique;
    std::unordered_set<std::string> had;
    for (auto it = marks.rbegin(); it != marks.rend() && unique.size() < removal_marks_kept; ++it)
        if (had.insert(*it).second) unique.push_back(*it);
    std::vector<const json::Value*> changes;
    std::unordered_set<std::string> seen_changes;
    for (auto it = rewraps.rbegin(); it != rewraps.rend() && changes.size() < rewraps_kept; ++it)
        if (seen_changes.insert(key_file_text(*it)).second) changes.push_back(&*it);
    json::Value::Object out;
    for (const auto& [name, value] : keys.members())
        if (name != removal_member) out.emplace_back(name, value);
    if (!unique.empty() || !changes.empty()) {
        json::Value::Array list;
        for (auto it = changes.rbegin(); it != changes.rend(); ++it) list.push_back(**it);
        for (auto it = unique.rbegin(); it != unique.rend(); ++it) list.emplace_back(*it);
        out.emplace_back(std::string(removal_member), json::Value::array(std::move(list)));
    }
    return json::Value::object(std::move(out));
}

// The passphrase changes noted in each of `sources`, in order.
std::vector<json::Value> rewraps_of(std::initializer_list<const json::Value*> sources) {
    std::vector<json::Value> out;
    for (const json::Value* keys : sources)
        for (json::Value& item : rewraps_noted(*keys)) out.push_back(std::move(item));
    return out;
}

// The private sets of `mine` with a key that `result` no longer holds under
// any name: its stored blob is nowhere in `result`, nor, unwrapped, its key.
std::vector<std::string> sets_losing_keys(const json::Value& mine, const json::Value& result, Unwrapped& unwrapped,
                                         const std::unordered_set<std::string>& recorded) {
    std::unordered_set<std::string> kept, held;
    std::vector<const json::Value*> theirs;  // records of `result` that `mine` does not hold as they are
    for (const auto& [name, set] : mine.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) held.insert(record_identity(*record));
    for (const auto& [name, set] : result.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) {
                kept.insert(record_identity(*record));
                if (held.count(record_identity(*record)) == 0) theirs.push_back(record);
            }
    std::vector<std::pair<std::string, const json::Value*>> missing;
    for (const auto& [name, set] : mine.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set))
                if (kept.count(record_identity(*record)) == 0 && recorded.count(removal_mark(*record)) == 0)
                    missing.emplace_back(name, record);
    if (!missing.empty() && !unwrapped.can_unwrap()) {
        // A key ring without passphrase cannot open the keys to compare them:
        // they count as kept where the file holds, for each key version, at
        // least as many keys that this key ring does not hold as it misses.
        std::unordered_map<std::string, long> spare;
        for (const json::Value* record : theirs) ++spare[record_version(*record)];
        for (const auto& m : missing) --spare[record_version(*m.second)];
        bool enough = true;
        for (const auto& [version, count] : spare) enough = enough && count >= 0;
        if (enough) missing.clear();
    }
    if (!missing.empty() && unwrapped.can_unwrap()) {
        // The same keys wrapped apart (a backup copied from a set, a set
        // stored again): compared unwrapped, the file's own records first.
        std::vector<const json::Value*> wanted = theirs;
        for (const auto& m : missing) wanted.push_back(m.second);
        unwrapped.unwrap(wanted);
        // Keys that a change of passphrase noted by their public part: the
        // file holds them wrapped anew, under the new passphrase.
        std::erase_if(missing, [&](const std::pair<std::string, const json::Value*>& m) {
            const PlainKey* key = unwrapped.plain(*m.second);
            if (key == nullptr) return false;
            const std::optional<std::string> identity = public_identity(key->der);
            return identity && recorded.count(*identity) != 0;
        });
        auto found_among = [&](const PlainKey& key, const std::vector<const json::Value*>& records) {
            for (const json::Value* record : records)
                if (const PlainKey* other = unwrapped.plain(*record); other != nullptr && other->der == key.der)
                    return true;
            return false;
        };
        auto still_missing = [&](const std::vector<const json::Value*>& among) {
            std::vector<std::pair<std::string, const json::Value*>> left;
            for (const auto& m : missing) {
                const PlainKey* key = unwrapped.plain(*m.second);
                if (key == nullptr || !found_among(*key, among)) left.push_back(m);
            }
            return left;
        };
        missing = still_missing(theirs);
        if (!missing.empty()) {
            // The same key twice in this key ring, one of them kept as it is.
            std::vector<const json::Value*> rest;
            for (const auto& [name, set] : result.members())
                if (is_private_name(name))
                    for (const json::Value* record : records_of(set))
                        if (held.count(record_identity(*record)) != 0) rest.push_back(record);
            unwrapped.unwrap(rest);
            missing = still_missing(rest);
        }
    }
    std::vector<std::string> names;
    for (const auto& m : missing)
        if (names.empty() || names.back() != m.first) names.push_back(m.first);
    return names;
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// The one rule for a private key that this key ring holds and the file (as
// a merge would leave it, `result`) lacks under every name: unless the file
// as it is now (`now`) names it removed on purpose (or wrapped anew by a
// change of passphrase), the loss is refused with the advice that keeps it,
// whatever the name of its set ("#USER", pending keys, a backup, any other)
// and whether a save or a load of a live key ring meets it: a set is never
// judged removed by its name. With `keep` (a save asked to keep this key
// ring's keys) such a loss is returned as true instead, for the caller to
// write this key ring's keys. Every merge of a save and of a live load
// passes through here.
bool refuse_lost_keys(std::string_view shown, const json::Value& mine, const json::Value& now,
                      const json::Value& result, Unwrapped& unwrapped, bool keep = false, bool cut = false) {
    std::vector<std::string> marks = removal_marks(now);
    for (std::string& mark : rewrapped_marks(now)) marks.push_back(std::move(mark));
    const std::vector<std::string> losing =
        sets_losing_keys(mine, result, unwrapped, std::unordered_set<std::string>(marks.begin(), marks.end()));
    if (losing.empty()) return false;
    if (keep) return true;
    throw RuntimeError("the key file " + std::string(shown) + " no longer holds private keys that this process holds (" +
                       (losing.size() == 1 ? "key set " : "key sets ") + listed(losing) +
                       (cut ? "): a writer was stopped while it wrote the file in place, and no whole content of it "
                              "is left anywhere"
                            : "): it was probably replaced while this process ran (a backup or another copy put back, "
                              "an editor's save)") +
                       ", and nothing was written. " + keep_advice);
}

// The records of the private sets of `mine` that the operation being saved
// brought in: keys the key ring did not hold in the file as it last saw it
// (`base`), by blob or, where a blob is new, unwrapped. A refused operation
// that is repeated after the key file is loaded again brings them anew;
// every other key of `mine` is one the key ring held before it.
json::Value::Object brought_in(const json::Value& mine, const json::Value& base, const Pbkdf2* pbkdf) {
    std::unordered_set<std::string> before;
    std::vector<const json::Value*> old_records, new_records;
    for (const auto& [name, set] : base.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set))
                if (before.insert(record_identity(*record)).second) old_records.push_back(record);
    for (const auto& [name, set] : mine.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set))
                if (before.count(record_identity(*record)) == 0) new_records.push_back(record);
    if (!new_records.empty() && pbkdf != nullptr && !old_records.empty()) {
        Unwrapped both(pbkdf);
        both.unwrap(old_records);
        both.unwrap(new_records);
        std::unordered_set<std::string_view> held;
        for (const json::Value* record : old_records)
            if (const PlainKey* key = both.plain(*record)) held.insert(key->der);
        std::erase_if(new_records, [&](const json::Value* record) {
            const PlainKey* key = both.plain(*record);
            return key != nullptr && held.count(key->der) != 0;
        });
    }
    json::Value::Object out;
    for (std::size_t i = 0; i < new_records.size(); ++i) {
        json::Value::Object alone;
        alone.emplace_back("A", *new_records[i]);
        out.emplace_back("#\x01" + std::to_string(i), json::Value::object(std::move(alone)));
    }
    return out;
}

// What a merge knows when it must refuse: every refusal of a save or of a
// live load is said here, in load_again, which first makes sure that doing
// what it asks (letting go of the key ring, loading the key file again and
// repeating the operation) loses no private key: where the key ring holds
// one that the file as it is now lacks under every name (and that the
// operation did not bring in itself), the refusal is the keep-keys one, or,
// with `keep`, load_again returns true for the caller to write `mine`.
// While a change of passphrase is saved (`former`), the keys it would lose
// are those of the key ring as it stands once the change is refused: the
// file as it last saw it, under the former passphrase.
struct Refusal {
    std::string_view shown;
    const json::Value* mine;  // null: no key sets of this key ring to lose
    const json::Value* base;  // the file as this key ring last saw it
    const json::Value* now;   // the file as it is now (no key sets where it cannot be read)
    Unwrapped& unwrapped;
    const Pbkdf2* pbkdf;
    const Pbkdf2* former;
    bool keep = false;
    bool cut = false;  // a file that a writer stopped while it wrote it in place

    bool load_again(const std::string& why) const {
        if (mine != nullptr && mine->kind() == json::Value::Kind::Object && holds_private_keys(mine)) {
            json::Value::Object after = now->kind() == json::Value::Kind::Object && !is_legacy(*now)
                                            ? now->members()
                                            : json::Value::Object{};
            if (former != nullptr && base->kind() == json::Value::Kind::Object) {
                Unwrapped before(former);
                if (refuse_lost_keys(shown, *base, *now, json::Value::object(std::move(after)), before, keep, cut))
                    return true;
            } else {
                for (auto& member : brought_in(*mine, *base, pbkdf)) after.push_back(std::move(member));
                const json::Value kept = json::Value::object(std::move(after));
                if (refuse_lost_keys(shown, *mine, *now, kept, unwrapped, keep, cut)) return true;
                // And the key ring as it stands once the call is refused (its
                // change undone): the keys it held before, also those that
                // the call removed or replaced.
                if (base->kind() == json::Value::Kind::Object &&
                    refuse_lost_keys(shown, *base, *now, kept, unwrapped, keep, cut))
                    return true;
            }
        }
        changed_since_loaded(shown, why);
    }

    // The refusal where this key ring has no key sets to lose (content that
    // only the host's encoder writes).
    [[noreturn]] static void with_no_keys(std::string_view shown, const std::string& why) {
        Unwrapped none(nullptr);
        const json::Value empty = json::Value::object();
        Refusal{shown, nullptr, &empty, &empty, none, nullptr, nullptr}.load_again(why);
        changed_since_loaded(shown, why);  // (never reached)
    }
};

// Whether the private keys of a file of the older layout (`legacy`) are
// exactly those of `mine`, each unwrapped: a backup from before the
// conversion that lacks none of this key ring's keys and holds no other.
bool legacy_holds_the_same_keys(const json::Value& legacy, const json::Value& mine, const Pbkdf2* pbkdf,
                                Unwrapped& unwrapped) {
    if (pbkdf == nullptr) return false;
    std::vector<std::string> theirs;
    bool same = true;
    try {
        for (std::string_view version : {"X002", "E002", "A005", "A006"})
            if (const json::Value* member = legacy.find(version)) theirs.push_back(legacy_plain(*pbkdf, *member));
    } catch (const Error&) {
        same = false;
    }
    std::vector<const json::Value*> records;
    for (const auto& [name, set] : mine.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) records.push_back(record);
    unwrapped.unwrap(records);
    std::unordered_set<std::string> held;
    for (const json::Value* record : records) {
        const PlainKey* key = unwrapped.plain(*record);
        if (key == nullptr) {
            same = false;
            break;
        }
        held.insert(key->der);
    }
    if (same) {
        std::unordered_set<std::string> found(theirs.begin(), theirs.end());
        same = !held.empty() && found == held;
    }
    for (std::string& plain : theirs) OPENSSL_cleanse(plain.data(), plain.size());
    return same;
}

bool is_backup_name(std::string_view name) { return name.starts_with("#USER_BACKUP_"); }

// Each name of the file as it is now, of this key ring and of the file as it
// last saw it, once, with its set on each side (none where it is absent).
struct Sides {
    std::vector<std::string> names;
    std::unordered_map<std::string, std::array<const json::Value*, 3>> sets;
};

Sides sides_of(const json::Value& now, const json::Value& mine, const json::Value& base) {
    Sides out;
    auto note = [&](const json::Value& v, std::size_t side) {
        for (const auto& member : v.members()) {
            if (member.first == removal_member) continue;
            auto [at, added] = out.sets.try_emplace(member.first, std::array<const json::Value*, 3>{});
            if (added) out.names.push_back(member.first);
            at->second[side] = &member.second;
        }
    };
    note(now, 0);
    note(mine, 1);
    note(base, 2);
    return out;
}

// The certificates of a record as the file holds them ("" where it has none).
std::string certs_text(const json::Value& record) {
    const json::Value* certs = record.kind() == json::Value::Kind::Object ? record.find("certs") : nullptr;
    return certs != nullptr ? key_file_text(*certs) : std::string();
}

// Whether the private sets of `ours` hold every record of the set `set`
// whole: its key (by blob, or unwrapped), its certificates and its version.
// A set whose records another holds with the key alone (no certificates, or
// others) is no second copy: leaving it out would drop what only it holds.
bool holds_whole(const json::Value& set, const json::Value& ours, Unwrapped& unwrapped) {
    const std::vector<const json::Value*> records = records_of(set);
    if (records.empty()) return false;
    const std::vector<const json::Value*> theirs = private_records(ours);
    std::vector<const json::Value*> all = theirs;
    all.insert(all.end(), records.begin(), records.end());
    for (const json::Value* record : records) {
        bool found = false;
        for (const json::Value* other : theirs) {
            if (record_version(*other) != record_version(*record) || certs_text(*other) != certs_text(*record))
                continue;
            if (record_identity(*other) == record_identity(*record)) {
                found = true;
                break;
            }
            unwrapped.unwrap(all);
            const PlainKey* a = unwrapped.plain(*record);
            const PlainKey* b = unwrapped.plain(*other);
            if (a != nullptr && b != nullptr && a->der == b->der) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

// Backups stay bounded: a backup set that is a second copy of keys a backup
// this save adds or changes holds (every one of its records whole: the key,
// by blob or unwrapped, its certificates and its version) is left out of the
// merge `out`, where it is one that this key ring's caller never decided to
// keep:
//  - one the file gained since this key ring last saw it (another process's
//    copy of "#USER", or the set a race kept for its keys; also under a name
//    this key ring used, which the other process drew anew);
//  - one the file and this key ring hold as this key ring last saw it, whose
//    name is in `unread`: its caller never read or stored it since the key
//    ring was made or took it in (another process's copy of the "#USER" that
//    this caller copies now, loaded with the file).
// The keys stay in the file, under the name this save gives them. `sides`:
// each name's sets (the file's, this key ring's, as this key ring last saw
// the file). Nothing is left out by a key ring that cannot unwrap keys.
void drop_second_copies(json::Value::Object& out, const std::vector<std::string>& names,
                        const std::unordered_map<std::string, std::array<const json::Value*, 3>>& sides,
                        const std::unordered_set<std::string>& unread, Unwrapped& unwrapped) {
    if (!unwrapped.can_unwrap()) return;
    json::Value::Object added;
    std::vector<std::string> gained;
    for (const std::string& name : names) {
        if (!is_backup_name(name)) continue;
        const auto& [c, m, b] = sides.at(name);
        const bool mine_changed = !same_set(m, b), theirs_changed = !same_set(c, b);
        if (m != nullptr && mine_changed && (!theirs_changed || same_set(m, c))) added.emplace_back(name, *m);
        else if (c != nullptr && theirs_changed && !mine_changed) gained.push_back(name);
        else if (c != nullptr && !theirs_changed && !mine_changed && unread.count(name) != 0) gained.push_back(name);
    }
    if (added.empty() || gained.empty()) return;
    const json::Value ours = json::Value::object(std::move(added));
    std::unordered_set<std::string> dropped;
    for (const std::string& name : gained)
        if (holds_whole(*sides.at(name)[0], ours, unwrapped)) dropped.insert(name);
    std::erase_if(out, [&](const std::pair<std::string, json::Value>& member) { return dropped.count(member.first) != 0; });
}

// The key file as it is now (`current`, which changed since `seen`) with the
// sets that `mine` changed since `seen` put in. Nothing where `keep` is set
// and that would lose private keys of `mine` (the caller then writes `mine`).
// Every refusal goes through Refusal::load_again, which looks for lost keys
// first: while this key ring holds keys that the file lacks, no refusal asks
// to let go of it and load the file again. `former`: the passphrase `seen`
// is under while a change of passphrase is saved.
std::optional<json::Value> merged_key_sets(std::string_view shown, const Seen& seen, std::string_view current,
                                           const json::Value& mine, const Pbkdf2* pbkdf,
                                           const std::function<void(std::string_view der)>& check_key,
                                           bool keep = false, const std::unordered_set<std::string>& unread = {},
                                           const Pbkdf2* former = nullptr) {
    json::Value base = json::Value::object();
    json::Value now;
    Unwrapped unwrapped(pbkdf);
    const json::Value nothing = json::Value::object();
    Refusal refusal{shown, &mine, &base, &nothing, unwrapped, pbkdf, former, keep};
    if (mine.kind() != json::Value::Kind::Object) Refusal::with_no_keys(shown, "it cannot be read as a key file");
    try {
        if (seen.exists) base = parse_key_file(seen.text);
        now = parse_key_file(current);
    } catch (const Error&) {
        // Cut short, or no key file at all: it holds none of this key ring's
        // keys. One that still starts with the NUL of an in-place write was
        // cut by a writer that stopped (no whole content of it was found).
        refusal.cut = current.starts_with('\0');
        if (refusal.load_again("it cannot be read as a key file")) return std::nullopt;
    }
    if (is_legacy(now)) {
        // A file of the older layout put back (a backup from before the key
        // file was converted): none of its members is a key set. Where its
        // keys are this key ring's, it is what this key ring converted it to.
        if (legacy_holds_the_same_keys(now, mine, pbkdf, unwrapped)) return mine;
        if (refusal.load_again("it cannot be read as a key file")) return std::nullopt;
    }
    refusal.now = &now;
    const auto [names, sides] = sides_of(now, mine, base);
    json::Value::Object out;
    for (const std::string& name : names) {
        const auto& [c, m, b] = sides.at(name);
        const bool mine_changed = !same_set(m, b), theirs_changed = !same_set(c, b);
        const json::Value* taken = c;
        if (mine_changed) {
            if (theirs_changed && !same_set(m, c)) {
                if (!is_private_name(name) || !same_keys(m, c, unwrapped))
                    if (refusal.load_again("the key set " + name + " was changed there too")) return std::nullopt;
                // The same keys: theirs, as the file holds them.
            } else {
                taken = m;
            }
        } else if (theirs_changed && c != nullptr && is_private_name(name) && !opens_under(*c, unwrapped, check_key)) {
            if (refusal.load_again("its private keys are no longer under this key ring's passphrase"))
                return std::nullopt;
        }
        if (taken != nullptr) out.emplace_back(name, *taken);
    }
    drop_second_copies(out, names, sides, unread, unwrapped);
    // The removals that either side listed.
    std::vector<std::string> marks = removal_marks(now);
    for (std::string& mark : removal_marks(mine)) marks.push_back(std::move(mark));
    json::Value result = with_removal_marks(json::Value::object(std::move(out)), marks, rewraps_of({&now, &mine}));
    if (refuse_lost_keys(shown, mine, now, result, unwrapped, keep)) return std::nullopt;
    return result;
}

}  // namespace

// `mine` with the private keys it no longer holds since `seen` listed as
// removed on purpose (this key ring deleted or replaced their sets). A key
// that it still holds wrapped anew is no removal: kept under another name
// (a key change that keeps the old set as a backup, pending keys installed as
// "#USER") or wrapped under a new passphrase (`former` then opens what
// `seen` holds, `pbkdf` what `mine` holds). Those are told apart by their
// plain keys, unwrapped only where a stored blob of `seen` is gone from
// `mine`; a key that cannot be unwrapped counts as removed.
json::Value with_own_removals(const Seen& seen, const json::Value& mine, const Pbkdf2* pbkdf, const Pbkdf2* former) {
    if (!seen.exists || mine.kind() != json::Value::Kind::Object) return mine;
    json::Value base;
    try {
        base = parse_key_file(seen.text);
    } catch (const Error&) {
        return mine;
    }
    if (is_legacy(base)) return mine;
    std::unordered_set<std::string> held, before;
    for (const auto& [name, set] : mine.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) held.insert(record_identity(*record));
    std::vector<const json::Value*> gone, fresh, kept;
    json::Value::Array rewrapped;  // the marks of blobs that a new passphrase wrapped anew
    for (const auto& [name, set] : base.members())
        if (is_private_name(name))
            for (const json::Value* record : records_of(set)) {
                before.insert(record_identity(*record));
                if (held.count(record_identity(*record)) == 0) gone.push_back(record);
            }
    if (!gone.empty()) {
        // First by the keys this process met wrapped: those it still holds.
        std::unordered_set<std::string> digests;
        for (const auto& [name, set] : mine.members())
            if (is_private_name(name))
                for (const json::Value* record : records_of(set))
                    if (auto digest = known_digest(record_identity(*record))) digests.insert(std::move(*digest));
        std::vector<const json::Value*> unknown;
        for (const json::Value* record : gone) {
            const auto digest = known_digest(record_identity(*record));
            if (!digest || digests.count(*digest) == 0) unknown.push_back(record);
            else if (former != nullptr) rewrapped.emplace_back(removal_mark(*record));
        }
        gone = std::move(unknown);
    }
    if (!gone.empty() && pbkdf != nullptr) {
        // Each side unwrapped under its own passphrase: first the keys that
        // `mine` wrapped since (a key change, a new passphrase), then, for
        // what is still missing, the rest (a backup made before), of the
        // versions missing only.
        std::unordered_set<std::string> versions;
        for (const json::Value* record : gone) versions.insert(record_version(*record));
        for (const auto& [name, set] : mine.members())
            if (is_private_name(name))
                for (const json::Value* record : records_of(set))
                    if (versions.count(record_version(*record)) != 0)
                        (before.count(record_identity(*record)) == 0 ? fresh : kept).push_back(record);
        Unwrapped theirs(former != nullptr ? former : pbkdf), ours(pbkdf);
        std::unordered_set<std::string_view> plain;  // wiped with `ours`
        for (const std::vector<const json::Value*>* among : {&fresh, &kept}) {
            if (gone.empty() || among->empty()) continue;
            theirs.unwrap(gone);
            ours.unwrap(*among);
            for (const json::Value* record : *among)
                if (const PlainKey* key = ours.plain(*record)) plain.insert(key->der);
            std::vector<const json::Value*> removed;
            for (const json::Value* record : gone) {
                const PlainKey* key = theirs.plain(*record);
                if (key == nullptr || plain.count(key->der) == 0) removed.push_back(record);
                else if (former != nullptr) rewrapped.emplace_back(removal_mark(*record));
            }
            gone = std::move(removed);
        }
    }
    if (former != nullptr && pbkdf != nullptr && !rewrapped.empty()) {
        // The keys themselves, by their public part: another key ring that
        // holds one of them under a blob this key ring never met (it missed
        // a key change here that kept the key under a backup name, wrapped
        // anew) tells the change from a loss by them.
        const std::vector<const json::Value*> records = private_records(mine);
        Unwrapped held_now(pbkdf);
        held_now.unwrap(records);
        std::unordered_set<std::string> named;
        for (const json::Value* record : records)
            if (const PlainKey* key = held_now.plain(*record))
                if (std::optional<std::string> identity = public_identity(key->der);
                    identity && named.insert(*identity).second)
                    rewrapped.emplace_back(std::move(*identity));
    }
    std::vector<json::Value> rewraps = rewraps_of({&base, &mine});
    if (!rewrapped.empty()) {
        json::Value::Object change;
        change.emplace_back(std::string(rewrap_member), json::Value::array(std::move(rewrapped)));
        rewraps.push_back(json::Value::object(std::move(change)));
    }
    // The list the file held when this key ring last saw it goes on: the
    // key ring's own sets never carry it.
    std::vector<std::string> marks = removal_marks(base);
    for (std::string& mark : removal_marks(mine)) marks.push_back(std::move(mark));
    for (const json::Value* record : gone) marks.push_back(removal_mark(*record));
    if (marks.empty() && rewraps.empty()) return mine;
    return with_removal_marks(mine, marks, rewraps);
}

namespace {

// What a save that keeps this key ring's keys writes over a file that lacks
// some of them: `mine` whole, and the sets of the file as it is now
// (`current`) under names that `mine` does not use, so that another running
// process's keys that this key ring never saw stay in the key file (two
// processes that each keep their keys then end with both in it). `mine`
// carries the list of keys removed on purpose as this save writes it: the
// list of the file as the key ring last saw it and the key ring's own
// removals since. Left out (they stay in the copy kept beside the key
// file), so that a set this key ring dropped never comes back:
//  - a private set with a key listed there as removed, one that holds no key
//    this key ring does not hold (under any name: pending keys installed as
//    "#USER"), or one that does not open under this key ring's passphrase;
//  - every set of public keys: nothing tells one this key ring removed (bank
//    keys it activated: "~<host>" as "@<host>", a bank it dropped) from one
//    another process stored, and public keys are fetched from the bank again;
//  - everything of a file that cannot be read as a key file or is of the
//    older layout.
json::Value kept_with_theirs(const json::Value& mine, std::string_view current,
                             const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key) {
    json::Value now;
    try {
        now = parse_key_file(current);
    } catch (const Error&) {
        return mine;
    }
    if (now.kind() != json::Value::Kind::Object || is_legacy(now)) return mine;
    const std::vector<std::string> own = removal_marks(mine);
    const std::unordered_set<std::string> removed(own.begin(), own.end());
    Unwrapped unwrapped(pbkdf);
    json::Value::Object out = mine.members();
    bool added = false;
    for (const auto& [name, set] : now.members()) {
        if (name == removal_member || mine.find(name) != nullptr) continue;
        if (!is_private_name(name)) continue;
        bool theirs = set.kind() == json::Value::Kind::Object && !records_of(set).empty();
        for (const json::Value* record : records_of(set))
            theirs = theirs && removed.count(removal_mark(*record)) == 0;
        if (!theirs || !opens_under(set, unwrapped, check_key)) continue;
        json::Value::Object alone;
        alone.emplace_back(name, set);
        if (sets_losing_keys(json::Value::object(std::move(alone)), mine, unwrapped, removed).empty()) continue;
        out.emplace_back(name, set);
        added = true;
    }
    if (!added) return mine;
    std::vector<std::string> marks = removal_marks(now);
    for (const std::string& mark : own) marks.push_back(mark);
    return with_removal_marks(json::Value::object(std::move(out)), marks, rewraps_of({&now, &mine}));
}

// The first private set of the key file text `left` with a key that the
// text `written` holds under no name, not even wrapped apart, and did not
// remove on purpose; nothing where `left` is no key file of this layout.
std::optional<std::string> set_losing_keys(std::string_view left, std::string_view written, const Pbkdf2* pbkdf) {
    json::Value theirs, result;
    try {
        theirs = parse_key_file(left);
        result = parse_key_file(written);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (theirs.kind() != json::Value::Kind::Object || is_legacy(theirs)) return std::nullopt;
    const std::vector<std::string> marks = removal_marks(result);
    Unwrapped unwrapped(pbkdf);
    const std::vector<std::string> lost = sets_losing_keys(key_sets_of(theirs), result, unwrapped,
                                                           std::unordered_set<std::string>(marks.begin(), marks.end()));
    if (lost.empty()) return std::nullopt;
    return lost.front();
}

}  // namespace

bool copy_holds_lost_keys(std::string_view copy, std::string_view text, const Pbkdf2* pbkdf) {
    json::Value theirs, now;
    try {
        theirs = parse_key_file(copy);
        now = parse_key_file(text);
    } catch (const Error&) {
        return false;
    }
    if (theirs.kind() != json::Value::Kind::Object || now.kind() != json::Value::Kind::Object) return false;
    if (!is_legacy(theirs)) return set_losing_keys(copy, text, pbkdf).has_value();
    if (pbkdf == nullptr) return false;
    std::vector<std::string> plain;
    bool opened = true;
    try {
        for (std::string_view version : {"X002", "E002", "A005", "A006"})
            if (const json::Value* member = theirs.find(version)) plain.push_back(legacy_plain(*pbkdf, *member));
    } catch (const Error&) {
        opened = false;  // under another passphrase: nothing known of its keys
    }
    bool lacks = false;
    if (opened && !plain.empty()) {
        const std::vector<const json::Value*> records = private_records(now);
        Unwrapped unwrapped(pbkdf);
        unwrapped.unwrap(records);
        std::unordered_set<std::string_view> held;
        for (const json::Value* record : records)
            if (const PlainKey* key = unwrapped.plain(*record)) held.insert(key->der);
        for (const std::string& key : plain) lacks = lacks || held.count(key) == 0;
    }
    for (std::string& key : plain) OPENSSL_cleanse(key.data(), key.size());
    return lacks;
}

json::Value key_sets_of(const json::Value& content) {
    if (content.kind() != json::Value::Kind::Object || content.find(removal_member) == nullptr) return content;
    json::Value::Object out;
    for (const auto& [name, value] : content.members())
        if (name != removal_member) out.emplace_back(name, value);
    return json::Value::object(std::move(out));
}

bool holds_keys_held_nowhere_else(const json::Value& replaced, const json::Value& after, const Pbkdf2* pbkdf) {
    json::Value::Object alone;
    alone.emplace_back("#", replaced);
    Unwrapped unwrapped(pbkdf);
    return !sets_losing_keys(json::Value::object(std::move(alone)), key_sets_of(after), unwrapped, {}).empty();
}

void refuse_unreadable(int err, const std::string& path, const json::Value* mine) {
    if ((err != EACCES && err != EPERM) || !holds_private_keys(mine)) return;
    throw ErrnoError(err, path,
                     std::string(std::strerror(err)) +
                         ": this process may not read the key file, so nothing was written: it cannot tell whether "
                         "the file still holds the private keys that this process holds. " +
                         keep_advice);
}

void refuse_unseen_removal(std::string_view shown, const std::string& name, const json::Value& mine, const Seen& seen,
                           const Pbkdf2* pbkdf) {
    json::Value base = json::Value::object();
    try {
        if (seen.exists) base = parse_key_file(seen.text);
    } catch (const Error&) {
        base = json::Value::object();  // (never: the key ring took the set in from that text)
    }
    if (base.kind() != json::Value::Kind::Object || is_legacy(base)) base = json::Value::object();
    Unwrapped unwrapped(pbkdf);
    const Refusal refusal{shown, &mine, &base, &base, unwrapped, pbkdf, nullptr};
    refusal.load_again("the key set " + name + " was changed there too");
    changed_since_loaded(shown, "the key set " + name + " was changed there too");  // (never reached)
}

std::string text_over_changed(const std::string& path, std::string_view shown, const Seen& seen,
                              const std::string& current, const std::string& text, const json::Value* mine,
                              const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key,
                              bool keep, const std::vector<std::string>& unread,
                              std::optional<json::Value>& merged_out, const Pbkdf2* former) {
    std::string written = text;
    if (mine == nullptr) Refusal::with_no_keys(shown, "its key sets cannot be merged with this key ring's");
    std::optional<json::Value> merged = merged_key_sets(shown, seen, current, *mine, pbkdf, check_key, keep,
                                                        std::unordered_set<std::string>(unread.begin(), unread.end()),
                                                        former);
    if (merged) {
        merged_out = std::move(merged);
        written = key_file_text(*merged_out);
    } else {
        // Asked to keep this key ring's keys: written whole, the file
        // as it was kept beside it first (nothing of it where the
        // save would be refused: another owner's file, a read-only one).
        refuse_read_only(path);
        refuse_owners_file(path);
        const bool copied = keep_put_back(path, current);
        json::Value kept = kept_with_theirs(*mine, current, pbkdf, check_key);
        if (key_file_text(kept) != key_file_text(*mine)) {
            written = key_file_text(kept);
            merged_out = std::move(kept);
        }
        // With no copy beside it, a file that holds a private key
        // the new content lacks is never written over.
        if (!copied)
            if (const std::optional<std::string> set_name = set_losing_keys(current, written, pbkdf))
                throw RuntimeError(
                    "the key file " + std::string(shown) + " holds private keys that this key ring lacks "
                    "(key set " + *set_name + "), and no copy of it can be kept beside it (its folder may "
                    "not be written), so nothing was written. To keep every key, save this key ring to a "
                    "file of its own with keyring.save(<new path>) and keep both files");
    }
    return written;
}

std::optional<json::Value> without_second_copies(const Seen& seen, const json::Value& mine,
                                                 const std::vector<std::string>& unread, const Pbkdf2* pbkdf) {
    if (unread.empty() || pbkdf == nullptr || !seen.exists || mine.kind() != json::Value::Kind::Object)
        return std::nullopt;
    json::Value base;
    try {
        base = parse_key_file(seen.text);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (base.kind() != json::Value::Kind::Object || is_legacy(base)) return std::nullopt;
    const auto [names, sides] = sides_of(base, mine, base);
    json::Value::Object out = mine.members();
    Unwrapped unwrapped(pbkdf);
    drop_second_copies(out, names, sides, std::unordered_set<std::string>(unread.begin(), unread.end()), unwrapped);
    if (out.size() == mine.members().size()) return std::nullopt;
    return json::Value::object(std::move(out));
}

std::optional<Saved> reload_key_text(std::string current, const FileId& id, const json::Value* mine, const Seen& seen,
                                     const Pbkdf2* pbkdf, const std::function<void(std::string_view der)>& check_key,
                                     std::string_view shown) {
    if (seen.exists && same_id(seen.id, id) && current == seen.text) return std::nullopt;
    if (mine == nullptr) Refusal::with_no_keys(shown, "its key sets cannot be merged with this key ring's");
    Saved out;
    out.merged = merged_key_sets(shown, seen, current, *mine, pbkdf, check_key);
    if (!out.merged) return std::nullopt;  // (never: a load does not keep)
    out.seen = Seen{true, id, std::move(current)};
    return out;
}

}  // namespace zelvo::ebics::keyring
