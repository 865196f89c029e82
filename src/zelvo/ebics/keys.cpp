/*
 * Builds, loads, writes out and uses RSA keys for four key versions, with OpenSSL doing the
 * parsing and the arithmetic. Loading sorts the input by its PEM labels, tries decoders in turn,
 * and turns to a second library context when the default one lacks the cipher; a loaded private
 * key is handed back once its numbers have been checked against each other. Keys given as bare
 * numbers pass range checks first, and a private one has its primes worked out from the exponent.
 * Each signature or encryption call makes its own OpenSSL context from the key, so no settings
 * carry over between calls. Where a failed try is a normal answer, the OpenSSL error queue is
 * emptied so that later reports don't pick it up.
 */
#include "zelvo/ebics/keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "zelvo/ebics/openssl_calls.hpp"
#include "zelvo/ebics/pem.hpp"

namespace zelvo::ebics {

using crypto::BignumPtr;
using crypto::BnCtxPtr;
using crypto::PkeyCtxPtr;
using crypto::PkeyPtr;
using crypto::RsaKey;

namespace {

using detail::check_ptr;
using detail::ensure;
using detail::ubytes;

// The magnitude bytes carry no sign, so the sign is set afterwards. Keeping it matters: BN_cmp is
// signed, so a modulus of -15 compares below 3 and is refused, where its magnitude alone would
// pass.
BignumPtr to_bn(const BigInt& v) {
    BignumPtr bn = crypto::bignum_from_bytes(v.magnitude);
    if (v.negative) BN_set_negative(bn.get(), 1);
    return bn;
}

BignumPtr new_bn() { return BignumPtr(check_ptr(BN_new(), "BN_new failed")); }

// Checks of a public key's numbers, in the order and words of the usual
// Python RSA toolkits.
void check_public_numbers(const BIGNUM* n, const BIGNUM* e) {
    BignumPtr three = new_bn();
    ensure(BN_set_word(three.get(), 3), "BN_set_word failed");
    // n is judged before e because the upper bound of e is n itself.
    if (BN_cmp(n, three.get()) < 0) throw ValueError("n must be >= 3.");
    // With n = 15, e = 3 passes, while e = 2 and e = 17 both fail here. e = 4 is in range and
    // falls to the parity test below.
    if (BN_cmp(e, three.get()) < 0 || BN_cmp(e, n) >= 0) throw ValueError("e must be >= 3 and < n.");
    if (!BN_is_odd(e)) throw ValueError("e must be odd.");
}

}  // namespace

// ---------------------------------------------------------------------------
// Versions and encodings

std::optional<KeyVersion> key_version(std::string_view name) {
    // The match is exact and case-sensitive: "a005" gives no version.
    if (name == "A005") return KeyVersion::A005;
    if (name == "A006") return KeyVersion::A006;
    if (name == "X002") return KeyVersion::X002;
    if (name == "E002") return KeyVersion::E002;
    return std::nullopt;
}

const char* key_version_name(KeyVersion v) noexcept {
    switch (v) {
        case KeyVersion::A005: return "A005";
        case KeyVersion::A006: return "A006";
        case KeyVersion::X002: return "X002";
        case KeyVersion::E002: return "E002";
    }
    // Reached just for a value outside the four enumerators. An empty string, unlike null, can
    // still be appended by key_text.
    return "";
}

const std::vector<std::string_view>& key_version_names() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const std::vector<std::string_view> names{"A006", "A005", "E002", "X002"};
    return names;
}

// Both the signature scheme and the encryption padding check ask this function, so a new PSS
// version has to be added here to reach both.
bool uses_pss(KeyVersion v) noexcept { return v == KeyVersion::A006; }

Encoded encode(std::string_view bytes) { return Encoded{hexlify(bytes), b64encode(bytes)}; }

// The hash is taken over text, not over the raw bytes: the hex of e, one space, the hex of n.
// Exponent and modulus are passed in that order, and swapping them gives another digest.
std::string public_key_digest(std::string_view e, std::string_view n) {
    auto stripped = [](std::string_view bytes) {
        std::string hex = hexlify(bytes);
        // Zeros are stripped digit by digit, not byte by byte, so the bytes 01 00 01 give "010001"
        // and then "10001", with an odd number of digits. An input of zeros alone becomes the
        // empty string.
        std::size_t i = hex.find_first_not_of('0');
        return i == std::string::npos ? std::string() : hex.substr(i);
    };
    return crypto::sha256(stripped(e) + " " + stripped(n));
}

// ---------------------------------------------------------------------------
// Making keys

RsaKey generate_key(long long bits) {
    // The range is tested on the long long, before the cast below, so a huge value can't be cut
    // down to an int that looks valid.
    if (bits < min_key_bits || bits > max_key_bits) throw ValueError("bitlength must be between 1536 and 4096");
    return RsaKey::generate(static_cast<int>(bits), 65537);
}

RsaKey key_from_numbers(const BigInt& n, const BigInt& e) {
    BignumPtr bn_n = to_bn(n), bn_e = to_bn(e);
    // This has to come before the key is built: from_numbers gets just the magnitudes, so a
    // negative sign would be lost by then.
    check_public_numbers(bn_n.get(), bn_e.get());
    return RsaKey::from_numbers(n.magnitude, e.magnitude);
}

