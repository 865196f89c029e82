/*
 * Reads X.509 certificates into value objects and builds self-signed certificates and signing
 * requests for RSA keys. Parsing takes one of two paths, chosen by the personality: OpenSSL's
 * decoder, or a stepwise DER walk that accepts RSA keys only; both fill the same fields, and the
 * input bytes are then hashed and kept for the fingerprint and the PEM form. Building runs the
 * other way: check the inputs, fill the subject name, set the key, add extensions where there are
 * any, sign last and encode. OpenSSL's error queue is shared state, so calls whose failure is
 * expected clear it before returning or throwing.
 */
#include "zelvo/ebics/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "zelvo/calendar.hpp"
#include "zelvo/ebics/der.hpp"
#include "zelvo/ebics/openssl_calls.hpp"
#include "zelvo/ebics/pem.hpp"

namespace zelvo::ebics {

namespace {

// One deleter for every OpenSSL type held by Ptr, picked by overload. The ASN1_STRING overload
// also serves octet and bit strings, which are typedefs of the same struct.
struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
    void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
    void operator()(ASN1_OBJECT* p) const noexcept { ASN1_OBJECT_free(p); }
    void operator()(ASN1_STRING* p) const noexcept { ASN1_STRING_free(p); }
    void operator()(BASIC_CONSTRAINTS* p) const noexcept { BASIC_CONSTRAINTS_free(p); }
    void operator()(AUTHORITY_KEYID* p) const noexcept { AUTHORITY_KEYID_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, X509Free>;

using detail::check_ptr;
using detail::ensure;
using detail::ubytes;

// The certificate of DER that must be exactly one certificate.
Ptr<X509> read_x509(std::string_view der) {
    // d2i_X509 moves p past what it consumed, so afterwards p tells whether bytes are left over;
    // the start has to be taken from der again for that comparison.
    const unsigned char* p = ubytes(der);
    Ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) {
        // The oldest queued error gives the reason, and the queue is emptied before the throw so
        // that a later, unrelated failure doesn't report this one.
        unsigned long code = ERR_get_error();
        const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
        ERR_clear_error();
        throw ValueError(std::string("Unable to load certificate") + (reason ? std::string(": ") + reason : ""));
    }
    if (p != ubytes(der) + der.size()) throw ValueError("unexpected data after the certificate");
    return x;
}

DateTime from_asn1_time(const ASN1_TIME* t) {
    std::tm tm{};
    // The null test must come first: ASN1_TIME_to_tm takes a null time to mean the current time
    // and would succeed.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) crypto::throw_openssl_error("invalid certificate time", ErrorKind::Value);
    // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes January
    // 2024.
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

// Takes ownership of raw. Exactly one of rsa and other is set on return, and the functions below
// rely on that to choose how to handle the key.
SubjectKey key_of(EVP_PKEY* raw) {
    crypto::PkeyPtr pkey(raw);
    SubjectKey out;
    const char* name = EVP_PKEY_get0_type_name(pkey.get());
    out.algorithm = name != nullptr ? name : "unknown";
    if (EVP_PKEY_is_a(pkey.get(), "RSA") == 1) {
        out.algorithm = "RSA";
        out.rsa.emplace(std::move(pkey));
    } else {
        // The deleter is given explicitly because shared_ptr would otherwise call delete on an
        // object that OpenSSL allocated and counts references for.
        out.other = std::shared_ptr<EVP_PKEY>(pkey.release(), [](EVP_PKEY* p) { EVP_PKEY_free(p); });
    }
    return out;
}

using detail::unpack_error;

// Gives the encoded bytes of a member that must not be an INTEGER; those arrive from
// parse_sequence as BigInt, everything else as a string that still has its tag. The reference
// points into m, so m must outlive it.
const std::string& encoded(const der::Member& m, const char* what) {
    if (const auto* s = std::get_if<std::string>(&m)) return *s;
    throw ValueError(std::string("certificate ") + what + " is an INTEGER");
}

}  // namespace

int key_bits(const SubjectKey& key) { return key.rsa ? key.rsa->bits() : EVP_PKEY_get_bits(key.other.get()); }

// RSA keys match on modulus and exponent alone, so a private key equals its public half. An RSA
// key and one of another kind are different without asking OpenSSL.
bool same_public_key(const SubjectKey& a, const SubjectKey& b) {
    if (a.rsa && b.rsa) return a.rsa->n() == b.rsa->n() && a.rsa->e() == b.rsa->e();
    if (a.rsa || b.rsa) return false;
    // EVP_PKEY_eq returns 0 for different keys and negative values for different types or
    // unsupported comparisons; just 1 counts as equal, and errors left by the negative cases are
    // dropped.
    int r = EVP_PKEY_eq(a.other.get(), b.other.get());
    ERR_clear_error();
    return r == 1;
}

// Throws on malformed input under either personality, so a caller gets a fully filled certificate
// or none.
Certificate Certificate::parse(std::string der, Personality personality) {
    Certificate c;
    if (personality == Personality::Cryptography) {
        Ptr<X509> x = read_x509(der);
        // The encoded version counts from 0: a stored 2 is a v3 certificate.
        c.version_ = static_cast<int>(X509_get_version(x.get())) + 1;
        crypto::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
        if (!serial) crypto::throw_openssl_error("invalid serial number", ErrorKind::Value);
        c.serial_ = BigInt::from_bytes(crypto::bignum_to_bytes(serial.get()));
        // The sign is carried over separately from the bytes, and a zero serial is kept from being
        // marked negative.
        c.serial_.negative = BN_is_negative(serial.get()) && !c.serial_.is_zero();
        c.not_before_ = from_asn1_time(X509_get0_notBefore(x.get()));
        c.not_after_ = from_asn1_time(X509_get0_notAfter(x.get()));
        // X509_get_pubkey hands out a reference of its own, which key_of takes over; it stays
        // valid after x is freed.
        EVP_PKEY* pkey = X509_get_pubkey(x.get());
        if (pkey == nullptr) crypto::throw_openssl_error("unsupported public key", ErrorKind::Value);
        c.public_key_ = key_of(pkey);
    } else {
        std::vector<der::Member> outer = der::parse_sequence(der);
        // The three members are the signed body, the signature algorithm and the signature.
        if (outer.size() != 3) unpack_error(3, outer.size());
        std::vector<der::Member> fields = der::parse_sequence(encoded(outer[0], "body"));
        // The version field is optional in DER and its absence means v1, so this default stands
        // unless the tag 0xA0 is found.
        c.version_ = 1;
        if (!fields.empty()) {
            const auto* first = std::get_if<std::string>(&fields.front());
            if (first != nullptr && !first->empty() && static_cast<unsigned char>((*first)[0]) == 0xA0) {
                // Skips the two-byte header of the explicit tag. For A0 03 02 01 02 this leaves 02
                // 01 02, the INTEGER 2, which gives version 3 below. The min keeps substr in range
                // when the field is a single byte.
                BigInt v = der::parse_integer(std::string_view(*first).substr(std::min<std::size_t>(2, first->size())));
                if (v.negative || v.magnitude.size() > 1 || (!v.is_zero() && static_cast<unsigned char>(v.magnitude[0]) > 2))
                    throw ValueError("unsupported certificate version");
                c.version_ = (v.is_zero() ? 0 : static_cast<unsigned char>(v.magnitude[0])) + 1;
                // Dropping the version puts the serial at index 0 whether or not a version was
                // present; the indexes below depend on it: 1 signature algorithm, 2 issuer, 3
                // validity, 4 subject, 5 public key. Later fields, such as extensions, are
                // ignored.
                fields.erase(fields.begin());
            }
        }
        if (fields.size() < 6) unpack_error(6, fields.size());
        const auto* serial = std::get_if<BigInt>(&fields[0]);
        if (serial == nullptr) throw ValueError("certificate serial number is not an INTEGER");
        c.serial_ = *serial;
        // The algorithm is written both outside and inside the signed body; the two are compared
        // as encoded bytes, so different parameters are a mismatch too.
        if (encoded(outer[1], "signature algorithm") != encoded(fields[1], "signature algorithm"))
            throw ValueError("algorithm identifiers do not match");
        std::vector<der::Member> validity = der::parse_sequence(encoded(fields[3], "validity"));
        if (validity.size() != 2) unpack_error(2, validity.size());
        auto time_of = [](const der::Member& m) {
            const auto* s = std::get_if<std::string>(&m);
            if (s == nullptr) throw ValueError("not a DER time value");
            return der::parse_time(*s);
        };
        c.not_before_ = time_of(validity[0]);
        c.not_after_ = time_of(validity[1]);
        std::optional<crypto::RsaKey> rsa = public_key_from_der(encoded(fields[5], "public key"));
        if (!rsa) throw ValueError("RSA key format is not supported");
        c.public_key_.rsa = std::move(rsa);
        c.public_key_.algorithm = "RSA";
    }
    // The hash must be taken before der is moved from on the next line.
    c.fingerprint_ = hexlify(crypto::sha256(der));
    c.der_ = std::move(der);
    return c;
}

// Uses only fields set by parse. Times print without a zone or fraction, with padding for all but
// the year, as in 2025-01-02 03:04:05.
std::string Certificate::text() const {
    auto stamp = [](const DateTime& t) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        return std::string(buf);
    };
    const std::string frame(16, '=');
    std::string out = frame + "\nCertificate (v" + std::to_string(version_) + ")\n" + frame + "\n\n";
    out += "Not before: " + stamp(not_before_) + "\n";
    out += "Not after:  " + stamp(not_after_) + "\n\n";
    out += "Fingerprint (SHA-256):\n" + block_format(fingerprint_, 2, " ", 48, "0") + "\n";
    return out;
}

// Encodes the bytes given to parse rather than re-encoding the fields, so the result matches the
// fingerprint.
std::string Certificate::pem() const { return pem::encode(der_, "CERTIFICATE"); }

// Keeps the order of the certificate and repeated attributes, which is why the result is a list of
// pairs and not a map. The name and its entries belong to x and are valid only while it lives.
std::vector<std::pair<std::string, std::string>> subject_entries(std::string_view der) {
    Ptr<X509> x = read_x509(der);
    const X509_NAME* name = X509_get_subject_name(x.get());
    std::vector<std::pair<std::string, std::string>> out;
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
        int nid = OBJ_obj2nid(obj);
        std::string key;
        if (nid != NID_undef) {
            // Attributes known to OpenSSL get their short name, such as CN; others get the dotted
            // number of their identifier.
            key = OBJ_nid2sn(nid);
        } else {
            char buf[128];
            int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
            // OBJ_obj2txt returns the full length needed even when it cut the text short, so a
            // result of 128 or more means truncation and is refused.
            if (n <= 0 || n >= static_cast<int>(sizeof buf)) crypto::throw_openssl_error("invalid attribute", ErrorKind::Value);
            key.assign(buf, static_cast<std::size_t>(n));
        }
        unsigned char* utf8 = nullptr;
        // Converts from whichever string type the attribute uses and allocates the buffer, which
        // is freed once copied. The explicit length keeps zero bytes inside a value.
        int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (len < 0) crypto::throw_openssl_error("invalid attribute value", ErrorKind::Value);
        std::string value(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
        OPENSSL_free(utf8);
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Making certificates

std::string uuid4_bytes() {
    std::string b = crypto::random_bytes(16);
    // Sets the version nibble to 4 and, on the next line, the top two bits of byte 8 to binary 10:
    // 0xFF becomes 0x4F here and 0xBF there. The other 122 bits stay random.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    return b;
}

// Accepts names and dotted identifiers by the same tests as fill_name. A zero byte is refused
// first because c_str would end there and only the part before it would be looked up.
bool known_attribute(const std::string& name) {
    if (name.find('\0') != std::string::npos) return false;
    Ptr<ASN1_OBJECT> obj(OBJ_txt2obj(name.c_str(), 0));
    ERR_clear_error();
    return static_cast<bool>(obj);
}

namespace {

// The name is tested before the key, so with both missing the caller sees the ValueError.
void check_signing_input(const crypto::RsaKey& key, const NameEntries& dn) {
    if (dn.empty()) throw ValueError("missing distinguished names");
    if (!key.has_private()) throw TypeError("private key required for signing");
}

// Sets the name's attributes in order; an attribute set again replaces its
// first entry (which moves to the end).
void fill_name(X509_NAME* name, const NameEntries& dn) {
    for (const auto& [attr, value] : dn) {
        Ptr<ASN1_OBJECT> obj(OBJ_txt2obj(attr.c_str(), 0));
        ERR_clear_error();
        if (!obj || attr.find('\0') != std::string::npos) throw AttributeError("invalid DN '" + attr + "'");
        for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
            if (OBJ_cmp(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i)), obj.get()) == 0) {
                // Deleting hands the entry back to the caller, who must free it. With CN=A, O=B,
                // CN=C the result is O=B, CN=C. One match is enough, since each attribute is
                // cleared this way before it is added.
                X509_NAME_ENTRY_free(X509_NAME_delete_entry(name, i));
                break;
            }
        }
        // The length is passed as an int, where a negative value would mean a zero-terminated
        // string.
        if (value.size() > static_cast<std::size_t>(INT32_MAX)) throw ValueError("string too long");
        // The -1 appends at the end and the 0 opens a new relative name for each attribute, so
        // none are grouped together.
        if (X509_NAME_add_entry_by_OBJ(name, obj.get(), MBSTRING_UTF8, ubytes(value), static_cast<int>(value.size()),
                                       -1, 0) != 1)
            crypto::throw_openssl_error("invalid attribute value", ErrorKind::Value);
    }
}

// Seconds since 1970 from the calendar's UTC time: 1970-01-02 01:00:00 gives 1 * 86400 + 3600 =
// 90000.
time_t utc_now_time() {
    DateTime t = calendar::utc_now();
    long long days = calendar::to_epoch_days(Date{t.year, t.month, t.day});
    return static_cast<time_t>(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second);
}

// Encodes value into a new non-critical extension at the end, so call order is the order in the
// certificate. The caller keeps ownership of value.
template <class T>
void add_extension(X509* x, int nid, T* value) {
    ensure(X509_add1_ext_i2d(x, nid, value, 0, X509V3_ADD_APPEND), "cannot add extension");
}

int key_usage_bit(KeyVersion version) {
    switch (version) {
        case KeyVersion::A005:
        case KeyVersion::A006: return 1;  // nonRepudiation
        case KeyVersion::X002: return 0;  // digitalSignature
        case KeyVersion::E002: return 2;  // keyEncipherment
    }
    return 0;
}

}  // namespace

