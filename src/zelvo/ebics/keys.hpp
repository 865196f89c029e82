// The RSA keys of the EBICS protocol, one per key version: the electronic
// signature (A005 with PKCS#1 v1.5, A006 with PSS), authentication (X002)
// and encryption (E002), on OpenSSL 3 (EVP interfaces, through the crypto
// seam's RsaKey handle).
//
// Signatures and ciphertexts are raw bytes here; the binding carries them as
// Base64. Errors are zelvo::Error; OpenSSL's error queue is left empty.
// Nothing here touches the host: the binding may release the interpreter
// lock around every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/crypto.hpp"
#include "zelvo/ebics/crypto.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::ebics {

enum class KeyVersion { A005, A006, X002, E002 };

// The version of its exact (case-sensitive) name, or none.
std::optional<KeyVersion> key_version(std::string_view name);
const char* key_version_name(KeyVersion v) noexcept;

// The names in the order of the class table: A006, A005, E002, X002.
const std::vector<std::string_view>& key_version_names();

// A006 signs with PSS, the others with PKCS#1 v1.5.
bool uses_pss(KeyVersion v) noexcept;

// A byte string as lower-case hexadecimal and standard Base64.
struct Encoded {
    std::string hex;
    std::string base64;
};
Encoded encode(std::string_view bytes);

// SHA-256 over "<e> <n>", each in lower-case hexadecimal without leading
// zero digits (numbers as unsigned big-endian bytes).
std::string public_key_digest(std::string_view e, std::string_view n);

// ---------------------------------------------------------------------------
// Making and loading RSA keys

inline constexpr int min_key_bits = 1536;
inline constexpr int max_key_bits = 4096;

// A new private key, public exponent 65537. ValueError "bitlength must be
// between 1536 and 4096" outside that range.
crypto::RsaKey generate_key(long long bits);

// A key from PEM or DER bytes. PEM (the bytes hold "-----BEGIN ") is read
// from its first private-key block, else its first public-key block;
// DER is tried as a private key (PKCS#8, encrypted PKCS#8, PKCS#1), then
// as a public key (SubjectPublicKeyInfo, PKCS#1). Only RSA decoders run;
// nothing ever prompts for a passphrase. Failures, by personality:
//   cryptography: PEM without a key block: ValueError "unknown key format";
//     encrypted PEM without passphrase: TypeError "Password was not given
//     but private key is encrypted"; a wrong one: ValueError "Bad decrypt.
//     Incorrect password?"; damaged PEM: ValueError "Could not deserialize
//     key data. ..."; DER that no reader takes: ValueError "unknown key format".
//   pycrypto: ValueError "RSA key format is not supported" for all of them
//     but the missing passphrase ("PEM is encrypted, but you did not provide
//     a passphrase").
// A passphrase given for an unencrypted key is not needed and not used.
// A private key whose numbers do not fit together (n = p*q, e*d = 1
// modulo p-1 and q-1, the CRT values) raises ValueError "private key is
// inconsistent" on both personalities.
crypto::RsaKey load_key(std::string_view data, const std::string* passphrase, Personality personality);

// An RSA public key from DER (SubjectPublicKeyInfo or PKCS#1), or none.
std::optional<crypto::RsaKey> public_key_from_der(std::string_view der);

// The public key (n, e). ValueError "n must be >= 3.", "e must be >= 3 and
// < n." or "e must be odd." for numbers that are no RSA key.
crypto::RsaKey key_from_numbers(const BigInt& n, const BigInt& e);

// The private key (n, e, d), its primes recovered from the three numbers.
// Besides the checks of (n, e): ValueError "d must be >= 1 and < n." and
// "Unable to compute factors p and q from exponent d."; "Invalid private
// key" when the numbers recovered do not make a consistent key.
crypto::RsaKey key_from_numbers(const BigInt& n, const BigInt& e, const BigInt& d);

// The two primes of n from (n, e, d), larger first (the probabilistic
// method of the RSA standard, with the bases 2, 4, 6, ... below 1000).
std::pair<std::string, std::string> recover_primes(std::string_view n, std::string_view e, std::string_view d);

// ---------------------------------------------------------------------------
// Encodings

enum class KeyFormat { PEM, DER };

// The key as PKCS#8 (pkcs 8) or PKCS#1 (pkcs 1) for a private key, as
// SubjectPublicKeyInfo for a public one. A non-empty passphrase encrypts a
// private PEM with AES-256-CBC (PKCS#8: PBES2 with PBKDF2-HMAC-SHA256;
// PKCS#1: OpenSSL's traditional PEM encryption). PEM output ends in "\n".
std::string encode_key(const crypto::RsaKey& key, KeyFormat format, int pkcs, std::string_view passphrase = {});

// ---------------------------------------------------------------------------
// The operations

// RSASSA-PKCS1-v1_5 or RSASSA-PSS (MGF1-SHA-256, salt 32) over SHA-256 of
// `data`. TypeError "private key required for signing" for a public key.
std::string sign(const crypto::RsaKey& key, KeyVersion version, std::string_view data);

// The same signature from the SHA-256 digest of the data (32 bytes), for
// data hashed in pieces: sign(key, v, data) == sign_digest(key, v,
// sha256(data)) for A005, X002 and E002 (PSS draws a fresh salt each time).
std::string sign_digest(const crypto::RsaKey& key, KeyVersion version, std::string_view digest);

// Whether `signature` is valid for `data` under the version's scheme (PSS:
// a salt of exactly 32 bytes).
bool verify(const crypto::RsaKey& key, KeyVersion version, std::string_view data, std::string_view signature);

// RSAES-PKCS1-v1_5. On the "cryptography" personality an A006 key cannot
// encrypt or decrypt (ValueError "PSS padding cannot be used for
// encryption"); on "pycrypto" every version uses PKCS#1 v1.5. Too long
// data: ValueError "data too large for key size". A ciphertext whose
// padding does not check out raises ValueError "Decryption failed" on both
// personalities: OpenSSL's implicit rejection is switched off where it
// exists. TypeError "private key required for decryption" for a public key.
std::string encrypt(const crypto::RsaKey& key, KeyVersion version, std::string_view data, Personality personality);
std::string decrypt(const crypto::RsaKey& key, KeyVersion version, std::string_view data, Personality personality);

// Whether OpenSSL's decryption context offers implicit rejection (OpenSSL
// 3.2 and later), which decrypt() switches off.
bool implicit_rejection_settable();

// ---------------------------------------------------------------------------
// Text form

// The 19-equals frame, "Key <version> (<bits> bit)", exponent, modulus and
// digest in blocks of two upper-case digits, 16 to a line; `certificate`
// (the text of the first certificate) follows after an empty line when
// given, else the text ends in a line feed.
std::string key_text(KeyVersion version, const Encoded& exp, const Encoded& mod, const Encoded& hash,
                     const std::string* certificate);

}  // namespace zelvo::ebics