// Factors n by finding a square root of 1 modulo n other than 1 and n-1. It writes e*d - 1 as 2^s
// * t with t odd, then squares a^t repeatedly. For n = 15, e = 3, d = 3: e*d - 1 = 8, so s = 3 and
// t = 1; base 2 gives 2, then 4, then 1. The root is 4, gcd(5, 15) = 5, and the result is 5 and 3.
std::pair<std::string, std::string> recover_primes(std::string_view n_bytes, std::string_view e_bytes,
                                                   std::string_view d_bytes) {
    BnCtxPtr ctx(check_ptr(BN_CTX_new(), "BN_CTX_new failed"));
    BignumPtr n = crypto::bignum_from_bytes(n_bytes), e = crypto::bignum_from_bytes(e_bytes),
              d = crypto::bignum_from_bytes(d_bytes);
    BignumPtr ktot = new_bn(), t = new_bn(), n1 = new_bn(), a = new_bn(), x = new_bn(), y = new_bn();
    ensure(BN_mul(ktot.get(), d.get(), e.get(), ctx.get()), "BN_mul failed");
    ensure(BN_sub_word(ktot.get(), 1), "BN_sub_word failed");
    check_ptr(BN_copy(t.get(), ktot.get()), "BN_copy failed");
    int s = 0;
    // The zero test ends the loop for e*d = 1: zero counts as even and would be halved for ever.
    while (!BN_is_zero(t.get()) && !BN_is_odd(t.get())) {
        ensure(BN_rshift1(t.get(), t.get()), "BN_rshift1 failed");
        ++s;
    }
    check_ptr(BN_copy(n1.get(), n.get()), "BN_copy failed");
    ensure(BN_sub_word(n1.get(), 1), "BN_sub_word failed");
    const char* failure = "Unable to compute factors p and q from exponent d.";
    // s = 0 means e*d - 1 is odd, so e*d is even and can't be 1 modulo an even number such as p-1.
    // d = 0 ends here too, as it makes the product -1.
    if (s == 0 || BN_is_zero(t.get())) throw ValueError(failure);
    // Bases are tried in a fixed order, so equal input takes the same path. Some bases tell
    // nothing: with n = 33, e = 3, d = 7 (t = 5), base 2 gives 32, which is n-1, and then 1, so
    // the next base has to be tried.
    for (unsigned long base = 2; base < 1000; base += 2) {
        ensure(BN_set_word(a.get(), base), "BN_set_word failed");
        // x = a^t; squaring it s times walks a^(t*2^i) up to a^(ed-1),
        // which is 1 for every base when d belongs to (n, e).
        ensure(BN_mod_exp(x.get(), a.get(), t.get(), n.get(), ctx.get()), "BN_mod_exp failed");
        for (int i = 0; i < s; ++i) {
            ensure(BN_mod_sqr(y.get(), x.get(), n.get(), ctx.get()), "BN_mod_sqr failed");
            // Here x*x = 1 modulo n, so n divides (x-1)(x+1). As x is neither 1 nor n-1, n divides
            // neither factor alone, and so x+1 shares a proper divisor with n.
            if (BN_is_one(y.get()) && !BN_is_one(x.get()) && BN_cmp(x.get(), n1.get()) != 0) {
                BignumPtr p = new_bn(), q = new_bn(), rem = new_bn();
                // x is overwritten in place, which is fine because both ways out of this block
                // leave the function.
                ensure(BN_add_word(x.get(), 1), "BN_add_word failed");
                ensure(BN_gcd(p.get(), x.get(), n.get(), ctx.get()), "BN_gcd failed");
                ensure(BN_div(q.get(), rem.get(), n.get(), p.get(), ctx.get()), "BN_div failed");
                if (!BN_is_zero(rem.get()) || BN_is_one(p.get()) || BN_is_one(q.get())) throw ValueError(failure);
                // The larger factor goes first, so the order of the pair doesn't depend on which
                // base found it.
                if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
                return {crypto::bignum_to_bytes(p.get()), crypto::bignum_to_bytes(q.get())};
            }
            // The square becomes the next x, and the old number is reused as the target of the
            // next squaring without a copy.
            std::swap(x, y);
        }
        if (!BN_is_one(x.get())) throw ValueError(failure);  // a^(ed-1) != 1: d is not the key's
    }
    // Reached when the bases all ended in 1 without a usable root, as can happen with a prime n,
    // where 1 has no roots but 1 and n-1.
    throw ValueError(failure);
}

