// The EBICS client's own cryptographic routines, on the library's crypto
// seam (OpenSSL 3): the choice between the two library personalities the
// host may ask for, AES-CBC with the EBICS padding, the packing of order
// data, request nonces, the PBKDF2 deriver of the key ring with its block
// rule, and the passphrase-wrapped private-key blob.
//
// Byte arguments and results are raw bytes in std::string / std::string_view.
// Nothing here touches the host, so the binding may release the interpreter
// lock around every call. Errors are zelvo::Error; where the host reports a
// failure with a class of one of its own modules, the error is a CustomError
// naming that class (see the *_error_class constants).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/crypto.hpp"

namespace zelvo::ebics {

// Host classes that some failures stand for.
inline constexpr const char* base64_error_class = "binascii.Error";
inline constexpr const char* zlib_error_class = "zlib.error";

// ---------------------------------------------------------------------------
// Library choice
//
// The host may ask for one of two libraries through the package setting
// `cryptolib` ("pycrypto" or "cryptography"). Both are personalities of the
// one OpenSSL layer: they share every primitive, and differ only where the
// key code branches on the personality flag.

enum class Personality { PyCrypto, Cryptography };

// "pycrypto" / "cryptography".
const char* personality_name(Personality p) noexcept;

struct Setting {
    enum class Kind { Automatic, PyCrypto, Cryptography, Unknown };
    Kind kind = Kind::Automatic;
    std::string text;  // Unknown: the value's text form, for the message
};

// What loading one library gives: either a version text, or the ImportError
// message of a library that cannot be loaded.
struct LibraryProbe {
    bool loads = true;
    std::string version;       // when it loads
    std::string import_error;  // when it does not
};

struct Choice {
    std::optional<Personality> personality;
    // Without a personality: the error the import fails with (ImportError,
    // or the ValueError of a version text that is no number) ...
    ErrorKind error_kind = ErrorKind::Import;
    std::string error;
    // ... and the ImportErrors that were being handled when it was raised,
    // oldest first: the host sees them as its context chain.
    std::vector<std::string> context;
    // Which probes the choice consulted (a library is loaded only when tried).
    bool tried_pycrypto = false;
    bool tried_cryptography = false;
};

// The choice, a pure function of the setting and the two probes:
//   - an unknown setting: ImportError "unknown cryptolib '<text>'";
//   - "pycrypto" first unless the setting is "cryptography", version 2.6 or
//     later ("PyCrypto>=2.6.1 required" below it);
//   - "cryptography" next unless the setting is "pycrypto", version 0.8 or
//     later ("cryptography>=0.8 required" below it);
//   - a forced library's own error is final; with no setting, the combined
//     "either PyCrypto>=2.6.1 or cryptography>=0.8 required".
Choice choose_library(const Setting& setting, const LibraryProbe& pycrypto,
                      const LibraryProbe& cryptography);

// The version test: the first two parts of `version`, split at ".", read as
// decimal integers, compared with (major, minor) as the host compares tuples,
// so that a lone part equal to `major` counts as below. A part that is no
// integer raises the host's int() ValueError.
bool version_below(std::string_view version, long long major, long long minor);

// The runtime OpenSSL version ("3.0.19"): the version both personalities
// report, and the probe of either library.
std::string openssl_version();
LibraryProbe openssl_probe();

// ---------------------------------------------------------------------------
// AES-CBC with the EBICS padding (ANSI X9.23, 16-byte blocks): n-1 zero
// bytes and one byte n, n = 16 - len % 16, so always 1 to 16 bytes.
//
// The key is 16, 24 or 32 bytes and a given IV 16 bytes (the crypto seam's
// ValueError otherwise); an empty IV stands for 16 zero bytes.

std::string aes_encrypt(std::string_view data, std::string_view key, std::string_view iv = {});

// Strips as many bytes as the last plaintext byte says, without checking the
// padding (a wrong key shows later, when the data is used). Empty data has
// no padding byte to read: TypeError as the host's ord() reports it.
std::string aes_decrypt(std::string_view data, std::string_view key, std::string_view iv = {});

// ---------------------------------------------------------------------------
// Order data and nonces

// Base64 of the zlib stream of `data` (default level), AES-encrypted with the
// zero IV first when `aes_key` is not empty.
std::string pack(std::string_view data, std::string_view aes_key = {});

// The reverse. `data` is ASCII Base64 (characters outside the alphabet are
// skipped); bad padding raises binascii.Error, data that is no complete zlib
// stream zlib.error, each with the host's message. Inflated data beyond
// `max_output` bytes raises ValueError "order data exceeds N bytes" before
// it is held.
std::string unpack(std::string_view data, std::string_view aes_key = {},
                   std::optional<std::size_t> max_output = std::nullopt);

// The error of order data beyond a limit: ValueError "order data exceeds N bytes".
ValueError order_data_limit_error(std::size_t limit);

// `size` random bytes as upper-case hexadecimal. ValueError "negative
// argument not allowed" below zero.
std::string nonce(long long size = 16);

// ---------------------------------------------------------------------------
// PBKDF2 deriver and wrapped private keys

// Keys derived from one passphrase: PBKDF2 with HMAC (PKCS #5 v2.0), except
// that each block is appended in its shortest big-endian form (without its
// leading zero bytes), the rule every stored key blob was made with.
class Pbkdf2 {
public:
    // `passphrase` as bytes; `length` its length before encoding (characters
    // of a text). ValueError "passphrase must be at least 8 characters long"
    // when that is below 8.
    Pbkdf2(std::string_view passphrase, std::size_t length, crypto::Digest digest = crypto::Digest::SHA1);
    ~Pbkdf2();
    Pbkdf2(const Pbkdf2&) = delete;
    Pbkdf2& operator=(const Pbkdf2&) = delete;

