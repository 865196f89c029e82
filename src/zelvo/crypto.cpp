/*
 * Wraps OpenSSL's EVP interface for digests, HMAC, PBKDF2, random bytes, AES-CBC and RSA keys,
 * passing binary data in std::string. Results of OpenSSL calls mostly run through ensure() or
 * check_ptr(), which turn a failure into an Error with OpenSSL's own reason and empty its error
 * queue. Fetched algorithms sit in function statics for the life of the process, while contexts,
 * numbers and keys belong to smart pointers. A Hasher can be used again after finish(), an AesCbc
 * cannot. Copies of an RsaKey share one key object, and a process-wide flag stops key generation.
 */
#include "zelvo/crypto.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace zelvo::crypto {

// OpenSSL registers its exit handler during its first initialisation, so this has to run before
// other OpenSSL calls to have an effect.
void initialise_without_exit_handler() noexcept { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

// ---------------------------------------------------------------------------
// Errors and handles

Error openssl_error(std::string_view fallback, ErrorKind kind) {
    // This takes the oldest entry of the thread's queue, usually the root cause. The fallback text
    // serves when the queue is empty or the code has no reason string.
    unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::string message = reason != nullptr ? std::string(reason) : std::string(fallback);
    // Entries left behind would be picked up as the reason of a later, unrelated failure.
    ERR_clear_error();
    // The result is a plain Error that carries the kind, so C++ code has to look at kind(); a
    // catch of ValueError does not match it.
    return Error(kind, std::move(message));
}

void throw_openssl_error(std::string_view fallback, ErrorKind kind) {
    throw openssl_error(fallback, kind);
}

void OpenSSLFree::operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
void OpenSSLFree::operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
void OpenSSLFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void OpenSSLFree::operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
void OpenSSLFree::operator()(EVP_MAC* p) const noexcept { EVP_MAC_free(p); }
void OpenSSLFree::operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
// Wipes the number before freeing it, because these handles also hold private exponents and
// primes.
void OpenSSLFree::operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
void OpenSSLFree::operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
void OpenSSLFree::operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
void OpenSSLFree::operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }

namespace {

const unsigned char* bytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) noexcept { return reinterpret_cast<unsigned char*>(s.data()); }

// Compares with 1 instead of testing for zero, since some OpenSSL calls report failure with a
// negative value.
void ensure(int ok, std::string_view what) {
    if (ok != 1) throw_openssl_error(what);
}

template <class T>
T* check_ptr(T* p, std::string_view what) {
    if (p == nullptr) throw_openssl_error(what);
    return p;
}

// Lengths OpenSSL takes as int.
int int_length(std::size_t n) {
    // Without this test, a size above 2147483647 would change its value in the cast and OpenSSL
    // would see a wrong length.
    if (n > static_cast<std::size_t>(INT_MAX)) throw OverflowError("data too long");
    return static_cast<int>(n);
}

}  // namespace

// Empty input gives the number 0, which from_numbers() relies on to reject missing parts.
BignumPtr bignum_from_bytes(std::string_view big_endian) {
    BignumPtr bn(BN_bin2bn(bytes(big_endian), int_length(big_endian.size()), nullptr));
    if (!bn) throw_openssl_error("BN_bin2bn failed");
    return bn;
}

// The result has no leading zero bytes: 65537 becomes the three bytes 01 00 01, and 0 becomes an
// empty string. A caller that needs a fixed width has to pad it.
std::string bignum_to_bytes(const BIGNUM* value) {
    std::string out(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, bytes(out));
    return out;
}

// ---------------------------------------------------------------------------
// Digests

std::size_t digest_size(Digest digest) noexcept { return digest == Digest::SHA1 ? 20 : 32; }

const EVP_MD* evp_md(Digest digest) noexcept {
    // Fetched once: implicit fetches on every call cost a lookup each.
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    // A failed fetch leaves a null pointer that stays for the rest of the process; md_or_throw()
    // turns it into an error.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest == Digest::SHA1 ? sha1 : sha256;
}

namespace {
const EVP_MD* md_or_throw(Digest digest) {
    const EVP_MD* md = evp_md(digest);
    if (md == nullptr) throw_openssl_error("digest not available");
    return md;
}
}  // namespace

std::string digest(Digest digest, std::string_view data) {
    // The buffer has room for the largest digest; the resize below cuts it to the length written,
    // 20 bytes for SHA-1 or 32 for SHA-256.
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int len = 0;
    ensure(EVP_Digest(data.data(), data.size(), bytes(out), &len, md_or_throw(digest), nullptr),
          "EVP_Digest failed");
    out.resize(len);
    return out;
}