RsaKey key_from_numbers(const BigInt& n, const BigInt& e, const BigInt& d) {
    BignumPtr bn_n = to_bn(n), bn_e = to_bn(e), bn_d = to_bn(d);
    check_public_numbers(bn_n.get(), bn_e.get());
    // Tested before the factoring, which works on magnitudes and so would not see a negative d.
    if (BN_is_negative(bn_d.get()) || BN_is_zero(bn_d.get()) || BN_cmp(bn_d.get(), bn_n.get()) >= 0)
        throw ValueError("d must be >= 1 and < n.");
    auto [p, q] = recover_primes(n.magnitude, e.magnitude, d.magnitude);
    // The lambda lets the try block wrap the construction while key is still initialised in one
    // step. A refusal to build the key is reported in the same words as a failed check of the
    // built key.
    RsaKey key = [&] {
        try {
            return RsaKey::from_numbers(n.magnitude, e.magnitude, d.magnitude, p, q);
        } catch (const Error&) {
            throw ValueError("Invalid private key");
        }
    }();
    if (!key.check()) throw ValueError("Invalid private key");
    return key;
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// One number of an OpenSSL RSA key, or null when the key lacks it.
BignumPtr key_number(const RsaKey& key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, and the returned pointer then owns it.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return BignumPtr(bn);
}

// Whether a loaded private key's numbers belong together: n = p*q,
// e*d = 1 modulo p-1 and q-1, and the CRT values d mod (p-1), d mod (q-1)
// and q^-1 mod p. A key whose parts do not fit (a flipped bit in the
// modulus, say) would load and sign what never verifies. Plain arithmetic,
// no primality tests: those cost far more than a key load should.
void check_private_numbers(const RsaKey& key) {
    const char* inconsistent = "private key is inconsistent";
    BignumPtr n = key_number(key, OSSL_PKEY_PARAM_RSA_N), e = key_number(key, OSSL_PKEY_PARAM_RSA_E),
              d = key_number(key, OSSL_PKEY_PARAM_RSA_D), p = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
              q = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
              dq = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
              qinv = key_number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // All eight numbers are required. A private key that carries only n, e and d is refused here,
    // since the checks below have nothing to compare.
    if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) throw ValueError(inconsistent);
    // Both primes must exceed 1 before the loop below, which divides by p-1 and q-1: a prime of 1
    // would make that modulus zero.
    if (BN_is_negative(p.get()) || BN_is_negative(q.get()) || BN_cmp(p.get(), BN_value_one()) <= 0 ||
        BN_cmp(q.get(), BN_value_one()) <= 0)
        throw ValueError(inconsistent);
    BnCtxPtr ctx(check_ptr(BN_CTX_new(), "BN_CTX_new failed"));
    BignumPtr t = new_bn(), ed = new_bn(), m = new_bn();
    ensure(BN_mul(t.get(), p.get(), q.get(), ctx.get()), "BN_mul failed");
    // A key with more than two primes fails here as well, because the product of the first two
    // falls short of n.
    if (BN_cmp(t.get(), n.get()) != 0) throw ValueError(inconsistent);
    ensure(BN_mul(ed.get(), e.get(), d.get(), ctx.get()), "BN_mul failed");
    // For p = 11, q = 3, e = 3, d = 7 the product e*d is 21, which is 1 modulo 10 and modulo 2.
    // The CRT values must then be 7 mod 10 = 7 and 7 mod 2 = 1.
    for (const auto& [prime, crt] : {std::pair{p.get(), dp.get()}, std::pair{q.get(), dq.get()}}) {
        check_ptr(BN_copy(m.get(), prime), "BN_copy failed");
        ensure(BN_sub_word(m.get(), 1), "BN_sub_word failed");
        ensure(BN_nnmod(t.get(), ed.get(), m.get(), ctx.get()), "BN_nnmod failed");
        if (!BN_is_one(t.get())) throw ValueError(inconsistent);
        ensure(BN_nnmod(t.get(), d.get(), m.get(), ctx.get()), "BN_nnmod failed");
        // The stored value must be the reduced one: 17 in place of 7 is equal modulo 10 but is
        // still refused.
        if (BN_cmp(t.get(), crt) != 0) throw ValueError(inconsistent);
    }
    // The product test below works modulo p and would accept any equal residue, so the range is
    // tested separately. With p = 11 and q = 3 the one accepted value is 4, as 4*3 = 12 = 1 modulo
    // 11; 15 is turned down here.
    if (BN_is_negative(qinv.get()) || BN_cmp(qinv.get(), p.get()) >= 0) throw ValueError(inconsistent);
    ensure(BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), ctx.get()), "BN_mod_mul failed");
    if (!BN_is_one(t.get())) throw ValueError(inconsistent);
}

// Never asks anyone: a key that needs a passphrase and has none fails.
int no_passphrase(char*, size_t, size_t*, const OSSL_PARAM[], void*) { return 0; }

// One decoder run restricted to RSA, in `libctx` (null: the default
// context). Null when it does not decode.
PkeyPtr decode(std::string_view data, const char* input, int selection, const std::string* passphrase,
               OSSL_LIB_CTX* libctx = nullptr) {
    // The decoder context keeps the address of this variable and fills it during the run, so the
    // variable has to outlive the context.
    EVP_PKEY* pkey = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&pkey, input, nullptr, "RSA", selection, libctx, nullptr),
        &OSSL_DECODER_CTX_free);
    if (!dctx) crypto::throw_openssl_error("no RSA key decoder");
    // An empty passphrase that was given still counts as one and is set; only a null pointer
    // selects the callback that refuses.
    if (passphrase != nullptr) {
        ensure(OSSL_DECODER_CTX_set_passphrase(dctx.get(), ubytes(*passphrase), passphrase->size()),
               "OSSL_DECODER_CTX_set_passphrase failed");
    } else {
        ensure(OSSL_DECODER_CTX_set_passphrase_cb(dctx.get(), no_passphrase, nullptr),
               "OSSL_DECODER_CTX_set_passphrase_cb failed");
    }
    // The decoder moves this pointer and lowers the length as it reads, so both are copies. Bytes
    // left over after the key are not looked at.
    const unsigned char* p = ubytes(data);
    std::size_t len = data.size();
    int ok = OSSL_DECODER_from_data(dctx.get(), &p, &len);
    // Emptied on success as well, since decoders that were tried and did not match can leave
    // errors behind.
    ERR_clear_error();
    // Ownership is taken before the result is tested, so a key left by a run that failed is freed
    // too.
    PkeyPtr key(pkey);
    if (ok != 1 || !key || EVP_PKEY_is_a(key.get(), "RSA") != 1) return nullptr;
    return key;
}

