// EBICS key ring core: set names, records, the key file text, the older
// layout, iterations; the initialisation letter's pages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>

#include "test_support.hpp"
#include "zelvo/ebics/keyring.hpp"
#include "zelvo/ebics/letter.hpp"
#include "zelvo/ebics/tables.hpp"
#include "zelvo/helpers.hpp"

namespace {

using namespace zelvo::ebics;
using namespace zelvo::ebics::keyring;
using zelvo::json::Value;
using zelvo::test_support::error_of;

TEST(EbicsKeyRing, SetNames) {
    EXPECT_EQ(set_kind("#USER"), SetKind::Private);
    EXPECT_EQ(set_kind("@BANK"), SetKind::Active);
    EXPECT_EQ(set_kind("~BANK"), SetKind::Pending);
    EXPECT_EQ(error_of([] { set_kind("USER"); }), "KeyError: 'USER'");
    EXPECT_EQ(error_of([] { set_kind(""); }), "IndexError: string index out of range");
}

TEST(EbicsKeyRing, RecordsRoundTripAndRefuseWithoutDeriver) {
    Pbkdf2 pbkdf("ring passphrase", 15);
    PlainKey key{"A006", "private key bytes", {"cert one", "cert two"}};
    Value record = make_record(key, true, &pbkdf, 1000);
    EXPECT_EQ(key_file_text(record).substr(0, 40), "{\n  \"certs\": [\n    \"Y2VydCBvbmU=\",\n    \"");
    PlainKey back = read_record(record, true, &pbkdf);
    EXPECT_EQ(back.der, key.der);
    EXPECT_EQ(back.certs, key.certs);
    EXPECT_EQ(read_record(make_record(key, false, nullptr, 0), false, nullptr).der, key.der);
    EXPECT_EQ(error_of([&] { make_record(key, true, nullptr, 1000); }),
              "RuntimeError: passphrase required to store private keys");
    EXPECT_EQ(error_of([&] { read_record(record, true, nullptr); }),
              "RuntimeError: passphrase required to read private keys");
    std::vector<const Value*> records = {&record, &record};
    auto outcomes = read_records(records, true, &pbkdf);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].key->der, key.der);
}

TEST(EbicsKeyRing, KeyFileTextAndParsing) {
    Value keys = parse_key_file("{\"~b\": {}, \"#USER\": {\"A\": [1, \"\\u00e4\"]}, \"@a\": []}");
    EXPECT_EQ(key_file_text(keys),
              "{\n  \"#USER\": {\n    \"A\": [\n      1,\n      \"\\u00e4\"\n    ]\n  },\n  \"@a\": [],\n  \"~b\": {}\n}");
    EXPECT_EQ(key_file_text(Value::object()), "{}");
    EXPECT_EQ(error_of([] { parse_key_file("null"); }), "ValueError: key file must hold a JSON object, not null");
}

