// EBICS keys and certificates: the DER reader, key loading and numbers, the
// public-key digest, signatures (the PSS salt trap), encryption (bad padding
// raises), encodings, self-signed certificates and requests.
#include <gtest/gtest.h>

#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "zelvo/calendar.hpp"
#include "zelvo/ebics/der.hpp"
#include "zelvo/ebics/keys.hpp"
#include "zelvo/ebics/pem.hpp"
#include "zelvo/ebics/x509.hpp"
#include "zelvo/helpers.hpp"
#include "test_support.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::ebics;
using crypto::RsaKey;

using test_support::error_of;

std::string bin(std::string_view h) { return unhexlify(h); }

const RsaKey& test_key() {
    static const RsaKey key = RsaKey::generate(2048);
    return key;
}

const RsaKey& other_key() {
    static const RsaKey key = RsaKey::generate(2048);
    return key;
}

// ---------------------------------------------------------------------------
// DER reader

struct TimeCase {
    const char* der_hex;
    DateTime expected;
};

TEST(EbicsDer, TimesOfBothTypes) {
    const TimeCase cases[] = {
        {"170d3439313233313233353935395a", {2049, 12, 31, 23, 59, 59, 0}},
        {"170d3530303130313030303030305a", {1950, 1, 1, 0, 0, 0, 0}},
        {"170d3030303232393132303030305a", {2000, 2, 29, 12, 0, 0, 0}},
        {"180f32303530313233313233353935395a", {2050, 12, 31, 23, 59, 59, 0}},
        {"181132303230303130313132303030302e355a", {2020, 1, 1, 12, 0, 0, 0}},
    };
    for (const TimeCase& c : cases) EXPECT_EQ(der::parse_time(bin(c.der_hex)), c.expected) << c.der_hex;
}

TEST(EbicsDer, TimeFailures) {
    EXPECT_EQ(error_of([] { der::parse_time(bin("020103")); }), "ValueError: not a DER time value");
    EXPECT_EQ(error_of([] { der::parse_time(""); }), "ValueError: not a DER time value");
    EXPECT_EQ(error_of([] { der::parse_time(bin("170b343931323331323335395a")); }),
              "ValueError: time data '204912312359Z' does not match format '%Y%m%d%H%M%S'");
    EXPECT_EQ(error_of([] { der::parse_time(bin("170d3439303233303132303030305a")); }),
              "ValueError: day is out of range for month");
    EXPECT_EQ(error_of([] { der::parse_time(bin("170d34393032ff3132303030305a")); }),
              "ValueError: 'ascii' codec can't decode byte 0xff in position 6: ordinal not in range(128)");
}

TEST(EbicsDer, IntegersAndSequences) {
    EXPECT_EQ(der::parse_integer(bin("020103")).to_decimal(), "3");
    EXPECT_EQ(der::parse_integer(bin("020200ff")).to_decimal(), "255");
    EXPECT_EQ(der::parse_integer(bin("0201ff")).to_decimal(), "-1");
    EXPECT_EQ(der::parse_integer(bin("02020080")).to_decimal(), "128");
    auto seq = der::parse_sequence(bin("3007020105040261" "62"));
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(std::get<BigInt>(seq[0]).to_decimal(), "5");
    EXPECT_EQ(std::get<std::string>(seq[1]), bin("04026162"));
    auto long_form = der::parse_sequence(bin("30820007020105040261" "62"));
    EXPECT_EQ(long_form.size(), 2u);
    auto nested = der::parse_sequence(bin("3008300302010102" "0102"));
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(std::get<std::string>(nested[0]), bin("3003020101"));
}

TEST(EbicsDer, MalformedElementsAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"3003020105ff", "ValueError: unexpected data after the DER element"},
        {"30050201", "ValueError: truncated DER element"},
        {"3080020105", "ValueError: indefinite DER length"},
        {"0200", "ValueError: empty DER INTEGER"},
        {"3184ffffffff", "ValueError: not a DER SEQUENCE"},
        {"3084ffffffff", "ValueError: DER length beyond the data"},
        {"0201", "ValueError: truncated DER element"},
    };
    for (auto [hex, message] : cases) {
        std::string data = bin(hex);
        std::string got = error_of([&] {
            if (data[0] == 0x02) der::parse_integer(data);
            else der::parse_sequence(data);
        });
        EXPECT_EQ(got, message) << hex;
    }
}

// ---------------------------------------------------------------------------
// Versions, digest, numbers

