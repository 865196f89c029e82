// EBICS messages: request trees, the authentication signature (signed,
// rendered again, checked as a bank checks it), response checks and return
// codes, the log redaction scanner and log decoding, transport rules.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zelvo/crypto.hpp"
#include "zelvo/ebics/messages.hpp"
#include "zelvo/ebics/transport.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/http.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::ebics;
using test_support::error_of;

// The function-local static is generated on the first call and kept for the whole run, so a
// signature made through one call verifies against the key from the next, and the 2048-bit
// generation is paid for once.
const crypto::RsaKey& user_x() {
    static const crypto::RsaKey k = crypto::RsaKey::generate(2048);
    return k;
}
// The private half signs in signed_response, and the same key is the "X" entry of bank_keys; if
// the two came from different keys, check would fail on the signature in the cases meant to pass.
const crypto::RsaKey& bank_x() {
    static const crypto::RsaKey k = crypto::RsaKey::generate(2048);
    return k;
}
const crypto::RsaKey& bank_e() {
    static const crypto::RsaKey k = crypto::RsaKey::generate(2048);
    return k;
}

// The version decides which namespace the requests are written in, so the H003 tests pass it and
// the others take the default.
Subscriber subscriber(std::string version = "H004") {
    return {version, "HOST", "PARTNER", "USER", std::nullopt, false, "Zelvo test"};
}

// Built anew for each caller, so a test may erase or replace entries without changing what another
// test sees.
KeySet bank_keys() {
    KeySet k;
    k.emplace("X", Key{bank_x(), KeyVersion::X002, {}});
    k.emplace("E", Key{bank_e(), KeyVersion::E002, {}});
    return k;
}

TEST(EbicsMessages, RenderSignsAndRendersAgainIdentically) {
    Key auth{user_x(), KeyVersion::X002, {}};
    Request r = download_init_request(subscriber(), bank_keys(), "STA", "Standard", {}, "00FF", "2026-01-01T00:00:00Z");
    std::string first = r.render(&auth);
    std::string second = r.render(&auth);
    // Byte equality also needs a repeatable signature. X002 signs with rsa-sha256, which gives the
    // same value for the same input; a salted scheme such as A006 would differ on each render.
    EXPECT_EQ(first, second);  // AuthSignature is rebuilt, not appended to
    xml::Element root = xml::XML(first);
    auto sig = root.find("AuthSignature");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->findall("SignedInfo").size(), 1u);
    // The digest is computed again from the parsed output, not from the Request, so this also
    // proves that the authenticated parts survive being written and read back.
    EXPECT_EQ(sig->find("SignedInfo/Reference/DigestValue")->text(),
              b64encode(crypto::sha256(authenticated_content(root))));
    // The signature covers the canonical form of SignedInfo, taken here from its place in the
    // parsed document so that the namespaces declared on the root are in scope, as they are for
    // the receiver.
    std::string value = b64decode(*sig->find("SignatureValue")->text());
    EXPECT_TRUE(verify(user_x(), KeyVersion::X002, sig->find("SignedInfo")->c14n(), value));
}

TEST(EbicsMessages, UnsignedRequestsAreWrittenAsBuilt) {
    // This request is built without authentication, so render accepts a null key here; the HPB
    // request in the next test does not.
    Request r = unsecured_request(subscriber("H003"), "INI", "DATA", std::nullopt);
    std::string out = r.render(nullptr);
    EXPECT_EQ(out.find("AuthSignature"), std::string::npos);
    EXPECT_NE(out.find("<OrderAttribute>DZNNN</OrderAttribute>"), std::string::npos);
    EXPECT_NE(out.find("xmlns=\"http://www.ebics.org/H003\""), std::string::npos);
    EXPECT_FALSE(r.verified());
}

TEST(EbicsMessages, SigningWithoutAuthenticationKeyIsKeyError) {
    Request r = no_pubkey_digests_request(subscriber(), "HPB");
    // The error names the entry of the key set that is lacking, "X", and is raised when rendering,
    // after the request has been built without complaint.
    EXPECT_EQ(error_of([&] { r.render(nullptr); }), "KeyError: X");
}

