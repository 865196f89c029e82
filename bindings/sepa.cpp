// Host module zelvo.sepa.
#include "binding.hpp"

namespace zelvo::bind {

namespace {

void body(Module& m) {
    (void)m;
}

}  // namespace

const ModuleDef sepa_module{
    "zelvo.sepa",
    "\nSEPA module of the Python Zelvo package.\n\nThis module defines functions and classes to work with SEPA.\n",
    {"zelvo.iban"},
    nullptr,
    body,
};

}  // namespace zelvo::bind
