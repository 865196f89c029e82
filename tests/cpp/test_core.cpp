#include <gtest/gtest.h>

#include "zelvo/core.hpp"
#include "zelvo/helpers.hpp"

namespace {

struct RecordingSink : zelvo::log::Sink {
    std::vector<std::string> lines;
    int threshold = zelvo::log::INFO;
    bool enabled(std::string_view, int level) override { return level >= threshold; }
    void emit(std::string_view logger, int level, std::string_view format,
              const std::vector<zelvo::log::Arg>& args) override {
        std::string s = std::string(logger) + ":" + std::to_string(level) + ":" + std::string(format);
        for (auto& a : args)
            std::visit([&](const auto& v) {
                s += '|';
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) s += v;
                else s += std::to_string(v);
            }, a);
        lines.push_back(s);
    }
};

TEST(Logging, RecordsKeepFormatAndArgumentsApart) {
    RecordingSink sink;
    zelvo::log::set_sink(&sink);
    zelvo::log::Logger log("zelvo.test");
    log.debug("dropped %s", "x");
    log.info("load %s of %d", std::string("a"), 3);
    zelvo::log::set_sink(nullptr);
    log.info("no sink");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "zelvo.test:20:load %s of %d|a|3");
}

TEST(Errors, CarryKindAndMessage) {
    try {
        throw zelvo::ValueError("invalid iban");
    } catch (const zelvo::Error& e) {
        EXPECT_EQ(e.kind(), zelvo::ErrorKind::Value);
        EXPECT_STREQ(e.what(), "invalid iban");
    }
    zelvo::CustomError c("zelvo.swift.SWIFTParserError", "bad");
    EXPECT_EQ(c.custom(), "zelvo.swift.SWIFTParserError");
}

}  // namespace