TEST(EbicsMessages, InitialisationNeedsTwoBankKeys) {
    KeySet one;
    one.emplace("X", Key{bank_x(), KeyVersion::X002, {}});
    // One key gives the message that tells the user what to do, before any single key is looked
    // up.
    EXPECT_EQ(error_of([&] { download_init_request(subscriber(), one, "STA", "Standard", {}); }),
              "RuntimeError: Bank public keys missing (call HPB first)");
    // Two entries again, but "A" takes the place of "E". The set is no longer reported as missing
    // keys; the lookup of the encryption key fails instead and names "E".
    KeySet wrong = bank_keys();
    wrong.erase("E");
    wrong.emplace("A", Key{bank_e(), KeyVersion::A005, {}});
    EXPECT_EQ(error_of([&] { download_init_request(subscriber(), wrong, "STA", "Standard", {}); }), "KeyError: E");
}

TEST(EbicsMessages, DownloadTransferAlwaysWritesLastSegment) {
    // Both values are tried because the attribute must be written out as "false" too, not left off
    // when more segments follow.
    for (bool last : {false, true}) {
        Request r = download_transfer_request(subscriber(), "AB", "2", last);
        EXPECT_EQ(r.xml().find("header/mutable/SegmentNumber")->get("lastSegment"), last ? "true" : "false");
    }
}

TEST(EbicsMessages, UploadTransferBytesTable) {
    // The bytes of a transfer request, the signature value left out: the
    // segment's text travels outside the authenticated elements and is
    // written as given.
    struct Case {
        const char* version;
        const char* ns;
        std::string segment;
        bool last;
        // Expected DigestValue in Base64. It can be a constant because everything authenticated
        // here is fixed: host, transaction, phase, segment number and lastSegment.
        const char* digest;
    };
    // The first and third rows differ only in version, and the digest changes with the namespace,
    // which is part of the canonical form. The first and second differ in segment and last; the
    // digest moves because of lastSegment, as OrderData lies outside the authenticated header.
    const Case cases[] = {
        {"H004", "urn:org:ebics:H004", "QUJD+/09", false, "qmS3JliMzCtzlwOJP9laA/gZ5BQgEWKi31m3/LMSfwI="},
        {"H004", "urn:org:ebics:H004", "", true, "SoTj4FsJAt+QcIhxoxAo2NtJoq8gEzGwEzH77CdU96w="},
        {"H003", "http://www.ebics.org/H003", "QUJD+/09", false, "7MQj6BIx4PflaWCBX2RTo2395Lb6zVBpOAJe2nA7mKw="},
    };
    // The key is new in each run, so the signature value cannot stand in the table and is cut out
    // before comparing.
    Key auth{user_x(), KeyVersion::X002, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " '" + c.segment + "'");
        Request r = upload_transfer_request(subscriber(c.version), "0123456789ABCDEF0123456789ABCDEF", c.segment, 2,
                                            c.last);
        std::string out = r.render(&auth);
        const std::string open = "<ds:SignatureValue>", close = "</ds:SignatureValue>";
        // Both positions are taken before the erase. What goes is the text between the tags, to -
        // from - open.size() characters, so an empty SignatureValue element stays and is matched
        // below.
        const size_t from = out.find(open), to = out.find(close);
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        out.erase(from + open.size(), to - from - open.size());
        const std::string v = c.version;
        // The whole document is compared, so attribute order, the quotes and newline of the
        // declaration and the placing of the ds prefix are all pinned. A change in the writer that
        // is harmless as XML still fails here.
        EXPECT_EQ(out,
                  "<?xml version='1.0' encoding='utf-8'?>\n<ebicsRequest xmlns=\"" + std::string(c.ns) +
                      "\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Version=\"" + v +
                      "\" Revision=\"1\"><header authenticate=\"true\"><static><HostID>HOST</HostID>"
                      "<TransactionID>0123456789ABCDEF0123456789ABCDEF</TransactionID></static><mutable>"
                      "<TransactionPhase>Transfer</TransactionPhase><SegmentNumber lastSegment=\"" +
                      (c.last ? "true" : "false") +
                      "\">2</SegmentNumber></mutable></header><AuthSignature><ds:SignedInfo>"
                      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
                      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
                      "<ds:Reference URI=\"#xpointer(//*[@authenticate='true'])\"><ds:Transforms>"
                      "<ds:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></ds:Transforms>"
                      "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue>" +
                      c.digest +
                      "</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue></ds:SignatureValue>"
                      "</AuthSignature><body><DataTransfer><OrderData>" +
                      c.segment + "</OrderData></DataTransfer></body></ebicsRequest>");
    }
}

