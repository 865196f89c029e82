// The library's helper threads: work split over threads that one call starts
// and joins before it returns (the keys of a new key set generated side by
// side, the private keys of a key file unwrapped side by side). The thread
// that joins them sleeps while they work; the binding learns how many
// helpers each thread has under way, so that the end of the program counts
// such a thread as working for as long as its helpers do, and waits for them
// as it waits for the thread.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace zelvo::helper_threads {

// Called in the thread that starts helpers, with how many begin (> 0) and,
// once each has been joined, with -1; never throws.
using Hook = void (*)(int change) noexcept;

// Called in each helper thread as its job begins (true) and once it is done
// (false), so that the end of the program knows the threads at the library's
// work; never throws.
using HelperHook = void (*)(bool begins) noexcept;

// Install the hooks (nullptr: none). Not owned.
void set_hook(Hook hook) noexcept;
Hook hook() noexcept;
void set_helper_hook(HelperHook hook) noexcept;
HelperHook helper_hook() noexcept;

// Runs job(i) for every i < n: job(0) on this thread, the others on helper
// threads (on this thread as well when no thread can be started), and
// returns once every helper has ended. `job` must not throw.
template <class Job>
void run(std::size_t n, Job&& job) {
    if (n < 2) {
        if (n == 1) job(0);
        return;
    }
    std::vector<std::thread> threads;
    try {
        threads.reserve(n - 1);
    } catch (...) {  // out of memory: all of it here
    }
    const Hook counted = hook();
    const HelperHook helper = helper_hook();
    std::size_t started = 1;
    for (; started < n && threads.size() < threads.capacity(); ++started) {
        if (counted != nullptr) counted(1);
        try {
            threads.emplace_back([&job, started, helper] {
                if (helper != nullptr) helper(true);
                job(started);
                if (helper != nullptr) helper(false);
            });
        } catch (...) {  // no thread to be had: the rest is done here
            if (counted != nullptr) counted(-1);
            break;
        }
    }
    for (std::size_t i = started; i < n; ++i) job(i);
    job(0);
    for (std::thread& t : threads) {
        t.join();
        if (counted != nullptr) counted(-1);
    }
}

}  // namespace zelvo::helper_threads