// There are two kinds of failure. An empty result means the data did not decode as a private key,
// and the caller may try another form; numbers that don't fit together throw, which ends the
// attempt.
std::optional<RsaKey> decode_private(std::string_view data, const char* input, const std::string* passphrase) {
    PkeyPtr key = decode(data, input, EVP_PKEY_KEYPAIR, passphrase);
    if (!key) return std::nullopt;
    RsaKey rsa(std::move(key));
    if (!rsa.has_private()) return std::nullopt;
    check_private_numbers(rsa);
    return rsa;
}

// A private key of another library context as a key of the default one,
// where every other key lives and every operation on keys runs.
PkeyPtr rehome(EVP_PKEY* key) {
    // The key can't simply be handed over, as it stays bound to the context it was decoded in. Its
    // numbers are exported to a parameter list and a new key is built from them.
    OSSL_PARAM* params = nullptr;
    ensure(EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &params), "EVP_PKEY_todata failed");
    // The private numbers are wiped before the list goes.
    auto wipe = [](OSSL_PARAM* list) {
        // The list ends at the entry whose key is null.
        for (OSSL_PARAM* q = list; q != nullptr && q->key != nullptr; ++q)
            if (q->data != nullptr) OPENSSL_cleanse(q->data, q->data_size);
        OSSL_PARAM_free(list);
    };
    // Owning the list from here on means it is wiped and freed even if one of the steps below
    // throws.
    std::unique_ptr<OSSL_PARAM, decltype(wipe)> owned(params, wipe);
    // The null library context stands for the default one, which is what binds the new key there.
    PkeyCtxPtr ctx(check_ptr(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), "EVP_PKEY_CTX_new_from_name failed"));
    ensure(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init failed");
    EVP_PKEY* out = nullptr;
    ensure(EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params), "EVP_PKEY_fromdata failed");
    return PkeyPtr(out);
}

// The short name of the cipher an EncryptedPrivateKeyInfo (DER) is
// encrypted with: PBES2's encryption scheme, or the cipher of a PKCS#5 v1.5
// scheme. Empty when the DER is no EncryptedPrivateKeyInfo or names no
// cipher OpenSSL knows.
std::string pkcs8_cipher(std::string_view der) {
    // A copy of the pointer, because the d2i call advances it past what it has read.
    const unsigned char* p = ubytes(der);
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                             &X509_SIG_free);
    if (!sig) {
        ERR_clear_error();
        return {};
    }
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig.get(), &alg, nullptr);
    const ASN1_OBJECT* scheme = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&scheme, &ptype, &pval, alg);
    const int nid = OBJ_obj2nid(scheme);
    int cipher = NID_undef;
    // PBES2 names its cipher inside the parameters, so these have to be unpacked. In the older
    // schemes the identifier itself fixes the cipher and a table lookup is enough:
    // pbeWithMD5AndDES-CBC leads to DES-CBC.
    if (nid == NID_pbes2) {
        if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return {};
        std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(
            static_cast<PBE2PARAM*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(pval), ASN1_ITEM_rptr(PBE2PARAM))),
            &PBE2PARAM_free);
        if (pbe2 && pbe2->encryption != nullptr) cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
    } else if (!EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipher, nullptr, nullptr)) {
        cipher = NID_undef;
    }
    ERR_clear_error();
    // The short name is a form EVP_CIPHER_fetch accepts, which the callers rely on. A number
    // without a name ends as the empty string, just like an unset cipher.
    const char* name = cipher == NID_undef ? nullptr : OBJ_nid2sn(cipher);
    return name == nullptr ? std::string() : std::string(name);
}

// Whether the process's default context lacks the cipher (single DES
// without the legacy provider loaded there).
bool default_context_lacks(const std::string& cipher) {
    // A fetch asks the loaded providers. A lookup by name would not do, as OpenSSL's name table
    // also lists ciphers whose provider isn't loaded.
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, cipher.c_str(), nullptr);
    ERR_clear_error();
    EVP_CIPHER_free(fetched);
    return fetched == nullptr;
}

