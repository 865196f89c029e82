// The data side of EBICS transactions: the upload pass against a plain
// reference (zlib, AES-CBC, Base64), the download against unpack(), the
// S001 digest, the duplicate guard under threads, the download loop's end,
// the key change's set names, and the memory a 100 MB transfer takes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <random>
#include <thread>

#include "zelvo/crypto.hpp"
#include "zelvo/deflate.hpp"
#include "zelvo/ebics/crypto.hpp"
#include "zelvo/ebics/keys.hpp"
#include "zelvo/ebics/transaction.hpp"
#include "zelvo/helpers.hpp"
#include "test_support.hpp"

using namespace zelvo;
using namespace zelvo::ebics;
using namespace zelvo::ebics::transaction;
using test_support::error_of;

namespace {

const std::string key16(16, '\x5a');

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Order data that compresses as XML does.
std::string xml_like(std::size_t n) {
    std::string s;
    s.reserve(n + 200);
    for (unsigned i = 0; s.size() < n; ++i)
        s += "<Ntry><Amt Ccy=\"EUR\">" + std::to_string(i * 7 % 100000) + ".00</Amt><BookgDt><Dt>2026-12-" +
             std::to_string(10 + i % 18) + "</Dt></BookgDt></Ntry>\r\n";
    s.resize(n);
    return s;
}

// The reference: zlib, the EBICS padding, AES-CBC with the zero IV and
// Base64, each step by itself on the crypto seam.
std::string reference_pack(std::string_view data, std::string_view key) {
    std::string stream = deflate::compress(data);
    if (!key.empty()) {
        const std::size_t n = 16 - stream.size() % 16;
        stream.append(n - 1, '\0');
        stream.push_back(static_cast<char>(n));
        stream = crypto::aes_cbc_encrypt(key, std::string(16, '\0'), stream);
    }
    return b64encode(stream);
}

PackRequest with_key(std::string_view key, bool pack = true) {
    PackRequest r;
    r.aes_key = key;
    r.pack = pack;
    return r;
}

// With `reuse`, each segment's text buffer is handed back for the next one
// (the first time a buffer longer than any segment and full of other text).
std::vector<PackedData::Segment> all_segments(PackedData& data, bool reuse = false) {
    std::vector<PackedData::Segment> out;
    std::string spare(reuse ? segment_chars + 5 : 0, '#');
    while (auto s = data.next(std::move(spare))) {
        out.push_back(*s);
        spare = reuse ? std::move(s->text) : std::string();
    }
    return out;
}

// The download of `text` cut into pieces at the given offsets.
std::string download(std::string_view text, const std::vector<std::size_t>& cuts, std::string_view key) {
    DownloadData d;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        cut = std::min(cut, text.size());
        d.add_segment(text.substr(at, cut - at));
        at = cut;
    }
    d.add_segment(text.substr(at));
    return d.finish(key);
}

}  // namespace

// ---------------------------------------------------------------------------
// Upload

TEST(EbicsUpload, PackedTextEqualsTheReferenceAndPack) {
    const std::vector<std::string> payloads = {
        "", "a", std::string(15, 'x'), std::string(16, 'x'), xml_like(100000),
        random_bytes(segment_bytes * 2 + 1234, 1), random_bytes(read_chunk * 3, 2)};
    for (const std::string& key : {key16, std::string(), std::string(32, '\x11')}) {
        for (const std::string& data : payloads) {
            PackResult r = pack_order_data(data, with_key(key));
            const std::string expected = reference_pack(data, key);
            EXPECT_EQ(r.data.text(), expected) << data.size();
            EXPECT_EQ(r.data.text(), ebics::pack(data, key));
            // The segments cut the same text at every 1 MiB.
            const std::size_t count = r.data.segment_count();
            EXPECT_EQ(count, (expected.size() + segment_chars - 1) / segment_chars);
            std::vector<PackedData::Segment> segs = all_segments(r.data);
            ASSERT_EQ(segs.size(), count);
            for (std::size_t i = 0; i < segs.size(); ++i) {
                EXPECT_EQ(segs[i].number, i + 1);
                EXPECT_EQ(segs[i].last, i + 1 == segs.size());
                EXPECT_EQ(segs[i].text, expected.substr(i * segment_chars, segment_chars));
            }
            EXPECT_EQ(r.data.remaining(), 0u);
            EXPECT_FALSE(r.data.next().has_value());
        }
    }
}