TEST(EbicsKeys, VersionsAndEncodedValues) {
    EXPECT_EQ(key_version("A006"), KeyVersion::A006);
    EXPECT_FALSE(key_version("a006"));
    EXPECT_FALSE(key_version(" A005"));
    Encoded e = encode(bin("010001"));
    EXPECT_EQ(e.hex, "010001");
    EXPECT_EQ(e.base64, "AQAB");
}

TEST(EbicsKeys, DigestTextDropsLeadingZeros) {
    EXPECT_EQ(public_key_digest(bin("010001"), bin("0fa001")), crypto::sha256("10001 fa001"));
    EXPECT_EQ(public_key_digest(bin("010001"), bin("c3005b")), crypto::sha256("10001 c3005b"));
}

TEST(EbicsKeys, NumbersThatAreNoKeyAreRefused) {
    auto big = [](const char* dec) { return BigInt::from_decimal(dec); };
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"0", "3", "ValueError: n must be >= 3."},
        {"-221", "3", "ValueError: n must be >= 3."},
        {"221", "4", "ValueError: e must be odd."},
        {"221", "1", "ValueError: e must be >= 3 and < n."},
        {"221", "221", "ValueError: e must be >= 3 and < n."},
        {"221", "-3", "ValueError: e must be >= 3 and < n."},
    };
    for (auto [n, e, message] : cases)
        EXPECT_EQ(error_of([&] { key_from_numbers(big(n), big(e)); }), message) << n << " " << e;
    EXPECT_EQ(error_of([&] { key_from_numbers(big("221"), big("5"), big("0")); }), "ValueError: d must be >= 1 and < n.");
    EXPECT_EQ(error_of([&] { key_from_numbers(big("221"), big("5"), big("2")); }),
              "ValueError: Unable to compute factors p and q from exponent d.");
}

TEST(EbicsKeys, PrimesAreRecoveredFromNED) {
    const RsaKey& key = test_key();
    RsaKey rebuilt = key_from_numbers(BigInt::from_bytes(key.n()), BigInt::from_bytes(key.e()),
                                      BigInt::from_bytes(key.d()));
    EXPECT_TRUE(rebuilt.has_private());
    std::string p = key.p(), q = key.q();
    std::string rp = rebuilt.p(), rq = rebuilt.q();
    EXPECT_TRUE((rp == p && rq == q) || (rp == q && rq == p));
    std::string sig = sign(rebuilt, KeyVersion::A005, "data");
    EXPECT_TRUE(verify(key_from_numbers(BigInt::from_bytes(key.n()), BigInt::from_bytes(key.e())), KeyVersion::A005,
                       "data", sig));
}

TEST(EbicsKeys, GenerationBounds) {
    EXPECT_EQ(error_of([] { generate_key(1535); }), "ValueError: bitlength must be between 1536 and 4096");
    EXPECT_EQ(error_of([] { generate_key(4097); }), "ValueError: bitlength must be between 1536 and 4096");
    RsaKey k = generate_key(1536);
    EXPECT_EQ(k.bits(), 1536);
    EXPECT_EQ(hexlify(k.e()), "010001");
}

// ---------------------------------------------------------------------------
// Signatures and encryption

// A PSS signature with another salt length, made directly with OpenSSL.
std::string pss_signature(const RsaKey& key, std::string_view data, int salt) {
    std::string digest = crypto::sha256(data);
    crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt);
    size_t len = 512;
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
              1);
    sig.resize(len);
    return sig;
}

TEST(EbicsKeys, SignAndVerifyEveryVersion) {
    const RsaKey& key = test_key();
    RsaKey pub = key.public_key();
    for (KeyVersion v : {KeyVersion::A005, KeyVersion::A006, KeyVersion::X002, KeyVersion::E002}) {
        std::string sig = sign(key, v, "order data");
        EXPECT_EQ(sig.size(), 256u);
        EXPECT_TRUE(verify(pub, v, "order data", sig)) << key_version_name(v);
        EXPECT_FALSE(verify(pub, v, "order datA", sig));
        std::string bad = sig;
        bad[10] ^= 1;
        EXPECT_FALSE(verify(pub, v, "order data", bad));
        EXPECT_FALSE(verify(other_key(), v, "order data", sig));
        EXPECT_FALSE(verify(pub, v, "order data", sig.substr(0, sig.size() - 1)));
    }
    EXPECT_EQ(sign(key, KeyVersion::A005, "x"), sign(key, KeyVersion::A005, "x"));
    EXPECT_NE(sign(key, KeyVersion::A006, "x"), sign(key, KeyVersion::A006, "x"));
    EXPECT_EQ(error_of([&] { sign(pub, KeyVersion::A005, "x"); }), "TypeError: private key required for signing");
}

