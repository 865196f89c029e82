// Host module zelvo.ebics: the entry that assembles it. Start-up first (the
// load record, the CA bundle, the sibling modules, the library choice), then
// the module body in its order, one family of definitions at a time; the
// families live in bindings/ebics/. Rows that later work fills are marked
// where they belong, so that __all__ keeps the order of the body.
#include "ebics/ebics.hpp"
#include "ebics/messages.hpp"

namespace zelvo::bind {

namespace {

void startup(Module& m) { ebics::startup(m); }

void body(Module& m) {
    ebics::init_tables_head(m);  // PRODUCT_NAME
    // CertValidatingHTTPSConnection, VerifiedHTTPSHandler, handler,
    // verified_url_opener, urlopen: the verified HTTPS transport.
    ebics::init_crypto(m);  // PBKDF2, nonce, extract_zipfile, aes_encrypt, aes_decrypt, pack, unpack,
                            // create_date_params
    ebics::init_keys(m);  // parse_der_integer, parse_der_sequence, parse_der_time, X509, EbicsKey
    ebics::init_registries(m);  // keyring_weakrefs
    ebics::init_keyring(m);       // KeyRingSingleton, EbicsKeyRing
    ebics::init_participants(m);  // EbicsBank, EbicsUser
    ebics::init_order_tables(m);  // DISTINCT_ORDER_PARAMS, distinct_order_params, DISCARD_DATA, discard_data
    ebics::init_client(m);  // EbicsClient
    ebics::init_compat(m);  // EbicsClientCompat
    ebics::init_namespaces(m);  // XML_NAMESPACES
    ebics::init_messages(m);  // the requests and order data, kept in C++ (internal entry points only)
    ebics::init_errors(m);  // EbicsVerificationError, EbicsTechnicalError, EbicsFunctionalError
    ebics::init_letter(m);  // I18N_INI_LETTER
    register_internals(m.name(), ebics::scope());
}

}  // namespace

const ModuleDef ebics_module{
    "zelvo.ebics",
    "\nEBICS client module of the Python Zelvo package.\n\nThis module defines functions and classes to work with EBICS.\n",
    {},  // the start-up imports zelvo.sepa and zelvo.swift itself, after the CA bundle
    startup,
    body,
    "<frozen zelvo.ebics>",
};

}  // namespace zelvo::bind