TEST(EbicsUpload, SegmentBoundaries) {
    // Encrypted sizes around one and two segments: exactly 1 MiB of text is
    // one segment; one byte more starts a second segment.
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> chars;
    };
    const Case cases[] = {
        {0, {}},
        {1, {4}},
        {segment_bytes - 1, {segment_chars}},
        {segment_bytes, {segment_chars}},
        {segment_bytes + 1, {segment_chars, 4}},
        {2 * segment_bytes, {segment_chars, segment_chars}},
    };
    for (const Case& c : cases) {
        for (bool reuse : {false, true}) {
            PackedData d;
            const std::string bytes = random_bytes(c.bytes, 3);
            // Appended in uneven pieces, as the encryptor hands them over.
            for (std::size_t at = 0; at < bytes.size(); at += 100003) d.append(std::string_view(bytes).substr(at, 100003));
            EXPECT_EQ(d.byte_size(), c.bytes);
            EXPECT_EQ(d.segment_count(), c.chars.size());
            std::vector<PackedData::Segment> segs = all_segments(d, reuse);
            ASSERT_EQ(segs.size(), c.chars.size()) << c.bytes;
            std::string joined;
            for (std::size_t i = 0; i < segs.size(); ++i) {
                EXPECT_EQ(segs[i].text.size(), c.chars[i]);
                joined += segs[i].text;
            }
            EXPECT_EQ(joined, b64encode(bytes));
        }
    }
}

TEST(EbicsUpload, DigestsOfThePass) {
    const std::string data = "AB\r\nCD\x1a" + xml_like(read_chunk * 2 + 77);
    std::string normalised;
    for (char c : data)
        if (c != '\r' && c != '\n' && c != '\x1a') normalised.push_back(c);
    PackRequest req = with_key(key16);
    req.upload_hash = std::make_pair(std::string_view("HOSTID"), std::string_view("PARTNER"));
    PackResult r = pack_order_data(data, req);
    EXPECT_EQ(r.signature_digest, crypto::sha256(normalised));
    EXPECT_EQ(r.upload_hash, hexlify(crypto::sha1(data + "HOSTID" + "PARTNER")));
    EXPECT_EQ(r.upload_hash.size(), 40u);

    // Only the digests (signature-only orders): nothing is packed.
    PackRequest digests_only = with_key(key16, false);
    PackResult d = pack_order_data(data, digests_only);
    EXPECT_EQ(d.data.segment_count(), 0u);
    EXPECT_EQ(d.signature_digest, r.signature_digest);
    EXPECT_TRUE(d.upload_hash.empty());

    // Data differing only by CR, LF and Ctrl-Z has the same message digest.
    SignatureDigest a, b;
    a.update("AB\r\nC");
    a.update("D\x1a");
    b.update("ABCD");
    EXPECT_EQ(a.finish(), b.finish());
    SignatureDigest empty;
    empty.update("\r\n\x1a");
    EXPECT_EQ(empty.finish(), crypto::sha256(""));

    // Dropped bytes at every place of the pieces the data is read in, runs of
    // them, and pieces longer than the digest's buffer.
    std::mt19937 rng(5);
    const char alphabet[] = {'a', '\r', '\n', '\x1a', '\0', '\xff', '<'};
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 31u, 100u, 65535u, 65536u, 65537u, 300000u}) {
        std::string data(size, '\0'), kept;
        for (char& c : data) c = alphabet[rng() % (rng() % 4 == 0 ? 7 : 1 + rng() % 7)];
        for (char c : data)
            if (c != '\r' && c != '\n' && c != '\x1a') kept += c;
        SignatureDigest whole, pieces;
        whole.update(data);
        for (std::size_t at = 0, n = 1; at < data.size(); at += n, n = n * 3 % 70001 + 1)
            pieces.update(std::string_view(data).substr(at, n));
        const std::string expected = crypto::sha256(kept);
        EXPECT_EQ(whole.finish(), expected) << size;
        EXPECT_EQ(pieces.finish(), expected) << size;
    }
}

TEST(EbicsUpload, SignatureFromTheDigest) {
    const crypto::RsaKey key = generate_key(1536);
    const std::string data = "AB\r\nCD\x1a";
    PackResult r = pack_order_data(data, with_key(key16));
    // A005 signs the normalised data itself: PKCS#1 v1.5 is deterministic.
    EXPECT_EQ(sign_digest(key, KeyVersion::A005, r.signature_digest), sign(key, KeyVersion::A005, "ABCD"));
    // A006 signs the digest as its message.
    const std::string pss = sign(key, KeyVersion::A006, r.signature_digest);
    EXPECT_TRUE(verify(key, KeyVersion::A006, crypto::sha256("ABCD"), pss));
    EXPECT_TRUE(verify(key, KeyVersion::A006, r.signature_digest,
                       sign_digest(key, KeyVersion::A006, crypto::sha256(r.signature_digest))));
    // The S001 choice between the two.
    EXPECT_EQ(s001_signature(key, KeyVersion::A005, r.signature_digest), sign(key, KeyVersion::A005, "ABCD"));
    EXPECT_TRUE(verify(key, KeyVersion::A006, crypto::sha256("ABCD"),
                       s001_signature(key, KeyVersion::A006, r.signature_digest)));
    EXPECT_FALSE(verify(key, KeyVersion::A006, "ABCD", s001_signature(key, KeyVersion::A006, r.signature_digest)));
    EXPECT_EQ(error_of([&] { s001_signature(key, KeyVersion::X002, r.signature_digest); }),
              "ValueError: not a signature key version");
    EXPECT_EQ(error_of([&] { sign_digest(key, KeyVersion::A005, "short"); }), "ValueError: a SHA-256 digest is 32 bytes");
    EXPECT_EQ(error_of([&] { sign_digest(key.public_key(), KeyVersion::A005, r.signature_digest); }),
              "TypeError: private key required for signing");
}

