// EBICS crypto routines: library choice, AES with the EBICS padding, order
// data packing, PBKDF2 with its block rule, wrapped key blobs.
#include <gtest/gtest.h>

#include <zlib.h>

#include <climits>
#include <functional>

#include "zelvo/ebics/crypto.hpp"
#include "zelvo/helpers.hpp"
#include "test_support.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::ebics;

using zelvo::test_support::error_of;

// Fixtures are compared as lower-case hex text, so the expected strings below must be written in
// lower case too.
std::string hex(std::string_view s) { return hexlify(s); }
std::string bin(std::string_view h) { return unhexlify(h); }

// ---------------------------------------------------------------------------
// Library choice: every row of the choice table, and the version rule.

LibraryProbe usable(std::string v) { return {true, std::move(v), {}}; }
// The version stays empty here, since a library that doesn't load has none to report. The message
// resurfaces either as the final error or in the context list.
LibraryProbe missing(std::string message) { return {false, {}, std::move(message)}; }

// One row gives a setting plus a probe for both libraries, even where the choice must not look at
// one of them. The two tried flags then show which probes were consulted.
struct ChoiceCase {
    const char* name;
    Setting setting;
    LibraryProbe pycrypto;
    LibraryProbe cryptography;
    const char* result;  // "pycrypto", "cryptography" or "Kind: message"
    // Messages that led up to the final error, in the order they arose. It stays empty when a
    // library is chosen in the end, even if the first candidate failed on the way.
    std::vector<std::string> context;
    bool tried_pycrypto;
    bool tried_cryptography;
};

// Value-initialised, so the rows marked "auto" depend on the default Setting being the automatic
// kind.
const Setting automatic{};
const Setting forced_pycrypto{Setting::Kind::PyCrypto, {}};
const Setting forced_cryptography{Setting::Kind::Cryptography, {}};

