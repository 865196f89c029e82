// Cryptographic basics on OpenSSL 3 (EVP interfaces only): digests, HMAC,
// PBKDF2, random bytes, AES-CBC without padding and RSA key handles.
//
// Byte arguments and results are raw bytes in std::string / std::string_view.
// Every failure is a zelvo::Error: bad arguments raise ValueError with the
// wording given at each function; a failure inside OpenSSL raises the kind
// the caller names (RuntimeError by default) with the first reason text of
// OpenSSL's error queue, and the queue is left empty afterwards.
//
// Every function is safe to call from several threads at once; an object
// (Hasher, AesCbc) belongs to one thread at a time. None of them touches the
// host, so the binding may release the interpreter lock around them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "zelvo/core.hpp"

namespace zelvo::crypto {

// Initialises the crypto library, when no one in the process has yet, without
// the exit handler that would free its state as the process ends (threads of
// the library may still be inside it then; the system takes the memory back).
// Where the host initialised it first, its own exit handler stays.
void initialise_without_exit_handler() noexcept;

// ---------------------------------------------------------------------------
// OpenSSL errors and handles

// The Error for a failed OpenSSL call: `kind`, and as message the reason text
// of the first entry in this thread's OpenSSL error queue ("bad decrypt",
// "invalid key length", ...), or `fallback` when the queue is empty or the
// entry has no text. Clears the queue.
Error openssl_error(std::string_view fallback, ErrorKind kind = ErrorKind::Runtime);

// Throws openssl_error(fallback, kind).
[[noreturn]] void throw_openssl_error(std::string_view fallback, ErrorKind kind = ErrorKind::Runtime);

// Owning handles for OpenSSL objects (the deleters call the matching _free).
struct OpenSSLFree {
    void operator()(EVP_MD_CTX* p) const noexcept;
    void operator()(EVP_CIPHER_CTX* p) const noexcept;
    void operator()(EVP_PKEY* p) const noexcept;
    void operator()(EVP_PKEY_CTX* p) const noexcept;
    void operator()(EVP_MAC* p) const noexcept;
    void operator()(EVP_MAC_CTX* p) const noexcept;
    void operator()(BIGNUM* p) const noexcept;  // BN_clear_free: may hold secrets
    void operator()(BN_CTX* p) const noexcept;
    void operator()(OSSL_PARAM_BLD* p) const noexcept;
    void operator()(OSSL_PARAM* p) const noexcept;
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSSLFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree>;
using MacPtr = std::unique_ptr<EVP_MAC, OpenSSLFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OpenSSLFree>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OpenSSLFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSSLFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, OpenSSLFree>;

// A BIGNUM from unsigned big-endian bytes (empty gives 0), and back (no
// leading zero bytes; 0 gives an empty string).
BignumPtr bignum_from_bytes(std::string_view big_endian);
std::string bignum_to_bytes(const BIGNUM* value);

// ---------------------------------------------------------------------------
// Digests

enum class Digest { SHA1, SHA256 };

// Output length in bytes: 20 for SHA-1, 32 for SHA-256.
std::size_t digest_size(Digest digest) noexcept;
// The OpenSSL algorithm object (static, never freed).
const EVP_MD* evp_md(Digest digest) noexcept;

std::string digest(Digest digest, std::string_view data);
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);

// Incremental digest: update() any number of times, then finish(), which
// returns the digest and starts a new, empty computation.
class Hasher {
public:
    explicit Hasher(Digest digest);
    Hasher(Hasher&&) noexcept = default;
    Hasher& operator=(Hasher&&) noexcept = default;
    Digest algorithm() const noexcept { return digest_; }
    void update(std::string_view data);
    std::string finish();

private:
    Digest digest_;
    MdCtxPtr ctx_;
};

// HMAC of `data` under `key` (any length) with the given digest.
std::string hmac(Digest digest, std::string_view key, std::string_view data);

// PBKDF2-HMAC (RFC 8018) giving `length` bytes. ValueError "iterations must
// be at least 1" / "length must be at least 1" for values below 1.
std::string pbkdf2_hmac(Digest digest, std::string_view password, std::string_view salt,
                        unsigned long iterations, std::size_t length);

// `count` bytes from OpenSSL's cryptographically secure generator.
std::string random_bytes(std::size_t count);

// ---------------------------------------------------------------------------
// AES in CBC mode without padding
//
// The key is 16, 24 or 32 bytes (AES-128/192/256), else ValueError
// "Invalid key size (<bits>) for AES."; the IV is 16 bytes, else ValueError
// "Invalid IV size (<n>) for CBC."; the data is a whole number of 16-byte
// blocks, else ValueError "The length of the provided data is not a
// multiple of the block length." Callers pad themselves (EBICS uses its own
// padding), so the library never adds or strips any.

inline constexpr std::size_t aes_block_size = 16;

std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view data);
std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data);