TEST(EbicsUpload, BadKeyIsRefusedBeforeAnyWork) {
    EXPECT_EQ(error_of([] { pack_order_data("data", with_key("short")); }),
              "ValueError: Invalid key size (40) for AES.");
}

// ---------------------------------------------------------------------------
// Download

TEST(EbicsDownload, RoundTripInAnyPieces) {
    const std::vector<std::string> payloads = {"", "x", xml_like(300000), random_bytes(segment_bytes + 5000, 4)};
    for (const std::string& key : {key16, std::string()}) {
        for (const std::string& data : payloads) {
            PackResult r = pack_order_data(data, with_key(key));
            // Segment by segment, as the bank sends them.
            DownloadData d;
            while (auto s = r.data.next()) d.add_segment(s->text);
            EXPECT_EQ(d.finish(key), data);
            // The reference text cut anywhere, even inside a quantum.
            const std::string text = reference_pack(data, key);
            for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{
                     {}, {0}, {1}, {3, 5, 6}, {text.size() / 2}, {text.size() - 1}, {7, 7, text.size()}})
                EXPECT_EQ(download(text, cuts, key), data) << data.size();
        }
    }
}

TEST(EbicsDownload, SinkGetsTheDataInPieces) {
    const std::string data = xml_like(segment_bytes * 3);
    DownloadData d;
    d.add_segment(reference_pack(data, key16));
    std::string out;
    std::size_t pieces = 0;
    d.finish(key16, [&](std::string_view p) {
        out.append(p);
        ++pieces;
    });
    EXPECT_EQ(out, data);
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(error_of([&] { d.finish(key16); }), "RuntimeError: the download data has been finished");
    EXPECT_EQ(error_of([&] { d.add_segment("AAAA"); }), "RuntimeError: the download data has been finished");
}

TEST(EbicsDownload, ErrorsAreThoseOfUnpack) {
    auto enc = [](std::string plain) { return b64encode(crypto::aes_cbc_encrypt(key16, std::string(16, '\0'), plain)); };
    const std::string good = reference_pack("hello world", key16);
    // Plain data whose last byte asks to strip 200 bytes: more than a block.
    std::string long_pad = deflate::compress(xml_like(5000));
    long_pad.append(300, 'p');
    long_pad.append(16 - long_pad.size() % 16, 'q');
    long_pad.back() = static_cast<char>(200);
    const std::string texts[] = {
        "",                                   // no data: nothing to read the padding from
        "A",                                  // one character over a quantum
        "AAA",                                // unfinished quantum
        "AAAA",                               // three bytes: no whole block
        b64encode(std::string(15, 'x')),      // no whole block
        enc(std::string(16, '\x01')),         // strips one byte, then no zlib header
        enc(std::string(16, '\x7f')),         // strips everything
        good + "==junk",                      // ends at the padding; the rest is ignored
        good.substr(0, good.size() - 4),      // a block short
        "  " + good + "\n",                   // white space around the text
        enc(long_pad),                        // padding longer than a block
        enc(std::string(15, '\0') + "\x10"),  // strips a whole block: nothing to inflate
        enc(deflate::compress("abc").substr(0, 5) + std::string(10, '\0') + "\x01"),  // truncated stream
    };
    for (const std::string& text : texts) {
        const std::string expected = error_of([&] { ebics::unpack(text, key16); });
        std::string plain;
        if (expected.empty()) plain = ebics::unpack(text, key16);
        for (std::vector<std::size_t> cuts : std::vector<std::vector<std::size_t>>{{}, {1}, {2, 3}, {text.size() / 2}}) {
            std::string got;
            const std::string err = error_of([&] { got = download(text, cuts, key16); });
            EXPECT_EQ(err, expected) << text.substr(0, 40);
            EXPECT_EQ(got, plain);
        }
    }
    // A wrong key: the cipher's errors come first, then zlib's.
    EXPECT_EQ(error_of([&] { download(good, {}, "short"); }), error_of([&] { ebics::unpack(good, "short"); }));
    EXPECT_EQ(error_of([&] { download(good, {}, std::string(16, '\x01')); }),
              error_of([&] { ebics::unpack(good, std::string(16, '\x01')); }));
    EXPECT_EQ(error_of([&] { download("AB!", {}, key16); }), "binascii.Error: Incorrect padding");
}