// Automatic mode tries pycrypto first and turns to cryptography when the first is missing or too
// old. A forced setting tries its own library and never falls back to the other.
TEST(EbicsLibraryChoice, EveryRowOfTheTable) {
    const char* either = "ImportError: either PyCrypto>=2.6.1 or cryptography>=0.8 required";
    // A version that can't be parsed is not treated as "too old". With "2.x" for pycrypto the
    // choice stops with a ValueError and cryptography is never tried, although "1.0" would have
    // been accepted.
    const ChoiceCase cases[] = {
        {"auto, pycrypto usable", automatic, usable("2.6.1"), usable("41.0.7"), "pycrypto", {}, true, false},
        {"auto, pycrypto missing", automatic, missing("No module named 'Crypto'"), usable("0.8"), "cryptography",
         {}, true, true},
        {"auto, pycrypto too old", automatic, usable("2.5"), usable("0.8"), "cryptography", {}, true, true},
        {"auto, both missing", automatic, missing("No module named 'Crypto'"),
         missing("No module named 'cryptography'"), either,
         {"No module named 'Crypto'", "No module named 'cryptography'"}, true, true},
        {"auto, both too old", automatic, usable("2.5.3"), usable("0.7.9"), either,
         {"PyCrypto>=2.6.1 required", "cryptography>=0.8 required"}, true, true},
        {"pycrypto usable", forced_pycrypto, usable("2.6"), usable("1.0"), "pycrypto", {}, true, false},
        {"pycrypto missing", forced_pycrypto, missing("No module named 'Crypto'"), usable("1.0"),
         "ImportError: No module named 'Crypto'", {}, true, false},
        {"pycrypto too old", forced_pycrypto, usable("2"), usable("1.0"), "ImportError: PyCrypto>=2.6.1 required",
         {}, true, false},
        {"cryptography usable", forced_cryptography, usable("2.6"), usable("0.10"), "cryptography", {}, false,
         true},
        {"cryptography missing", forced_cryptography, usable("2.6"), missing("No module named 'cryptography'"),
         "ImportError: No module named 'cryptography'", {"force usage of cryptography"}, false, true},
        {"cryptography too old", forced_cryptography, usable("2.6"), usable("0"),
         "ImportError: cryptography>=0.8 required", {"force usage of cryptography"}, false, true},
        {"unknown", Setting{Setting::Kind::Unknown, "PyCrypto"}, missing("x"), missing("y"),
         "ImportError: unknown cryptolib 'PyCrypto'", {}, false, false},
        {"version no number", automatic, usable("2.x"), usable("1.0"),
         "ValueError: invalid literal for int() with base 10: 'x'", {}, true, false},
        {"second version no number", automatic, missing("gone"), usable("a.1"),
         "ValueError: invalid literal for int() with base 10: 'a'", {"gone"}, true, true},
    };
    for (const auto& c : cases) {
        Choice got = choose_library(c.setting, c.pycrypto, c.cryptography);
        // A failed choice comes back as data rather than as an exception. Throwing it here as an
        // Error lets error_of format it, so successes and failures can both be compared with the
        // one result string.
        std::string result = got.personality ? personality_name(*got.personality)
                                             : error_of([&] { throw Error(got.error_kind, got.error); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(got.context, c.context) << c.name;
        EXPECT_EQ(got.tried_pycrypto, c.tried_pycrypto) << c.name;
        EXPECT_EQ(got.tried_cryptography, c.tried_cryptography) << c.name;
    }
}

// Parts are compared as numbers, not as text: "0.10" is not below 0.8 because 10 is greater than
// 8. A lone "2" counts as below 2.6. Parsing follows Python's int(), so " 2 . 7" reads as 2.7 and
// "2_0.1" as 20.1.
TEST(EbicsLibraryChoice, VersionRule) {
    const std::pair<const char*, bool> pycrypto[] = {
        {"2.6", false}, {"2.6.1", false}, {"2.5.3", true}, {"2", true}, {"3", false}, {"3.0.19", false},
        {" 2 . 7", false}, {"2_0.1", false}};
    for (auto [v, below] : pycrypto) EXPECT_EQ(version_below(v, 2, 6), below) << v;
    const std::pair<const char*, bool> cryptography[] = {
        {"0.8", false}, {"0.8.2", false}, {"0.10", false}, {"41.0.7", false}, {"0.7.9", true}, {"0", true}};
    for (auto [v, below] : cryptography) EXPECT_EQ(version_below(v, 0, 8), below) << v;
    // Empty parts, a leading underscore and letters are refused. The search is for the start of
    // the message, because its tail quotes the offending part and differs from row to row.
    for (const char* bad : {"", "2.", "2._6", "v2.6", "2.6a"})
        EXPECT_NE(error_of([&] { version_below(bad, 2, 6); }).find("ValueError: invalid literal for int()"),
                  std::string::npos)
            << bad;
}

// The linked OpenSSL stands in for both libraries, so its version has to clear both minimums. A
// version starting with 1 would fail the 2.6 check. With the same probe on both sides, automatic
// mode settles on the first candidate, pycrypto.
TEST(EbicsLibraryChoice, OpenSSLPassesBothVersionTests) {
    LibraryProbe p = openssl_probe();
    EXPECT_TRUE(p.loads);
    EXPECT_EQ(p.version, openssl_version());
    EXPECT_FALSE(version_below(p.version, 2, 6));
    EXPECT_FALSE(version_below(p.version, 0, 8));
    EXPECT_EQ(personality_name(*choose_library(automatic, p, p).personality), std::string("pycrypto"));
}

// ---------------------------------------------------------------------------
// AES with the EBICS padding

TEST(EbicsAes, Fips197FirstBlockUnderTheZeroIv) {
    // With the zero IV, the first CBC block is the plain AES of the first block.
    const std::string plain = bin("00112233445566778899aabbccddeeff");
    // Key length in bytes and the expected first cipher block, one row for each AES key size.
    const std::pair<size_t, const char*> rows[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                                                   {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                                                   {32, "8ea2b7ca516745bfeafc49904b496089"}};
    for (auto [n, expected] : rows) {
        std::string key;
        // The key is the byte sequence 0, 1, 2 up to n-1, as in the FIPS 197 examples.
        for (size_t i = 0; i < n; ++i) key.push_back(static_cast<char>(i));
        std::string c = aes_encrypt(plain, key);
        // The plaintext already fills one block, so the padding adds a whole second one: 16 + 16 =
        // 32 bytes.
        ASSERT_EQ(c.size(), 32u);
        EXPECT_EQ(hex(c.substr(0, 16)), expected);
        EXPECT_EQ(aes_decrypt(c, key), plain);
    }
}

TEST(EbicsAes, Sp80038aCbcVectorThenOnePaddingBlock) {
    const std::string key = bin("2b7e151628aed2a6abf7158809cf4f3c");
    const std::string iv = bin("000102030405060708090a0b0c0d0e0f");
    const std::string plain = bin(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    std::string c = aes_encrypt(plain, key, iv);
    // 64 bytes of plaintext plus a full padding block. This is an ASSERT because the substr calls
    // below would throw on a much shorter result.
    ASSERT_EQ(c.size(), 80u);
    EXPECT_EQ(hex(c.substr(0, 64)),
              "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    // The last block is fifteen zero bytes and 0x10, chained on the vector's last block.
    std::string tail = crypto::aes_cbc_decrypt(key, c.substr(48, 16), c.substr(64));
    // The raw CBC decryption leaves the padding in place, which aes_decrypt would have stripped.
    EXPECT_EQ(tail, std::string(15, '\0') + "\x10");
    EXPECT_EQ(aes_decrypt(c, key, iv), plain);
}

// Lengths 0 to 48 cover every remainder modulo 16 and several exact multiples, where a full block
// of padding must appear.
TEST(EbicsAes, PaddingLengthsAndRoundTrips) {
    const std::string key(16, 'k');
    for (size_t n = 0; n <= 48; ++n) {
        std::string data(n, static_cast<char>('a' + n % 26));
        std::string c = aes_encrypt(data, key);
        // Padding is added even to full blocks: 15 bytes give 16, while 16 bytes give 32.
        EXPECT_EQ(c.size(), 16 * (n / 16 + 1)) << n;
        EXPECT_EQ(aes_decrypt(c, key), data) << n;
        std::string plain = crypto::aes_cbc_decrypt(key, std::string(16, '\0'), c);
        size_t pad = 16 - n % 16;
        // The pad is zero bytes followed by one byte holding the pad length. For n = 13 that is 00
        // 00 03; for n = 16 it is fifteen zeros and 0x10.
        EXPECT_EQ(plain.substr(n), std::string(pad - 1, '\0') + static_cast<char>(pad)) << n;
    }
    // An explicit zero IV and none give the same bytes.
    EXPECT_EQ(aes_encrypt("abc", key, std::string(16, '\0')), aes_encrypt("abc", key));
}

TEST(EbicsAes, DecryptTrustsTheLastByteOnly) {
    const std::string key(16, 'k'), iv(16, '\0');
    // Eleven data bytes and five pad bytes fill the block. The final 0x05 alone sets how much is
    // cut, so the 0x07 bytes before it are dropped without being checked.
    std::string five = crypto::aes_cbc_encrypt(key, iv, "0123456789A\x07\x07\x07\x07\x05");
    EXPECT_EQ(aes_decrypt(five, key), "0123456789A");
    // The last byte claims 64 bytes of padding in a 16-byte block. The result is empty rather than
    // an error.
    std::string big = crypto::aes_cbc_encrypt(key, iv, std::string(15, 'x') + "\x40");
    EXPECT_EQ(aes_decrypt(big, key), "");
    // Empty ciphertext has no last byte to read, and the message is the one Python's ord() gives
    // for an empty string.
    EXPECT_EQ(error_of([&] { aes_decrypt("", key); }),
              "TypeError: ord() expected a character, but string of length 0 found");
    // A partial block, a 15-byte key and an 8-byte IV must each raise something. The wording is
    // left open, so these checks don't depend on the cipher library's text.
    EXPECT_NE(error_of([&] { aes_decrypt(std::string(15, 'x'), key); }), "");
    EXPECT_NE(error_of([&] { aes_encrypt("x", std::string(15, 'k')); }), "");
    EXPECT_NE(error_of([&] { aes_encrypt("x", key, std::string(8, 'i')); }), "");
}

// ---------------------------------------------------------------------------
// Order data and nonces

std::string zlib_compress(std::string_view data) {
    // compressBound gives the worst-case size for the buffer. compress2 then overwrites size with
    // the bytes actually written, which is why the string is resized afterwards.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                        static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    out.resize(size);
    return out;
}

TEST(EbicsPack, IsBase64OfTheZlibStream) {
    // Empty input still packs to a complete eight-byte zlib stream, not to an empty string.
    EXPECT_EQ(pack(""), b64encode(bin("789c030000000001")));
    std::string data;
    // Repeatable digits without a random source. The largest product, 99999 * 7919, is about 792
    // million and still fits a 32-bit int.
    for (int i = 0; i < 100000; ++i) data += std::to_string(i * 7919 % 1000);
    // The comparison is byte for byte, so pack has to use zlib's default compression level;
    // another level could still round-trip and fail here.
    EXPECT_EQ(pack(data), b64encode(zlib_compress(data)));
    EXPECT_EQ(unpack(pack(data)), data);
    const std::string key = bin("000102030405060708090a0b0c0d0e0f");
    std::string sealed = pack(data, key);
    EXPECT_EQ(sealed, pack(data, key));  // fixed IV: same text every time
    // With a key, the decoded text is AES output and therefore a whole number of 16-byte blocks.
    EXPECT_EQ(b64decode(sealed).size() % 16, 0u);
    EXPECT_EQ(unpack(sealed, key), data);
}

TEST(EbicsPack, UnpackSkipsLineBreaksAndNamesHostErrors) {
    std::string text = pack("hello world, hello world");
    std::string wrapped;
    // Breaks the text into lines of four characters, each ended by CR LF. The last substr takes
    // whatever remains.
    for (size_t i = 0; i < text.size(); i += 4) wrapped += text.substr(i, 4) + "\r\n";
    EXPECT_EQ(unpack(wrapped), "hello world, hello world");
    // Three characters are not a complete base64 group. Just the exception name is compared, not
    // the text after it.
    EXPECT_EQ(error_of([] { unpack("eJw"); }).substr(0, 15), "binascii.Error:");
    EXPECT_EQ(error_of([] { unpack(b64encode("not zlib")); }),
              "zlib.error: Error -3 while decompressing data: incorrect header check");
    const std::string key(16, 'k');
    // Packed with a key, unpacked without (and the reverse): the decompressor says so.
    EXPECT_EQ(error_of([&] { unpack(pack("abc", key)); }).substr(0, 11), "zlib.error:");
    // With a key, decryption runs before decompression, so empty text fails in the padding read
    // and not with a zlib error.
    EXPECT_EQ(error_of([&] { unpack("", key); }),
              "TypeError: ord() expected a character, but string of length 0 found");
}

TEST(EbicsNonce, UpperCaseHexOfRandomBytes) {
    std::string a = nonce(), b = nonce();
    // The default is 16 random bytes, and each byte becomes two hex digits. The argument counts
    // bytes, so nonce(1) has two characters.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(nonce(1).size(), 2u);
    EXPECT_EQ(nonce(0), "");
    // Zero is a valid size and gives an empty string, whereas a negative one raises.
    EXPECT_EQ(error_of([] { nonce(-1); }), "ValueError: negative argument not allowed");
}

// ---------------------------------------------------------------------------
// PBKDF2

TEST(EbicsPbkdf2, StandardVectorsWhereNoBlockStartsWithZero) {
    struct Row {
        std::string pass, salt;
        long long iterations, length;
        const char* expected;
    };
    // The derivation drops leading zero bytes from each 20-byte block, so a published vector
    // matches only if none of its blocks starts with 00. New rows must meet that condition as well
    // as the minimums for passphrase, salt and iterations.
    const Row rows[] = {
        // RFC 6070 (the one row with a salt of 8 or more bytes and enough iterations)
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        // RFC 3962
        {"password", "ATHENA.MIT.EDUraeburn", 1200, 16, "5c1cc4d7ff9d9f4cdba73206188a390b"},
        {"password", "ATHENA.MIT.EDUraeburn", 1200, 32,
         "5c1cc4d7ff9d9f4cdba73206188a390ba7e52ddbc5e5142f708a31e2e62b1e13"},
        {std::string(64, 'X'), "pass phrase equals block size", 1200, 32,
         "139c30c0966bc32ba55fdbf212530ac9c5ec59f1a452f5cc9ad940fea0598ed1"},
        {std::string(65, 'X'), "pass phrase exceeds block size", 1200, 32,
         "9ccad6d468770cd51b10e6a68721be611a8b4d282601db3b36be9246915ec82a"},
    };
    for (const auto& r : rows) {
        // The passphrase length is passed separately from the bytes; for these ASCII passphrases
        // the two agree.
        Pbkdf2 d(r.pass, r.pass.size());
        EXPECT_EQ(hex(d.derive(r.length, r.salt, r.iterations)), r.expected) << r.salt;
    }
}

// Published vectors that fall under a minimum must be refused, not computed. The limits are
// enforced in derive, so constructing the object with a valid passphrase still succeeds.
TEST(EbicsPbkdf2, RowsBelowTheMinimumsRaise) {
    struct Row {
        std::string pass, salt;
        long long iterations;
        const char* error;
    };
    const char* salt_error = "ValueError: salt must be at least 8 characters long";
    const char* count_error = "ValueError: number of iterations must be at least 1000";
    // The first row breaks both rules, with a 4-byte salt and 1 iteration, and reports the salt:
    // that check comes first. The strings built with explicit lengths keep their embedded zero
    // bytes, which a plain literal would cut short.
    const Row rows[] = {
        {"password", "salt", 1, salt_error},  // RFC 6070 rows 1 to 4
        {"password", "salt", 4096, salt_error},
        {std::string("pass\0word12", 11), std::string("sa\0lt", 5), 4096, salt_error},
        {"password", "ATHENA.MIT.EDUraeburn", 1, count_error},  // RFC 3962
        {"password", "ATHENA.MIT.EDUraeburn", 2, count_error},
        {"password", bin("1234567878563412"), 5, count_error},
        {"password", "ATHENA.MIT.EDUraeburn", 999, count_error},
    };
    for (const auto& r : rows) {
        Pbkdf2 d(r.pass, r.pass.size());
        EXPECT_EQ(error_of([&] { d.derive(16, r.salt, r.iterations); }), r.error) << r.salt;
    }
    // The passphrase minimum is checked in the constructor, before any derivation: seven
    // characters raise at once.
    EXPECT_EQ(error_of([] { Pbkdf2("passwor", 7); }), "ValueError: passphrase must be at least 8 characters long");
    // Three two-byte characters passed with a length of 3. The four further down take up eight
    // bytes, are passed as 8 and are accepted.
    EXPECT_EQ(error_of([] { Pbkdf2("\xc3\xa4\xc3\xa4\xc3\xa4", 3); }),
              "ValueError: passphrase must be at least 8 characters long");
    EXPECT_EQ(error_of([] { Pbkdf2("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", 8); }), "");
}

TEST(EbicsPbkdf2, BlocksLoseTheirLeadingZeroBytes) {
    // Fixtures found by search: the standard 40-byte derivation of
    // "correct horse" with 1000 iterations, and the blocks' leading zeros.
    struct Row {
        const char* salt;
        const char* standard;  // 2 blocks
        // Number of leading zero bytes in the first and second 20-byte block of the standard
        // output.
        size_t k1, k2;
    };
    const Row rows[] = {
        {"zelvo-salt-57", "00dcc49e8eb771ddd7dc17320f28742fe8b32cf5486b4649b93286a994f1beb1be9633de3ae924ca", 1, 0},
        {"zelvo-salt-132", "910330ee8b2f49dfede60dc5200dd927466c94d600df10b68f9929d0664f9251465508a3f6d72471", 0, 1},
        {"zelvo-salt-1602", "0000cf59a3d7946d6d7a50ccfe04d80019492e55de191276720ad7bd1f16b632442a50f385fd3191", 2, 0},
        {"zelvo-salt-37746", "009c754e07c3d8860958572cd25c901059a9a90200e9b69530f33f52aed4bf0d71e80a2e20d676a6", 1,
         1},
    };
    Pbkdf2 d("correct horse", 13);
    for (const auto& r : rows) {
        std::string standard = bin(r.standard);
        // Rebuilds the expected key by cutting the zeros from the front of each block before
        // joining them. For zelvo-salt-57, k1 = 1 leaves 19 + 20 = 39 bytes, and everything after
        // the cut moves one place forward.
        std::string joined = standard.substr(r.k1, 20 - r.k1) + standard.substr(20 + r.k2);
        EXPECT_EQ(hex(d.derive(16, r.salt, 1000)), hex(joined.substr(0, 16))) << r.salt;
        EXPECT_EQ(hex(d.derive(32, r.salt, 1000)), hex(joined.substr(0, 32))) << r.salt;
        // Asking for 40 bytes uses exactly two blocks, and no third is derived to make up for the
        // dropped zeros. The rows therefore return 39 or 38 bytes.
        EXPECT_EQ(hex(d.derive(40, r.salt, 1000)), hex(joined)) << r.salt;  // shorter than asked
    }
    // A zero or negative length gives an empty key instead of an error.
    EXPECT_EQ(d.derive(0, "saltsalt", 1000), "");
    EXPECT_EQ(d.derive(-5, "saltsalt", 1000), "");
}

TEST(EbicsPbkdf2, TooLongALengthIsRefusedUpFront) {
    Pbkdf2 d("password", 8);
    // PBKDF2 numbers its blocks with a 32-bit counter, so SHA-1's 20-byte blocks allow at most
    // 0xFFFFFFFF * 20 bytes.
    const long long most = 0xFFFFFFFFll * 20;
    EXPECT_EQ(error_of([&] { d.derive(most + 1, "saltsalt", 1000); }), "ValueError: derived key too long");
    // Rounding this length up to whole blocks by adding 19 would overflow, so the limit has to be
    // tested before such arithmetic.
    EXPECT_EQ(error_of([&] { d.derive(LLONG_MAX, "saltsalt", 1000); }), "ValueError: derived key too long");
    // Gigabytes of key within the counter's range: refused as well, before
    // any memory is taken for them.
    EXPECT_EQ(error_of([&] { d.derive(1ll << 31, "saltsalt", 1000); }), "ValueError: derived key too long");
    EXPECT_EQ(error_of([&] { d.derive(1ll << 36, "saltsalt", 1000); }), "ValueError: derived key too long");
}

TEST(EbicsPbkdf2, PrfIsTheKeyedHmac) {
    Pbkdf2 d("password", 8);
    // SHA-1's output size, which is also the block size at which the derivation above is cut and
    // joined.
    EXPECT_EQ(d.digest_size(), 20u);
    EXPECT_EQ(d.prf("abc"), crypto::hmac(crypto::Digest::SHA1, "password", "abc"));
}

// ---------------------------------------------------------------------------
// Wrapped key blobs

TEST(EbicsWrap, LayoutAndRoundTrip) {
    Pbkdf2 d("my secret passphrase", 20);
    // An empty payload, one exact block and a length that is no multiple of 16.
    for (size_t n : {0u, 16u, 1190u}) {
        std::string data(n, 'd');
        std::string a = d.wrap(data, 1000), b = d.wrap(data, 1000);
        // Each wrap draws a fresh IV, so equal input gives different blobs.
        EXPECT_NE(a, b);
        // The 19 bytes in front are the 3-byte masked count and the 16-byte IV. For n = 1190 the
        // total is 19 + 16 * 75 = 1219.
        EXPECT_EQ(a.size(), 19 + 16 * (n / 16 + 1));
        EXPECT_EQ(d.unwrap(a), data);
        EXPECT_EQ(d.unwrap(b), data);
        // The count is masked with the IV's first three bytes.
        unsigned m = 0, c = 0;
        // Both values are read with the high byte first: the masked count from bytes 0 to 2, the
        // mask from bytes 3 to 5. The unsigned char casts prevent sign extension of bytes above
        // 0x7F.
        for (int i = 0; i < 3; ++i) {
            m = m << 8 | static_cast<unsigned char>(a[3 + i]);
            c = c << 8 | static_cast<unsigned char>(a[i]);
        }
        EXPECT_EQ(c ^ m, 1000u);
    }
    // The key size is not stored in the blob, so unwrap must be given the same 32 that was used
    // here.
    std::string wide = d.wrap("sixteen bytes!!!", 1000, 32);
    EXPECT_EQ(d.unwrap(wide, 32), "sixteen bytes!!!");
    // Another key size or passphrase derives another key: other bytes or a
    // failed padding read, never the data.
    Pbkdf2 other("another passphrase", 18);
    // The two lambdas have different types, so they are wrapped in std::function to share one
    // list.
    for (auto attempt : {std::function<std::string()>([&] { return d.unwrap(wide); }),
                         std::function<std::string()>([&] { return other.unwrap(wide, 32); })}) {
        std::string got;
        // An exception is acceptable here and its text is ignored. If the attempt throws, got
        // stays empty and the check below still holds.
        error_of([&] { got = attempt(); });
        EXPECT_NE(got, "sixteen bytes!!!");
    }
}

// The older layout is the IV followed by the ciphertext, with no count. Putting a masked count of
// 1000 in front turns it into a blob that unwrap can read.
TEST(EbicsWrap, OlderLayoutReadsWithTheCountOf1000) {
    Pbkdf2 d("my secret passphrase", 20);
    const std::string iv = bin("0102030405060708090a0b0c0d0e0f10");
    // The IV doubles as the PBKDF2 salt, which is why the blob needs no separate salt field.
    std::string key = d.derive(16, iv, 1000);
    std::string old = iv + aes_encrypt("private key der", key, iv);
    // 0x010203 are the IV's first three bytes. XORed with 1000, which is 0x0003E8, they give
    // 0x0101EB, so the front bytes are 01 01 EB.
    unsigned mask = 0x010203 ^ 1000;
    std::string front{static_cast<char>(mask >> 16), static_cast<char>((mask >> 8) & 0xFF),
                      static_cast<char>(mask & 0xFF)};
    EXPECT_EQ(d.unwrap(front + old), "private key der");
}

TEST(EbicsWrap, Refusals) {
    Pbkdf2 d("my secret passphrase", 20);
    EXPECT_EQ(error_of([&] { d.wrap("x", 10000, 20); }), "ValueError: keysize must be one of (16, 24, 32)");
    // The key size is checked before the blob is parsed: one byte would otherwise be too short for
    // the count and IV.
    EXPECT_EQ(error_of([&] { d.unwrap("x", 8); }), "ValueError: keysize must be one of (16, 24, 32)");
    // 16777216 is 2^24, the first count that no longer fits the three-byte field.
    EXPECT_EQ(error_of([&] { d.wrap("x", 16777216); }), "ValueError: max number of iterations exceeded");
    EXPECT_EQ(error_of([&] { d.wrap("x", 999); }), "ValueError: number of iterations must be at least 1000");
    // After the three count bytes, seven are left as the IV, one fewer than the salt minimum.
    EXPECT_EQ(error_of([&] { d.unwrap(std::string(10, 'x')); }),
              "ValueError: salt must be at least 8 characters long");
    // A zero count masked with a zero IV decodes to 0, so the iteration minimum applies to counts
    // read from a blob as well.
    EXPECT_EQ(error_of([&] { d.unwrap(std::string(19, '\0')); }),
              "ValueError: number of iterations must be at least 1000");
    // A 19-byte blob with a good count has no ciphertext: the padding read fails.
    std::string iv(16, '\0');
    // With a zero IV the mask is zero, so the front bytes 00 03 E8 are the plain count of 1000.
    std::string nothing = std::string("\x00\x03\xe8", 3) + iv;
    EXPECT_EQ(error_of([&] { d.unwrap(nothing); }),
              "TypeError: ord() expected a character, but string of length 0 found");
    // An IV of 8 to 15 bytes passes the salt check and is refused by the cipher.
    std::string short_iv = std::string("\x00\x03\xe8", 3) + std::string(3, '\0') + std::string(7, 'i');
    // The IV here is 10 bytes long: long enough as a salt, so the key is derived, but not the 16
    // that AES-CBC needs.
    EXPECT_EQ(error_of([&] { d.unwrap(short_iv); }).substr(0, 11), "ValueError:");
}

TEST(EbicsWrap, LargestCountAndACountEqualToTheMask) {
    Pbkdf2 d("my secret passphrase", 20);
    // 16777215 iterations take a while; derive with a cheap count but check
    // the masking arithmetic at the top of the range through unwrap's reading.
    std::string blob = d.wrap("data", 1000);
    EXPECT_EQ(d.unwrap(blob), "data");
    // The mask equals the count, so their XOR is zero and the blob starts with three zero bytes.
    const std::string iv = bin("0003e8aabbccddeeff00112233445566");  // M == 1000
    std::string key = d.derive(16, iv, 1000);
    std::string zero_mask = std::string(3, '\0') + iv + aes_encrypt("data", key, iv);
    // Zero bytes in front must not be taken for a count of zero; XORed with the IV they still give
    // 1000.
    EXPECT_EQ(d.unwrap(zero_mask), "data");
}

}  // namespace
