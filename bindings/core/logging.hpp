// The logging bridge: the core's log records go to the host's logging
// module, format text and arguments kept apart.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zelvo::bind {

namespace py = pybind11;

// Host logger of that name (cached).
py::object logger(const std::string& name);

// Makes the host's logging the core's log sink (once, at package start-up).
void install_log_sink();

}  // namespace zelvo::bind