std::string sha1(std::string_view data) { return digest(Digest::SHA1, data); }
std::string sha256(std::string_view data) { return digest(Digest::SHA256, data); }

Hasher::Hasher(Digest digest) : digest_(digest), ctx_(check_ptr(EVP_MD_CTX_new(), "EVP_MD_CTX_new failed")) {
    ensure(EVP_DigestInit_ex(ctx_.get(), md_or_throw(digest), nullptr), "EVP_DigestInit_ex failed");
}

void Hasher::update(std::string_view data) {
    ensure(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "EVP_DigestUpdate failed");
}

std::string Hasher::finish() {
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int len = 0;
    ensure(EVP_DigestFinal_ex(ctx_.get(), bytes(out), &len), "EVP_DigestFinal_ex failed");
    out.resize(len);
    // Starts a new message at once, so the next update() does not need a new object. This is what
    // digest_ is kept for.
    ensure(EVP_DigestInit_ex(ctx_.get(), md_or_throw(digest_), nullptr), "EVP_DigestInit_ex failed");
    return out;
}

std::string hmac(Digest digest, std::string_view key, std::string_view data) {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) throw_openssl_error("HMAC not available");
    MacCtxPtr ctx(check_ptr(EVP_MAC_CTX_new(mac), "EVP_MAC_CTX_new failed"));
    // The parameter list points into this buffer, so it has to live until EVP_MAC_init has read
    // it. "SHA256" with its terminator takes 7 of the 8 bytes.
    char name[8];
    std::snprintf(name, sizeof name, "%s", digest == Digest::SHA1 ? "SHA1" : "SHA256");
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                           OSSL_PARAM_construct_end()};
    // A zero-length key is valid HMAC; OpenSSL wants a non-null pointer.
    static const unsigned char empty = 0;
    const unsigned char* k = key.empty() ? &empty : bytes(key);
    ensure(EVP_MAC_init(ctx.get(), k, key.size(), params), "EVP_MAC_init failed");
    ensure(EVP_MAC_update(ctx.get(), bytes(data), data.size()), "EVP_MAC_update failed");
    std::string out(EVP_MAX_MD_SIZE, '\0');
    std::size_t len = 0;
    ensure(EVP_MAC_final(ctx.get(), bytes(out), &len, out.size()), "EVP_MAC_final failed");
    out.resize(len);
    return out;
}

std::string pbkdf2_hmac(Digest digest, std::string_view password, std::string_view salt,
                        unsigned long iterations, std::size_t length) {
    if (iterations < 1) throw ValueError("iterations must be at least 1");
    if (length < 1) throw ValueError("length must be at least 1");
    // OpenSSL takes the count as int; the test keeps the cast below from changing it.
    if (iterations > static_cast<unsigned long>(INT_MAX)) throw OverflowError("iterations too large");
    std::string out(length, '\0');
    ensure(PKCS5_PBKDF2_HMAC(password.data(), int_length(password.size()), bytes(salt),
                            int_length(salt.size()), static_cast<int>(iterations), md_or_throw(digest),
                            int_length(length), bytes(out)),
          "PKCS5_PBKDF2_HMAC failed");
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // RAND_bytes takes an int: fill large requests in pieces.
    std::size_t done = 0;
    while (done < count) {
        // A piece is at most 1 GiB, so a request of 2.5 GiB takes three passes. A count of 0 skips
        // the loop and returns an empty string.
        int piece = static_cast<int>(std::min<std::size_t>(count - done, 1u << 30));
        ensure(RAND_bytes(bytes(out) + done, piece), "RAND_bytes failed");
        done += static_cast<std::size_t>(piece);
    }
    return out;
}

// ---------------------------------------------------------------------------
// AES-CBC