// An encrypted PKCS#8 key (`data` in `input` form, `der` its DER) that the
// default context could not open because its cipher is not there: opened
// in the module's legacy context, then moved into the default one. None
// when the cipher is one the default context has (the passphrase is what
// failed then) or the passphrase does not open it.
std::optional<RsaKey> decode_legacy(std::string_view data, const char* input, std::string_view der,
                                    const std::string& passphrase) {
    std::string cipher = pkcs8_cipher(der);
    // Stopping when the default context has the cipher avoids a second decoding that would fail on
    // the same wrong passphrase.
    if (cipher.empty() || !default_context_lacks(cipher)) return std::nullopt;
    const LegacyContext& legacy = legacy_context();
    // Thrown rather than returned as empty, so that load_key reports the missing provider and not
    // a wrong passphrase.
    if (!legacy.legacy) throw legacy_provider_missing(cipher);
    PkeyPtr key = decode(data, input, EVP_PKEY_KEYPAIR, &passphrase, legacy.context);
    if (!key) return std::nullopt;
    // The key is moved first and checked afterwards, so the check covers the copy that is
    // returned.
    RsaKey rsa(rehome(key.get()));
    if (!rsa.has_private()) return std::nullopt;
    check_private_numbers(rsa);
    return rsa;
}

// A traditional PEM block encrypted as OpenSSL writes it ("Proc-Type:
// 4,ENCRYPTED" and "DEK-Info: <cipher>,<IV in hex>"), opened here rather
// than by the decoders so that the cipher comes from the module's context,
// where single DES is found too: the key derived as EVP_BytesToKey derives
// it (MD5, one round, the IV's first 8 bytes as salt), the body decrypted
// with the block padding checked, the plain DER decoded. `Unsupported` for
// headers or a cipher that cannot be used; `BadDecrypt` when the passphrase
// does not open the block.
enum class Opened { Key, Unsupported, BadDecrypt };

Opened open_traditional(std::string_view block, const std::string& passphrase, std::optional<RsaKey>& out) {
    pem::Contents parts;
    try {
        parts = pem::contents(block);
    } catch (const Error&) {
        return Opened::Unsupported;
    }
    const std::string* dek = parts.header("DEK-Info");
    if (dek == nullptr) return Opened::Unsupported;
    // The first comma parts the cipher name from the IV; without one, the header can't be used.
    std::size_t comma = dek->find(',');
    if (comma == std::string::npos) return Opened::Unsupported;
    std::string name = dek->substr(0, comma);
    std::string iv;
    try {
        iv = unhexlify(dek->substr(comma + 1));
    } catch (const Error&) {
        return Opened::Unsupported;
    }
    const LegacyContext& legacy = legacy_context();
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(legacy.context, name.c_str(), nullptr), &EVP_CIPHER_free);
    ERR_clear_error();
    if (!cipher) {
        // The provider is blamed only if it isn't loaded, the default context can't supply the
        // cipher and OpenSSL still knows the name. A made-up name is merely Unsupported.
        if (!legacy.legacy && default_context_lacks(name)) {
            // Known to OpenSSL but kept in the provider that is missing?
            const EVP_CIPHER* known = EVP_get_cipherbyname(name.c_str());
            if (known != nullptr) throw legacy_provider_missing(EVP_CIPHER_get0_name(known));
        }
        return Opened::Unsupported;
    }
    const int iv_length = EVP_CIPHER_get_iv_length(cipher.get());
    const int key_length = EVP_CIPHER_get_key_length(cipher.get());
    // These limits protect the calls below. The salt takes 8 bytes of the IV, so a shorter one
    // won't do; OpenSSL reads as many IV bytes as the cipher wants without being told the size;
    // the key must fit the fixed array; and the body length is passed as an int.
    if (iv_length < 8 || static_cast<std::size_t>(iv_length) != iv.size() || key_length <= 0 ||
        key_length > EVP_MAX_KEY_LENGTH || parts.der.size() > static_cast<std::size_t>(INT_MAX / 2))
        return Opened::Unsupported;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md5(EVP_MD_fetch(legacy.context, "MD5", nullptr), &EVP_MD_free);
    if (!md5) crypto::throw_openssl_error("MD5 is not available");
    unsigned char key[EVP_MAX_KEY_LENGTH];
    // Declared after the key buffer, so its destructor wipes the key on each way out, exceptions
    // included.
    struct Wipe {
        unsigned char* p;
        std::size_t n;
        ~Wipe() { OPENSSL_cleanse(p, n); }
    } wipe_key{key, sizeof key};
    // The null last argument means no IV is derived: the one from the header serves both as salt
    // and for the decryption.
    ensure(EVP_BytesToKey(cipher.get(), md5.get(), ubytes(iv), ubytes(passphrase), static_cast<int>(passphrase.size()),
                          1, key, nullptr),
           "EVP_BytesToKey failed");
    crypto::CipherCtxPtr ctx(check_ptr(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new failed"));
    // One block more than the input, because OpenSSL may write up to that much beyond the input
    // length while decrypting.
    std::string plain(parts.der.size() + static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher.get())), '\0');
    // Holds a reference and is declared after the string, so the text is wiped before its memory
    // is released.
    struct WipeText {
        std::string& s;
        ~WipeText() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe_plain{plain};
    int len = 0, tail = 0;
    // The steps run left to right and stop at the first failure; the last one writes behind the
    // len bytes already there. A wrong passphrase mostly shows up in that last step, as bad
    // padding.
    if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key, ubytes(iv), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ubytes(parts.der),
                          static_cast<int>(parts.der.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
        ERR_clear_error();
        return Opened::BadDecrypt;
    }
    // A view into the local buffer without the padding, to be used before the function returns.
    std::string_view der(plain.data(), static_cast<std::size_t>(len + tail));
    out = decode_private(der, "DER", nullptr);
    // About one wrong passphrase in 256 leaves padding that looks valid by chance. The text is
    // then no readable key, so this counts as a bad decrypt too.
    return out ? Opened::Key : Opened::BadDecrypt;
}