TEST(EbicsMessages, CertificatesShareOneX509Data) {
    KeySet keys;
    // Two certificates on one key, to tell one shared X509Data from one element for each
    // certificate.
    keys.emplace("A", Key{user_x(), KeyVersion::A005, {"first", "second"}});
    xml::Element info = signature_pub_key_info(keys, "2026-01-01T00:00:00Z");
    auto data = info.findall("X509Data");
    ASSERT_EQ(data.size(), 1u);
    auto certs = data[0].findall("X509Certificate");
    // The order of the key's list must be kept, and each certificate is encoded in Base64 on its
    // own.
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0].text(), b64encode("first"));
    EXPECT_EQ(certs[1].text(), b64encode("second"));
    // With no certificates the X509Data element is left out altogether, not written empty.
    keys.at("A").certificates.clear();
    EXPECT_TRUE(signature_pub_key_info(keys).findall("X509Data").empty());
}

// A response signed as the bank signs it.
std::string signed_response(const std::string& technical, const std::string& business, bool tamper = false,
                            const std::string& algorithm = sha256_algorithm,
                            const std::string& phase = "Initialisation", const std::string& statics = "") {
    // The technical code goes into the header and the business code into the body, both within
    // elements marked authenticate, so both enter the digest. The empty AuthSignature is unmarked;
    // filling it later leaves the digest as computed.
    std::string body = "<ebicsResponse xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
                       "<header authenticate=\"true\"><static>" + statics + "</static><mutable><TransactionPhase>" +
                       phase + "</TransactionPhase><ReturnCode>" + technical +
                       "</ReturnCode><ReportText>report</ReportText></mutable></header><AuthSignature/>"
                       "<body><ReturnCode authenticate=\"true\">" + business + "</ReturnCode></body></ebicsResponse>";
    xml::Element root = xml::XML(body);
    std::string digest = crypto::sha256(authenticated_content(root));
    // The bit is flipped before signing, so the signature is valid over a wrong digest. That leads
    // the check to the digest comparison and not to a signature error.
    if (tamper) digest[0] ^= 1;
    // The algorithm parameter changes just the name in DigestMethod; the digest itself is SHA-256
    // whatever is named.
    std::string signed_info = "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" + std::string(c14n_algorithm) +
                              "\"/><ds:SignatureMethod Algorithm=\"" + rsa_sha256_algorithm +
                              "\"/><ds:Reference><ds:DigestMethod Algorithm=\"" + algorithm +
                              "\"/><ds:DigestValue>" + b64encode(digest) + "</ds:DigestValue></ds:Reference></ds:SignedInfo>";
    std::string with_info = body;
    // 16 is the length of "<AuthSignature/>", and also of "</AuthSignature>" in the replacement
    // further down.
    with_info.replace(with_info.find("<AuthSignature/>"), 16, "<AuthSignature>" + signed_info + "</AuthSignature>");
    // SignedInfo is read from inside the full response because its canonical form takes in the
    // namespace declarations of the root. Parsed from the fragment alone it would give other
    // bytes, and the signature would not verify.
    xml::Element info = *xml::XML(with_info).find("AuthSignature/SignedInfo");
    std::string value = b64encode(sign(bank_x(), KeyVersion::X002, info.c14n()));
    // SignatureValue can go in after signing because it stands beside SignedInfo, not inside it,
    // so the signed bytes are unchanged.
    with_info.replace(with_info.find("</AuthSignature>"), 16,
                      "<ds:SignatureValue>" + value + "</ds:SignatureValue></AuthSignature>");
    return with_info;
}

// Returns the error's type and text, or an empty string when the response passes. If warned is
// given it receives the algorithm name handed to the warning callback, and keeps its old value
// when the callback is not called.
std::string check(const std::string& body, std::string* warned = nullptr) {
    KeySet bank = bank_keys();
    // The phase matches signed_response's default; the two empty fields leave transaction and
    // segment uncompared.
    const Expectation expected{"H004", "Initialisation", {}, {}};
    return error_of([&] {
        check_response(
            xml::XML(body), true, &bank,
            [&](const std::string& a) {
                if (warned) *warned = a;
            },
            &expected);
    });
}