TEST(EbicsDownload, OutputLimit) {
    // The inflated data: a small segment that inflates beyond the limit.
    const std::string bomb = reference_pack(std::string(100000, 'z'), key16);
    DownloadData d;
    d.add_segment(bomb);
    EXPECT_EQ(error_of([&] { d.finish(key16, 1000); }), "ValueError: order data exceeds 1000 bytes");
    DownloadData limited(1000);
    limited.add_segment(bomb);
    EXPECT_EQ(error_of([&] { limited.finish(key16); }), "ValueError: order data exceeds 1000 bytes");
    // Exactly the limit passes.
    DownloadData exact(100000);
    exact.add_segment(bomb);
    EXPECT_EQ(exact.finish(key16).size(), 100000u);
    // The decoded segments, as each arrives: the second goes beyond.
    const std::string text = reference_pack(zelvo::crypto::random_bytes(3000), key16);
    DownloadData segments(2000);
    segments.add_segment(text.substr(0, 2000));
    EXPECT_EQ(error_of([&] { segments.add_segment(text.substr(2000)); }), "ValueError: order data exceeds 2000 bytes");
    // unpack() with a limit says the same.
    EXPECT_EQ(error_of([&] { ebics::unpack(bomb, key16, 99999); }), "ValueError: order data exceeds 99999 bytes");
    EXPECT_EQ(ebics::unpack(bomb, key16, 100000).size(), 100000u);
}

// ---------------------------------------------------------------------------
// The end of the download loop

TEST(EbicsDownload, SegmentLoopTable) {
    using Attr = std::optional<std::string_view>;
    struct Case {
        bool h003;
        std::optional<std::string_view> num_segments;
        std::vector<Attr> answers;  // lastSegment of each response, segment 1 first
        std::size_t fetched;        // transfer requests made
        std::string error;
    };
    const Attr none;
    const Case cases[] = {
        {false, {}, {"true"}, 0, ""},
        {false, {}, {"false", "false", "true"}, 2, ""},
        {false, {}, {"0", " false ", "1"}, 2, ""},             // the schema's boolean forms
        {false, {}, {"FALSE"}, 0, ""},                         // no boolean: ends, as before
        {false, {}, {none}, 0, ""},                            // H004 requires it: ends
        {true, {}, {none, none, "true"}, 2, ""},               // H003: missing is false
        {true, {}, {"0", "true"}, 1, ""},
        {false, "3", {"false", "false", "true"}, 2, ""},
        {false, "3", {"false", "true"}, 1, ""},                // the bank ends early
        {false, "2", {"false", "false"}, 1, "RuntimeError: the bank announced 2 segments, but segment 2 is not the last"},
        {true, "1", {none}, 0, "RuntimeError: the bank announced 1 segments, but segment 1 is not the last"},
        {false, "0", {}, 0, "RuntimeError: invalid NumSegments '0'"},
        {false, "x1", {}, 0, "RuntimeError: invalid NumSegments 'x1'"},
        {false, "", {}, 0, "RuntimeError: invalid NumSegments ''"},
        {false, "99999999999999999999999", {}, 0,
         "RuntimeError: download of 99999999999999999999999 segments exceeds the limit of 5 segments"},
        {false, "6", {}, 0, "RuntimeError: download of 6 segments exceeds the limit of 5 segments"},
        {false, "5", {"false", "false", "false", "false", "true"}, 4, ""},
        {false, {}, {"false", "false", "false", "false", "false"}, 4,
         "RuntimeError: download exceeds 5 segments without a last segment"},
    };
    for (const Case& c : cases) {
        std::size_t fetched = 0;
        std::vector<bool> last_flags;
        const std::string err = error_of([&] {
            SegmentLoop loop(c.h003, c.num_segments, 5);
            for (const Attr& a : c.answers) {
                if (!loop.more(a)) return;
                ++fetched;
                EXPECT_EQ(loop.current(), fetched + 1);
                last_flags.push_back(loop.current_is_last());
            }
            ADD_FAILURE() << "the loop did not end";
        });
        EXPECT_EQ(err, c.error) << c.answers.size();
        EXPECT_EQ(fetched, c.fetched) << c.answers.size();
        // With NumSegments the request for the final segment says so.
        if (c.num_segments && c.error.empty()) {
            for (std::size_t i = 0; i < last_flags.size(); ++i)
                EXPECT_EQ(last_flags[i], i + 2 == std::stoul(std::string(*c.num_segments)));
        }
    }
    EXPECT_EQ(SegmentLoop(false, std::nullopt).announced(), std::nullopt);
    EXPECT_EQ(parse_boolean("\ttrue\n"), true);
    EXPECT_EQ(parse_boolean("yes"), std::nullopt);
}