namespace {

// The key length alone picks the AES variant. A key of 20 bytes ends in "Invalid key size (160)
// for AES.", as the message counts bits.
const EVP_CIPHER* aes_cbc_cipher(std::size_t key_size) {
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    const EVP_CIPHER* c = nullptr;
    switch (key_size) {
        case 16: c = aes128; break;
        case 24: c = aes192; break;
        case 32: c = aes256; break;
        default:
            throw ValueError("Invalid key size (" + std::to_string(key_size * 8) + ") for AES.");
    }
    if (c == nullptr) throw_openssl_error("AES-CBC not available");
    return c;
}

[[noreturn]] void throw_block_length() {
    throw ValueError("The length of the provided data is not a multiple of the block length.");
}

CipherCtxPtr aes_cbc_init(AesCbc::Direction direction, std::string_view key, std::string_view iv) {
    const EVP_CIPHER* cipher = aes_cbc_cipher(key.size());
    // OpenSSL gets only a pointer to the IV and reads a full block from it, so a shorter one would
    // be read past its end.
    if (iv.size() != aes_block_size)
        throw ValueError("Invalid IV size (" + std::to_string(iv.size()) + ") for CBC.");
    CipherCtxPtr ctx(check_ptr(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new failed"));
    ensure(EVP_CipherInit_ex2(ctx.get(), cipher, bytes(key), bytes(iv),
                             direction == AesCbc::Direction::Encrypt ? 1 : 0, nullptr),
          "EVP_CipherInit_ex2 failed");
    // With padding off, output is as long as the input and the data has to fill whole blocks;
    // aes_cbc_one_shot() and AesCbc::finish() enforce that.
    ensure(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "EVP_CIPHER_CTX_set_padding failed");
    return ctx;
}

// Runs `data` through the context; returns the completed blocks.
std::string aes_cbc_update(EVP_CIPHER_CTX* ctx, std::string_view data) {
    std::string out;
    // A chunk of at most 1 GiB at a time keeps lengths inside int.
    constexpr std::size_t piece = std::size_t{1} << 30;
    std::size_t done = 0;
    // The body runs once even for empty data, with a length of 0.
    do {
        std::size_t n = std::min(piece, data.size() - done);
        std::size_t at = out.size();
        // The extra block is needed because the context may hold bytes from an earlier call: with
        // 15 held back, 17 new bytes complete two blocks and write 32 bytes, more than n.
        out.resize(at + n + aes_block_size);
        int len = 0;
        ensure(EVP_CipherUpdate(ctx, bytes(out) + at, &len, bytes(data) + done, static_cast<int>(n)),
              "EVP_CipherUpdate failed");
        // Drops the unused room, so the next piece is written directly behind the finished blocks.
        out.resize(at + static_cast<std::size_t>(len));
        done += n;
    } while (done < data.size());
    return out;
}

std::string aes_cbc_one_shot(AesCbc::Direction direction, std::string_view key, std::string_view iv,
                             std::string_view data) {
    CipherCtxPtr ctx = aes_cbc_init(direction, key, iv);
    // The key and IV are checked first, so their errors win over this one. Whole blocks without
    // padding leave nothing in the context, which is why no final call follows.
    if (data.size() % aes_block_size != 0) throw_block_length();
    return aes_cbc_update(ctx.get(), data);
}

}  // namespace

std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view data) {
    return aes_cbc_one_shot(AesCbc::Direction::Encrypt, key, iv, data);
}

std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
    return aes_cbc_one_shot(AesCbc::Direction::Decrypt, key, iv, data);
}

AesCbc::AesCbc(Direction direction, std::string_view key, std::string_view iv)
    : direction_(direction), ctx_(aes_cbc_init(direction, key, iv)) {}

std::string AesCbc::update(std::string_view chunk) {
    if (finished_) throw ValueError("Context was already finalized.");
    return aes_cbc_update(ctx_.get(), chunk);
}

std::string AesCbc::finish() {
    if (finished_) throw ValueError("Context was already finalized.");
    // Set before the final call, so the object is used up even when that call fails on a partial
    // block.
    finished_ = true;
    unsigned char block[aes_block_size * 2];
    int len = 0;
    // Without padding, the final call fails exactly when a partial block is
    // left over.
    if (EVP_CipherFinal_ex(ctx_.get(), block, &len) != 1) {
        // The failure is reported with the text of throw_block_length(), so OpenSSL's own entry
        // must not stay in the queue.
        ERR_clear_error();
        throw_block_length();
    }
    // Without padding the final call writes nothing, so the string is empty on success; finished
    // blocks have already come out of update().
    return std::string(reinterpret_cast<const char*>(block), static_cast<std::size_t>(len));
}

// ---------------------------------------------------------------------------
// RSA keys

namespace {

// The release passes ownership to the shared pointer, which frees the key through OpenSSLFree when
// the last RsaKey copy goes.
std::shared_ptr<EVP_PKEY> share(PkeyPtr key) { return std::shared_ptr<EVP_PKEY>(key.release(), OpenSSLFree{}); }

BignumPtr get_bn(const EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which the returned handle then owns.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        // A missing number is a normal answer here: the RsaKey constructor uses it to tell public
        // keys from private ones. So the queue is cleared and null returned.
        ERR_clear_error();
        return nullptr;
    }
    return BignumPtr(bn);
}

