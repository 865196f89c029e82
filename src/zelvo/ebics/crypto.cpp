// The EBICS client's own cryptographic routines.
#include "zelvo/ebics/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <climits>
#include <cstdint>
#include <utility>

#include "zelvo/deflate.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/host_text.hpp"

namespace zelvo::ebics {

namespace {

// A byte string that holds key material: wiped when it goes.
struct Secret {
    // The destructor wipes only the buffer held at the end, so a string that grows past its
    // capacity would leave an unwiped copy in the freed one.
    std::string bytes;
    Secret() = default;
    explicit Secret(std::string b) : bytes(std::move(b)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// The explicit length is needed: built from the literal alone, the view would end at the first
// zero byte and be empty.
constexpr std::string_view zero_iv("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);

std::string_view iv_or_zero(std::string_view iv) { return iv.empty() ? zero_iv : iv; }

// The host's int() of one version part: surrounding white space, a sign and
// single underscores between digits are allowed.
long long version_part(std::string_view part) {
    std::string_view s = part;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    long long value = 0;
    bool digit_before = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Once value passes LLONG_MAX / 100, further digits are still checked but no longer added,
        // so neither the multiplication nor the final negation can overflow.
        if (c >= '0' && c <= '9') {
            // Version numbers are small; anything longer only needs to compare as large.
            value = value > LLONG_MAX / 100 ? value : value * 10 + (c - '0');
            digit_before = true;
        } else if (c == '_' && digit_before && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
            // An underscore needs a digit on both sides: "1_0" reads as 10, while "1__0" and "1_"
            // are refused.
            digit_before = false;
        } else {
            throw host::int_literal_error(part);
        }
    }
    if (!digit_before) throw host::int_literal_error(part);
    return negative ? -value : value;
}

// Reads a big-endian number of at most 3 bytes.
std::uint32_t be24(std::string_view bytes) {
    std::uint32_t v = 0;
    for (unsigned char c : bytes.substr(0, 3)) v = (v << 8) | c;
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Library choice

const char* personality_name(Personality p) noexcept {
    return p == Personality::PyCrypto ? "pycrypto" : "cryptography";
}

// Both parts are parsed before anything is compared, so "3.x" raises although the 3 would settle
// it; a third part is never read. Against (2, 6), "3.0.19" gives 3 and 0 and is not below, while
// "2.5" is, since 5 < 6.
bool version_below(std::string_view version, long long major, long long minor) {
    std::vector<long long> parts;
    size_t start = 0;
    while (parts.size() < 2) {
        size_t dot = version.find('.', start);
        parts.push_back(version_part(version.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts[0] != major) return parts[0] < major;
    if (parts.size() == 1) return true;  // (major,) < (major, minor)
    return parts[1] < minor;
}

// Makes up to two attempts, each leaving either no error text, which takes the library, or a text,
// which leads to the next attempt or, for a forced library, ends the choice. With the automatic
// setting and versions "2.5" and "0.7", both texts land in the context and the combined message
// becomes the error.
Choice choose_library(const Setting& setting, const LibraryProbe& pycrypto,
                      const LibraryProbe& cryptography) {
    Choice c;
    // Works on c by reference and returns a copy, so the tried flags and the context gathered so
    // far travel with the error.
    auto fail = [&c](ErrorKind kind, std::string message) {
        c.error_kind = kind;
        c.error = std::move(message);
        return c;
    };
    if (setting.kind == Setting::Kind::Unknown)
        return fail(ErrorKind::Import, "unknown cryptolib '" + setting.text + "'");

    // First attempt: PyCrypto, unless the other library is forced.
    std::optional<std::string> first_error;
    if (setting.kind == Setting::Kind::Cryptography) {
        first_error = "force usage of cryptography";
    } else {
        c.tried_pycrypto = true;
        if (!pycrypto.loads) {
            first_error = pycrypto.import_error;
        } else {
            try {
                if (version_below(pycrypto.version, 2, 6)) first_error = "PyCrypto>=2.6.1 required";
            } catch (const Error& e) {
                // A malformed version text ends the choice with its own error kind; the other
                // library is not tried.
                return fail(e.kind(), e.message());
            }
        }
    }
    if (!first_error) {
        c.personality = Personality::PyCrypto;
        return c;
    }
    if (setting.kind == Setting::Kind::PyCrypto) return fail(ErrorKind::Import, *first_error);

    // Second attempt: cryptography, raised while the first error is handled.
    c.context.push_back(*first_error);
    c.tried_cryptography = true;
    std::optional<std::string> second_error;
    if (!cryptography.loads) {
        second_error = cryptography.import_error;
    } else {
        try {
            if (version_below(cryptography.version, 0, 8)) second_error = "cryptography>=0.8 required";
        } catch (const Error& e) {
            return fail(e.kind(), e.message());
        }
    }
    if (!second_error) {
        c.personality = Personality::Cryptography;
        c.context.clear();
        return c;
    }
    if (setting.kind == Setting::Kind::Cryptography) return fail(ErrorKind::Import, *second_error);
    c.context.push_back(*second_error);
    return fail(ErrorKind::Import, "either PyCrypto>=2.6.1 or cryptography>=0.8 required");
}

std::string openssl_version() { return OpenSSL_version(OPENSSL_VERSION_STRING); }

LibraryProbe openssl_probe() { return LibraryProbe{true, openssl_version(), {}}; }

// ---------------------------------------------------------------------------
// AES-CBC with the EBICS padding

std::string aes_encrypt(std::string_view data, std::string_view key, std::string_view iv) {
    // Data of 20 bytes gives n = 16 - 4 = 12: eleven zero bytes and 0x0C. Data of 16 bytes gets a
    // whole extra block, so that there is a count byte to read back even then.
    const size_t n = crypto::aes_block_size - data.size() % crypto::aes_block_size;
    Secret padded;
    // Reserving the final size keeps the appends from reallocating, which would leave unwiped
    // plaintext in the freed buffer.
    padded.bytes.reserve(data.size() + n);
    padded.bytes.append(data);
    padded.bytes.append(n - 1, '\0');
    padded.bytes.push_back(static_cast<char>(n));
    return crypto::aes_cbc_encrypt(key, iv_or_zero(iv), padded.bytes);
}

std::string aes_decrypt(std::string_view data, std::string_view key, std::string_view iv) {
    std::string plain = crypto::aes_cbc_decrypt(key, iv_or_zero(iv), data);
    if (plain.empty()) throw TypeError("ord() expected a character, but string of length 0 found");
    const size_t n = static_cast<unsigned char>(plain.back());
    // A 32-byte plaintext ending in 0x0C keeps 20 bytes. A count equal to the text's size or
    // larger gives an empty result instead of wrapping below zero, and a count of 0 strips
    // nothing.
    const size_t keep = n >= plain.size() ? 0 : plain.size() - n;
    // Wiped before the resize, which would only move the end and leave the stripped bytes in the
    // buffer.
    OPENSSL_cleanse(plain.data() + keep, plain.size() - keep);
    plain.resize(keep);
    return plain;
}

// ---------------------------------------------------------------------------
// Order data and nonces

std::string pack(std::string_view data, std::string_view aes_key) {
    // Compression has to come before encryption, since ciphertext has no redundancy left to
    // compress.
    std::string stream = deflate::compress(data);
    if (!aes_key.empty()) stream = aes_encrypt(stream, aes_key);
    return b64encode(stream);
}

ValueError order_data_limit_error(std::size_t limit) {
    return ValueError("order data exceeds " + std::to_string(limit) + " bytes");
}

std::string unpack(std::string_view data, std::string_view aes_key, std::optional<std::size_t> max_output) {
    std::string raw;
    try {
        raw = b64decode(data);
    } catch (const ValueError& e) {
        throw CustomError(base64_error_class, e.message());
    }
    if (!aes_key.empty()) raw = aes_decrypt(raw, aes_key);
    try {
        return deflate::decompress(raw, deflate::Format::Zlib, max_output);
    } catch (const deflate::OutputLimitError& e) {
        // This handler must stand ahead of the general one: OutputLimitError is a ValueError too
        // and would otherwise be reported as zlib.error.
        throw order_data_limit_error(e.limit);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Value) throw;
        throw CustomError(zlib_error_class, e.message());
    }
}

std::string nonce(long long size) {
    // Checked before the cast below, which would turn a negative size into a huge unsigned one.
    if (size < 0) throw ValueError("negative argument not allowed");
    std::string hex = hexlify(crypto::random_bytes(static_cast<size_t>(size)));
    for (char& c : hex)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return hex;
}

// ---------------------------------------------------------------------------
// PBKDF2 deriver

Pbkdf2::Pbkdf2(std::string_view passphrase, std::size_t length, crypto::Digest digest)
    : key_(passphrase), digest_(digest) {
    if (length < 8) {
        // The destructor does not run for an object whose constructor throws, so the passphrase
        // copy is wiped here.
        OPENSSL_cleanse(key_.data(), key_.size());
        throw ValueError("passphrase must be at least 8 characters long");
    }
}

Pbkdf2::~Pbkdf2() {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

std::size_t Pbkdf2::digest_size() const noexcept { return crypto::digest_size(digest_); }

std::string Pbkdf2::prf(std::string_view msg) const { return crypto::hmac(digest_, key_, msg); }

// Derives whole blocks, drops each one's leading zero bytes, joins the rest and cuts the result to
// length; no extra block makes up for dropped bytes. With a 20-byte digest and length 40, a first
// block that starts with one zero byte gives 19 + 20 = 39 bytes. At length 32 the result is still
// full, but its bytes after the 19th come from the second block.
std::string Pbkdf2::derive(long long length, std::string_view salt, long long iterations) const {
    if (salt.size() < 8) throw ValueError("salt must be at least 8 characters long");
    if (iterations < 1000) throw ValueError("number of iterations must be at least 1000");
    // Placed after the salt and iteration checks, so bad arguments raise even when no bytes are
    // asked for.
    if (length <= 0) return {};
    const auto hlen = static_cast<unsigned long long>(digest_size());
    // Rounds up: length 32 with a 20-byte digest gives (32 + 19) / 20 = 2 blocks. The unsigned
    // type has room for the sum even at the largest length.
    const unsigned long long blocks = (static_cast<unsigned long long>(length) + hlen - 1) / hlen;
    // Refused before anything is allocated or computed: more blocks than the
    // block counter numbers, or more bytes than one derivation gives.
    if (blocks > 0xFFFFFFFFull || blocks * hlen > static_cast<unsigned long long>(INT_MAX))
        throw ValueError("derived key too long");
    // Each block's value is the standard PBKDF2 block; only the way blocks
    // are joined differs, so the standard derivation does the work.
    Secret standard(crypto::pbkdf2_hmac(digest_, key_, salt, static_cast<unsigned long>(iterations),
                                        static_cast<std::size_t>(blocks * hlen)));
    std::string out;
    out.reserve(standard.bytes.size());
    for (size_t at = 0; at < standard.bytes.size() && out.size() < static_cast<size_t>(length); at += hlen) {
        std::string_view block(standard.bytes.data() + at, hlen);
        size_t zeros = 0;
        while (zeros < block.size() && block[zeros] == '\0') ++zeros;
        out.append(block.substr(zeros));
    }
    if (out.size() > static_cast<size_t>(length)) {
        OPENSSL_cleanse(out.data() + length, out.size() - static_cast<size_t>(length));
        out.resize(static_cast<size_t>(length));
    }
    return out;
}

namespace {

void check_keysize(long long keysize) {
    if (keysize != 16 && keysize != 24 && keysize != 32)
        throw ValueError("keysize must be one of (16, 24, 32)");
}

}  // namespace

std::string Pbkdf2::wrap(std::string_view data, long long iterations, long long keysize) const {
    check_keysize(keysize);
    // The count must fit the three bytes it is stored in, or unwrap would derive a different key.
    if (iterations > max_wrap_iterations) throw ValueError("max number of iterations exceeded");
    const std::string iv = crypto::random_bytes(16);
    // derive refuses counts below 1000, negative ones included, so the cast on the next line sees
    // only 1000 to 16777215.
    Secret key(derive(keysize, iv, iterations));
    // For 10000 iterations (0x002710) and an IV starting AA BB CC, the stored bytes are AA 9C DC.
    const std::uint32_t masked = static_cast<std::uint32_t>(iterations) ^ be24(iv);
    std::string blob;
    blob.push_back(static_cast<char>((masked >> 16) & 0xFF));
    blob.push_back(static_cast<char>((masked >> 8) & 0xFF));
    blob.push_back(static_cast<char>(masked & 0xFF));
    blob += iv;
    blob += aes_encrypt(data, key.bytes, iv);
    return blob;
}

std::string Pbkdf2::unwrap(std::string_view blob, long long keysize) const {
    check_keysize(keysize);
    std::string_view masked = blob.substr(0, 3);
    // substr throws when its start lies past the end, so the offsets are clamped and a cut-off
    // blob gives short or empty views.
    std::string_view iv = blob.substr(std::min<size_t>(3, blob.size()), 16);
    std::string_view ciphertext = blob.substr(std::min<size_t>(19, blob.size()));
    // The same XOR lifts the mask: 0xAA9CDC ^ 0xAABBCC is 0x002710, or 10000. A count below 1000
    // found this way is refused by derive.
    const long long iterations = be24(masked) ^ be24(iv);
    Secret key(derive(keysize, iv, iterations));
    // An IV of 8 to 15 bytes gets this far; the cipher refuses it (an empty
    // one would stand for the zero IV, but the salt check has refused it).
    return aes_decrypt(ciphertext, key.bytes, iv);
}

// ---------------------------------------------------------------------------
// OpenSSL's legacy algorithms

const LegacyContext& legacy_context() {
    // The initialiser of a local static runs once even when threads race for it; if it throws, the
    // next call tries again.
    static const LegacyContext made = [] {
        LegacyContext c;
        c.context = OSSL_LIB_CTX_new();
        if (c.context == nullptr) crypto::throw_openssl_error("OSSL_LIB_CTX_new failed");
        // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one,
        // so that one has to be loaded by name as well.
        if (OSSL_PROVIDER_load(c.context, "default") == nullptr) {
            OSSL_LIB_CTX_free(c.context);
            crypto::throw_openssl_error("OpenSSL's default provider cannot be loaded");
        }
        c.legacy = OSSL_PROVIDER_load(c.context, "legacy") != nullptr;
        // A failed legacy load is no error here, but it leaves entries in the thread's error queue
        // that could be mistaken for a later call's failure.
        ERR_clear_error();
        return c;
    }();
    return made;
}

Error legacy_provider_missing(std::string_view algorithm) {
    return ValueError(std::string(algorithm) + " needs OpenSSL's legacy provider, which cannot be loaded");
}

}  // namespace zelvo::ebics