// ---------------------------------------------------------------------------
// The duplicate-upload guard

TEST(EbicsUploadGuard, OneOfManyThreadsGoesOn) {
    UploadGuard guard;
    constexpr int threads = 8;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0}, passed{0}, refused{0};
        std::vector<std::thread> pool;
        std::vector<UploadGuard::Reservation> held(threads);
        const std::string hash = "hash" + std::to_string(round);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                ++ready;
                while (ready < threads) std::this_thread::yield();
                try {
                    held[t] = guard.reserve(hash);
                    ++passed;
                } catch (const ValueError& e) {
                    EXPECT_STREQ(e.what(), "document already uploaded");
                    ++refused;
                }
            });
        for (auto& th : pool) th.join();
        EXPECT_EQ(passed, 1);
        EXPECT_EQ(refused, threads - 1);
        // Odd rounds fail: the hash is free again; even rounds complete.
        for (auto& r : held)
            if (r.active()) round % 2 ? r.release() : r.commit();
        EXPECT_FALSE(guard.reserved(hash));
        EXPECT_EQ(error_of([&] { guard.reserve(hash); }).empty(), round % 2 == 1);
    }
    EXPECT_EQ(guard.recent().size(), 10u);
}

TEST(EbicsUploadGuard, FailedUploadRecordsNothingAndTheOldestIsEvicted) {
    UploadGuard guard;
    {
        UploadGuard::Reservation r = guard.reserve("a");
        EXPECT_EQ(error_of([&] { guard.reserve("a"); }), "ValueError: document already uploaded");
    }  // the upload failed: the reservation goes with it
    EXPECT_TRUE(guard.recent().empty());
    UploadGuard::Reservation moved;
    {
        UploadGuard::Reservation r = guard.reserve("a");
        moved = std::move(r);
    }
    EXPECT_TRUE(guard.reserved("a"));
    moved.commit();
    EXPECT_EQ(error_of([&] { moved.commit(); }), "RuntimeError: the reservation is no longer held");
    EXPECT_EQ(error_of([&] { guard.reserve("a"); }), "ValueError: document already uploaded");
    for (int i = 0; i < 99; ++i) guard.reserve(std::string("h").append(std::to_string(i))).commit();
    EXPECT_EQ(error_of([&] { guard.reserve("a"); }), "ValueError: document already uploaded");
    guard.reserve("h99").commit();  // the 101st: "a" leaves the record
    EXPECT_EQ(guard.recent().size(), UploadGuard::capacity);
    EXPECT_EQ(guard.recent().front(), "h0");
    guard.reserve("a").release();
    guard.clear();
    EXPECT_TRUE(guard.recent().empty());
}