TEST(EbicsKeys, PssVerifiesOnlySalt32) {
    const RsaKey& key = test_key();
    EXPECT_TRUE(verify(key, KeyVersion::A006, "d", pss_signature(key, "d", 32)));
    // OpenSSL's verify default ("auto") would take these.
    EXPECT_FALSE(verify(key, KeyVersion::A006, "d", pss_signature(key, "d", 20)));
    EXPECT_FALSE(verify(key, KeyVersion::A006, "d", pss_signature(key, "d", 222)));
    // Our own signatures carry 32 bytes of salt: OpenSSL's default on
    // signing would be the maximum (222 bytes here), so a salt-32 check of
    // a default signature must fail while ours passes.
    crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    std::string sig = sign(key, KeyVersion::A006, "d");
    std::string digest = crypto::sha256("d");
    EVP_PKEY_verify_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
              1);
}

TEST(EbicsKeys, EncryptionAndBadPadding) {
    const RsaKey& key = test_key();
    RsaKey pub = key.public_key();
    std::string c1 = encrypt(pub, KeyVersion::E002, "0123456789abcdef", Personality::Cryptography);
    std::string c2 = encrypt(pub, KeyVersion::E002, "0123456789abcdef", Personality::Cryptography);
    EXPECT_NE(c1, c2);
    EXPECT_EQ(decrypt(key, KeyVersion::E002, c1, Personality::Cryptography), "0123456789abcdef");
    EXPECT_EQ(encrypt(pub, KeyVersion::E002, std::string(245, 'x'), Personality::Cryptography).size(), 256u);
    EXPECT_EQ(error_of([&] { encrypt(pub, KeyVersion::E002, std::string(246, 'x'), Personality::Cryptography); }),
              "ValueError: data too large for key size");
    for (Personality p : {Personality::Cryptography, Personality::PyCrypto}) {
        std::string foreign = encrypt(other_key(), KeyVersion::E002, "0123456789abcdef", p);
        EXPECT_EQ(error_of([&] { decrypt(key, KeyVersion::E002, foreign, p); }), "ValueError: Decryption failed");
        EXPECT_EQ(error_of([&] { decrypt(key, KeyVersion::E002, c1.substr(0, c1.size() - 1), p); }), "ValueError: Decryption failed");
    }
    EXPECT_EQ(error_of([&] { encrypt(pub, KeyVersion::A006, "k", Personality::Cryptography); }),
              "ValueError: PSS padding cannot be used for encryption");
    std::string a006 = encrypt(pub, KeyVersion::A006, "k", Personality::PyCrypto);
    EXPECT_EQ(decrypt(key, KeyVersion::A006, a006, Personality::PyCrypto), "k");
    EXPECT_EQ(error_of([&] { decrypt(pub, KeyVersion::E002, c1, Personality::PyCrypto); }),
              "TypeError: private key required for decryption");
}

// ---------------------------------------------------------------------------
// Encodings and loading

