// Host module zelvo.swift.
#include "binding.hpp"

namespace zelvo::bind {

namespace {

void body(Module& m) {
    (void)m;
}

}  // namespace

const ModuleDef swift_module{
    "zelvo.swift",
    "\nSWIFT module of the Python Zelvo package.\n\nThis module defines functions to parse SWIFT messages.\n",
    {},
    nullptr,
    body,
};

}  // namespace zelvo::bind
