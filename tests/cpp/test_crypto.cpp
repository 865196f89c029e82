// Crypto seam: published test vectors for AES-CBC, SHA, HMAC and PBKDF2,
// RSA key handles and the error kinds of bad input.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <set>

#include "zelvo/crypto.hpp"
#include "zelvo/helpers.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::crypto;

// The vectors are kept as hex text while the crypto functions take and return raw bytes, so inputs
// pass through here and results go back through hexlify for a readable comparison.
std::string h(std::string_view hex) { return unhexlify(hex); }

// The ValueError message `f` raises ("" when it raises nothing or another kind).
template <class F>
std::string value_error(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        // An Error of another kind gives "kind " and its number. That equals none of the expected
        // messages, so the comparison fails and the output shows which kind came instead.
        // Exceptions that are not an Error pass through to GoogleTest.
        return e.kind() == ErrorKind::Value ? e.message() : "kind " + std::to_string(int(e.kind()));
    }
    return "";
}

// ---------------------------------------------------------------------------
// AES-CBC: NIST SP 800-38A F.2.1 - F.2.6

struct AesVector {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores only.
    const char* name;
    const char* key;
    const char* ciphertext;
};

const char* const nist_iv = "000102030405060708090a0b0c0d0e0f";
// 128 hex digits are 64 bytes, four whole AES blocks. No padding is added, so each ciphertext in
// the table has the same length.
const char* const nist_plaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Holds no state of its own; it only carries the parameter. Two TEST_P bodies and three vectors
// give six tests.
class AesCbcVectors : public ::testing::TestWithParam<AesVector> {};

TEST_P(AesCbcVectors, EncryptAndDecrypt) {
    const AesVector& v = GetParam();
    EXPECT_EQ(hexlify(aes_cbc_encrypt(h(v.key), h(nist_iv), h(nist_plaintext))), v.ciphertext);
    EXPECT_EQ(hexlify(aes_cbc_decrypt(h(v.key), h(nist_iv), h(v.ciphertext))), nist_plaintext);
}