TEST(EbicsKeys, EveryExportLoadsAgain) {
    const RsaKey& key = test_key();
    for (Personality p : {Personality::Cryptography, Personality::PyCrypto}) {
        for (int pkcs : {1, 8}) {
            for (KeyFormat f : {KeyFormat::PEM, KeyFormat::DER}) {
                RsaKey back = load_key(encode_key(key, f, pkcs), nullptr, p);
                EXPECT_TRUE(back.has_private());
                EXPECT_EQ(back.n(), key.n());
            }
            std::string pass = "secret";
            std::string locked = encode_key(key, KeyFormat::PEM, pkcs, pass);
            EXPECT_TRUE(pkcs == 8 ? locked.find("ENCRYPTED PRIVATE KEY") != std::string::npos
                                  : locked.find("Proc-Type: 4,ENCRYPTED") != std::string::npos);
            EXPECT_EQ(load_key(locked, &pass, p).d(), key.d());
        }
        RsaKey pub = key.public_key();
        for (KeyFormat f : {KeyFormat::PEM, KeyFormat::DER}) {
            RsaKey back = load_key(encode_key(pub, f, 8), nullptr, p);
            EXPECT_FALSE(back.has_private());
            EXPECT_EQ(back.n(), key.n());
        }
    }
    std::string pem = encode_key(key, KeyFormat::PEM, 8);
    EXPECT_EQ(pem.substr(0, 28), "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(encode_key(key, KeyFormat::PEM, 1).substr(0, 32), "-----BEGIN RSA PRIVATE KEY-----\n");
    EXPECT_EQ(encode_key(key.public_key(), KeyFormat::PEM, 1).substr(0, 27), "-----BEGIN PUBLIC KEY-----\n");
    EXPECT_EQ(pem.back(), '\n');
}

TEST(EbicsKeys, LoadingFailures) {
    const RsaKey& key = test_key();
    std::string pass = "secret", wrong = "wrong!";
    std::string locked = encode_key(key, KeyFormat::PEM, 8, pass);
    std::string locked1 = encode_key(key, KeyFormat::PEM, 1, pass);
    const auto C = Personality::Cryptography;
    const auto P = Personality::PyCrypto;
    EXPECT_EQ(error_of([&] { load_key(locked, nullptr, C); }),
              "TypeError: Password was not given but private key is encrypted");
    EXPECT_EQ(error_of([&] { load_key(locked1, nullptr, C); }),
              "TypeError: Password was not given but private key is encrypted");
    EXPECT_EQ(error_of([&] { load_key(locked, &wrong, C); }), "ValueError: Bad decrypt. Incorrect password?");
    EXPECT_EQ(error_of([&] { load_key(locked1, &wrong, C); }), "ValueError: Bad decrypt. Incorrect password?");
    EXPECT_EQ(error_of([&] { load_key(locked, nullptr, P); }),
              "ValueError: PEM is encrypted, but you did not provide a passphrase");
    EXPECT_EQ(error_of([&] { load_key(locked, &wrong, P); }), "ValueError: RSA key format is not supported");
    std::string cert_only = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(error_of([&] { load_key(cert_only, nullptr, C); }), "ValueError: unknown key format");
    EXPECT_EQ(error_of([&] { load_key("\x30\x03\x02\x01\x01", nullptr, C); }), "ValueError: unknown key format");
    EXPECT_EQ(error_of([&] { load_key("\x30\x03\x02\x01\x01", nullptr, P); }),
              "ValueError: RSA key format is not supported");
    // A passphrase-locked PKCS#8 DER with a wrong passphrase: only the format error.
    // (Encrypted DER comes from other tools; build it by decoding our PEM.)
    std::string body = locked.substr(locked.find('\n') + 1);
    body = body.substr(0, body.find("-----"));
    std::string der = b64decode(body);
    EXPECT_EQ(load_key(der, &pass, C).d(), key.d());
    EXPECT_EQ(error_of([&] { load_key(der, &wrong, C); }), "ValueError: unknown key format");
    EXPECT_EQ(error_of([&] { load_key(der, nullptr, C); }), "ValueError: unknown key format");
    // Elliptic-curve keys are never decoded as keys here.
    crypto::PkeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ec);
    unsigned char* buf = nullptr;
    int len = i2d_PUBKEY(ec.get(), &buf);
    std::string ec_der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    EXPECT_EQ(error_of([&] { load_key(ec_der, nullptr, C); }), "ValueError: unknown key format");
}

TEST(EbicsKeys, PemWithBothBlocksGivesThePrivateKey) {
    const RsaKey& key = test_key();
    std::string both = encode_key(other_key().public_key(), KeyFormat::PEM, 8) + "text\n" +
                       encode_key(key, KeyFormat::PEM, 1);
    RsaKey k = load_key(both, nullptr, Personality::Cryptography);
    EXPECT_TRUE(k.has_private());
    EXPECT_EQ(k.n(), key.n());
    // An unencrypted key with a passphrase given: the passphrase is not needed.
    std::string pass = "unused";
    EXPECT_TRUE(load_key(encode_key(key, KeyFormat::PEM, 8), &pass, Personality::Cryptography).has_private());
}

// A key whose numbers are the test key's with `name` replaced by `value`,
// built without any check, as PKCS#1 DER.
std::string key_with(const char* name, const crypto::BignumPtr& value) {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    crypto::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    std::vector<crypto::BignumPtr> numbers;
    for (const char* n : names) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(test_key().get(), n, &bn), 1);
        numbers.emplace_back(bn);
        EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), n, std::string_view(n) == name ? value.get() : bn), 1);
    }
    crypto::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()), 1);
    return encode_key(RsaKey(crypto::PkeyPtr(made)), KeyFormat::DER, 1);
}