std::optional<RsaKey> decode_public(std::string_view data, const char* input) {
    PkeyPtr key = decode(data, input, EVP_PKEY_PUBLIC_KEY, nullptr);
    if (!key) return std::nullopt;
    return RsaKey(std::move(key));
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size is compared first: if the suffix were longer, the unsigned subtraction would wrap
    // round.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Matching by suffix lets "PRIVATE KEY" find "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" as
// well. The result points into the vector, so it holds only while the vector lives unchanged; null
// means no such block.
const pem::Block* first_block(const std::vector<pem::Block>& blocks, std::string_view suffix) {
    for (const pem::Block& b : blocks)
        if (ends_with(b.label, suffix)) return &b;
    return nullptr;
}

}  // namespace

std::optional<RsaKey> public_key_from_der(std::string_view der) { return decode_public(der, "DER"); }

// The personality decides the wording and type of the errors, not which keys load. A missing
// passphrase, for instance, is a ValueError for PyCrypto and a TypeError otherwise.
RsaKey load_key(std::string_view data, const std::string* passphrase, Personality personality) {
    const bool pycrypto = personality == Personality::PyCrypto;
    const char* unsupported = "RSA key format is not supported";
    // Without a PEM marker the data is taken as DER. The private form is tried first, then the
    // legacy cipher route if there is a passphrase, and the public form last.
    if (data.find("-----BEGIN ") == std::string_view::npos) {
        if (auto key = decode_private(data, "DER", passphrase)) return *key;
        if (passphrase != nullptr)
            if (auto key = decode_legacy(data, "DER", data, *passphrase)) return *key;
        if (auto key = decode_public(data, "DER")) return *key;
        throw ValueError(pycrypto ? unsupported : "unknown key format");
    }
    std::vector<pem::Block> blocks = pem::blocks(data);
    const bool has_private_label = data.find("PRIVATE KEY-----") != std::string_view::npos;
    const bool has_public_label = data.find("PUBLIC KEY-----") != std::string_view::npos;
    // The private label is handled first and doesn't fall through, so text holding both a private
    // and a public key gives the private one or an error.
    if (has_private_label) {
        const pem::Block* block = first_block(blocks, "PRIVATE KEY");
        if (block == nullptr)
            throw ValueError(pycrypto ? unsupported
                                      : "Could not deserialize key data. The data may be in an incorrect format "
                                        "or it may be encrypted with an unsupported algorithm.");
        // Just the chosen block is passed on, so text or other blocks around it don't reach the
        // decoder.
        std::string_view text = data.substr(block->begin, block->end - block->begin);
        // Encryption shows in one of two ways: PKCS#8 says so in the label, the traditional form
        // in a header inside the block.
        const bool encrypted = block->label == "ENCRYPTED PRIVATE KEY" || pem::has_encryption_header(text);
        if (encrypted && passphrase == nullptr) {
            if (pycrypto) throw ValueError("PEM is encrypted, but you did not provide a passphrase");
            throw TypeError("Password was not given but private key is encrypted");
        }
        const char* undecodable =
            "Could not deserialize key data. The data may be in an incorrect format or it may be encrypted "
            "with an unsupported algorithm.";
        // Each outcome returns or throws, so what follows deals with PKCS#8 and unencrypted
        // blocks. The passphrase is known to be non-null here, as the test above has thrown
        // otherwise.
        if (encrypted && pem::has_encryption_header(text)) {
            std::optional<RsaKey> key;
            switch (open_traditional(text, *passphrase, key)) {
                case Opened::Key: return *key;
                case Opened::BadDecrypt: throw ValueError(pycrypto ? unsupported : "Bad decrypt. Incorrect password?");
                case Opened::Unsupported: throw ValueError(pycrypto ? unsupported : undecodable);
            }
        }
        // A passphrase given for a key that isn't encrypted is ignored, not refused.
        if (auto key = decode_private(text, "PEM", encrypted ? passphrase : nullptr)) return *key;
        if (encrypted) {
            // If the block can't be unpacked, der stays empty. pkcs8_cipher then finds no cipher,
            // decode_legacy gives nothing, and the errors below apply.
            std::string der;
            try {
                der = pem::contents(text).der;
            } catch (const Error&) {
            }
            if (auto key = decode_legacy(text, "PEM", der, *passphrase)) return *key;
        }
        if (pycrypto) throw ValueError(unsupported);
        if (encrypted) throw ValueError("Bad decrypt. Incorrect password?");
        throw ValueError(undecodable);
    }
    if (has_public_label) {
        const pem::Block* block = first_block(blocks, "PUBLIC KEY");
        if (block != nullptr) {
            if (auto key = decode_public(data.substr(block->begin, block->end - block->begin), "PEM")) return *key;
        }
        throw ValueError(pycrypto ? unsupported
                                  : "Could not deserialize key data. The data may be in an incorrect format or "
                                    "it may be an unsupported key type.");
    }
    // PEM text with neither label ends here, a certificate for example.
    throw ValueError(pycrypto ? unsupported : "unknown key format");
}

