// Waiting without the interpreter lock while the host's signal handlers keep
// running: for blocking work (a lock file's wait, a network transfer) that
// polls a check every so often.
//
// Every place that leaves the interpreter lock does so through
// without_host_lock, and every thread that takes it without holding it does
// so through HostLock. A thread that takes the lock while the host is ending
// (a daemon thread at the end of the program) is ended by the host from
// inside that call, by an unwinding that no one may stop: it ends the process
// when it meets a destructor (as a scoped release takes the lock back in one)
// and it would release host objects on its way without the lock while the
// host tears them down. Here the lock is taken back in plain code that stops
// such a thread where it is, without looking up the host's state of it (which
// the host may have freed): it waits for the process to end and touches
// nothing (the host's later versions do the same).
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Catching that unwind binds a reference to an exception object that does
// not exist (there is none behind it); the undefined-behaviour sanitizer's
// null check would report each such catch.
#if defined(__GNUC__) || defined(__clang__)
#define ZELVO_CATCHES_THREAD_END __attribute__((no_sanitize("null")))
#else
#define ZELVO_CATCHES_THREAD_END
#endif

namespace zelvo::bind {

namespace py = pybind11;

// Called WITHOUT the interpreter lock: takes it briefly and runs the host's
// signal handlers. What a handler raises (KeyboardInterrupt for Ctrl-C) is
// thrown as py::error_already_set, so the wait ends and the host exception
// propagates unchanged; other threads of the host run meanwhile.
void check_host_signals();

// Drops one reference to a host object from any thread, with the
// interpreter lock or without it (a deleter run by work without the lock):
// never waits for the lock. Without it the reference is dropped by the next
// thread that takes the lock back through without_host_lock; one that is
// still waiting when the host ends is kept.
void release_host_object(PyObject* object) noexcept;

// Holds the interpreter lock in a thread that gave it up through
// without_host_lock (a callback of the work done there) or that never held it;
// nothing where the thread holds it already. See above for a thread the host
// ends.
class HostLock {
public:
    HostLock();
    ~HostLock();
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    PyThreadState* released_ = nullptr;  // the state given back on leaving
    PyGILState_STATE ensured_{};
    PyThreadState* state_ = nullptr;  // this thread's state while it holds the lock
};

// Calls host code back from inside a call of the library (a subclass's
// method, a logging handler, a function the host put in place of a
// library's): `callable(*args, **kwargs)`, `kwargs` may be null. What it
// raises is thrown as py::error_already_set. Host code still running when
// the host finalizes (after its exit handlers) is ended by the host as it
// takes the interpreter lock back: the thread stops here for good, before
// anything on its way out touches a host object without the lock.
py::object call_back(py::handle callable, py::handle args, py::handle kwargs = py::handle());

template <class... A>
py::object call_back_with(py::handle callable, A&&... args) {
    return call_back(callable, py::make_tuple(std::forward<A>(args)...));
}

// Whether the host has begun to end: its threading module says so before it
// joins the threads that are not daemons and before any exit handler runs (a
// host that does not say so: once the library's wait at its end has begun).
bool host_exit_begun();

// Shortens the wait at the end of the host for the test suite.
void set_exit_wait_for_tests(double seconds);

// For the test suite: a helper job that begins as the end stops the threads at
// work (counted among them, it finds the end stopping only after).
void set_late_helpers_for_tests(bool on);

// How many other threads are in a call of the library now, for the test
// suite's programs that end while their threads are at work in one.
int calls_inside_for_tests();

// One call of the library from the host, for as long as it runs (the entry
// point of every function holds one). When the host begins to end (its exit
// handlers run), it waits, for a bounded time, for the other threads that are
// in a call of the library then to finish it, so that their work is done
// before the host finalizes. Every thread is served before, during and after
// that wait, as plain Python serves it, for as long as the host runs exit
// handlers: a handler registered at any time may still need the answers,
// files or records of the threads it waits for. Once the host finalizes, a
// thread in a call that takes the interpreter lock back (in the library, or in
// host code that the library runs) stops there for good, where the host would
// end it (see HostLock): it touches nothing and unwinds through nothing, and
// the end of the process ends it.
class LibraryCall {
public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

private:
    // How deep in host code called back this thread was as this call, made
    // from that host code, began: its own work is the library's again.
    int host_depth_ = 0;
};

namespace detail {

// The lock given up by this thread: its state, and the one given up before
// by the same thread (work without the lock may take it and give it up again).
struct Released {
    PyThreadState* state;
    PyThreadState* outer;
};
Released leave_host_lock();

// Takes the interpreter lock back for what leave_host_lock gave up, drops the
// references left by release_host_object, then raises `failure`, the
// exception the work ended with, if any.
void take_host_lock_back(Released released, std::exception_ptr& failure);

}  // namespace detail

// Runs `work` without the interpreter lock and takes it back afterwards;
// what `work` returns is returned, what it throws is thrown once the lock is
// held again.
template <class Work>
ZELVO_CATCHES_THREAD_END auto without_host_lock(Work&& work) -> std::invoke_result_t<Work&&> {
    using Result = std::invoke_result_t<Work&&>;
    static_assert(!std::is_reference_v<Result>, "work returns a value");
    constexpr bool returns = !std::is_void_v<Result>;
    std::exception_ptr failure;
    const detail::Released released = detail::leave_host_lock();
    [[maybe_unused]] std::optional<std::conditional_t<returns, Result, bool>> result;
    try {
        if constexpr (returns) result.emplace(std::forward<Work>(work)());
        else std::forward<Work>(work)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    detail::take_host_lock_back(released, failure);
    if constexpr (returns) return std::move(*result);
}

}  // namespace zelvo::bind
