// X.509 certificates of EBICS keys: reading one (OpenSSL's parser, or the
// DER reader with its algorithm check, by personality), its text and PEM
// forms, its subject's entries, and making the self-signed certificate and
// the PKCS#10 request of a key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "zelvo/core.hpp"
#include "zelvo/crypto.hpp"
#include "zelvo/ebics/crypto.hpp"
#include "zelvo/ebics/keys.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::ebics {

// The subject public key of a certificate: an RSA key, or a key of another
// algorithm (kept opaque; EBICS can't use it).
struct SubjectKey {
    std::optional<crypto::RsaKey> rsa;
    std::shared_ptr<EVP_PKEY> other;  // set when rsa is not
    std::string algorithm;            // "RSA", "EC", ...
};

// The size of the key in bits, and whether two keys have equal public parts.
int key_bits(const SubjectKey& key);
bool same_public_key(const SubjectKey& a, const SubjectKey& b);

class Certificate {
public:
    // Reads one DER certificate. Bytes after it are refused (ValueError
    // "unexpected data after the certificate"). "cryptography": OpenSSL's
    // parser, ValueError "Unable to load certificate: <reason>" for DER that
    // is not a certificate. "pycrypto": the DER reader; ValueError
    // "algorithm identifiers do not match" when the outer and inner
    // signature algorithms differ in any byte, and the subject key must be RSA.
    static Certificate parse(std::string der, Personality personality);

    const std::string& der() const noexcept { return der_; }
    int version() const noexcept { return version_; }  // 1 or 3 (counted from 1)
    const BigInt& serial() const noexcept { return serial_; }
    const DateTime& not_before() const noexcept { return not_before_; }
    const DateTime& not_after() const noexcept { return not_after_; }
    const SubjectKey& public_key() const noexcept { return public_key_; }
    const std::string& fingerprint() const noexcept { return fingerprint_; }  // SHA-256, lower-case hex

    // "Certificate (v3)" in its frame, the validity and the fingerprint in
    // blocks, ending in a line feed.
    std::string text() const;
    // The PEM block (64-character lines, "\n" line ends).
    std::string pem() const;

private:
    std::string der_;
    int version_ = 1;
    BigInt serial_;
    DateTime not_before_, not_after_;
    SubjectKey public_key_;
    std::string fingerprint_;
};

// The subject name's entries of a DER certificate, in order: OpenSSL's
// short name (the dotted OID for attributes it has no name for) and the
// value as UTF-8.
std::vector<std::pair<std::string, std::string>> subject_entries(std::string_view der);

// ---------------------------------------------------------------------------
// Making certificates

// Subject attributes in order: a short or long attribute name (or a dotted
// OID) and a UTF-8 value. A second entry for one attribute replaces the
// first in place of its own position at the end.
using NameEntries = std::vector<std::pair<std::string, std::string>>;

// Whether OpenSSL knows `name` as an attribute (short or long name, or a
// dotted OID).
bool known_attribute(const std::string& name);

// The self-signed version 3 certificate of `key` (DER): random UUID-4 serial,
// valid from now - 1 day to now + validity_years * 365 days (UTC, the
// library's clock), issuer = subject, extensions basicConstraints (CA,
// pathlen 0), subjectKeyIdentifier (SHA-1 of the key), authorityKeyIdentifier
// (that key id alone) and keyUsage by the version's first letter, none
// critical, signed sha256WithRSAEncryption. Errors in order: ValueError
// "missing distinguished names"; TypeError "private key required for
// signing"; AttributeError "invalid DN '<name>'"; ValueError with OpenSSL's
// reason for a value it refuses; OverflowError "validity period out of
// range" when the end would leave the years 0-9999.
std::string create_certificate(const crypto::RsaKey& key, KeyVersion version, long long validity_years,
                               const NameEntries& dn);

// The PKCS#10 request of `key` in PEM ("CERTIFICATE REQUEST"): version 0,
// the subject, no attributes, signed sha256WithRSAEncryption. Errors as for
// create_certificate, without the validity.
std::string create_csr(const crypto::RsaKey& key, const NameEntries& dn);

// UUID version 4 as an unsigned big-endian number (16 bytes).
std::string uuid4_bytes();

}  // namespace zelvo::ebics