// ---------------------------------------------------------------------------
// Encodings

std::string encode_key(const RsaKey& key, KeyFormat format, int pkcs, std::string_view passphrase) {
    const bool priv = key.has_private();
    // A passphrase given with a public key has no effect, and an empty one means no encryption.
    const bool encrypt = priv && !passphrase.empty();
    const char* output = format == KeyFormat::PEM ? "PEM" : "DER";
    const char* structure;
    // A public key has one structure whatever pkcs says. For a private key, 1 selects the
    // RSA-specific PKCS#1 layout and any other value PKCS#8.
    if (!priv) structure = "SubjectPublicKeyInfo";
    else if (pkcs == 1) structure = "type-specific";
    else structure = encrypt ? "EncryptedPrivateKeyInfo" : "PrivateKeyInfo";
    int selection = priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ectx(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, output, structure, nullptr), &OSSL_ENCODER_CTX_free);
    // OpenSSL can return a context even if no encoder fits the request, so the count is tested
    // along with the pointer.
    if (!ectx || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0)
        crypto::throw_openssl_error(std::string("no encoder for ") + structure);
    if (encrypt) {
        ensure(OSSL_ENCODER_CTX_set_cipher(ectx.get(), "AES-256-CBC", nullptr), "OSSL_ENCODER_CTX_set_cipher failed");
        ensure(OSSL_ENCODER_CTX_set_passphrase(ectx.get(), ubytes(passphrase), passphrase.size()),
               "OSSL_ENCODER_CTX_set_passphrase failed");
    }
    unsigned char* buf = nullptr;
    std::size_t len = 0;
    ensure(OSSL_ENCODER_to_data(ectx.get(), &buf, &len), "key encoding failed");
    // Copied out first, as the OpenSSL buffer may hold a private key and is wiped when it is
    // freed.
    std::string out(reinterpret_cast<const char*>(buf), len);
    OPENSSL_clear_free(buf, len);
    return out;
}

// ---------------------------------------------------------------------------
// Signatures and encryption

namespace {

PkeyCtxPtr context(const RsaKey& key) {
    return PkeyCtxPtr(check_ptr(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), "EVP_PKEY_CTX_new failed"));
}

// The scheme of the version on a sign or verify context: SHA-256, and for
// PSS the salt length 32 and MGF1-SHA-256 set explicitly (OpenSSL's
// defaults differ between signing and verification).
void set_signature_scheme(EVP_PKEY_CTX* ctx, KeyVersion version) {
    const EVP_MD* sha256 = crypto::evp_md(crypto::Digest::SHA256);
    if (uses_pss(version)) {
        // The padding mode has to be set first: OpenSSL refuses the MGF1 digest and the salt
        // length on a context that isn't in PSS mode.
        ensure(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING), "EVP_PKEY_CTX_set_rsa_padding failed");
        ensure(EVP_PKEY_CTX_set_signature_md(ctx, sha256), "EVP_PKEY_CTX_set_signature_md failed");
        ensure(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, sha256), "EVP_PKEY_CTX_set_rsa_mgf1_md failed");
        ensure(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32), "EVP_PKEY_CTX_set_rsa_pss_saltlen failed");
    } else {
        ensure(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), "EVP_PKEY_CTX_set_rsa_padding failed");
        // Naming the digest makes OpenSSL wrap the hash with its algorithm identifier before
        // padding. Without it the bare 32 bytes would be padded, giving a different signature.
        ensure(EVP_PKEY_CTX_set_signature_md(ctx, sha256), "EVP_PKEY_CTX_set_signature_md failed");
    }
}

void check_encryption_padding(KeyVersion version, Personality personality) {
    // Only A006 under the Cryptography personality is refused. Under PyCrypto, A006 goes on and
    // encrypts with PKCS#1 v1.5 padding like the other versions.
    if (uses_pss(version) && personality == Personality::Cryptography)
        throw ValueError("PSS padding cannot be used for encryption");
}

}  // namespace

std::string sign(const RsaKey& key, KeyVersion version, std::string_view data) {
    // Tested here as well as in sign_digest, so that a public key is turned away before the data
    // is hashed.
    if (!key.has_private()) throw TypeError("private key required for signing");
    return sign_digest(key, version, crypto::sha256(data));
}

std::string sign_digest(const RsaKey& key, KeyVersion version, std::string_view digest) {
    if (!key.has_private()) throw TypeError("private key required for signing");
    if (digest.size() != crypto::digest_size(crypto::Digest::SHA256))
        throw ValueError("a SHA-256 digest is 32 bytes");
    PkeyCtxPtr ctx = context(key);
    ensure(EVP_PKEY_sign_init(ctx.get()), "EVP_PKEY_sign_init failed");
    set_signature_scheme(ctx.get(), version);
    std::size_t len = 0;
    // The first call, with a null buffer, only asks for the largest size; the second signs and
    // sets the real length, to which the string is then cut.
    ensure(EVP_PKEY_sign(ctx.get(), nullptr, &len, ubytes(digest), digest.size()), "EVP_PKEY_sign failed");
    std::string sig(len, '\0');
    ensure(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, ubytes(digest), digest.size()),
           "EVP_PKEY_sign failed");
    sig.resize(len);
    return sig;
}