TEST(EbicsMessages, SignatureOfADigestEqualsTheSignatureOfItsData) {
    // Order data whose digest holds CR, LF or Ctrl-Z: the digest must be signed
    // as it stands, never normalised like order data.
    std::string data = "<Document>payment\r\n</Document>";
    std::string digest;
    // Appends 0, 1, 2 and so on until the digest holds one of the three bytes. About 31 percent of
    // 32-byte digests do, so a few rounds are enough, and the fixed text makes every run stop at
    // the same number.
    for (int n = 0;; ++n) {
        std::string candidate = data + std::to_string(n);
        std::string normalised;
        for (char c : candidate)
            if (c != '\r' && c != '\n' && c != '\x1a') normalised += c;
        // The digest is taken over the stripped text, while data keeps its CR and LF. The two
        // signatures can agree only if user_signature_data strips the data itself.
        digest = crypto::sha256(normalised);
        if (digest.find_first_of("\r\n\x1a") != std::string::npos) {
            data = candidate;
            break;
        }
    }
    // The wildcard step finds the value whatever the element around it is called, so one lambda
    // serves both results and both key versions.
    auto value = [](const xml::Element& e) { return b64decode(*e.find("*/SignatureValue")->text()); };
    for (KeyVersion v : {KeyVersion::A005, KeyVersion::A006}) {
        KeySet keys;
        keys.emplace("A", Key{user_x(), v, {}});
        std::string of_data = value(user_signature_data(subscriber(), keys, data));
        std::string of_digest = value(user_signature_data_of_digest(subscriber(), keys.at("A"), digest));
        if (v == KeyVersion::A005) {
            EXPECT_EQ(of_data, of_digest);
            // For A005, verify takes the order data as its message and hashes it, so the stripped
            // text is passed here, whereas A006 below takes the digest itself as the message.
            EXPECT_TRUE(verify(user_x(), v, [&] {
                std::string n;
                for (char c : data)
                    if (c != '\r' && c != '\n' && c != '\x1a') n += c;
                return n;
            }(), of_digest));
        } else {
            // PSS: a fresh salt each time; both verify over the digest as message.
            EXPECT_TRUE(verify(user_x(), v, digest, of_data));
            EXPECT_TRUE(verify(user_x(), v, digest, of_digest));
        }
    }
    EXPECT_TRUE(order_data_is_digest("HVE") && order_data_is_digest("HVS"));
    EXPECT_FALSE(order_data_is_digest("SPR") || order_data_is_digest("CCT"));
}

TEST(EbicsMessages, ResponseChecks) {
    EXPECT_EQ(check(signed_response("000000", "000000")), "");
    // Codes other than zero can still be success: these two pass, and the blanks around the
    // technical code do not matter.
    EXPECT_EQ(check(signed_response(" 011000 ", "031001")), "");
    EXPECT_EQ(check(signed_response("000000", "000000", true)), "zelvo.ebics.EbicsVerificationError: DigestValue mismatch");
    // A digest algorithm other than SHA-256, or none, is refused after the
    // warning: such a digest binds nothing.
    std::string warned;
    // The digest is wrong as well, yet the algorithm is what gets reported: it is judged before
    // the digests are compared.
    EXPECT_EQ(check(signed_response("000000", "000000", true, "sha1"), &warned),
              "zelvo.ebics.EbicsVerificationError: Unsupported digest algorithm \"sha1\"");
    EXPECT_EQ(warned, "sha1");
    // Cuts the whole attribute: 12 characters for the blank, the name, the equals sign and the
    // opening quote, then the URI, then 1 for the closing quote. This alters SignedInfo after
    // signing, so the result also shows that the algorithm is judged before the signature value.
    std::string unnamed = signed_response("000000", "000000");
    unnamed.replace(unnamed.find(" Algorithm=\"" + std::string(sha256_algorithm)),
                    12 + std::string(sha256_algorithm).size() + 1, "");
    // Set to something else first, so that the empty string expected below proves the callback ran
    // with an empty name.
    warned = "unset";
    EXPECT_EQ(check(unnamed, &warned), "zelvo.ebics.EbicsVerificationError: Unsupported digest algorithm \"\"");
    EXPECT_EQ(warned, "");
    // Both codes are errors here and the technical one wins. The message shows the code as a
    // number, so 061001 loses its leading zero.
    EXPECT_EQ(check(signed_response("061001", "090005")), "zelvo.ebics.EbicsTechnicalError: EBICS technical error 61001");
    EXPECT_EQ(check(signed_response("000000", "090005")), "zelvo.ebics.EbicsFunctionalError: EBICS functional error 90005");
    std::string no_sig = "<ebicsResponse><header/><body/></ebicsResponse>";
    EXPECT_EQ(check(no_sig), "zelvo.ebics.EbicsVerificationError: Missing AuthSignature");
    std::string body = signed_response("000000", "000000");
    // 19 is the length of the opening tag. Four Base64 characters are swapped for four others, so
    // the value still decodes to the same length, and with the digest intact the signature check
    // itself must fail.
    body.replace(body.find("<ds:SignatureValue>") + 19, 4, "AAAA");
    EXPECT_EQ(check(body), "zelvo.ebics.EbicsVerificationError: Invalid SignatureValue");
}

