// The library's helper threads: work split over threads that one call starts
// and joins before it returns (the keys of a new key set generated side by
// side, the private keys of a key file unwrapped side by side). The thread
// that joins them sleeps while they work; the binding learns how many
// helpers each thread has under way, so that the end of the program counts
// such a thread as working for as long as its helpers do, and waits for them
// as it waits for the thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace zelvo::helper_threads {

// Called in the thread that starts helpers, with how many begin (> 0), with
// 0 once it has done its own jobs and only joins them, and once each has been
// joined, with -1; never throws.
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

// The signal that the end of the program halts the threads at the library's
// work with (0: none). Each helper thread takes it whatever mask it
// inherited; a thread that starts helpers while it blocks that signal runs
// none of the jobs itself (it could not be halted at them) and only joins.
void set_halt_signal(int signal) noexcept;
int halt_signal() noexcept;

namespace detail {
// Whether this thread blocks `signal` (0: none).
inline bool blocks(int signal) noexcept {
    sigset_t mask;
    return signal != 0 && ::pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && ::sigismember(&mask, signal) == 1;
}

inline void take(int signal) noexcept {
    if (signal == 0) return;
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}
}  // namespace detail

// Runs job(i) for every i < n: job(0) on this thread (on a helper where this
// thread blocks the halt signal), the others on helper threads (on this
// thread as well when no thread can be started), and returns once every
// helper has ended. `job` must not throw.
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
    const int halt = halt_signal();
    // Where this thread blocks the halt, job(0) goes to a helper as well.
    const std::size_t first = detail::blocks(halt) ? 0 : 1;
    if (first == 0) {
        try {
            threads.reserve(n);
        } catch (...) {  // out of memory: job(0) here
        }
    }
    std::size_t started = first;
    for (; started < n && threads.size() < threads.capacity(); ++started) {
        if (counted != nullptr) counted(1);
        try {
            threads.emplace_back([&job, started, helper, halt] {
                detail::take(halt);
                if (helper != nullptr) helper(true);
                job(started);
                if (helper != nullptr) helper(false);
            });
        } catch (...) {  // no thread to be had: the rest is done here
            if (counted != nullptr) counted(-1);
            break;
        }
    }
    for (std::size_t i = std::max<std::size_t>(started, 1); i < n; ++i) job(i);
    if (first == 1 || started == 0) job(0);
    if (counted != nullptr && !threads.empty()) counted(0);
    for (std::thread& t : threads) {
        t.join();
        if (counted != nullptr) counted(-1);
    }
}

}  // namespace zelvo::helper_threads
