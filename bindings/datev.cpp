// Host module zelvo.datev.
#include "binding.hpp"

namespace zelvo::bind {

namespace {

void body(Module& m) {
    (void)m;
}

}  // namespace

const ModuleDef datev_module{
    "zelvo.datev",
    "\nDATEV module of the Python Zelvo package.\n\nThis module defines functions and classes to work with DATEV.\n",
    {},
    nullptr,
    body,
};

}  // namespace zelvo::bind