// Returns DER, not PEM. Subject and key must be set before the steps that copy or hash them, and
// signing comes after every change because the signature covers the whole body.
std::string create_certificate(const crypto::RsaKey& key, KeyVersion version, long long validity_years,
                               const NameEntries& dn) {
    check_signing_input(key, dn);
    Ptr<X509> x(check_ptr(X509_new(), "X509_new failed"));
    fill_name(X509_get_subject_name(x.get()), dn);
    // The value 2 means v3, the version that allows extensions.
    ensure(X509_set_version(x.get(), 2), "X509_set_version failed");
    crypto::BignumPtr serial = crypto::bignum_from_bytes(uuid4_bytes());
    ensure(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) != nullptr, "cannot set serial number");
    time_t now = utc_now_time();
    // Starts one day before now, which tolerates a receiver whose clock runs behind.
    ensure(X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -86400, &now) != nullptr, "cannot set notBefore");
    // Ten thousand years reach past any time a certificate can hold.
    if (validity_years > 10000 || validity_years < -10000) throw OverflowError("validity period out of range");
    // A year counts as 365 days without leap days, measured from now rather than from notBefore:
    // one year spans 366 days in total. The range test above keeps the product within 3650000, so
    // the cast to int loses nothing.
    if (X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(validity_years * 365), 0, &now) == nullptr) {
        ERR_clear_error();
        throw OverflowError("validity period out of range");
    }
    ensure(X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())), "X509_set_issuer_name failed");
    ensure(X509_set_pubkey(x.get(), key.get()), "X509_set_pubkey failed");

    Ptr<BASIC_CONSTRAINTS> bc(check_ptr(BASIC_CONSTRAINTS_new(), "BASIC_CONSTRAINTS_new failed"));
    // DER writes a true BOOLEAN as 0xFF. With the path length of 0 below, the certificate is
    // marked as a CA with no further CA beneath it.
    bc->ca = 0xFF;
    // bc owns pathlen from here on and frees it with itself.
    bc->pathlen = check_ptr(ASN1_INTEGER_new(), "ASN1_INTEGER_new failed");
    ensure(ASN1_INTEGER_set(bc->pathlen, 0), "ASN1_INTEGER_set failed");
    add_extension(x.get(), NID_basic_constraints, bc.get());

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // Hashes the public key already set on the certificate, so it has to follow X509_set_pubkey.
    ensure(X509_pubkey_digest(x.get(), crypto::evp_md(crypto::Digest::SHA1), md, &md_len), "X509_pubkey_digest failed");
    Ptr<ASN1_OCTET_STRING> key_id(check_ptr(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new failed"));
    ensure(ASN1_OCTET_STRING_set(key_id.get(), md, static_cast<int>(md_len)), "ASN1_OCTET_STRING_set failed");
    add_extension(x.get(), NID_subject_key_identifier, key_id.get());

    // The authority key identifier of a self-signed certificate: its own key
    // id, without issuer and serial.
    Ptr<AUTHORITY_KEYID> aki(check_ptr(AUTHORITY_KEYID_new(), "AUTHORITY_KEYID_new failed"));
    // A copy is needed because aki frees its keyid, while key_id still frees the original.
    aki->keyid = check_ptr(ASN1_OCTET_STRING_dup(key_id.get()), "ASN1_OCTET_STRING_dup failed");
    add_extension(x.get(), NID_authority_key_identifier, aki.get());

    Ptr<ASN1_OCTET_STRING> usage(check_ptr(ASN1_BIT_STRING_new(), "ASN1_BIT_STRING_new failed"));
    // Bit 0 is the highest bit of the first byte, so A006 with bit 1 is stored as 0x40.
    ensure(ASN1_BIT_STRING_set_bit(usage.get(), key_usage_bit(version), 1), "ASN1_BIT_STRING_set_bit failed");
    add_extension(x.get(), NID_key_usage, usage.get());

    // Returns the signature size on success, hence the test for a positive value instead of 1.
    if (X509_sign(x.get(), key.get(), crypto::evp_md(crypto::Digest::SHA256)) <= 0)
        crypto::throw_openssl_error("certificate signing failed");
    // A null pointer makes i2d_X509 allocate the buffer itself, which must go back through
    // OPENSSL_free.
    unsigned char* out = nullptr;
    int len = i2d_X509(x.get(), &out);
    if (len <= 0) crypto::throw_openssl_error("certificate encoding failed");
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
}

// Unlike create_certificate, returns PEM and adds no serial, validity or extensions; the signature
// shows possession of the private key.
std::string create_csr(const crypto::RsaKey& key, const NameEntries& dn) {
    check_signing_input(key, dn);
    Ptr<X509_REQ> req(check_ptr(X509_REQ_new(), "X509_REQ_new failed"));
    fill_name(X509_REQ_get_subject_name(req.get()), dn);
    // Requests have a single defined version, encoded as 0.
    ensure(X509_REQ_set_version(req.get(), 0), "X509_REQ_set_version failed");
    ensure(X509_REQ_set_pubkey(req.get(), key.get()), "X509_REQ_set_pubkey failed");
    if (X509_REQ_sign(req.get(), key.get(), crypto::evp_md(crypto::Digest::SHA256)) <= 0)
        crypto::throw_openssl_error("request signing failed");
    unsigned char* out = nullptr;
    int len = i2d_X509_REQ(req.get(), &out);
    if (len <= 0) crypto::throw_openssl_error("request encoding failed");
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return pem::encode(der, "CERTIFICATE REQUEST");
}

namespace detail {

// Throws in every case: (3, 4) reports too many values with the expected count only, (3, 2)
// reports "expected 3, got 2". Callers rely on it not returning before they index the members.
void unpack_error(std::size_t expected, std::size_t got) {
    if (got > expected) throw ValueError("too many values to unpack (expected " + std::to_string(expected) + ")");
    throw ValueError("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                     std::to_string(got) + ")");
}

}  // namespace detail

}  // namespace zelvo::ebics