// The one-shot functions are checked against the table above; this runs the same vectors through
// the streaming class, whose result must not depend on where the caller cuts the input.
TEST_P(AesCbcVectors, StreamingInOddChunksMatchesOneShot) {
    const AesVector& v = GetParam();
    for (auto direction : {AesCbc::Direction::Encrypt, AesCbc::Direction::Decrypt}) {
        const std::string input = h(direction == AesCbc::Direction::Encrypt ? nist_plaintext : v.ciphertext);
        const std::string expected = direction == AesCbc::Direction::Encrypt ? v.ciphertext : nist_plaintext;
        AesCbc stream(direction, h(v.key), h(nist_iv));
        std::string out;
        // The pieces are 1, 7, 13, 19 and 24 bytes long, the last one clipped by substr from 25.
        // They end at 1, 8, 21, 40 and 64, so no cut before the end falls on a 16-byte boundary
        // and the stream has to carry a partial block from call to call. `at` must move on by the
        // old step before the step grows.
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, step += 6)
            out += stream.update(std::string_view(input).substr(at, step));
        // The 64 bytes are whole blocks, so nothing is left over and finish does not raise.
        out += stream.finish();
        EXPECT_EQ(hexlify(out), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Nist, AesCbcVectors,
    ::testing::Values(
        AesVector{"AES128", "2b7e151628aed2a6abf7158809cf4f3c",
                  "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                  "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        AesVector{"AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                  "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                  "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        AesVector{"AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                  "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"}),
    [](const auto& info) { return std::string(info.param.name); });

// Zero blocks in, zero blocks out: a mode that padded would return one 16-byte block here.
TEST(AesCbc, EmptyInputGivesEmptyOutput) {
    EXPECT_EQ(aes_cbc_encrypt(std::string(16, 'k'), std::string(16, 'i'), ""), "");
}

TEST(AesCbc, RefusesBadKeyIvAndLength) {
    const std::string iv(16, '\0'), key(16, '\0');
    // The message gives the key size in bits: 15 bytes * 8 = 120.
    EXPECT_EQ(value_error([&] { aes_cbc_encrypt(std::string(15, 'k'), iv, std::string(16, 'x')); }),
              "Invalid key size (120) for AES.");
    // The data is empty, so the key is checked even when there is nothing to decrypt. 64 bytes * 8
    // = 512.
    EXPECT_EQ(value_error([&] { aes_cbc_decrypt(std::string(64, 'k'), iv, ""); }),
              "Invalid key size (512) for AES.");
    // Unlike the key size, the IV size in the message is in bytes.
    EXPECT_EQ(value_error([&] { aes_cbc_encrypt(key, std::string(8, 'i'), ""); }), "Invalid IV size (8) for CBC.");
    // Lengths on both sides of a block boundary, besides a single byte: 15 and 17 around 16, and
    // 33 just past 32.
    for (std::size_t n : {1u, 15u, 17u, 33u})
        EXPECT_EQ(value_error([&] { aes_cbc_encrypt(key, iv, std::string(n, 'x')); }),
                  "The length of the provided data is not a multiple of the block length.")
            << n;
    EXPECT_EQ(value_error([&] { aes_cbc_decrypt(key, iv, std::string(31, 'x')); }),
              "The length of the provided data is not a multiple of the block length.");
    // Streaming: the partial block is refused at the end, and only then.
    AesCbc stream(AesCbc::Direction::Encrypt, key, iv);
    // Of the 20 bytes, 16 make a block and come out at once; the other 4 are held back for the
    // next call.
    EXPECT_EQ(stream.update(std::string(20, 'x')).size(), 16u);
    EXPECT_EQ(value_error([&] { stream.finish(); }),
              "The length of the provided data is not a multiple of the block length.");
    // A finish that raised has still ended the stream, so later updates are refused rather than
    // joined to the 4 bytes left over.
    EXPECT_EQ(value_error([&] { stream.update("x"); }), "Context was already finalized.");
    // None of the refusals may leave an entry in OpenSSL's error queue, where a later
    // openssl_error call would pick it up as its own reason.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---------------------------------------------------------------------------
// SHA-1 / SHA-256 (FIPS 180 examples) and the incremental hasher

const std::string msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Digest, FipsVectors) {
    struct Row { Digest d; std::string message; const char* hex; };
    const Row rows[] = {
        {Digest::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Digest::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {Digest::SHA1, msg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {Digest::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Digest::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Digest::SHA256, msg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(hexlify(digest(r.d, r.message)), r.hex) << r.message;
        // 20 bytes for SHA-1 and 32 for SHA-256, half the number of hex digits in the rows.
        EXPECT_EQ(digest(r.d, r.message).size(), digest_size(r.d));
        // The same through the hasher, fed one byte at a time.
        Hasher hasher(r.d);
        // The view points at the loop variable, so update has to take the byte in before it
        // returns. For the empty message the loop does not run, and finish hashes nothing.
        for (char c : r.message) hasher.update(std::string_view(&c, 1));
        EXPECT_EQ(hexlify(hasher.finish()), r.hex) << r.message;
    }
    EXPECT_EQ(sha1("abc"), digest(Digest::SHA1, "abc"));
    EXPECT_EQ(sha256("abc"), digest(Digest::SHA256, "abc"));
}

TEST(Digest, HasherStartsAgainAfterFinish) {
    Hasher hasher(Digest::SHA256);
    hasher.update("ab");
    hasher.update("c");
    EXPECT_EQ(hasher.finish(), sha256("abc"));
    // The first finish has reset the hasher, so a second one with no update between gives the hash
    // of the empty message, not of "abc" again.
    EXPECT_EQ(hasher.finish(), sha256(""));
    // A large single update after two resets; anything left from the earlier messages would change
    // this digest.
    hasher.update(std::string(1000000, 'a'));
    EXPECT_EQ(hexlify(hasher.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// ---------------------------------------------------------------------------
// HMAC: RFC 4231 (SHA-256) and RFC 2202 (SHA-1)

TEST(Hmac, RfcVectors) {
    // Serves as the data of the rows whose keys, 131 and 80 bytes, are longer than the 64-byte
    // block of both digests. Such a key is hashed first and its digest used in its place.
    const std::string block_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct Row { Digest d; std::string key; std::string data; const char* hex; };
    const Row rows[] = {
        {Digest::SHA256, std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Digest::SHA256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Digest::SHA256, std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Digest::SHA256, std::string(131, '\xaa'), block_key_text,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Digest::SHA1, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Digest::SHA1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Digest::SHA1, std::string(80, '\xaa'), block_key_text, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const Row& r : rows) EXPECT_EQ(hexlify(hmac(r.d, r.key, r.data)), r.hex) << r.data;
}

// An empty key is a valid key, filled up with zero bytes to the block size; it must not be taken
// for a missing one.
TEST(Hmac, EmptyKeyAndData) {
    EXPECT_EQ(hexlify(hmac(Digest::SHA256, "", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// ---------------------------------------------------------------------------
// PBKDF2: RFC 6070 (SHA-1) and the common SHA-256 vectors

TEST(Pbkdf2, KnownVectors) {
    struct Row { Digest d; std::string password; std::string salt; unsigned long c; std::size_t len; const char* hex; };
    // The 25-byte row asks for more than one 20-byte SHA-1 output, so a second block is derived
    // and cut to 5 bytes. The row with zero bytes gives its lengths, 9 and 5, because a
    // std::string made from the bare literal would end at the first zero.
    const Row rows[] = {
        {Digest::SHA1, "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {Digest::SHA1, "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {Digest::SHA1, "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {Digest::SHA1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {Digest::SHA1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
         "56fa6aa75548099dcc37d7f03425e0c3"},
        {Digest::SHA256, "password", "salt", 1, 32,
         "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {Digest::SHA256, "password", "salt", 4096, 32,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(hexlify(pbkdf2_hmac(r.d, r.password, r.salt, r.c, r.len)), r.hex) << r.password << " " << r.c;
}

TEST(Pbkdf2, RefusesZeroIterationsAndLength) {
    // The smallest accepted value is 1 for both numbers; each call breaks just one of the two
    // rules.
    EXPECT_EQ(value_error([] { pbkdf2_hmac(Digest::SHA256, "p", "s", 0, 32); }), "iterations must be at least 1");
    EXPECT_EQ(value_error([] { pbkdf2_hmac(Digest::SHA256, "p", "s", 1, 0); }), "length must be at least 1");
}

// ---------------------------------------------------------------------------
// Random bytes

TEST(Random, LengthAndDistinctness) {
    EXPECT_EQ(random_bytes(0), "");
    std::set<std::string> seen;
    // 64 draws make 2016 pairs, so a chance repeat among 128-bit values has odds of about 1 in
    // 2^117. A repeat means the generator is broken.
    for (int i = 0; i < 64; ++i) {
        std::string r = random_bytes(16);
        ASSERT_EQ(r.size(), 16u);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 64u);
    // A long run uses every byte value.
    std::string big = random_bytes(1 << 16);
    // 65,536 bytes hold each value 256 times on average, so a value missing by chance is out of
    // the question.
    std::set<unsigned char> values(big.begin(), big.end());
    EXPECT_EQ(values.size(), 256u);
}

// ---------------------------------------------------------------------------
// RSA keys

TEST(Rsa, GeneratedKeyRoundTripsThroughItsNumbers) {
    RsaKey key = RsaKey::generate(1024);
    EXPECT_TRUE(key.has_private());
    EXPECT_EQ(key.bits(), 1024);
    // The size is in bytes: 1024 / 8 = 128.
    EXPECT_EQ(key.size(), 128);
    // The default exponent is 65537, given as big-endian bytes without leading zeros: 01 00 01.
    EXPECT_EQ(hexlify(key.e()), "010001");
    EXPECT_EQ(key.n().size(), 128u);
    EXPECT_TRUE(key.check());

    // Only n, e, d, p and q are handed over. The two checks below show that they are enough for a
    // full private key.
    RsaKey again = RsaKey::from_numbers(key.n(), key.e(), key.d(), key.p(), key.q());
    EXPECT_TRUE(again.has_private());
    // EVP_PKEY_eq compares the public parts only, so the private half is tested by check() and by
    // the signature further down.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), again.get()), 1);
    EXPECT_TRUE(again.check());

    RsaKey pub = key.public_key();
    EXPECT_FALSE(pub.has_private());
    EXPECT_EQ(pub.n(), key.n());
    EXPECT_TRUE(pub.check());
    // Asking a public key for its private exponent raises an error instead of returning an empty
    // string.
    EXPECT_EQ(value_error([&] { pub.d(); }), "not a private key");

    // A handle wrapped around an OpenSSL key finds out whether it is private.
    PkeyPtr copy(EVP_PKEY_dup(key.get()));
    // The duplicate is a key of its own, so RsaKey can take ownership of it while `key` stays
    // usable.
    EXPECT_TRUE(RsaKey(std::move(copy)).has_private());

    // A private key's signature verifies under the rebuilt public key.
    const std::string data = "payment order";
    MdCtxPtr sign(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, again.get()), 1);
    std::size_t len = 0;
    // With a null output buffer the call only stores the largest possible signature size in len;
    // the second call writes the signature and sets len to the size it used.
    ASSERT_EQ(EVP_DigestSign(sign.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()), 1);
    std::string sig(len, '\0');
    ASSERT_EQ(EVP_DigestSign(sign.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
    // Built from n and e alone, so it can verify but holds nothing to sign with.
    RsaKey rebuilt = RsaKey::from_numbers(key.n(), key.e());
    MdCtxPtr verify(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, rebuilt.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(sig.data()), len,
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
}

TEST(Rsa, RefusesBadParametersAndNumbers) {
    EXPECT_EQ(value_error([] { RsaKey::generate(512); }), "key_size must be at least 1024-bits.");
    // 1 is odd, so only the lower bound can refuse it; 65536 in the next call is large enough, so
    // only the parity rule can.
    EXPECT_EQ(value_error([] { RsaKey::generate(2048, 1); }), "public_exponent must be >= 3.");
    EXPECT_EQ(value_error([] { RsaKey::generate(2048, 65536); }), "public_exponent must be odd.");
    const std::string n = h("c5"), e = h("03");
    EXPECT_EQ(value_error([&] { RsaKey::from_numbers("", e); }), "Invalid RSA numbers");
    EXPECT_EQ(value_error([&] { RsaKey::from_numbers(n, h("04")); }), "Invalid RSA numbers");
    // p * q must give n.
    EXPECT_EQ(value_error([] { RsaKey::from_numbers(h("bb"), h("03"), h("07"), h("0b"), h("13")); }),
              "Invalid RSA numbers");  // 0xbb = 187 = 11 * 17, not 11 * 19
    // 1 * 187 does give n, so the product check alone would pass; a trivial factor has to be
    // refused as well.
    EXPECT_EQ(value_error([] { RsaKey::from_numbers(h("bb"), h("03"), h("07"), h("01"), h("bb")); }),
              "Invalid RSA numbers");
    EXPECT_EQ(value_error([] { RsaKey(PkeyPtr{}); }), "not an RSA key");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---------------------------------------------------------------------------
// The OpenSSL error queue

TEST(OpenSSLError, TakesTheFirstReasonAndClearsTheQueue) {
    // Provoke a real failure: a decryption with padding on and a wrong key.
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>("0123456789abcdef"),
                                 reinterpret_cast<const unsigned char*>("0123456789abcdef")), 1);
    unsigned char out[64];
    int len = 0;
    const std::string block(16, 'x');
    // With padding on, the cipher holds back the last full block until the final call, because it
    // may contain the padding.
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(block.data()), 16), 1);
    // The block of 'x' was not made with this key, so what it decrypts to does not end in valid
    // padding. The inputs are fixed, so the result is the same on each run.
    ASSERT_NE(EVP_DecryptFinal_ex(ctx.get(), out, &len), 1);
    ASSERT_NE(ERR_peek_error(), 0u);
    // openssl_error returns the Error for the caller to throw. The queued reason wins over the
    // fallback text.
    Error e = openssl_error("fallback", ErrorKind::Value);
    EXPECT_EQ(e.kind(), ErrorKind::Value);
    EXPECT_EQ(e.message(), "bad decrypt");
    EXPECT_EQ(ERR_peek_error(), 0u);
    // An empty queue gives the fallback text.
    EXPECT_EQ(openssl_error("nothing queued").message(), "nothing queued");
    // Without a second argument the kind is Runtime.
    EXPECT_EQ(openssl_error("nothing queued").kind(), ErrorKind::Runtime);
}

}  // namespace
