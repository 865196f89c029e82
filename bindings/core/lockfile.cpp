#include "core/lockfile.hpp"

#include <memory>
#include <string>

#include "core/values.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::bind {

namespace {

struct HostLockFile {
    std::unique_ptr<LockFile> lock;
    py::object path;  // as passed
    py::object mode;
    py::object file = py::none();  // the file opened by entering
};

std::unique_ptr<HostLockFile> new_lockfile(py::object path, py::object mode, double timeout) {
    py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fspath) throw py::error_already_set();
    if (PyUnicode_Check(fspath.ptr())) {
        fspath = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
        if (!fspath) throw py::error_already_set();
    }
    std::string native(PyBytes_AS_STRING(fspath.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(fspath.ptr())));
    auto h = std::make_unique<HostLockFile>();
    h->lock = std::make_unique<LockFile>(std::move(native), std::string(), timeout);
    h->path = std::move(path);
    h->mode = std::move(mode);
    return h;
}

void lockfile_lock(HostLockFile& h) {
    // Other threads of the host run while this one waits; between attempts
    // the host's signal handlers run, so Ctrl-C ends a long wait at once.
    py::gil_scoped_release release;
    h.lock->lock([] {
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

py::object lockfile_enter(py::object self) {
    HostLockFile& h = self.cast<HostLockFile&>();
    // Whether a file is opened is settled before the lock is taken, so that a
    // mode whose truth test fails leaves no lock behind.
    const int opens = h.mode.is_none() ? 0 : PyObject_IsTrue(h.mode.ptr());
    if (opens < 0) throw py::error_already_set();
    lockfile_lock(h);
    if (opens) {
        try {
            h.file = builtin("open")(h.path, h.mode);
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
    return self;
}

void lockfile_exit(HostLockFile& h) {
    if (!h.file.is_none()) {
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

py::object& lockfile_class() {
    static auto* cls = new py::object();
    return *cls;
}

void define_lockfile(py::module_& m) {
    py::class_<HostLockFile> cls(m, "LockFile", py::module_local());
    cls.def(py::init(&new_lockfile), py::arg("path"), py::arg("mode") = py::none(), py::arg("timeout") = 0.5);
    cls.def("lock", &lockfile_lock);
    cls.def("unlock", [](HostLockFile& h) { h.lock->unlock(); });
    cls.def("__enter__", &lockfile_enter);
    cls.def("__exit__", [](HostLockFile& h, py::args) { lockfile_exit(h); });
    cls.def_property_readonly("path", [](HostLockFile& h) { return h.path; });
    cls.def_property_readonly("lock_dir", [](HostLockFile& h) {
        const std::string& d = h.lock->lock_dir();
        PyObject* s = PyUnicode_DecodeFSDefaultAndSize(d.data(), static_cast<Py_ssize_t>(d.size()));
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    });
    cls.def_property("timeout", [](HostLockFile& h) { return h.lock->timeout(); },
                     [](HostLockFile& h, double t) { h.lock->set_timeout(t); });
    lockfile_class() = cls;
    py::delattr(m, "LockFile");
}

py::object make_lockfile(py::handle path, py::handle mode, double timeout) {
    return lockfile_class()(path, mode, timeout);
}

}  // namespace zelvo::bind