TEST(EbicsKeyRing, NewPathsAreNeverReplacedAndLinksStay) {
    auto dir = std::filesystem::temp_directory_path() / ("zelvo-keyring-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "real");
    const std::string target = (dir / "real" / "keys.json").string(), link = (dir / "link.json").string();
    std::ofstream(target) << "old";
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(error_of([&] { write_key_file(link, Value::object(), false); }).substr(0, 8), "OSError:");
    write_key_file(link, Value::object(), true);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{}");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(keep_backup(target, "a"), target + ".legacy");
    zelvo::FileId made;
    EXPECT_EQ(keep_backup(target, "b", &made), target + ".legacy-1");
    // A copy is removed only while its name still leads to the file made.
    std::filesystem::rename(target + ".legacy", target + ".legacy-2");
    std::filesystem::rename(target + ".legacy-1", target + ".legacy");
    std::filesystem::rename(target + ".legacy-2", target + ".legacy-1");
    EXPECT_FALSE(zelvo::remove_same_file(target + ".legacy-1", made));
    EXPECT_TRUE(zelvo::remove_same_file(target + ".legacy", made));
    EXPECT_FALSE(std::filesystem::exists(target + ".legacy"));
    std::ofstream(target + ".legacy-1x") << "c";
    EXPECT_EQ(remove_conversion_copies(target), std::vector<std::string>{target + ".legacy-1"});
    EXPECT_TRUE(std::filesystem::exists(target + ".legacy-1x"));
    std::filesystem::remove_all(dir);
}

// A key ring's save merges another process's changes, but never private keys
// away: a file put back that lacks one of them is refused (a load of the live
// key ring too), the same keys wrapped apart count as kept, and pending keys
// gone from the file are judged by their keys alone: refused unless the file
// lists their removal.
TEST(EbicsKeyRing, MergesNeverLosePrivateKeys) {
    auto dir = std::filesystem::temp_directory_path() / ("zelvo-keyring-merge-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "keys.json").string();
    Pbkdf2 pbkdf("ring passphrase", 15);
    auto set = [&](const char* der) {
        return Value::object({{"A", make_record(PlainKey{"A006", der, {}}, true, &pbkdf, 1000)}});
    };
    auto file_text = [&] {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    const std::function<void(std::string_view)> any_key = [](std::string_view) {};
    auto save = [&](const Value& mine, const Seen* seen) {
        return save_key_file(path, key_file_text(mine), &mine, seen, true, &pbkdf, any_key, {});
    };
    const Value night = Value::object({{"#USER", set("old key")}});
    Saved first = save(night, nullptr);
    const std::string backup = file_text();
    // This key ring's PUB: a new key, the old one kept as a backup.
    Value mine = Value::object({{"#USER", set("new key")}, {"#USER_BACKUP_1", set("old key")}});
    Saved after_pub = save(mine, &first.seen);
    std::ofstream(path, std::ios::trunc) << backup;  // last night's copy put back
    Value more = mine;
    more.members().emplace_back("@B", Value::object());
    const std::string lost = "RuntimeError: the key file " + path +
                             " no longer holds private keys that this process holds (key set #USER): it was "
                             "probably replaced while this process ran";
    EXPECT_EQ(error_of([&] { save(more, &after_pub.seen); }).substr(0, lost.size()), lost);
    EXPECT_EQ(error_of([&] { reload_key_file(path, &mine, after_pub.seen, &pbkdf, any_key, {}); })
                  .substr(0, lost.size()), lost);
    EXPECT_EQ(file_text(), backup);
    // Another process's key change keeps this key ring's keys, wrapped apart.
    std::ofstream(path, std::ios::trunc)
        << key_file_text(Value::object({{"#USER", set("newest key")},
                                        {"#USER_BACKUP_1", *mine.find("#USER_BACKUP_1")},
                                        {"#USER_BACKUP_2", set("new key")}}));
    Saved merged = save(more, &after_pub.seen);
    ASSERT_TRUE(merged.merged.has_value());
    EXPECT_EQ(read_record(*merged.merged->find("#USER")->find("A"), true, &pbkdf).der, "newest key");
    EXPECT_NE(merged.merged->find("@B"), nullptr);
    // Pending keys gone from the file with no removal listed there (a copy
    // put back that lacks them): refused as any lost key, whatever its set is
    // called, by the save and by a load alike.
    Value pending = *merged.merged;
    pending.members().emplace_back("#USER_PENDING", set("pending key"));
    Saved held = save(pending, &merged.seen);
    std::ofstream(path, std::ios::trunc) << key_file_text(*merged.merged);
    Value again = pending;
    again.members().emplace_back("@C", Value::object());
    const std::string lost_pending = "RuntimeError: the key file " + path +
                                     " no longer holds private keys that this process holds (key set "
                                     "#USER_PENDING): it was probably replaced while this process ran";
    EXPECT_EQ(error_of([&] { save(again, &held.seen); }).substr(0, lost_pending.size()), lost_pending);
    EXPECT_EQ(error_of([&] { reload_key_file(path, &pending, held.seen, &pbkdf, any_key, {}); })
                  .substr(0, lost_pending.size()), lost_pending);
    // Dropped there by another key ring of this library (which lists the
    // removal): the save and a load take it in.
    std::ofstream(path, std::ios::trunc) << held.seen.text;
    save(*merged.merged, &held.seen);
    std::optional<Saved> loaded = reload_key_file(path, &pending, held.seen, &pbkdf, any_key, {});
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->merged->find("#USER_PENDING"), nullptr);
    EXPECT_FALSE(reload_key_file(path, &*loaded->merged, loaded->seen, &pbkdf, any_key, {}).has_value());
    EXPECT_EQ(save(again, &held.seen).merged->find("#USER_PENDING"), nullptr);
    std::filesystem::remove_all(dir);
}

TEST(EbicsKeyRing, LegacyConversionFailsBeforeAnyChange) {
    Pbkdf2 pbkdf("ring passphrase", 15);
    // A legacy blob is a current blob at 1000 iterations without its count.
    Value legacy = Value::object({{"X002", Value(zelvo::b64encode(pbkdf.wrap("xkey", 1000).substr(3)))},
                                  {"_bank.E002", Value(zelvo::b64encode(pbkdf.wrap("ekey", 1000).substr(3)))},
                                  {"bank.X002", Value(zelvo::b64encode(pbkdf.wrap("bkey", 1000).substr(3)))}});
    ASSERT_TRUE(is_legacy(legacy));
    int asked = 0;
    Converted c = convert_legacy(legacy, pbkdf, [&] { ++asked; return 1000LL; }, [](std::string_view) {});
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(c.sets.size(), 3u);
    EXPECT_EQ(c.sets[0].first, "#USER");
    EXPECT_EQ(c.sets[1].first, "~BANK");
    EXPECT_EQ(c.sets[2].first, "@BANK");
    EXPECT_EQ(read_record(*c.sets[0].second.find("X"), true, &pbkdf).der, "xkey");
    EXPECT_EQ(read_record(*c.sets[1].second.find("E"), false, nullptr).der, "ekey");
    EXPECT_EQ(c.removed, (std::vector<std::string>{"X002", "_bank.E002", "bank.X002"}));
    EXPECT_EQ(error_of([&] {
                  convert_legacy(legacy, pbkdf, [] { return 1000LL; },
                                 [](std::string_view der) {
                                     if (der == "bkey") throw zelvo::ValueError("unknown key format");
                                 });
              }),
              "ValueError: unknown key format");
    legacy["nodot"] = Value("AAAA");
    EXPECT_EQ(error_of([&] { convert_legacy(legacy, pbkdf, [] { return 1000LL; }, [](std::string_view) {}); }),
              "ValueError: not enough values to unpack (expected 2, got 1)");
}

TEST(EbicsKeyRing, Iterations) {
    EXPECT_EQ(settle_iterations(10000, 0, nullptr), 10000);
    EXPECT_EQ(error_of([] { settle_iterations(999, 0, nullptr); }),
              "ValueError: number of iterations must be at least 1000");
    EXPECT_EQ(error_of([] { settle_iterations(max_wrap_iterations + 1, 0, nullptr); }),
              "ValueError: number of iterations must not exceed 16777215");
    EXPECT_EQ(settle_iterations(max_wrap_iterations, 0, nullptr), max_wrap_iterations);
    EXPECT_EQ(settle_iterations(1000, -1.0, nullptr), 1000);  // timed, and the request wins
    EXPECT_GE(settle_iterations(1000, 0.05, nullptr), 1000);
}

TEST(EbicsKeyRing, TimedCountsWithoutAnInteger) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(error_of([] { settle_iterations(1000, std::nan(""), nullptr); }),
              "ValueError: cannot convert float NaN to integer");
    for (double duration : {inf, -inf, 1e308})
        EXPECT_EQ(error_of([&] { settle_iterations(1000, duration, nullptr); }),
                  "OverflowError: cannot convert float infinity to integer")
            << duration;
    EXPECT_EQ(settle_iterations(3000, -1e300, nullptr), 3000);  // far below any integer type, and the request wins
}

LetterInput letter(std::string_view lang) {
    LetterInput in;
    for (const auto& l : letter_languages())
        if (l.code == lang)
            for (size_t i = 0; i < letter_key_count; ++i) in.texts.emplace(letter_keys()[i], l.texts[i]);
    in.now = {2024, 3, 1, 9, 5, 7};
    in.bankname = "Bank";
    in.userid = "USER";
    in.partnerid = "PARTNER";
    for (const char* v : {"A006", "X002", "E002"}) in.keys.push_back({v, "010001", std::string(512, 'a'), std::string(64, 'b'), {}, {}});
    in.creator = "Zelvo test";
    return in;
}

size_t lines(const std::string& page) { return static_cast<size_t>(std::count(page.begin(), page.end(), '\n')); }

TEST(EbicsLetter, PageLineCountsAndLayout) {
    struct Case {
        const char* lang;
        size_t a, x, e;
        double line_height;
        const char* date_row;
    };
    for (const Case& c : {Case{"en", 48, 46, 48, 260.0 / 47, "Date        2024-03-01"},
                          Case{"de", 49, 46, 49, 260.0 / 48, "Datum           01.03.2024"},
                          Case{"fr", 49, 46, 49, 260.0 / 48, "Date             01.03.2024"}}) {
        LetterInput in = letter(c.lang);
        auto pages = letter_pages(in);
        ASSERT_EQ(pages.size(), 3u);
        EXPECT_EQ(lines(pages[0]), c.a) << c.lang;
        EXPECT_EQ(lines(pages[1]), c.x) << c.lang;
        EXPECT_EQ(lines(pages[2]), c.e) << c.lang;
        EXPECT_DOUBLE_EQ(letter_line_height(pages), c.line_height);
        EXPECT_NE(pages[0].find(c.date_row), std::string::npos) << pages[0];
        EXPECT_NE(pages[0].find("01  00  01\n"), std::string::npos);
    }
    LetterInput in = letter("en");
    EXPECT_NE(letter_pages(in)[0].find("Exponent (24 bit)"), std::string::npos);
    in.keys.pop_back();
    EXPECT_EQ(error_of([&] { ini_letter(in); }), "RuntimeError: not all keys available");
}

}  // namespace
