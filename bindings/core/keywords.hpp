// The keyword guard for pybind11 functions (keyword names that are no valid
// UTF-8 must not reach pybind11's error message).
#pragma once

#include <pybind11/pybind11.h>

namespace zelvo::bind {

namespace py = pybind11;

// Makes the pybind11 functions of a module or class (its functions, methods,
// static methods and properties, and those of the classes it holds) refuse
// keyword names that are no valid UTF-8 with the host's TypeError "f() got
// an unexpected keyword argument '...'" instead of ending the process.
// Applied to every module of the library after its body has run; a binding
// that adds pybind11 functions elsewhere calls it itself.
void guard_keywords(py::handle obj);

}  // namespace zelvo::bind