// The answer to a download initialisation, as the schema has it; read
// without its signature (which verify_signature checks before).
std::string download_answer(const std::string& version = "H004") {
    const std::string ns = version == "H003" ? "http://www.ebics.org/H003" : "urn:org:ebics:H004";
    // The header, DataEncryptionInfo and the body's ReturnCode carry the authenticate mark and
    // OrderData does not; the cases below that add or remove a mark start from this state.
    return "<ebicsResponse xmlns=\"" + ns + "\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Version=\"" +
           version +
           "\" Revision=\"1\"><header authenticate=\"true\"><static><TransactionID>0011AABB</TransactionID>"
           "<NumSegments>2</NumSegments></static><mutable><TransactionPhase>Initialisation</TransactionPhase>"
           "<SegmentNumber lastSegment=\"false\">1</SegmentNumber><ReturnCode>000000</ReturnCode>"
           "<ReportText>[EBICS_OK] OK</ReportText></mutable></header><AuthSignature><ds:SignedInfo/>"
           "<ds:SignatureValue/></AuthSignature><body><DataTransfer><DataEncryptionInfo authenticate=\"true\">"
           "<EncryptionPubKeyDigest Version=\"E002\">AA==</EncryptionPubKeyDigest><TransactionKey>KEY"
           "</TransactionKey></DataEncryptionInfo><OrderData>DATA</OrderData></DataTransfer>"
           "<ReturnCode authenticate=\"true\">000000</ReturnCode></body></ebicsResponse>";
}

