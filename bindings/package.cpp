// Entry point of the native extension: the package `zelvo` itself. The five
// submodules live in the same extension and are found by the package's own
// importer (see core/loader.cpp).
#include "core/loader.hpp"

PYBIND11_MODULE(zelvo, m) {
    pybind11::options options;
    options.disable_function_signatures();
    zelvo::bind::init_package(m);
}
