#include "core/lockfile.hpp"

#include <memory>
#include <string>

#include "core/class_builder.hpp"
#include "core/signals.hpp"
#include "core/values.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/lock_file.hpp"

namespace zelvo::bind {

namespace {

struct HostLockFile {
    std::unique_ptr<LockFile> lock;
    py::object path;  // as passed
    py::object mode;
    py::object file = py::none();  // the file opened by entering
    std::size_t file_level = 0;    // the hold count at which it was opened

    template <class V>
    void visit(V&& v) const {
        v(path);
        v(mode);
        v(file);
    }
};

std::shared_ptr<HostLockFile> new_lockfile(py::object path, py::object mode, double timeout) {
    std::string native = fs_path(path);
    auto h = std::make_shared<HostLockFile>();
    h->lock = std::make_unique<LockFile>(std::move(native), std::string(), timeout);
    h->path = std::move(path);
    h->mode = std::move(mode);
    return h;
}

void lockfile_lock(HostLockFile& h) { lock_waiting(*h.lock); }

py::object lockfile_enter(HostLockFile& h, py::handle self) {
    // The opener handed to the host's open() may be kept by it and called
    // after this lock is gone: it reaches the lock only while it lives and
    // is held.
    const std::weak_ptr<HostLockFile> held = ValueClass<HostLockFile>::pin(self);
    // Whether a file is opened is settled before the lock is taken, so that a
    // mode whose truth test fails leaves no lock behind.
    const int opens = h.mode.is_none() ? 0 : PyObject_IsTrue(h.mode.ptr());
    if (opens < 0) throw py::error_already_set();
    lockfile_lock(h);
    if (opens) {
        // Entered again by the thread that holds the lock: the same file.
        if (!h.file.is_none()) return h.file;
        try {
            // The file the lock was made for, opened by its name in the folder
            // found then, never through a link: the path is not resolved again.
            py::cpp_function opener([held](py::handle, int flags) {
                std::shared_ptr<HostLockFile> live = held.lock();
                if (!live || !live->lock->locked()) throw ValueError("the lock's file is opened only while it is held");
                return live->lock->open_locked_file(flags);
            });
            h.file = builtin("open")(h.path, h.mode, py::arg("opener") = opener);
            h.file_level = h.lock->hold_count();
        } catch (...) {
            // Opening failed: the block's exit will not run, so release here.
            try {
                h.lock->unlock();
            } catch (...) {
            }
            throw;
        }
        return h.file;
    }
    return py::reinterpret_borrow<py::object>(self);
}

void lockfile_exit(HostLockFile& h) {
    // Only leaving the level that opened the file closes it.
    if (!h.file.is_none() && h.lock->hold_count() <= h.file_level) {
        py::object f = std::move(h.file);
        h.file = py::none();
        try {
            f.attr("close")();
        } catch (...) {
            try {
                h.lock->unlock();
            } catch (...) {
            }
            throw;
        }
    }
    h.lock->unlock();
}

}  // namespace

void lock_waiting(LockFile& lock, bool reading) {
    // Other threads of the host run while this one waits; between attempts
    // the host's signal handlers run, so Ctrl-C ends a long wait at once.
    without_host_lock([&] { lock.lock(&check_host_signals, reading); });
}

py::object& lockfile_class() {
    static auto* cls = new py::object();
    return *cls;
}

void define_lockfile(py::module_& m) {
    using Class = ValueClass<HostLockFile>;
    Class cls(py_str(m.attr("__name__")), "LockFile",
              "A lock on a file (a directory beside it) that is also a context manager.");
    cls.init("self, path, mode = None, timeout: float = 0.5",
             "Makes the lock of `path`; entering the block takes it and, with a\n"
             "mode, opens the file and returns it. Initialising a held lock again\n"
             "releases it first.",
             [](Call& a) {
                 if (auto old = Class::current(a.self()))
                     while (old->lock->locked()) old->lock->unlock();
                 return new_lockfile(a["path"], a["mode"], a["timeout"].cast<double>());
             });
    cls.method("lock", "self", "Takes the lock, waiting for up to `timeout` seconds.",
               [](HostLockFile& h, Call&) -> py::object {
                   lockfile_lock(h);
                   return py::none();
               });
    cls.method("unlock", "self", "Releases the lock if this object holds it.",
               [](HostLockFile& h, Call&) -> py::object {
                   h.lock->unlock();
                   return py::none();
               });
    cls.method("__enter__", "self", "Takes the lock; returns the opened file or the lock.",
               [](HostLockFile& h, Call& a) { return lockfile_enter(h, a.self()); });
    cls.method("__exit__", "self, *exc_info", "Closes the opened file and releases the lock.",
               [](HostLockFile& h, Call&) -> py::object {
                   lockfile_exit(h);
                   return py::none();
               });
    cls.property("path", "The path as given.", [](HostLockFile& h) { return h.path; });
    cls.property("lock_dir", "The directory whose existence is the lock.", [](HostLockFile& h) {
        return py::object(host_path(h.lock->lock_dir()));
    });
    cls.property(
        "timeout", "Seconds to wait for the lock.",
        [](HostLockFile& h) -> py::object { return py::float_(h.lock->timeout()); }, "value: float",
        [](HostLockFile& h, Call& a) { h.lock->set_timeout(a["value"].cast<double>()); });
    lockfile_class() = cls.finish();
}

std::shared_ptr<LockFile> core_lockfile(py::handle host_lock) {
    std::shared_ptr<HostLockFile> h = ValueClass<HostLockFile>::pin(host_lock);
    return std::shared_ptr<LockFile>(h, h->lock.get());
}

py::object make_lockfile(py::handle path, py::handle mode, double timeout) {
    return lockfile_class()(path, mode, timeout);
}

}  // namespace zelvo::bind