TEST(EbicsMessages, AnswersAreReadStrictlyAtTheirPlaces) {
    auto read = [](const std::string& body, const std::string& version = "H004",
                   const std::string& phase = "Initialisation") {
        return error_of([&] { read_transaction_answer(xml::XML(body), Expectation{version, phase, {}, {}}); });
    };
    // An empty phase in the expectation is not compared, so the answer's Initialisation passes.
    // The fields come back as text, "2" and not a number.
    TransactionAnswer a = read_transaction_answer(xml::XML(download_answer()), Expectation{"H004", "", {}, {}});
    EXPECT_EQ(a.transaction_id, "0011AABB");
    EXPECT_EQ(a.num_segments, "2");
    EXPECT_EQ(a.segment_number, "1");
    EXPECT_EQ(a.last_segment, "false");
    EXPECT_EQ(a.transaction_key, "KEY");
    EXPECT_EQ(a.order_data, "DATA");
    EXPECT_EQ(a.report_text, "[EBICS_OK] OK");
    EXPECT_EQ(read(download_answer()), "");
    EXPECT_EQ(read(download_answer("H003"), "H003"), "");

    const std::string unexpected = "zelvo.ebics.EbicsVerificationError: Unexpected response structure";
    // Each case edits the valid answer by replacing from with to, so one departure at a time is
    // tested.
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        const char* error;  // nullptr: unexpected structure; "" passes
    };
    // Extension elements pass when they belong to a foreign namespace, and fail with no namespace,
    // with the answer's own, or when they carry an authenticate mark. The rest pins the number,
    // order and marks of the known elements; leaving out NumSegments is allowed.
    const Case cases[] = {
        {"another namespace's extension after ReportText", "</ReportText>", "</ReportText><x:N xmlns:x=\"urn:x\"/>", ""},
        {"... after TransactionKey", "KEY</TransactionKey>", "KEY</TransactionKey><x:N xmlns:x=\"urn:x\"/>", ""},
        {"... after OrderData", "</OrderData>", "</OrderData><x:N xmlns:x=\"urn:x\"><ReturnCode/></x:N>", ""},
        {"KeyInfo and Object after the signature", "<ds:SignatureValue/>",
         "<ds:SignatureValue/><ds:KeyInfo/><ds:Object><header/></ds:Object><ds:Object/>", ""},
        {"a TimestampBankParameter, signed", "000000</ReturnCode></body>",
         "000000</ReturnCode><TimestampBankParameter authenticate=\"true\">2026-01-01T00:00:00Z"
         "</TimestampBankParameter></body>", ""},
        {"an extension element in no namespace", "</ReportText>", "</ReportText><N xmlns=\"\"/>", nullptr},
        {"an element of the answer's namespace at an extension point", "</OrderData>", "</OrderData><Note/>", nullptr},
        {"a second TransactionID", "</TransactionID>", "</TransactionID><TransactionID>FF</TransactionID>", nullptr},
        {"a second ReturnCode in the header", "</ReportText>", "</ReportText><ReturnCode>000000</ReturnCode>", nullptr},
        {"a second OrderData", "</OrderData>", "</OrderData><OrderData>X</OrderData>", nullptr},
        {"no ReportText", "<ReportText>[EBICS_OK] OK</ReportText>", "", nullptr},
        {"no TransactionPhase", "<TransactionPhase>Initialisation</TransactionPhase>", "", nullptr},
        {"no NumSegments (optional)", "<NumSegments>2</NumSegments>", "", ""},
        {"children out of order", "<TransactionID>0011AABB</TransactionID><NumSegments>2</NumSegments>",
         "<NumSegments>2</NumSegments><TransactionID>0011AABB</TransactionID>", nullptr},
        {"a value with an element inside", "<TransactionKey>KEY", "<TransactionKey>KEY<b/>", nullptr},
        {"a root of another name", "ebicsResponse", "ebicsKeyManagementResponse", nullptr},
        {"the header unsigned", "<header authenticate=\"true\">", "<header>", nullptr},
        {"the header marked \"1\"", "<header authenticate=\"true\">", "<header authenticate=\"1\">", nullptr},
        {"a mark in an extension", "</OrderData>",
         "</OrderData><x:N xmlns:x=\"urn:x\" authenticate=\"true\"/>", nullptr},
        {"a mark on OrderData", "<OrderData>", "<OrderData authenticate=\"true\">", nullptr},
        {"SignatureValue before SignedInfo", "<ds:SignedInfo/><ds:SignatureValue/>",
         "<ds:SignatureValue/><ds:SignedInfo/>", nullptr},
        {"another element in AuthSignature", "<ds:SignatureValue/>", "<ds:SignatureValue/><ds:Manifest/>", nullptr},
    };
    for (const Case& c : cases) {
        std::string body = download_answer();
        // If the text to replace were not there, the body would stay valid and a case expecting
        // success would pass without testing anything.
        ASSERT_NE(body.find(c.from), std::string::npos) << c.what;
        const std::string from = c.from, to = c.to;
        // Every occurrence is replaced, so renaming the root changes its opening and closing tags
        // together. The search resumes behind the inserted text; since several replacements
        // contain the text searched for, starting over would never end.
        for (size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
            body.replace(at, from.size(), to);
        EXPECT_EQ(read(body), c.error ? std::string(c.error) : unexpected) << c.what;
    }
    // H003 has no OrderID; H004 reads it from the mutable header.
    std::string with_id = download_answer();
    // The search matches the header's ReturnCode alone, as the one in the body has an attribute
    // before its closing bracket. 12 is the length of that tag.
    with_id.replace(with_id.find("<ReturnCode>"), 12, "<OrderID>A001</OrderID><ReturnCode>");
    EXPECT_EQ(read_transaction_answer(xml::XML(with_id), Expectation{"H004", "", {}, {}}).order_id, "A001");
    std::string h003 = download_answer("H003");
    h003.replace(h003.find("<ReturnCode>"), 12, "<OrderID>A001</OrderID><ReturnCode>");
    EXPECT_EQ(read(h003, "H003"), unexpected);
    // The namespace is the client's version's.
    EXPECT_EQ(read(download_answer("H003"), "H004"), unexpected);

    // Compared with the request: phase, then transaction and segment when the answer has them.
    auto compare = [](const Expectation& e) {
        return error_of([&] { read_transaction_answer(xml::XML(download_answer()), e); });
    };
    EXPECT_EQ(compare({"H004", "Transfer", "0011AABB", "1"}),
              "zelvo.ebics.EbicsVerificationError: Unexpected TransactionPhase");
    // The transaction ID is compared without regard to case and the segment by its number, so
    // "0011aabb" matches "0011AABB" and "01" matches "1".
    EXPECT_EQ(compare({"H004", "Initialisation", "0011aabb", "01"}), "");
    EXPECT_EQ(compare({"H004", "Initialisation", "0011AABC", "1"}),
              "zelvo.ebics.EbicsVerificationError: Unexpected TransactionID");
    EXPECT_EQ(compare({"H004", "Initialisation", "0011AABB", "2"}),
              "zelvo.ebics.EbicsVerificationError: Unexpected SegmentNumber");
}