    crypto::Digest digest() const noexcept { return digest_; }
    std::size_t digest_size() const noexcept;

    // HMAC of `msg` under the passphrase.
    std::string prf(std::string_view msg) const;

    // `length` bytes (or fewer, when blocks lose leading zeros; none for a
    // length of 0 or less). ValueError "salt must be at least 8 characters
    // long", "number of iterations must be at least 1000", and "derived key
    // too long" for more than (2^32 - 1) blocks, before any work is done.
    std::string derive(long long length, std::string_view salt, long long iterations = 10000) const;

    // The encrypted key blob: 3 bytes of iteration count masked with the IV's
    // first 3 bytes, a random 16-byte IV (also the salt), the AES-CBC
    // ciphertext under a `keysize`-byte derived key. ValueError "keysize
    // must be one of (16, 24, 32)", "max number of iterations exceeded"
    // above 16777215, and the derivation's errors.
    std::string wrap(std::string_view data, long long iterations = 10000, long long keysize = 16) const;

    // The data of a blob written with the same passphrase and key size.
    std::string unwrap(std::string_view blob, long long keysize = 16) const;

private:
    std::string key_;  // the passphrase bytes; cleansed on destruction
    crypto::Digest digest_;
};

inline constexpr long long max_wrap_iterations = 16777215;

// ---------------------------------------------------------------------------
// OpenSSL's legacy algorithms
//
// OpenSSL 3 keeps single DES (still found in older key files: traditional
// PEM "DES-CBC", PKCS#8 with PBES2 des-cbc or pbeWithMD5AndDES) in its
// legacy provider. The module loads it into a library context of its own,
// beside the default provider, so that the process's default context and
// everything else using it stay as they are. The context lives as long as
// the process.

struct LegacyContext {
    OSSL_LIB_CTX* context = nullptr;  // default provider, and legacy when `legacy`
    bool legacy = false;               // whether the legacy provider loaded
};

// The module's context, made on first use (thread-safe).
const LegacyContext& legacy_context();

// The error for an algorithm that only the legacy provider offers, when it
// cannot be loaded: ValueError "<name> needs OpenSSL's legacy provider,
// which cannot be loaded".
Error legacy_provider_missing(std::string_view algorithm);

}  // namespace zelvo::ebics