bool verify(const RsaKey& key, KeyVersion version, std::string_view data, std::string_view signature) {
    std::string digest = crypto::sha256(data);
    PkeyCtxPtr ctx = context(key);
    ensure(EVP_PKEY_verify_init(ctx.get()), "EVP_PKEY_verify_init failed");
    set_signature_scheme(ctx.get(), version);
    int r = EVP_PKEY_verify(ctx.get(), ubytes(signature), signature.size(), ubytes(digest), digest.size());
    // A negative result means the check could not be carried out and throws. Zero is a signature
    // that doesn't match and becomes false, after the errors it leaves have been cleared.
    if (r < 0) crypto::throw_openssl_error("signature check failed");
    ERR_clear_error();
    return r == 1;
}

// Asks the RSA cipher of the default context, without needing a key, for the same parameter that
// decrypt looks for on its own context.
bool implicit_rejection_settable() {
    std::unique_ptr<EVP_ASYM_CIPHER, decltype(&EVP_ASYM_CIPHER_free)> cipher(
        EVP_ASYM_CIPHER_fetch(nullptr, "RSA", nullptr), &EVP_ASYM_CIPHER_free);
    if (!cipher) {
        ERR_clear_error();
        return false;
    }
    const OSSL_PARAM* settable = EVP_ASYM_CIPHER_settable_ctx_params(cipher.get());
    return settable != nullptr && OSSL_PARAM_locate_const(settable, "implicit-rejection") != nullptr;
}

std::string encrypt(const RsaKey& key, KeyVersion version, std::string_view data, Personality personality) {
    check_encryption_padding(version, personality);
    PkeyCtxPtr ctx = context(key);
    ensure(EVP_PKEY_encrypt_init(ctx.get()), "EVP_PKEY_encrypt_init failed");
    ensure(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), "EVP_PKEY_CTX_set_rsa_padding failed");
    std::size_t len = 0;
    ensure(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, ubytes(data), data.size()), "EVP_PKEY_encrypt failed");
    std::string out(len, '\0');
    // Data that is too long fails here. PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit
    // key, 256 bytes long, encrypts at most 245. The error is of the Value kind because the input
    // is the usual cause.
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, ubytes(data), data.size()) <= 0)
        throw crypto::openssl_error("Encryption failed", ErrorKind::Value);
    out.resize(len);
    return out;
}

std::string decrypt(const RsaKey& key, KeyVersion version, std::string_view data, Personality personality) {
    // Comes before the private key test, so A006 with a public key under Cryptography reports the
    // padding and not the missing key.
    check_encryption_padding(version, personality);
    if (!key.has_private()) throw TypeError("private key required for decryption");
    PkeyCtxPtr ctx = context(key);
    ensure(EVP_PKEY_decrypt_init(ctx.get()), "EVP_PKEY_decrypt_init failed");
    ensure(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), "EVP_PKEY_CTX_set_rsa_padding failed");
    // From OpenSSL 3.2 a bad padding gives random bytes instead of an error
    // unless implicit rejection is switched off; the caller must learn of it.
    const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx.get());
    // The parameter is looked up first because older OpenSSL versions don't offer it, and there a
    // bad padding is already an error.
    if (settable != nullptr && OSSL_PARAM_locate_const(settable, "implicit-rejection") != nullptr) {
        unsigned int off = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &off), OSSL_PARAM_construct_end()};
        ensure(EVP_PKEY_CTX_set_params(ctx.get(), params), "implicit rejection cannot be switched off");
    }
    std::size_t len = static_cast<std::size_t>(key.size());
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, ubytes(data), data.size()) <= 0) {
        // The buffer is wiped on failure too, as OpenSSL may have written to it. The reason for
        // the failure is dropped, and the caller gets one message for all cases.
        OPENSSL_cleanse(out.data(), out.size());
        ERR_clear_error();
        throw ValueError("Decryption failed");
    }
    // The text is copied at its real length so that the larger buffer can be wiped whole. The
    // caller owns the copy, which isn't wiped here.
    std::string plain(out.data(), len);
    OPENSSL_cleanse(out.data(), out.size());
    return plain;
}

// ---------------------------------------------------------------------------
// Text form

std::string key_text(KeyVersion version, const Encoded& exp, const Encoded& mod, const Encoded& hash,
                     const std::string* certificate) {
    const std::string frame(19, '=');
    std::string out;
    out += frame + "\n";
    // The bit count comes from the hex digits, 4 bits each: 512 digits give 2048. A leading zero
    // byte in the modulus would add 8.
    out += std::string("Key ") + key_version_name(version) + " (" + std::to_string(mod.hex.size() * 4) + " bit)\n";
    out += frame + "\n\n";
    out += "Exponent:\n" + block_format(exp.hex, 2, " ", 48, "0") + "\n\n";
    out += "Modulus:\n" + block_format(mod.hex, 2, " ", 48, "0") + "\n\n";
    out += "Hash (SHA-256):\n" + block_format(hash.hex, 2, " ", 48, "0") + "\n";
    // The certificate text goes in as it stands after an empty line; a null pointer leaves the
    // part out.
    if (certificate != nullptr) out += "\n" + *certificate;
    return out;
}

}  // namespace zelvo::ebics
