/*
 * Checks log records, the error types and the runner for helper threads. The log sink, the thread
 * hook and the halt signal are set globally, so a test that sets one takes it back before it ends.
 * The thread tests have their jobs note which thread ran them, and compare that with the calling
 * thread and the number of jobs.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/helper_threads.hpp"
#include "zelvo/helpers.hpp"

namespace {

// Flattens a record into one line, with the format left unfilled and the arguments after it, each
// behind a bar. A format filled in too early would show at once.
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
                // The branch is chosen at compile time because std::to_string has no overload for
                // strings.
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
    // The sink is a local object, so it is detached before it goes out of scope. The call after it
    // must leave no further line.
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

// What the hook of helper threads saw, on the thread that started them: how
// many were under way at most, and how many at the end.
thread_local int helpers_now = 0, helpers_most = 0, hook_calls = 0;
// Takes +1, -1 or 0: the announcement of the joins counts as a call but leaves the number of
// helpers alone.
void count(int change) noexcept {
    helpers_now += change;
    helpers_most = std::max(helpers_most, helpers_now);
    ++hook_calls;
}

TEST(HelperThreads, RunEveryJobOnceAndCountTheHelpersUntilEachIsJoined) {
    zelvo::helper_threads::set_hook(count);
    // With three jobs the caller runs job 0 and two helpers run the rest: two starts, one
    // announcement and two joins make five calls. With no job or a single one there is no helper
    // and no call.
    for (std::size_t n : {0u, 1u, 3u}) {
        helpers_now = helpers_most = hook_calls = 0;
        std::vector<std::atomic<int>> ran(n);
        std::set<std::thread::id> threads;
        std::mutex lock;
        const std::thread::id here = std::this_thread::get_id();
        zelvo::helper_threads::run(n, [&](std::size_t i) {
            ++ran[i];
            // The set needs the lock as jobs run at the same time; the counters are atomic and do
            // not.
            std::lock_guard<std::mutex> guard(lock);
            threads.insert(std::this_thread::get_id());
            if (i == 0) {
                EXPECT_EQ(std::this_thread::get_id(), here);
            }
        });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << "job " << i << " of " << n;
        EXPECT_EQ(threads.size(), n) << n;
        // Every helper counted as it began and again once joined, and the
        // joins announced once; none on this thread's own job.
        EXPECT_EQ(helpers_most, n > 1 ? static_cast<int>(n) - 1 : 0) << n;
        EXPECT_EQ(helpers_now, 0) << n;
        EXPECT_EQ(hook_calls, n > 1 ? 2 * (static_cast<int>(n) - 1) + 1 : 0) << n;
    }
    zelvo::helper_threads::set_hook(nullptr);
}

// A thread that blocks the halt signal (here every signal) runs none of the
// jobs itself: each goes to a helper, and every helper takes the signal.
TEST(HelperThreads, AThreadThatBlocksTheHaltSignalOnlyJoinsHelpersThatTakeIt) {
    const int halt = SIGRTMAX - 2;
    zelvo::helper_threads::set_halt_signal(halt);
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so the helpers would block the signal too
    // unless it is unblocked for them.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::atomic<int> blocking{0};
    const std::thread::id here = std::this_thread::get_id();
    zelvo::helper_threads::run(3, [&](std::size_t) {
        sigset_t mask;
        // With a null set the call changes nothing and just reads the mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        if (sigismember(&mask, halt) == 1) ++blocking;
        std::lock_guard<std::mutex> guard(lock);
        threads.insert(std::this_thread::get_id());
    });
    // The mask is put back before the checks so that later tests do not run with signals blocked.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    zelvo::helper_threads::set_halt_signal(0);
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(here), 0u);
    EXPECT_EQ(blocking.load(), 0);
}

}  // namespace
