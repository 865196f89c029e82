// Host module zelvo.iban.
#include "binding.hpp"

namespace zelvo::bind {

namespace {

void body(Module& m) {
    (void)m;
}

}  // namespace

const ModuleDef iban_module{
    "zelvo.iban",
    "\nIBAN module of the Python Zelvo package.\n\nThis module defines functions to check and create IBANs.\n",
    {},
    nullptr,
    body,
};

}  // namespace zelvo::bind