TEST(EbicsMessages, ARefusalWithinATransactionMustNameIt) {
    // A refusal that names no transaction may be any transaction's: within
    // one (transfer, receipt) it is not taken as the bank's refusal.
    KeySet bank = bank_keys();
    // Just the start of the message, up to the text that depends on the return code.
    const std::string refused = "zelvo.ebics.EbicsFunctionalError: ";
    const std::string unbound = "zelvo.ebics.EbicsVerificationError: Missing TransactionID";
    const std::string named = "<TransactionID>0011AABB</TransactionID>";
    struct Case {
        const char* phase;
        std::string statics;
        std::string business;
        Expectation expected;
        std::string error;  // its beginning
    };
    // At initialisation the client has no transaction ID to expect, so a refusal without one is
    // accepted there. With the same code, Transfer and Receipt depend on whether the answer names
    // the transaction.
    const Case cases[] = {
        {"Initialisation", "", "091303", {"H004", "Initialisation", {}, {}}, refused},
        {"Transfer", named, "091303", {"H004", "Transfer", "0011AABB", "1"}, refused},
        {"Receipt", named, "091303", {"H004", "Receipt", "0011AABB", {}}, refused},
        {"Transfer", "", "091303", {"H004", "Transfer", "0011AABB", "1"}, unbound},
        {"Receipt", "", "091303", {"H004", "Receipt", "0011AABB", {}}, unbound},
        // An answer that refuses nothing need not name it.
        {"Transfer", "", "000000", {"H004", "Transfer", "0011AABB", "1"}, ""},
        {"Receipt", "", "011000", {"H004", "Receipt", "0011AABB", {}}, ""},
    };
    for (const Case& c : cases) {
        const std::string body = signed_response("000000", c.business, false, sha256_algorithm, c.phase, c.statics);
        const std::string error = error_of([&] { check_response(xml::XML(body), true, &bank, {}, &c.expected); });
        // Only the beginning is compared, and with an empty expectation that comparison holds for
        // any error. The line after it closes the gap by requiring that an error occurs exactly
        // when one is expected.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.phase << " " << c.statics << " " << c.business;
        EXPECT_EQ(error.empty(), c.error.empty()) << c.phase << " " << c.statics << " " << c.business;
    }
}

TEST(EbicsMessages, ReturnCodesReachTheHostAsIntegers) {
    try {
        // Verification is off and neither bank keys nor an expectation are given, so the return
        // codes alone decide the outcome.
        check_response(xml::XML(signed_response("061001", "0")), false, nullptr, {});
        FAIL();
    } catch (const Error& e) {
        ASSERT_EQ(e.args().size(), 2u);
        // The code must arrive as an integer, 61001, and not as the text "061001"; the report text
        // follows as the second argument.
        EXPECT_EQ(e.args()[0], ErrorArg(61001LL));
        EXPECT_EQ(e.args()[1], ErrorArg("report"));
    }
    // As the host's int() reads text: Unicode blanks and digits, any size.
    EXPECT_EQ(return_code_value("091002"), "91002");
    EXPECT_EQ(return_code_value("091005\u00a0"), "91005");
    EXPECT_EQ(return_code_value("\u0660\u0669\u0661\u0660\u0660\u0665"), "91005");
    // Larger than a signed 64-bit integer can hold, which is why the value is returned as text.
    EXPECT_EQ(return_code_value("12345678901234567890"), "12345678901234567890");
    // A single underscore between digits is accepted, and minus zero loses its sign.
    EXPECT_EQ(return_code_value(" -0_0 "), "0");
    EXPECT_EQ(return_code_value("-000612"), "-612");
    EXPECT_EQ(return_code_value("+0"), "0");
    EXPECT_EQ(error_of([] { return_code_value("x1"); }), "ValueError: invalid literal for int() with base 10: 'x1'");
    try {
        check_response(xml::XML(signed_response("12345678901234567890", "0")), false, nullptr, {});
        FAIL();
    } catch (const Error& e) {
        // The same large code carried through check_response: it stays a whole number in the
        // error's arguments, neither cut off nor turned into text.
        EXPECT_EQ(e.args()[0], ErrorArg::big_int("12345678901234567890"));
    }
}

