// The host class offering zelvo::LockFile as a context manager.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "zelvo/helpers.hpp"
#include "zelvo/lock_file.hpp"

namespace zelvo::bind {

namespace py = pybind11;

// A zelvo::LockFile offered to the host as a context manager: entering takes
// the lock and, with a mode, opens the file with the host's open() and
// returns the file object (the lock object itself without a mode); leaving
// closes the file and releases the lock, also when closing fails. Entered
// again by the thread that holds it, it returns the same file, and only the
// outermost exit closes it and releases the lock. When the
// opening fails the lock is released before the error propagates. The object
// also has lock(), unlock() and the attributes path, lock_dir and timeout;
// destroying it releases a lock it still holds. `path` is a str, bytes or
// path-like object, `mode` None or a str (None or "" opens nothing). Waiting
// for the lock releases the GIL.
py::object make_lockfile(py::handle path, py::handle mode = py::none(), double timeout = 0.5);

// Defines the class (kept out of the package's namespace) at package
// start-up; lockfile_class() is the class from then on.
void define_lockfile(py::module_& m);
py::object& lockfile_class();

// The core lock behind a host LockFile object, for functions that work on
// the file under the caller's lock (TypeError for another object). The
// pointer keeps the lock alive.
std::shared_ptr<LockFile> core_lockfile(py::handle host_lock);

// Takes `lock` for the calling thread with the GIL released; between
// attempts the host's signal handlers run (Ctrl-C ends the wait).
void lock_waiting(LockFile& lock, bool reading = false);

}  // namespace zelvo::bind
