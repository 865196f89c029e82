// Waiting without the interpreter lock while the host's signal handlers keep
// running: for blocking work (a lock file's wait, a network transfer) that
// polls a check every so often.
#pragma once

#include <pybind11/pybind11.h>

namespace zelvo::bind {

namespace py = pybind11;

// Called WITHOUT the interpreter lock: takes it briefly and runs the host's
// signal handlers. What a handler raises (KeyboardInterrupt for Ctrl-C) is
// thrown as py::error_already_set, so the wait ends and the host exception
// propagates unchanged; other threads of the host run meanwhile.
void check_host_signals();

}  // namespace zelvo::bind