TEST(EbicsKeys, PrivateKeysWhoseNumbersDoNotFitAreRefused) {
    const auto P = Personality::PyCrypto;
    auto changed = [](const char* name, auto change) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(test_key().get(), name, &bn);
        crypto::BignumPtr v(bn);
        change(v.get());
        return key_with(name, v);
    };
    EXPECT_EQ(load_key(changed(OSSL_PKEY_PARAM_RSA_N, [](BIGNUM*) {}), nullptr, P).n(), test_key().n());
    const std::string broken[] = {
        changed(OSSL_PKEY_PARAM_RSA_N,  // one bit of the modulus flipped
                [](BIGNUM* v) { BN_is_bit_set(v, 700) ? BN_clear_bit(v, 700) : BN_set_bit(v, 700); }),
        changed(OSSL_PKEY_PARAM_RSA_D, [](BIGNUM* v) { BN_add_word(v, 2); }),
        changed(OSSL_PKEY_PARAM_RSA_EXPONENT1, [](BIGNUM* v) { BN_sub_word(v, 1); }),
        changed(OSSL_PKEY_PARAM_RSA_EXPONENT2, [](BIGNUM* v) { BN_add_word(v, 1); }),
        changed(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, [](BIGNUM* v) { BN_add_word(v, 1); }),
    };
    for (const std::string& der : broken)
        EXPECT_EQ(error_of([&] { load_key(der, nullptr, P); }), "ValueError: private key is inconsistent");
}

// One 512-bit key, plain and under single DES with the passphrase "secret",
// as the openssl command writes it with its legacy provider.
const char* const des_plain =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBVgIBADANBgkqhkiG9w0BAQEFAASCAUAwggE8AgEAAkEAy8/ibPltl0k4wfmc\n"
    "tktNKgXkqPesobaKfVjYSToSyPqhguzIN74hnLJEee2DiOtusHE9Jft9eak2iPqo\n"
    "jBJkywIDAQABAkEAxK5ch2U9CN20VByZyqFoWcFOJHC+u1/4zXXLYv8T2bWqrvfq\n"
    "/Z9fuoWmPNVAk4/XAEjSboAmt1KDDV3OnYztoQIhAO1b6XNKfmR+2QYL4SY2ZPbZ\n"
    "iy4JByQSA0ZPvmUb+50lAiEA29GDPBls5AQ6fElgjaqKDV1/UIMo0feVYZyIbVwP\n"
    "7y8CIQClvSI78O5kufZMtIrYpe7GN41p7b/gvfsvY4ttCqcdSQIhALxLCYlPljDz\n"
    "Vk3kZOq07LBqKIaE81B4LeOBPHPA6n1NAiAdLBq6bY/O0crFZusw4zHDD/ivzAqf\n"
    "d7lPjcGD8liVMw==\n"
    "-----END PRIVATE KEY-----\n";

const char* const des_traditional =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: DES-CBC,CD5ECBB997F23D6D\n"
    "\n"
    "gQXRNoQRY3oe+WHouT9EHVv8zRvrEIPL5aBAkYF7AXjQp8wNAEFrfJtWs4JR+NzD\n"
    "hrx9AyfpRKNKd+opmKqDev9Oq7F5j1x/8+s6E7Xb10Exx0jpA9i2oZRfFmSyDOKe\n"
    "TQePZqDmL9udrLmx+KoRhv0EkQYAYUixf1FG+ERH7HzA4XbMOi8i52y46r7jfUxG\n"
    "+OndLzYfkGwtKhslL+VeniTZbnvU5kzz6Uswh8ua7dZvx4s8FUfIdWPkjU81XOII\n"
    "cMo4+5lLt+Yln5hhaLeqSbGhxKTIauSStR2Noimz8ajcfp5KQ0fj6r3MK95OSgqg\n"
    "Loms0btXz/ydFF/qQMXPKEsBho7wGaz4cpDXq75qpqL8K/JXgkRL5msEy+Ngf/yH\n"
    "l2d8F+NBjf2jqOQctEPwuGuF0YQb39AlZ/7spN6v7ZpgKASBKOQ7eQ==\n"
    "-----END RSA PRIVATE KEY-----\n";

const char* const des_pbes2 =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIIBsTBLBgkqhkiG9w0BBQ0wPjApBgkqhkiG9w0BBQwwHAQIF2eDUiAVtDoCAggA\n"
    "MAwGCCqGSIb3DQIJBQAwEQYFKw4DAgcECHoHNhpGRtY9BIIBYO7QjD4T6b8MbTDo\n"
    "3SgCo+xXqOKonPHtuqzXhT04s31aU0c0N1X/tqffDRY+ycjcTDAOTt1NC8uiL8XS\n"
    "4YPuZqFEHGlXTdiC5/FQz1FmBxDJLGvLfOWHch8vGZk3YCTL5OWFm74ncE8R/Wns\n"
    "PwP4w69LvjcVy4gQuY9JSizN7G8/xJspDF/hUuRI/rak85oBqVne93WvsnpoY9rr\n"
    "rTnE4kUOP0L1ZYa65jfVnZWlZhKBabALzpoCV+x6ChnMYLnMm2h/S24oDwas4zwb\n"
    "GjUIyNeaDJCODHKLJN6hjf4Cuo7K15JFctODOC7lx6YHrxFDOjRfx1jbbtU8LSRs\n"
    "sii+CkDSL1lYEgGNhk2WSqFoSUjLml8cqWXanEgDJ25itvc9Lyepb+NI7NpoUhRF\n"
    "iAlS0E1bg0UojCC+YW3IJqjTobBI0uNNCGN9xN0B81wxI08w7PpYsn0Nj886WD7Q\n"
    "HyXS0nM=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";