PkeyPtr rsa_from_params(const OSSL_PARAM* params, int selection) {
    PkeyCtxPtr ctx(check_ptr(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), "RSA not available"));
    ensure(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init failed");
    EVP_PKEY* key = nullptr;
    // Numbers that OpenSSL refuses count as bad input, hence the Value kind instead of the
    // default.
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1)
        throw_openssl_error("Invalid RSA numbers", ErrorKind::Value);
    return PkeyPtr(key);
}

void push_bn(OSSL_PARAM_BLD* bld, const char* name, const BIGNUM* bn) {
    ensure(OSSL_PARAM_BLD_push_BN(bld, name, bn), "OSSL_PARAM_BLD_push_BN failed");
}

}  // namespace

namespace {

// One flag for the whole process: setting it stops generations in other threads too, and it stays
// set until stop_generating(false).
std::atomic<bool> generation_stopped{false};

// Called by the generation every so often: 0 stops it.
int keep_generating(EVP_PKEY_CTX*) { return generation_stopped.load(std::memory_order_relaxed) ? 0 : 1; }

}  // namespace

void RsaKey::stop_generating(bool stop) { generation_stopped.store(stop); }

RsaKey RsaKey::generate(int bits, unsigned long e) {
    if (bits < 1024) throw ValueError("key_size must be at least 1024-bits.");
    if (bits > 16384) throw ValueError("key_size must be at most 16384-bits.");
    if (e < 3) throw ValueError("public_exponent must be >= 3.");
    // p-1 and q-1 are even, so an even exponent shares the factor 2 with them and has no matching
    // private exponent.
    if (e % 2 == 0) throw ValueError("public_exponent must be odd.");
    PkeyCtxPtr ctx(check_ptr(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), "RSA not available"));
    ensure(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init failed");
    ensure(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits), "EVP_PKEY_CTX_set_rsa_keygen_bits failed");
    BignumPtr exponent(check_ptr(BN_new(), "BN_new failed"));
    ensure(BN_set_word(exponent.get(), e), "BN_set_word failed");
    ensure(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()),
          "EVP_PKEY_CTX_set1_rsa_keygen_pubexp failed");
    // Has to be set before EVP_PKEY_generate, which calls it while searching for primes.
    EVP_PKEY_CTX_set_cb(ctx.get(), keep_generating);
    EVP_PKEY* key = nullptr;
    // A generation stopped through the flag also ends here, as an exception and not as an empty
    // key.
    ensure(EVP_PKEY_generate(ctx.get(), &key), "EVP_PKEY_generate failed");
    return RsaKey(share(PkeyPtr(key)), true);
}

