// EBICS tables: return codes, namespaces, letter texts.
#include <gtest/gtest.h>

#include <set>

#include "zelvo/ebics/tables.hpp"

namespace {

using namespace zelvo::ebics;

// Uniqueness is checked inside one table at a time. The same number or name may occur in both
// tables, as 0 and EBICS_OK do.
TEST(EbicsTables, ReturnCodesAreOneToOneWithinEachTable) {
    struct Case {
        std::span<const ReturnCode> table;
        size_t size;
    };
    // The row counts are fixed here, so adding or removing a return code means changing 30 or 38
    // as well.
    for (const Case& c : {Case{technical_return_codes(), 30}, Case{functional_return_codes(), 38}}) {
        EXPECT_EQ(c.table.size(), c.size);
        // Both sets start empty for each table; kept across the loop, they would report the second
        // table's EBICS_OK as a duplicate.
        std::set<int> values;
        std::set<std::string_view> names;
        for (const auto& row : c.table) {
            EXPECT_TRUE(values.insert(row.value).second) << row.name;
            EXPECT_TRUE(names.insert(row.name).second) << row.name;
            EXPECT_EQ(row.name.substr(0, 6), "EBICS_");
        }
    }
}

// A number alone does not identify a code: 91002 has a different name in each table, so the lookup
// takes the table too. A value the table lacks gives nullopt, not a name borrowed from the other.
TEST(EbicsTables, SameValueHasItsOwnNameInEachTable) {
    EXPECT_EQ(return_code_name(technical_return_codes(), 0), "EBICS_OK");
    EXPECT_EQ(return_code_name(functional_return_codes(), 0), "EBICS_OK");
    EXPECT_EQ(return_code_name(technical_return_codes(), 91002), "EBICS_INVALID_USER_OR_USER_STATE");
    EXPECT_EQ(return_code_name(functional_return_codes(), 91002), "EBICS_DOWNLOAD_UNSIGNED_ONLY");
    EXPECT_EQ(return_code_name(functional_return_codes(), 90005), "EBICS_NO_DOWNLOAD_DATA_AVAILABLE");
    EXPECT_EQ(return_code_name(technical_return_codes(), 90005), std::nullopt);
    // Declaration order is kept (not numeric): rows 5..8 follow 91001/91002.
    EXPECT_EQ(functional_return_codes()[3].value, 91002);
    EXPECT_EQ(functional_return_codes()[4].name, "EBICS_AUTHORISATION_ORDER_TYPE_FAILED");
    EXPECT_EQ(technical_return_codes().back().name, "EBICS_INCOMPATIBLE_ORDER_ATTRIBUTE");
}

TEST(EbicsTables, NamespacesAndProductName) {
    // ASSERT stops the test on a wrong size, before the rows are indexed.
    ASSERT_EQ(xml_namespaces().size(), 4u);
    EXPECT_EQ(xml_namespaces()[0].uri, "http://www.w3.org/2000/09/xmldsig#");
    EXPECT_EQ(protocol_versions()[1].prefix, "H004");
    EXPECT_EQ(protocol_versions()[1].uri, "urn:org:ebics:H004");
    EXPECT_EQ(product_name("4.2.4"), "Zelvo 4.2.4, Varnholt");
}

TEST(EbicsTables, LetterTextsByteExact) {
    ASSERT_EQ(letter_languages().size(), 3u);
    // The literal is split after \xb6 because a hex escape takes in every hex digit that follows,
    // and the next letters, "ff", are hex digits.
    EXPECT_EQ(letter_text("de", "CONFIRM_INI"),
              "Ich best\xc3\xa4tige hiermit den obigen \xc3\xb6"
              "ffentlichen Schl\xc3\xbcssel\nf\xc3\xbcr meine elektronische Unterschrift.");
    EXPECT_EQ(letter_text("fr", "CONFIRM_HIA"),
              "Je confirme par la pr\xc3\xa9sente la cl\xc3\xa9 publique ci-dessus\npour ma acc\xc3\xa8s EBICS.");
    EXPECT_EQ(letter_text("en", "BIT"), "bit");
    EXPECT_EQ(letter_text("en", "DATE_FORMAT"), "%Y-%m-%d");
    // An unknown language and an unknown key both give nullopt; there is no fallback to another
    // language.
    EXPECT_EQ(letter_text("it", "BIT"), std::nullopt);
    EXPECT_EQ(letter_text("de", "NOPE"), std::nullopt);
    // The label column: longest of five labels + 3, per language.
    const std::pair<const char*, size_t> widths[] = {{"de", 16}, {"en", 12}, {"fr", 17}};
    for (auto [lang, width] : widths) {
        size_t longest = 0;
        for (const char* key : {"DATE", "TIME", "RECIPIENT", "USER_ID", "PARTNER_ID"}) {
            std::string_view t = *letter_text(lang, key);
            size_t chars = 0;
            // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are
            // skipped. For \xc3\xa4, 0xC3 masks to 0xC0 and counts, 0xA4 masks to 0x80 and does
            // not.
            for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
            longest = std::max(longest, chars);
        }
        // For "de" the longest label must have 13 characters, since 13 + 3 = 16.
        EXPECT_EQ(longest + 3, width) << lang;
    }
}

}  // namespace