const char* const des_pbe_md5 =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIIBgTAbBgkqhkiG9w0BBQMwDgQIXObEP7qeSCsCAggABIIBYGkK+ynMnN3AQtb1\n"
    "rbUHI8jc0Xb3ElukR1UqtWL8Bsx3M5ZPuQC7vn1saJGEgAQAeuRrBstgqBwpUwVR\n"
    "ZoWf8yfj8c02fvANiKOz4utNpUjRG9Ot46uqlI4r3NAtm9aKCfIMfxR7yFJ6Z8xG\n"
    "qxm/vnsjD+faa2aRHnsxN4qCAlUUKteDJx7iq93c+zjO9Z3X13VNK7BimvIIHm4b\n"
    "+JZ9m5G1KZc4Jshfj/2E8R8Wxm0XUNqqhkB8EcZGTPfGS0GruEK0j81wuOWVQ6SE\n"
    "qrGG8KbxKUqImUYgBmSZm9Zigcx6WWyGRpgsvlwPnoDcXYIGHpOuq1posWJ06cx3\n"
    "uBKYDrw/YWJQvmtu6tNXsv+YjJZ1Ef9kJd88qDyUWj3Rcw0e4jEEuX996B9NuHs0\n"
    "vV/SyPyKYprswi9CPOG3PoM0nmAPjT+hht39pkfLwNx4XTpsQ38PAi79WarMRyh8\n"
    "hHXHqkc=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";

TEST(EbicsKeys, SingleDesKeysOpen) {
    const auto C = Personality::Cryptography;
    std::string pass = "secret", wrong = "wrong!";
    const std::string modulus = load_key(des_plain, nullptr, C).n();
    for (const char* locked : {des_traditional, des_pbes2, des_pbe_md5}) {
        EXPECT_EQ(load_key(locked, &pass, C).n(), modulus) << locked;
        EXPECT_EQ(error_of([&] { load_key(locked, &wrong, C); }), "ValueError: Bad decrypt. Incorrect password?");
    }
    std::string body = des_pbes2;
    body = body.substr(body.find('\n') + 1);
    std::string der = b64decode(body.substr(0, body.find("-----")));
    EXPECT_EQ(load_key(der, &pass, C).n(), modulus);
    EXPECT_EQ(error_of([&] { load_key(der, &wrong, C); }), "ValueError: unknown key format");
    // The process's default context is left without single DES.
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    ERR_clear_error();
    EXPECT_EQ(des, nullptr);
    EVP_CIPHER_free(des);
}