RsaKey RsaKey::from_numbers(std::string_view n, std::string_view e, std::string_view d,
                            std::string_view p, std::string_view q) {
    // An empty d selects a public key; p and q are then ignored.
    const bool is_private = !d.empty();
    BignumPtr bn_n = bignum_from_bytes(n), bn_e = bignum_from_bytes(e);
    // A product of two odd primes is odd, so an even modulus is refused along with zero and even
    // exponents.
    if (BN_is_zero(bn_n.get()) || BN_is_zero(bn_e.get()) || !BN_is_odd(bn_e.get()) || !BN_is_odd(bn_n.get()))
        throw ValueError("Invalid RSA numbers");
    ParamBldPtr bld(check_ptr(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new failed"));
    push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
    push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
    // Declared here: the builder keeps pointers to the numbers until
    // OSSL_PARAM_BLD_to_param below.
    BignumPtr bn_d, bn_p, bn_q, dp, dq, qinv;
    if (is_private) {
        bn_d = bignum_from_bytes(d);
        bn_p = bignum_from_bytes(p);
        bn_q = bignum_from_bytes(q);
        BnCtxPtr bnctx(check_ptr(BN_CTX_new(), "BN_CTX_new failed"));
        BignumPtr product(check_ptr(BN_new(), "BN_new failed"));
        // The factors have to multiply to exactly n. A factor of 1 would pass that test but make
        // p-1 or q-1 zero, which cannot serve as a modulus below, so it is refused separately.
        ensure(BN_mul(product.get(), bn_p.get(), bn_q.get(), bnctx.get()), "BN_mul failed");
        if (BN_is_zero(bn_d.get()) || BN_is_zero(bn_p.get()) || BN_is_zero(bn_q.get()) || BN_is_one(bn_p.get()) ||
            BN_is_one(bn_q.get()) || BN_cmp(product.get(), bn_n.get()) != 0)
            throw ValueError("Invalid RSA numbers");
        // CRT values: d mod (p-1), d mod (q-1), q^-1 mod p.
        BignumPtr p1(check_ptr(BN_dup(bn_p.get()), "BN_dup failed"));
        BignumPtr q1(check_ptr(BN_dup(bn_q.get()), "BN_dup failed"));
        ensure(BN_sub_word(p1.get(), 1), "BN_sub_word failed");
        ensure(BN_sub_word(q1.get(), 1), "BN_sub_word failed");
        dp.reset(check_ptr(BN_new(), "BN_new failed"));
        dq.reset(check_ptr(BN_new(), "BN_new failed"));
        // With p = 11, q = 3 and d = 7, dp is 7 mod 10 = 7, dq is 7 mod 2 = 1, and qinv is 4,
        // because 3 * 4 = 12 leaves 1 mod 11.
        ensure(BN_mod(dp.get(), bn_d.get(), p1.get(), bnctx.get()), "BN_mod failed");
        ensure(BN_mod(dq.get(), bn_d.get(), q1.get(), bnctx.get()), "BN_mod failed");
        // The inverse exists only when p and q have no common factor, so equal factors fail here.
        qinv.reset(BN_mod_inverse(nullptr, bn_q.get(), bn_p.get(), bnctx.get()));
        if (!qinv) {
            ERR_clear_error();
            throw ValueError("Invalid RSA numbers");
        }
        push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get());
        push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get());
        push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get());
        push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
        push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
        push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
    }
    // Copies the numbers out of the builder, after which the BIGNUMs may go.
    ParamPtr params(check_ptr(OSSL_PARAM_BLD_to_param(bld.get()), "OSSL_PARAM_BLD_to_param failed"));
    PkeyPtr key = rsa_from_params(params.get(), is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
    return RsaKey(share(std::move(key)), is_private);
}

RsaKey::RsaKey(PkeyPtr key) {
    // The null test comes first so that EVP_PKEY_is_a is not asked about a missing key.
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) throw ValueError("not an RSA key");
    // Has to happen before the next line moves the key out of the handle.
    private_ = static_cast<bool>(get_bn(key.get(), OSSL_PKEY_PARAM_RSA_D));
    key_ = share(std::move(key));
}

int RsaKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }
// The largest output of one operation in bytes, for example 256 for a 2048-bit key.
int RsaKey::size() const { return EVP_PKEY_get_size(key_.get()); }

std::string RsaKey::number(const char* name) const {
    BignumPtr bn = get_bn(key_.get(), name);
    // get_bn() has already cleared the queue, so the message is this text with the parameter's
    // name.
    if (!bn) throw_openssl_error(std::string("RSA number ") + name + " not available");
    return bignum_to_bytes(bn.get());
}

std::string RsaKey::n() const { return number(OSSL_PKEY_PARAM_RSA_N); }
std::string RsaKey::e() const { return number(OSSL_PKEY_PARAM_RSA_E); }

std::string RsaKey::d() const {
    if (!private_) throw ValueError("not a private key");
    return number(OSSL_PKEY_PARAM_RSA_D);
}
std::string RsaKey::p() const {
    // Passing this test does not promise the factors: a key may have d without p and q, and then
    // number() throws.
    if (!private_) throw ValueError("not a private key");
    return number(OSSL_PKEY_PARAM_RSA_FACTOR1);
}
std::string RsaKey::q() const {
    if (!private_) throw ValueError("not a private key");
    return number(OSSL_PKEY_PARAM_RSA_FACTOR2);
}

RsaKey RsaKey::public_key() const {
    if (!private_) return *this;
    // Builds a new key from n and e, so the result carries no private numbers; a key that is
    // already public just shares its object.
    return from_numbers(n(), e());
}

bool RsaKey::check() const {
    PkeyCtxPtr ctx(check_ptr(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), "EVP_PKEY_CTX_new failed"));
    int ok = private_ ? EVP_PKEY_check(ctx.get()) : EVP_PKEY_public_check(ctx.get());
    // A failed check leaves entries in the queue; the caller gets false and no exception, so they
    // are dropped here.
    ERR_clear_error();
    return ok == 1;
}

}  // namespace zelvo::crypto
