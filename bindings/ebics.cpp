// Host module zelvo.ebics.
#include "binding.hpp"

namespace zelvo::bind {

namespace {

void body(Module& m) {
    (void)m;
}

}  // namespace

const ModuleDef ebics_module{
    "zelvo.ebics",
    "\nEBICS client module of the Python Zelvo package.\n\nThis module defines functions and classes to work with EBICS.\n",
    {"zelvo.sepa", "zelvo.swift"},
    nullptr,
    body,
};

}  // namespace zelvo::bind