TEST(EbicsKeys, TraditionalEncryptionHeadersThatCannotBeUsed) {
    const auto C = Personality::Cryptography;
    std::string pass = "secret";
    const std::string locked = des_traditional;
    const std::size_t dek = locked.find("DEK-Info: "), eol = locked.find('\n', dek);
    const std::string iv = locked.substr(locked.find(',', dek) + 1, 16);
    auto with = [&](const std::string& line) { return locked.substr(0, dek) + line + locked.substr(eol); };
    const std::string undecodable =
        "ValueError: Could not deserialize key data. The data may be in an incorrect format or it may be "
        "encrypted with an unsupported algorithm.";
    const std::pair<std::string, std::string> cases[] = {
        {"DEK-Info: DES-CBC", undecodable},                       // no IV
        {"DEK-Info: DES-CBC,XYZ", undecodable},                   // IV not hexadecimal
        {"DEK-Info: DES-CBC,0011", undecodable},                  // IV too short for the cipher
        {"DEK-Info: NO-SUCH-CIPHER," + iv, undecodable},
        {"DEK-Info: DES-ECB," + iv, undecodable},                 // a cipher without IV
        {"X-Other: DES-CBC," + iv, undecodable},                  // no DEK-Info at all
        {"DEK-Info: AES-128-CBC," + iv + iv, "ValueError: Bad decrypt. Incorrect password?"},
        {"DEK-Info: des-cbc," + iv, ""},                          // cipher names are not case-sensitive
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(error_of([&] { load_key(with(line), &pass, C); }), expected) << line;
    std::string empty_body = locked.substr(0, locked.find("\n\n") + 2) + "-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(error_of([&] { load_key(empty_body, &pass, C); }), "ValueError: Bad decrypt. Incorrect password?");
}

TEST(EbicsKeys, TextForm) {
    Encoded e = encode(bin("010001"));
    Encoded n = encode(std::string(250, '\xab'));
    Encoded h = encode(public_key_digest(bin("010001"), std::string(250, '\xab')));
    std::string text = key_text(KeyVersion::A006, e, n, h, nullptr);
    EXPECT_EQ(text.rfind("===================\nKey A006 (2000 bit)\n===================\n\nExponent:\n01 00 01\n\n", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\n\nHash (SHA-256):\n"), std::string::npos);
    std::string cert = "CERT\n";
    EXPECT_EQ(key_text(KeyVersion::A006, e, n, h, &cert), text + "\nCERT\n");
}

// ---------------------------------------------------------------------------
// Certificates

NameEntries dn() { return {{"CN", "Test User"}, {"O", "Zelvo"}, {"C", "DE"}}; }

TEST(EbicsCertificates, SelfSignedFieldsAndExtensions) {
    const RsaKey& key = test_key();
    std::string der = create_certificate(key, KeyVersion::A006, 5, dn());
    for (Personality p : {Personality::Cryptography, Personality::PyCrypto}) {
        Certificate c = Certificate::parse(der, p);
        EXPECT_EQ(c.version(), 3);
        ASSERT_TRUE(c.public_key().rsa);
        EXPECT_EQ(c.public_key().rsa->n(), key.n());
        EXPECT_EQ(c.fingerprint(), hexlify(crypto::sha256(der)));
        long long days = calendar::to_epoch_days({c.not_after().year, c.not_after().month, c.not_after().day}) -
                         calendar::to_epoch_days({c.not_before().year, c.not_before().month, c.not_before().day});
        EXPECT_EQ(days, 1826);
        EXPECT_FALSE(c.serial().negative);
        EXPECT_LE(c.serial().magnitude.size(), 16u);
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(X509_get_ext_count(x), 4);
    const int order[] = {NID_basic_constraints, NID_subject_key_identifier, NID_authority_key_identifier, NID_key_usage};
    for (int i = 0; i < 4; ++i) {
        X509_EXTENSION* ext = X509_get_ext(x, i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), order[i]);
        EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    }
    auto* aki = static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(x, NID_authority_key_identifier, nullptr, nullptr));
    ASSERT_NE(aki, nullptr);
    EXPECT_EQ(aki->issuer, nullptr);
    EXPECT_EQ(aki->serial, nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki->keyid, X509_get0_subject_key_id(x)), 0);
    AUTHORITY_KEYID_free(aki);
    EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_NON_REPUDIATION));
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
    X509_free(x);
    EXPECT_NE(Certificate::parse(create_certificate(key, KeyVersion::A006, 5, dn()), Personality::Cryptography).serial(),
              Certificate::parse(der, Personality::Cryptography).serial());
}

TEST(EbicsCertificates, KeyUsageByVersion) {
    const std::pair<KeyVersion, uint32_t> cases[] = {
        {KeyVersion::A005, KU_NON_REPUDIATION}, {KeyVersion::X002, KU_DIGITAL_SIGNATURE},
        {KeyVersion::E002, KU_KEY_ENCIPHERMENT}};
    for (auto [v, bit] : cases) {
        std::string der = create_certificate(test_key(), v, 1, dn());
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_EQ(X509_get_key_usage(x), bit);
        X509_free(x);
    }
}

TEST(EbicsCertificates, TrailingBytesAndAlgorithmCheck) {
    std::string der = create_certificate(test_key(), KeyVersion::X002, 1, dn());
    EXPECT_EQ(error_of([&] { Certificate::parse(der + "junk", Personality::Cryptography); }),
              "ValueError: unexpected data after the certificate");
    EXPECT_EQ(error_of([&] { Certificate::parse(der + "junk", Personality::PyCrypto); }),
              "ValueError: unexpected data after the DER element");
    EXPECT_EQ(error_of([&] { Certificate::parse("junk", Personality::Cryptography); }).rfind("ValueError: Unable to load certificate", 0),
              0u);
    // The outer algorithm with NULL parameters dropped: the same algorithm,
    // encoded differently.
    auto outer = der::parse_sequence(der);
    std::string alg = std::get<std::string>(outer[1]);
    ASSERT_EQ(alg, bin("300d06092a864886f70d01010b0500"));
    std::string body = std::get<std::string>(outer[0]) + bin("300b06092a864886f70d01010b") + std::get<std::string>(outer[2]);
    std::string len = bin("82") + std::string(1, static_cast<char>(body.size() >> 8)) +
                      std::string(1, static_cast<char>(body.size() & 0xFF));
    std::string altered = "\x30" + len + body;
    EXPECT_EQ(error_of([&] { Certificate::parse(altered, Personality::PyCrypto); }),
              "ValueError: algorithm identifiers do not match");
}

