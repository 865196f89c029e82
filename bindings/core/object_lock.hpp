// One thread at a time inside what a host object (a key ring) or a key of
// the library's own (a C library that keeps its state in globals) stands
// for, held for the duration of a scope. The thread that holds an object may take it again. The wait is
// without the interpreter lock (the holder may need it to go on) and runs the
// host's signal handlers, so Ctrl-C ends it. An object is known by its
// address, which lives while a thread holds it or waits for it: the caller
// keeps the object alive for as long.
#pragma once

#include <pybind11/pybind11.h>

namespace zelvo::bind {

namespace py = pybind11;

class ObjectLock {
public:
    explicit ObjectLock(py::handle object) : ObjectLock(static_cast<const void*>(object.ptr())) {}
    // What is known by a key of the library's own (the address of a static).
    explicit ObjectLock(const void* key);
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    const void* object_;
};

}  // namespace zelvo::bind
