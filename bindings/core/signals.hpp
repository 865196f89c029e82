// Waiting without the interpreter lock while the host's signal handlers keep
// running: for blocking work (a lock file's wait, a network transfer) that
// polls a check every so often.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <utility>

namespace zelvo::bind {

namespace py = pybind11;

// Called WITHOUT the interpreter lock: takes it briefly and runs the host's
// signal handlers. What a handler raises (KeyboardInterrupt for Ctrl-C) is
// thrown as py::error_already_set, so the wait ends and the host exception
// propagates unchanged; other threads of the host run meanwhile.
void check_host_signals();

// Runs `work` without the interpreter lock and takes it back afterwards. A
// thread that takes the interpreter lock while the host is ending (a daemon
// thread at the end of the program, running the signal handlers or logging
// in its wait) is ended by the host from inside that call, by an unwinding
// that no one may stop; on that way out the lock is never taken again, so
// the thread ends quietly.
template <class Work>
decltype(auto) without_host_lock(Work&& work) {
    py::gil_scoped_release release;
    try {
        return std::forward<Work>(work)();
    } catch (abi::__forced_unwind&) {
        release.disarm();
        throw;
    }
}

}  // namespace zelvo::bind