TEST(EbicsCertificates, ValidityThatWouldWrap) {
    EXPECT_EQ(error_of([] { create_certificate(test_key(), KeyVersion::X002, 1LL << 40, dn()); }),
              "OverflowError: validity period out of range");
    EXPECT_EQ(error_of([] { create_certificate(test_key(), KeyVersion::X002, 9000, dn()); }),
              "OverflowError: validity period out of range");
    Certificate c = Certificate::parse(create_certificate(test_key(), KeyVersion::X002, 0, dn()), Personality::PyCrypto);
    EXPECT_EQ(calendar::to_epoch_days({c.not_after().year, c.not_after().month, c.not_after().day}) -
                  calendar::to_epoch_days({c.not_before().year, c.not_before().month, c.not_before().day}),
              1);
    Certificate far = Certificate::parse(create_certificate(test_key(), KeyVersion::X002, 100, dn()),
                                         Personality::PyCrypto);
    EXPECT_GE(far.not_after().year, 2100);
}

TEST(EbicsCertificates, NamesAndTheirFailures) {
    const RsaKey& key = test_key();
    std::string der = create_certificate(key, KeyVersion::A005, 1,
                                         {{"C", "DE"}, {"OU", "one"}, {"commonName", "A"}, {"OU", "two"},
                                          {"emailAddress", "a@b.de"}});
    auto entries = subject_entries(der);
    std::vector<std::pair<std::string, std::string>> expected{
        {"C", "DE"}, {"CN", "A"}, {"OU", "two"}, {"emailAddress", "a@b.de"}};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(error_of([&] { create_certificate(key, KeyVersion::A005, 1, {}); }),
              "ValueError: missing distinguished names");
    EXPECT_EQ(error_of([&] { create_certificate(key, KeyVersion::A005, 1, {{"cn", "x"}}); }),
              "AttributeError: invalid DN 'cn'");
    EXPECT_EQ(error_of([&] { create_csr(key, {{"validity_period", "x"}}); }),
              "AttributeError: invalid DN 'validity_period'");
    EXPECT_EQ(error_of([&] { create_certificate(key, KeyVersion::A005, 1, {{"C", "DEU"}}); }),
              "ValueError: string too long");
    EXPECT_EQ(error_of([&] { create_certificate(key.public_key(), KeyVersion::A005, 1, dn()); }),
              "TypeError: private key required for signing");
    EXPECT_EQ(error_of([&] { create_csr(key.public_key(), {}); }), "ValueError: missing distinguished names");
}

TEST(EbicsCertificates, RequestVerifies) {
    std::string pem = create_csr(test_key(), {{"CN", "Only"}});
    EXPECT_EQ(pem.substr(0, 36), "-----BEGIN CERTIFICATE REQUEST-----\n");
    std::string body = pem.substr(36, pem.find("-----END") - 36);
    std::string der = b64decode(body);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_get_version(req), 0);
    EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 1);
    X509_REQ_free(req);
}

TEST(EbicsCertificates, TextAndPem) {
    std::string der = create_certificate(test_key(), KeyVersion::A006, 5, dn());
    Certificate c = Certificate::parse(der, Personality::Cryptography);
    std::string text = c.text();
    EXPECT_EQ(text.rfind("================\nCertificate (v3)\n================\n\nNot before: ", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    std::string pem = c.pem();
    EXPECT_EQ(pem::certificate_to_der(pem), der);
    std::string crlf;
    for (char ch : pem) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    auto blocks = pem::certificate_blocks("# chain\r\n" + crlf + "middle\n" + pem + "tail");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(pem::certificate_to_der(blocks[0]), der);
    EXPECT_EQ(pem::certificate_to_der(blocks[1]), der);
    EXPECT_EQ(error_of([&] { pem::certificate_to_der("x" + pem); }),
              "ValueError: Invalid PEM encoding; must start with -----BEGIN CERTIFICATE-----");
    EXPECT_EQ(error_of([&] { pem::certificate_to_der(pem + pem); }),
              "ValueError: Invalid PEM encoding; one certificate expected");
}

}  // namespace