TEST(EbicsUploadGuard, RecordKeptByTheCaller) {
    // The caller's list (the host's) is the record: the guard only holds the
    // uploads under way.
    UploadGuard guard;
    std::mutex list_lock;
    std::vector<std::string> list;
    auto recorded = [&](std::string_view h) {
        std::lock_guard<std::mutex> l(list_lock);
        return std::find(list.begin(), list.end(), h) != list.end();
    };
    std::atomic<int> ready{0}, passed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 6; ++t)
        pool.emplace_back([&] {
            ++ready;
            while (ready < 6) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                std::string h = std::string("doc").append(std::to_string(i));
                try {
                    UploadGuard::Reservation r = guard.reserve(h, recorded);
                    ++passed;
                    {
                        std::lock_guard<std::mutex> l(list_lock);
                        list.push_back(h);
                    }
                    r.commit();
                } catch (const ValueError&) {
                }
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(passed, 50);  // every document went on exactly once
    EXPECT_EQ(list.size(), 50u);
    EXPECT_TRUE(guard.recent().empty());
    EXPECT_FALSE(guard.reserved("doc0"));
    EXPECT_EQ(error_of([&] { guard.reserve("doc7", recorded); }), "ValueError: document already uploaded");
    guard.reserve("other", recorded).release();
    EXPECT_FALSE(guard.reserved("other"));
}

// ---------------------------------------------------------------------------
// Key changes

TEST(EbicsKeyChange, BackupNamesNeverReplace) {
    std::set<std::string> taken;
    auto is_taken = [&](std::string_view n) { return taken.count(std::string(n)) != 0; };
    const std::string t = "2026-12-12_15:30:00";
    EXPECT_EQ(backup_set_name(t, is_taken), "#USER_BACKUP_2026-12-12_15:30:00");
    taken.insert("#USER_BACKUP_2026-12-12_15:30:00");
    EXPECT_EQ(backup_set_name(t, is_taken), "#USER_BACKUP_2026-12-12_15:30:00_2");
    taken.insert("#USER_BACKUP_2026-12-12_15:30:00_2");
    EXPECT_EQ(backup_set_name(t, is_taken), "#USER_BACKUP_2026-12-12_15:30:00_3");
    EXPECT_EQ(backup_set_name("2026-12-12_15:30:01", is_taken), "#USER_BACKUP_2026-12-12_15:30:01");
}

TEST(EbicsKeyChange, WhatHappensToTheNewKeys) {
    EXPECT_EQ(key_change_step(UploadFailure::None), KeyChangeStep::Install);
    EXPECT_EQ(key_change_step(UploadFailure::BeforeFinal), KeyChangeStep::Drop);
    EXPECT_EQ(key_change_step(UploadFailure::EbicsError), KeyChangeStep::Drop);
    EXPECT_EQ(key_change_step(UploadFailure::NoAnswer), KeyChangeStep::Keep);
    EXPECT_EQ(pending_user_set, "#USER_PENDING");
}

TEST(EbicsFinalRequest, OnlyABusinessCodeRefuses) {
    struct Case {
        bool reached;
        AnswerCode code;
        UploadFailure failure;
    } cases[] = {
        {false, AnswerCode::None, UploadFailure::BeforeFinal},
        {true, AnswerCode::None, UploadFailure::NoAnswer},
        // Whoever resends the signed request gets a technical code.
        {true, AnswerCode::Technical, UploadFailure::NoAnswer},
        {true, AnswerCode::Business, UploadFailure::EbicsError},
    };
    for (const Case& c : cases) EXPECT_EQ(final_request_failure(c.reached, c.code), c.failure);
}

TEST(EbicsUploadGuard, ResendHashOfAnUploadWithoutOrderData) {
    const std::string base = resend_hash("HVE", "digest", "<p/>", "HOST", "PARTNER", "USER");
    EXPECT_EQ(base.size(), 40u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(resend_hash("HVE", "digest", "<p/>", "HOST", "PARTNER", "USER"), base);
    // Each field counts, and a boundary moved between two fields makes
    // another order; none is the upload hash of the same data.
    const std::string others[] = {
        resend_hash("HVS", "digest", "<p/>", "HOST", "PARTNER", "USER"),
        resend_hash("HVE", "digesT", "<p/>", "HOST", "PARTNER", "USER"),
        resend_hash("HVE", "digest", "<q/>", "HOST", "PARTNER", "USER"),
        resend_hash("HVE", "digest", "<p/>", "HOSU", "PARTNER", "USER"),
        resend_hash("HVE", "digest", "<p/>", "HOST", "PARTNES", "USER"),
        resend_hash("HVE", "digest", "<p/>", "HOST", "PARTNER", "USES"),
        resend_hash("HVEd", "igest", "<p/>", "HOST", "PARTNER", "USER"),
        resend_hash("HVE", "digest", "<p/>", "HOSTP", "ARTNER", "USER"),
        hexlify(crypto::sha1(std::string("digest") + "HOST" + "PARTNER")),
    };
    std::set<std::string> seen{base};
    for (const std::string& h : others) EXPECT_TRUE(seen.insert(h).second) << h;
    EXPECT_TRUE(resend_guarded("HVE"));
    EXPECT_TRUE(resend_guarded("HVS"));
    EXPECT_TRUE(resend_guarded("CCT"));
    EXPECT_FALSE(resend_guarded("SPR"));  // the access lock always goes out
}

TEST(EbicsUploadGuard, MessageIdOfAPaymentDocument) {
    auto nested = [](std::size_t levels) {
        std::string out;
        for (std::size_t i = 0; i < levels; ++i) out += "<N>";
        for (std::size_t i = 0; i < levels; ++i) out += "</N>";
        return out;
    };
    const std::string head = "<?xml version='1.0' encoding='utf-8'?>\n";
    auto doc = [&](const std::string& ns, const std::string& kind, const std::string& header,
                   const std::string& rest = "") {
        return head + "<Document xmlns=\"" + ns + "\"><" + kind + "><GrpHdr>" + header + "</GrpHdr>" + rest + "</" +
               kind + "></Document>";
    };
    const std::string pain1 = "urn:iso:std:iso:20022:tech:xsd:pain.001.001.03";
    const std::string msg = "<MsgId>M1</MsgId><CreDtTm>2026-01-01T10:00:00</CreDtTm>";
    struct Case {
        std::string data;
        std::optional<std::string> id;
    };
    const std::string big(2 * document_head, ' ');
    std::string attributes;  // more than a start tag may have
    for (int i = 0; i < 300; ++i) attributes += " a" + std::to_string(i) + "='1'";
    const Case cases[] = {
        {doc(pain1, "CstmrCdtTrfInitn", msg), "M1"},
        {doc("urn:iso:std:iso:20022:tech:xsd:pain.008.001.02", "CstmrDrctDbtInitn", msg), "M1"},
        {doc("urn:example:own", "CstmrDrctDbtInitn", "<MsgId>\n  M 2 \t</MsgId>"), "M 2"},
        {doc("urn:iso:std:iso:20022:tech:xsd:pain.007.001.02", "CstmrPmtRvsl", msg), "M1"},
        // Not a payment document, or no message id.
        {doc("urn:iso:std:iso:20022:tech:xsd:camt.053.001.02", "BkToCstmrStmt", msg), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", "<CreDtTm>x</CreDtTm>"), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", "<MsgId> </MsgId>"), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", "<x:MsgId xmlns:x=\"urn:other\">M1</x:MsgId>"), std::nullopt},
        {head + "<Other xmlns=\"" + pain1 + "\"><CstmrCdtTrfInitn><GrpHdr>" + msg + "</GrpHdr></CstmrCdtTrfInitn></Other>",
         std::nullopt},
        {"payment M1 as plain text", std::nullopt},
        {std::string("\x78\x9c\x00<", 4), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", "<MsgId>M1</MsgId><broken>"), std::nullopt},
        // Only the start is read: what follows the header does not count,
        // a header beyond the first MiB is not looked for.
        {doc(pain1, "CstmrCdtTrfInitn", msg, "<PmtInf>" + big + "<unclosed>"), "M1"},
        {doc(pain1, "CstmrCdtTrfInitn" + big, msg), std::nullopt},
        // XML nested deeper than the parser reads (more than 256 levels
        // below the root) up to the header: not read, so no message id.
        {doc(pain1, "CstmrCdtTrfInitn", nested(254) + msg), "M1"},
        {doc(pain1, "CstmrCdtTrfInitn", nested(255) + msg), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", msg + nested(300)), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", msg, nested(255)), "M1"},
        // After the header nothing is read, not even what the parser
        // refuses: the header counts.
        {doc(pain1, "CstmrCdtTrfInitn", msg, nested(256)), "M1"},
        {doc(pain1, "CstmrCdtTrfInitn", msg, nested(300) + "<unclosed>"), "M1"},
        {doc(pain1, "CstmrCdtTrfInitn", msg, "<E" + attributes + "/>"), "M1"},
        {doc(pain1, "CstmrCdtTrfInitn", msg, "<E>&x;</E>"), "M1"},
        {doc(pain1, "CstmrCdtTrfInitn", msg, std::string("<E>\0</E>", 9)), "M1"},
        {doc(pain1, "CstmrCdtTrfInitn", msg, "<E>\xff</E>"), "M1"},
        // Before it or in it, it is: no message id.
        {doc(pain1, "CstmrCdtTrfInitn", "<E" + attributes + "/>" + msg), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", "<x:E/>" + msg), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", "<E>&x;</E>" + msg), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", "<MsgId>M&x;1</MsgId>"), std::nullopt},
        {doc(pain1, "CstmrCdtTrfInitn", "<MsgId>M1</MsgId><E>\xff</E>"), std::nullopt},
        {head + "<Document xmlns=\"" + pain1 + "\"><CstmrCdtTrfInitn>" + nested(256) + "<GrpHdr>" + msg +
             "</GrpHdr></CstmrCdtTrfInitn></Document>",
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(payment_message_id(c.data), c.id) << c.data.substr(0, 200);

    const std::string key = message_id_key("M1", "HOST", "PARTNER");
    EXPECT_EQ(key.size(), 40u);
    EXPECT_EQ(key, message_id_key("M1", "HOST", "PARTNER"));
    std::set<std::string> seen{key, hexlify(crypto::sha1(std::string("M1") + "HOST" + "PARTNER"))};
    for (const std::string& other : {message_id_key("M2", "HOST", "PARTNER"), message_id_key("M1", "HOSU", "PARTNER"),
                                     message_id_key("M1", "HOST", "PARTNES"), message_id_key("M1H", "OST", "PARTNER")})
        EXPECT_TRUE(seen.insert(other).second) << other;
}

TEST(EbicsUploadGuard, MessageIdsNameTheLatestUpload) {
    MessageIdRecord record;
    EXPECT_EQ(record.upload_hash("k1"), std::nullopt);
    record.record("k1", "h1");
    record.record("k2", "h2");
    record.record("k1", "h3");  // sent again on purpose
    EXPECT_EQ(record.upload_hash("k1"), "h3");
    EXPECT_EQ(record.upload_hash("k2"), "h2");
    EXPECT_EQ(record.size(), 2u);
    for (std::size_t i = 0; i < MessageIdRecord::capacity; ++i) record.record(std::string("n").append(std::to_string(i)), "h");
    EXPECT_EQ(record.size(), MessageIdRecord::capacity);
    EXPECT_EQ(record.upload_hash("k2"), std::nullopt);
    EXPECT_EQ(record.upload_hash("k1"), std::nullopt);
    EXPECT_EQ(record.upload_hash("n0"), "h");
}

TEST(EbicsGivenIds, EachOnceBoundedAndPerBank) {
    GivenIds ids;
    EXPECT_TRUE(ids.first_transaction_id("BANK", "0A1B"));
    // White space around it and the case of hexadecimal digits do not matter.
    EXPECT_FALSE(ids.first_transaction_id("BANK", " 0a1b\n"));
    EXPECT_TRUE(ids.first_transaction_id("OTHER", "0A1B"));
    EXPECT_TRUE(ids.first_order_id("BANK", "P1", "CCT", "A001"));
    EXPECT_FALSE(ids.first_order_id("BANK", "P1", "CCT", "A001"));
    EXPECT_TRUE(ids.first_order_id("BANK", "P2", "CCT", "A001"));
    EXPECT_TRUE(ids.first_order_id("BANK", "P1", "CDD", "A001"));  // numbered per order type
    EXPECT_TRUE(ids.first_order_id("BANK", "P1", "CCT", "0A1B"));  // an order id is no transaction id
    // The oldest are forgotten beyond the capacity.
    for (std::size_t i = 0; i < GivenIds::capacity; ++i)
        EXPECT_TRUE(ids.first_transaction_id("BANK", std::string("F").append(std::to_string(i))));
    EXPECT_EQ(ids.size(), GivenIds::capacity);
    EXPECT_TRUE(ids.first_transaction_id("BANK", "0A1B"));
    EXPECT_FALSE(ids.first_transaction_id("BANK", std::string("F").append(std::to_string(GivenIds::capacity - 1))));
    ids.clear();
    EXPECT_EQ(ids.size(), 0u);
}

// ---------------------------------------------------------------------------
// Memory of a 100 MB transfer

#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_NO_RSS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_NO_RSS 1
#endif
#endif

namespace {

// The process's resident set and its peak (kB), from /proc/self/status.
[[maybe_unused]] long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Resets the peak to the current resident set.
[[maybe_unused]] bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// A result buffer that grows in place, as the host's bytes object does when
// the binding resizes it.
class GrowingBuffer {
public:
    ~GrowingBuffer() { std::free(data_); }
    void append(std::string_view piece) {
        if (size_ + piece.size() > capacity_) {
            capacity_ = std::max(size_ + piece.size(), capacity_ * 2);
            void* p = std::realloc(data_, capacity_);
            if (p == nullptr) throw std::bad_alloc();
            data_ = static_cast<char*>(p);
        }
        std::memcpy(data_ + size_, piece.data(), piece.size());
        size_ += piece.size();
    }
    std::string_view view() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace

TEST(EbicsTransferMemory, HundredMegabytesKeepFewCopies) {
#ifdef ZELVO_NO_RSS
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#else
    constexpr std::size_t size = 100u << 20;
    for (int kind = 0; kind < 2; ++kind) {
        std::string data = kind == 0 ? random_bytes(size, 9) : xml_like(size);
        if (!reset_peak()) GTEST_SKIP() << "no /proc/self/clear_refs";
        const long base = status_kb("VmRSS:");
        PackResult r = pack_order_data(data, with_key(key16));
        const std::size_t count = r.data.segment_count();
        // The bank's side: the segments decoded as they come.
        DownloadData d;
        while (auto s = r.data.next()) d.add_segment(s->text);
        const long upload_peak = status_kb("VmHWM:") - base;
        EXPECT_EQ(d.segments(), count);
        // The payload itself is part of the budget: 2.5 times it in all.
        EXPECT_LT(upload_peak, static_cast<long>(size / 1024 * 3 / 2)) << "kind " << kind;

        // Download: the sent data is dropped; the result is built from the
        // encrypted bytes alone.
        const std::string expected_hash = crypto::sha256(data);
        std::string().swap(data);
        reset_peak();
        const long base2 = status_kb("VmRSS:");
        GrowingBuffer out;
        d.finish(key16, [&](std::string_view piece) { out.append(piece); });
        const long download_peak = status_kb("VmHWM:") - base2;
        EXPECT_EQ(crypto::sha256(out.view()), expected_hash);
        EXPECT_LT(download_peak, static_cast<long>(size / 1024 * 3 / 2)) << "kind " << kind;
        std::printf("kind %d: upload peak %ld kB, download peak %ld kB over %zu kB\n", kind, upload_peak,
                    download_peak, size / 1024);
    }
#endif
}
