// The key sets themselves: the stored form of one key (its record), keys
// wrapped and unwrapped under the passphrase, the comparison of keys by what
// they are rather than by their stored bytes, the conversion of the older
// file layout and the iteration count.
//
// What holds here: a record is made from a plain key and read back to the
// same key; a private key is only ever stored wrapped; every plain key this
// code unwraps for a comparison is wiped when the comparison ends; a
// conversion reads every key before it returns anything, so a failure
// changes nothing. Nothing here reads or writes a file.
#include <openssl/crypto.h>

#include <cmath>
#include <deque>
#include <mutex>

#include "zelvo/ebics/keyring.hpp"
#include "zelvo/ebics/keyring_rooms.hpp"
#include "zelvo/ebics/keys.hpp"
#include "zelvo/helper_threads.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"

namespace zelvo::ebics::keyring {

namespace {

const char* kind_name(json::Value::Kind k) {
    switch (k) {
        case json::Value::Kind::Null: return "null";
        case json::Value::Kind::Bool: return "a boolean";
        case json::Value::Kind::Int:
        case json::Value::Kind::Float: return "a number";
        case json::Value::Kind::String: return "a string";
        case json::Value::Kind::Array: return "an array";
        case json::Value::Kind::Object: return "an object";
    }
    return "a value";
}

std::string base64_decoded(std::string_view text) {
    try {
        return b64decode(text);
    } catch (const ValueError& e) {
        throw CustomError(base64_error_class, e.message());
    }
}

}  // namespace

// A legacy blob (IV and ciphertext, 1000 iterations) as the current blob
// layout: the count, masked with the IV's first three bytes, in front.
std::string legacy_plain(const Pbkdf2& pbkdf, const json::Value& member) {
    if (member.kind() != json::Value::Kind::String) throw ValueError("legacy key entries must be Base64 text");
    std::string blob = base64_decoded(member.as_string());
    unsigned long mask = 0;
    for (size_t i = 0; i < 3; ++i) mask = (mask << 8) | (i < blob.size() ? static_cast<unsigned char>(blob[i]) : 0u);
    if (blob.size() < 3) mask >>= 8 * (3 - blob.size());
    unsigned long count = 1000ul ^ mask;
    std::string current;
    current.push_back(static_cast<char>((count >> 16) & 0xff));
    current.push_back(static_cast<char>((count >> 8) & 0xff));
    current.push_back(static_cast<char>(count & 0xff));
    current += blob;
    return pbkdf.unwrap(current, 16);
}

namespace {

json::Value record_of(std::string_view version, const std::string& key_bytes) {
    json::Value::Object record;
    record.emplace_back("version", json::Value(version));
    record.emplace_back("key", json::Value(b64encode(key_bytes)));
    record.emplace_back("certs", json::Value::array());
    return json::Value::object(std::move(record));
}

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

SetKind set_kind(std::string_view upper_name) {
    if (upper_name.empty()) throw IndexError("string index out of range");
    switch (upper_name.front()) {
        case '#': return SetKind::Private;
        case '@': return SetKind::Active;
        case '~': return SetKind::Pending;
        default: throw KeyError("'" + std::string(upper_name) + "'");
    }
}

namespace {

// The wrapped keys this process made or opened, each with a digest of its
// plain key (salted with a secret of this process, so the digest tells
// nothing outside it): a save that finds a stored key gone tells a key kept
// under another name or wrapped anew from one removed without unwrapping
// the keys again, where it met both blobs before. The newest ones are kept.
class KnownBlobs {
public:
    void remember(const std::string& blob, std::string_view der) {
        std::string digest = crypto::sha256(salt_ + std::string(der));
        std::lock_guard<std::mutex> guard(lock_);
        if (digests_.emplace(blob, std::move(digest)).second) {
            order_.push_back(blob);
            if (order_.size() > kept) {
                digests_.erase(order_.front());
                order_.pop_front();
            }
        }
    }
    std::optional<std::string> digest(const std::string& blob) const {
        std::lock_guard<std::mutex> guard(lock_);
        auto at = digests_.find(blob);
        if (at == digests_.end()) return std::nullopt;
        return at->second;
    }

private:
    static constexpr std::size_t kept = 4096;
    const std::string salt_ = crypto::random_bytes(32);
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::string> digests_;  // Base64 of the blob -> digest
    std::deque<std::string> order_;
};

KnownBlobs& known_blobs() {
    static auto* known = new KnownBlobs();  // lives as long as the process
    return *known;
}

}  // namespace

std::optional<std::string> known_digest(const std::string& blob) { return known_blobs().digest(blob); }

json::Value make_record(const PlainKey& key, bool private_set, const Pbkdf2* pbkdf, long long iterations) {
    std::string bytes;
    if (private_set) {
        if (pbkdf == nullptr) throw RuntimeError("passphrase required to store private keys");
        bytes = pbkdf->wrap(key.der, iterations, 16);
    } else {
        bytes = key.der;
    }
    json::Value::Object record;
    record.emplace_back("version", json::Value(key.version));
    record.emplace_back("key", json::Value(b64encode(bytes)));
    if (private_set) known_blobs().remember(record.back().second.as_string(), key.der);
    json::Value::Array certs;
    for (const std::string& cert : key.certs) certs.emplace_back(b64encode(cert));
    record.emplace_back("certs", json::Value::array(std::move(certs)));
    return json::Value::object(std::move(record));
}

PlainKey read_record(const json::Value& record, bool private_set, const Pbkdf2* pbkdf) {
    if (record.kind() != json::Value::Kind::Object) throw ValueError("key record must be an object");
    const json::Value* version = record.find("version");
    const json::Value* key = record.find("key");
    if (version == nullptr || version->kind() != json::Value::Kind::String)
        throw ValueError("key record without version");
    if (key == nullptr || key->kind() != json::Value::Kind::String) throw ValueError("key record without key");
    PlainKey out;
    out.version = version->as_string();
    std::string bytes = base64_decoded(key->as_string());
    if (private_set) {
        Cleansed wipe{bytes};
        if (pbkdf == nullptr) throw RuntimeError("passphrase required to read private keys");
        out.der = pbkdf->unwrap(bytes, 16);
        known_blobs().remember(key->as_string(), out.der);
    } else {
        out.der = std::move(bytes);
    }
    if (const json::Value* certs = record.find("certs"); certs != nullptr && !certs->is_null()) {
        if (certs->kind() != json::Value::Kind::Array) throw ValueError("key record certs must be a list");
        for (const json::Value& cert : certs->items()) {
            if (cert.kind() != json::Value::Kind::String) throw ValueError("certificates must be Base64 text");
            out.certs.push_back(base64_decoded(cert.as_string()));
        }
    }
    return out;
}

namespace {

// Runs job(i) for i < n, on threads when `parallel` and n > 1.
template <class Job>
void run_jobs(size_t n, bool parallel, Job job) {
    if (!parallel || n < 2) {
        for (size_t i = 0; i < n; ++i) job(i);
        return;
    }
    helper_threads::run(n, job);
}

}  // namespace

std::vector<ReadOutcome> read_records(const std::vector<const json::Value*>& records, bool private_set,
                                      const Pbkdf2* pbkdf) {
    std::vector<ReadOutcome> out(records.size());
    run_jobs(records.size(), private_set && pbkdf != nullptr, [&](size_t i) {
        try {
            out[i].key = read_record(*records[i], private_set, pbkdf);
        } catch (...) {
            out[i].error = std::current_exception();
        }
    });
    return out;
}

std::vector<json::Value> make_records(const std::vector<PlainKey>& keys, bool private_set, const Pbkdf2* pbkdf,
                                      long long iterations) {
    std::vector<json::Value> out(keys.size());
    std::vector<std::exception_ptr> errors(keys.size());
    run_jobs(keys.size(), private_set && pbkdf != nullptr, [&](size_t i) {
        try {
            out[i] = make_record(keys[i], private_set, pbkdf, iterations);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    return out;
}

json::Value parse_key_file(std::string_view text) {
    host::check_ascii_bytes(text);
    json::Value keys = json::loads(text);
    if (keys.kind() != json::Value::Kind::Object)
        throw ValueError(std::string("key file must hold a JSON object, not ") + kind_name(keys.kind()));
    return keys;
}

std::string key_file_text(const json::Value& keys) {
    json::DumpOptions options;
    options.indent = 2;
    options.sort_keys = true;
    options.ensure_ascii = true;
    return json::dumps(keys, options);
}

std::string record_identity(const json::Value& record) {
    if (record.kind() == json::Value::Kind::Object)
        if (const json::Value* key = record.find("key"); key != nullptr && key->kind() == json::Value::Kind::String)
            return key->as_string();
    return key_file_text(record);
}

// The "version" of a key record ("" where it has none).
std::string record_version(const json::Value& record) {
    const json::Value* v = record.kind() == json::Value::Kind::Object ? record.find("version") : nullptr;
    return v != nullptr && v->kind() == json::Value::Kind::String ? v->as_string() : std::string();
}

std::vector<const json::Value*> records_of(const json::Value& set) {
    std::vector<const json::Value*> out;
    if (set.kind() == json::Value::Kind::Object)
        for (const auto& member : set.members()) out.push_back(&member.second);
    return out;
}

// Whether every key of the private set `set` opens under the key ring's
// passphrase (and `check_key` takes it).
bool opens_under(const json::Value& set, Unwrapped& unwrapped,
                 const std::function<void(std::string_view der)>& check_key) {
    if (set.kind() != json::Value::Kind::Object) return false;
    if (!unwrapped.can_unwrap()) return true;  // a key ring without passphrase reads and wraps none
    const std::vector<const json::Value*> records = records_of(set);
    unwrapped.unwrap(records);
    for (const json::Value* record : records) {
        const PlainKey* key = unwrapped.plain(*record);
        if (key == nullptr) return false;
        try {
            check_key(key->der);
        } catch (const Error&) {
            return false;
        }
    }
    return true;
}

// Whether two private sets hold the same keys, wrapped apart (two processes
// that converted the same file of the older layout, or stored the same
// keys): each key as the passphrase unwraps it, with its version and
// certificates.
bool same_keys(const json::Value* a, const json::Value* b, Unwrapped& unwrapped) {
    if (a == nullptr || b == nullptr || !unwrapped.can_unwrap() || a->kind() != json::Value::Kind::Object ||
        b->kind() != json::Value::Kind::Object || a->members().size() != b->members().size())
        return false;
    std::vector<const json::Value*> records;
    for (const auto& member : a->members()) {
        const json::Value* other = b->find(member.first);
        if (other == nullptr) return false;
        records.push_back(&member.second);
        records.push_back(other);
    }
    unwrapped.unwrap(records);
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        const PlainKey *x = unwrapped.plain(*records[i]), *y = unwrapped.plain(*records[i + 1]);
        if (x == nullptr || y == nullptr || x->version != y->version || x->der != y->der || x->certs != y->certs)
            return false;
    }
    return true;
}

bool is_private_name(std::string_view name) { return name.starts_with('#'); }

std::optional<std::string> public_identity(std::string_view der) {
    try {
        const crypto::RsaKey key = load_key(der, nullptr, Personality::Cryptography);
        return hexlify(public_key_digest(key.e(), key.n()));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Whether `keys` holds a private key.
bool holds_private_keys(const json::Value* keys) {
    if (keys == nullptr || keys->kind() != json::Value::Kind::Object) return false;
    for (const auto& [name, set] : keys->members())
        if (is_private_name(name) && !records_of(set).empty()) return true;
    return false;
}

bool is_legacy(const json::Value& keys) {
    return keys.kind() == json::Value::Kind::Object && keys.find("X002") != nullptr;
}

Converted convert_legacy(const json::Value& keys, const Pbkdf2& pbkdf, const std::function<long long()>& iterations,
                         const std::function<void(std::string_view der)>& check_key) {
    static constexpr std::string_view user_versions[] = {"X002", "E002", "A005", "A006"};
    Converted out;
    json::Value::Object user;
    auto put = [](json::Value::Object& set, std::string type, json::Value record) {
        for (auto& [name, value] : set)
            if (name == type) {
                value = std::move(record);
                return;
            }
        set.emplace_back(std::move(type), std::move(record));
    };
    bool a005 = false, a006 = false;
    for (std::string_view version : user_versions) {
        const json::Value* member = keys.find(version);
        if (member == nullptr) continue;
        std::string plain = legacy_plain(pbkdf, *member);
        Cleansed wipe{plain};
        check_key(plain);
        std::string wrapped = pbkdf.wrap(plain, iterations(), 16);
        put(user, std::string(1, version.front()), record_of(version, wrapped));
        a005 |= version == "A005";
        a006 |= version == "A006";
    }
    out.dropped_signature_key = a005 && a006;
    std::vector<std::pair<std::string, json::Value::Object>> banks;
    for (const auto& [name, member] : keys.members()) {
        out.removed.push_back(name);
        bool user_key = false;
        for (std::string_view version : user_versions) user_key |= name == version;
        if (user_key) continue;
        size_t dot = name.rfind('.');
        if (dot == std::string::npos) throw ValueError("not enough values to unpack (expected 2, got 1)");
        std::string host = name.substr(0, dot), version = name.substr(dot + 1);
        const bool pending = !host.empty() && host.front() == '_';
        std::string set_name(1, pending ? '~' : '@');
        set_name.append(host, pending ? 1 : 0);
        set_name = ascii_upper(std::move(set_name));
        std::string plain = legacy_plain(pbkdf, member);
        check_key(plain);
        json::Value::Object* set = nullptr;
        for (auto& [n, s] : banks)
            if (n == set_name) set = &s;
        if (set == nullptr) set = &banks.emplace_back(set_name, json::Value::Object{}).second;
        put(*set, version.empty() ? std::string() : std::string(1, version.front()), record_of(version, plain));
    }
    out.sets.emplace_back("#USER", json::Value::object(std::move(user)));
    for (auto& [name, set] : banks) out.sets.emplace_back(name, json::Value::object(std::move(set)));
    return out;
}

long long settle_iterations(long long iterations, double duration, const Pbkdf2* timed) {
    if (iterations < min_iterations) throw ValueError("number of iterations must be at least 1000");
    const std::string too_many = "number of iterations must not exceed " + std::to_string(max_wrap_iterations);
    if (iterations > max_wrap_iterations) throw ValueError(too_many);
    long long calculated = 0;
    if (duration != 0.0) {
        static const Pbkdf2 calibration(std::string_view("zelvo-calibrates"), 16);
        static const std::string salt = "fixed-salt-16-by";
        const Pbkdf2& deriver = timed != nullptr ? *timed : calibration;
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        long long loops = 0;
        double run_time = 0.0;
        while (run_time < 0.1) {
            std::string key = deriver.derive(16, salt, default_iterations);
            OPENSSL_cleanse(key.data(), key.size());
            ++loops;
            run_time = std::chrono::duration<double>(clock::now() - start).count();
        }
        double count = 10000.0 * static_cast<double>(loops) * duration / run_time;
        // The count is cut to an integer as the host's int() cuts a float:
        // NaN and the infinities have no integer, and a negative count only
        // loses against `iterations` (no cast of a number out of range).
        if (std::isnan(count)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(count)) throw OverflowError("cannot convert float infinity to integer");
        if (count > static_cast<double>(max_wrap_iterations)) throw ValueError(too_many);
        calculated = count > 0.0 ? static_cast<long long>(count) : 0;
    }
    return calculated > iterations ? calculated : iterations;
}

}  // namespace zelvo::ebics::keyring