// Incremental AES-CBC for streams: update() takes chunks of any length and
// returns the output of every block completed so far; finish() raises the
// block-length ValueError when a partial block is left over, else returns
// an empty string. The object can't be used after finish().
class AesCbc {
public:
    enum class Direction { Encrypt, Decrypt };
    AesCbc(Direction direction, std::string_view key, std::string_view iv);
    AesCbc(AesCbc&&) noexcept = default;
    AesCbc& operator=(AesCbc&&) noexcept = default;
    Direction direction() const noexcept { return direction_; }
    std::string update(std::string_view chunk);
    std::string finish();

private:
    Direction direction_;
    CipherCtxPtr ctx_;
    bool finished_ = false;
};

// ---------------------------------------------------------------------------
// RSA keys

// A handle on an RSA key (public, or private with its public half). Copies
// share the same immutable OpenSSL key. Numbers are unsigned big-endian
// bytes without leading zeros.
class RsaKey {
public:
    // A new private key of `bits` bits with public exponent `e`. ValueError
    // "key_size must be at least 1024-bits." / "public_exponent must be >= 3." /
    // "public_exponent must be odd." for unusable values.
    static RsaKey generate(int bits, unsigned long e = 65537);
    // While stopped, every generation under way or begun stops early and
    // fails (the process is ending: nothing waits for the key).
    static void stop_generating(bool stop = true);

    // A key from its numbers. With `d` empty the key is public and `p`, `q`
    // are ignored; a private key needs `p` and `q` too (the CRT values are
    // derived). ValueError "Invalid RSA numbers" when a number is zero, e is
    // even, or p*q != n.
    static RsaKey from_numbers(std::string_view n, std::string_view e, std::string_view d = {},
                               std::string_view p = {}, std::string_view q = {});

    // Takes ownership of an RSA EVP_PKEY (for loaders added later). Raises
    // ValueError "not an RSA key" for another key type.
    explicit RsaKey(PkeyPtr key);

    bool has_private() const noexcept { return private_; }
    int bits() const;   // size of the modulus in bits
    int size() const;   // size of the modulus in bytes
    std::string n() const;
    std::string e() const;
    // Private numbers; ValueError "not a private key" for a public key.
    std::string d() const;
    std::string p() const;
    std::string q() const;

    // The public half as a key of its own.
    RsaKey public_key() const;

    // Full consistency check (EVP_PKEY_check / EVP_PKEY_public_check).
    bool check() const;

    // The OpenSSL key, borrowed: for signing, encryption and export code.
    EVP_PKEY* get() const noexcept { return key_.get(); }

private:
    RsaKey(std::shared_ptr<EVP_PKEY> key, bool is_private) : key_(std::move(key)), private_(is_private) {}
    std::string number(const char* name) const;

    std::shared_ptr<EVP_PKEY> key_;
    bool private_ = false;
};

}  // namespace zelvo::crypto