TEST(EbicsMessages, Redaction) {
    // Text is replaced when it runs from an OrderData or SignatureValue tag straight to a closing
    // tag. A child element or a missing closing tag leaves the input as it is, and a stray "<"
    // before the tag does no harm. The last row shows that prefixes, attributes and even a
    // different closing name are tolerated.
    const std::pair<const char*, const char*> cases[] = {
        {"<OrderData>abc</OrderData>", "<OrderData>[...]</OrderData>"},
        {"<ds:SignatureValue>x</ds:SignatureValue>", "<ds:SignatureValue>[...]</ds:SignatureValue>"},
        {"<DigestValue>keep</DigestValue>", "<DigestValue>keep</DigestValue>"},
        {"<OrderData><a/></OrderData>", "<OrderData><a/></OrderData>"},
        {"<OrderData>open", "<OrderData>open"},
        {"a<b<OrderData>t</OrderData>", "a<b<OrderData>[...]</OrderData>"},
        {"<x-OrderData y=\"1\">t</z:SignatureValue>", "<x-OrderData y=\"1\">[...]</z:SignatureValue>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact(in), out) << in;
}

TEST(EbicsMessages, LogTextNeverRaises) {
    // A byte that is not valid UTF-8 becomes U+FFFD, written as EF BF BD, and the text around it
    // is kept.
    EXPECT_EQ(log_text("<a>\xff</a>"), "<a>\xEF\xBF\xBD</a>");
    // The declaration is 40 characters long, so substr leaves the element. Byte E4 is read as
    // Latin-1, as declared, and comes out as the two UTF-8 bytes C3 A4.
    EXPECT_EQ(log_text("<?xml version='1.0' encoding='latin-1'?><a>\xe4</a>").substr(40), "<a>\xC3\xA4</a>");
    // An unknown encoding name must not raise either; BD is the last byte of the replacement
    // character.
    EXPECT_EQ(log_text("<?xml version='1.0' encoding='no-such'?>\xff").back(), '\xBD');
}

TEST(EbicsTransport, Rules) {
    // With false as the first argument the given CA path is ignored, yet verification stays on;
    // with true, further down, the path is used.
    http::Options o = transport_options(false, 5.0, "/ca.pem");
    EXPECT_TRUE(o.verify);
    EXPECT_TRUE(o.ca_file.empty());  // the system's store, never no verification
    EXPECT_FALSE(o.follow_redirects);
    EXPECT_TRUE(o.tls12_or_later);
    EXPECT_EQ(transport_options(true, 5.0, "/ca.pem").ca_file, "/ca.pem");
    EXPECT_EQ(error_of([] { transport_options(true, -1.0, ""); }), "ValueError: Timeout value out of range");
    EXPECT_EQ(error_of([] { check_destination("", 1.0); }), "RuntimeError: Missing EBICS url");
    EXPECT_EQ(error_of([] { check_destination("http://bank/", 1.0); }),
              "urllib.error.URLError: EBICS requires an https URL");
    // The scheme is matched without regard to case: this address gets past the https check and
    // fails on the time left, which is zero.
    EXPECT_EQ(error_of([] { check_destination("HTTPS://bank/", 0.0); }), "urllib.error.URLError: timed out");
    // No time limit at all is allowed and differs from a limit of zero.
    EXPECT_EQ(error_of([] { check_destination("https://bank/", std::nullopt); }), "");
}

TEST(EbicsTransport, CertificateMessages) {
    using http::TransferError;
    // A failed verification keeps its whole text (the host's ssl form is made from it).
    const char* chain = "certificate verify failed: self-signed certificate in certificate chain";
    EXPECT_EQ(ebics_transfer_error(TransferError::certificate(chain, 19)).message(), chain);
    // The numeric code must survive the conversion along with the text, since the message alone
    // would not carry it.
    EXPECT_EQ(ebics_transfer_error(TransferError::certificate(chain, 19)).verify_code(), 19);
    const char* mismatch = "certificate verify failed: Hostname mismatch, certificate is not valid for 'localhost'.";
    EXPECT_EQ(ebics_transfer_error(TransferError::certificate(mismatch, 62)).message(), mismatch);
    // Errors that do not concern certificates keep their text as well.
    EXPECT_EQ(ebics_transfer_error(TransferError::timeout("timed out")).message(), "timed out");
}

}  // namespace
