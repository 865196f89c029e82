// JSON text against the host's json module. The expected texts were written
// by the host (json.dumps / json.loads) and are kept here verbatim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/json.hpp"

using zelvo::json::DumpOptions;
using zelvo::json::Value;

namespace {

// {'zeta': {'b': [1, 2, {}], 'a': []}, 'Alpha': 'Müller 😀', 'ä': None,
//  'a': 1.5, 'B': True, 'n': 123456789012345678901234567890}
Value sample() {
    // Keys go in out of sorted order at both levels ("zeta" first, "b" before "a"), so a dump that
    // sorts and one that keeps insertion order give different texts.
    Value v = Value::object();
    v["zeta"] = Value::object({{"b", Value::array({1, 2, Value::object()})}, {"a", Value::array()}});
    // A C++ hex escape swallows every hex digit that follows it. \xBC ends here only because "l"
    // is not one; before a letter from a to f the literal would have to be split.
    v["Alpha"] = "M\xC3\xBCller \xF0\x9F\x98\x80";
    v["\xC3\xA4"] = nullptr;
    v["a"] = 1.5;
    v["B"] = true;
    // The number is far beyond 64 bits, so it is handed over as decimal text; a C++ integer
    // literal could not hold it.
    v["n"] = Value::integer("123456789012345678901234567890");
    return v;
}

// Gives back the message of the ValueError that loads throws, or "no error" when the text parses.
// An exception of another type is not caught here and fails the calling test.
std::string message_of(std::string_view text) {
    try {
        zelvo::json::loads(text);
    } catch (const zelvo::ValueError& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace

TEST(Json, DumpsFormsMatchHost) {
    // The options are filled by position: indent, sorted keys, ASCII only. An indent of 0 still
    // breaks lines, while nullopt keeps everything on one line.
    struct Case {
        const char* form;
        Value value;
        DumpOptions options;
        std::string expected;
    };
    // With ASCII-only output off, control character 0x01 is still escaped, but 0x7F and U+2028
    // pass through raw.
    const std::vector<Case> cases = {
        // json.dumps(keys, indent=2, sort_keys=True): the key ring file's form
        {"indent=2, sort_keys=True", sample(), {2, true, true},
         "{\n  \"Alpha\": \"M\\u00fcller \\ud83d\\ude00\",\n  \"B\": true,\n  \"a\": 1.5,\n"
         "  \"n\": 123456789012345678901234567890,\n  \"zeta\": {\n    \"a\": [],\n    \"b\": [\n      1,\n"
         "      2,\n      {}\n    ]\n  },\n  \"\\u00e4\": null\n}"},
        {"ensure_ascii=False", sample(), {std::nullopt, false, false},
         "{\"zeta\": {\"b\": [1, 2, {}], \"a\": []}, \"Alpha\": \"M\xC3\xBCller \xF0\x9F\x98\x80\", \"\xC3\xA4\": null, "
         "\"a\": 1.5, \"B\": true, \"n\": 123456789012345678901234567890}"},
        {"indent=0", Value::array({Value::array(), Value::object(), Value::array({1})}), {0, false, true},
         "[\n[],\n{},\n[\n1\n]\n]"},
        {"ensure_ascii=False, controls", Value::object({{"x\x7f\x01", "\xE2\x80\xA8"}}), {std::nullopt, false, false},
         "{\"x\x7f\\u0001\": \"\xE2\x80\xA8\"}"},
        {"default", Value::object({{"b", 1}, {"a", Value::array({nullptr, false})}}), {},
         "{\"b\": 1, \"a\": [null, false]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(zelvo::json::dumps(c.value, c.options), c.expected) << c.form;
}

TEST(Json, SortKeysOrdersByCodePointAndKeepsTheValueIntact) {
    // U+FFFD and U+1F600 tell code point order from UTF-16 order: the surrogate pair of U+1F600
    // starts with D83D, which would sort before FFFD.
    Value v = Value::object({{"\xF0\x9F\x98\x80", 1}, {"\xEF\xBF\xBD", 2}, {"z", 3}, {"Z", 4}, {"", 5}});
    EXPECT_EQ(zelvo::json::dumps(v, {std::nullopt, true, false}),
              "{\"\": 5, \"Z\": 4, \"z\": 3, \"\xEF\xBF\xBD\": 2, \"\xF0\x9F\x98\x80\": 1}");
    EXPECT_EQ(v.members()[0].first, "\xF0\x9F\x98\x80");  // the value's own order is untouched
}

TEST(Json, LoadsKeepsOrderLastValueAndSurrogates) {
    Value v = zelvo::json::loads("{\"a\":1,\"b\":2,\"a\":3}");  // {'a': 3, 'b': 2}
    // ASSERT rather than EXPECT, since the lines below index into the members and must not run on
    // a shorter list. The repeated "a" takes the new value but keeps its first position.
    ASSERT_EQ(v.members().size(), 2u);
    EXPECT_EQ(v.members()[0].first, "a");
    EXPECT_EQ(v.members()[0].second, Value(3));
    EXPECT_EQ(v.members()[1].first, "b");
    // Past the size searched directly, the index keeps the same rule.
    std::string big = "{";
    // Each round leaves a trailing ", ", so the repeated "k3" and "k39" can be appended directly.
    // They replace values, which is why 42 pairs yield 40 members.
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    big += "\"k3\": \"last\", \"k39\": null}";
    Value b = zelvo::json::loads(big);
    ASSERT_EQ(b.members().size(), 40u);
    EXPECT_EQ(b.members()[3].second, Value("last"));
    EXPECT_TRUE(b.members()[39].second.is_null());
    // Lone surrogates stay (as "surrogatepass" bytes), pairs join: '\ud800x\udc00😀'
    EXPECT_EQ(zelvo::json::loads("\"\\ud800x\\udc00\\ud83d\\ude00\"").as_string(),
              "\xED\xA0\x80x\xED\xB0\x80\xF0\x9F\x98\x80");
    // Integers have no negative zero, so the sign is dropped.
    EXPECT_EQ(zelvo::json::loads("-0").integer_text(), "0");
    EXPECT_EQ(zelvo::json::loads("123456789012345678901234567890").integer_text(), "123456789012345678901234567890");
    // Round trip of the indented, sorted form.
    Value s = sample();
    // The inner dump sorts and the outer one does not, so the sorted order in the result shows
    // that loads kept the order of the text.
    EXPECT_EQ(zelvo::json::dumps(zelvo::json::loads(zelvo::json::dumps(s, {2, true, true}))),
              "{\"Alpha\": \"M\\u00fcller \\ud83d\\ude00\", \"B\": true, \"a\": 1.5, "
              "\"n\": 123456789012345678901234567890, \"zeta\": {\"a\": [], \"b\": [1, 2, {}]}, \"\\u00e4\": null}");
}

TEST(Json, LoadsErrorsAreTheHostsMessages) {
    struct Case {
        // The text is a std::string because one case contains a NUL byte, which a plain C string
        // would cut short; that case passes its length, 4, explicitly.
        std::string text, message;
    };
    // The char offset counts from 0 and the column from 1. "[1,2" fails at its end, offset 4, thus
    // column 5; in "1." the 1 is a complete value, so the dot at offset 1 is extra data.
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"[1,2", "Expecting ',' delimiter: line 1 column 5 (char 4)"},
        {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
        {"tru", "Expecting value: line 1 column 1 (char 0)"},
        {"\"\\ud83d\\u12\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        {"[1,]x", "Expecting value: line 1 column 4 (char 3)"},
        {"1.", "Extra data: line 1 column 2 (char 1)"},
        {std::string(" \"\0\"", 4), "Invalid control character at: line 1 column 3 (char 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}
