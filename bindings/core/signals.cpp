#include "core/signals.hpp"

namespace zelvo::bind {

void check_host_signals() {
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace zelvo::bind
