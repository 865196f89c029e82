// Helpers shared by the C++ unit tests.
#pragma once

#include <string>

#include "zelvo/core.hpp"

namespace zelvo::test_support {

// "Kind: message" of the zelvo::Error that `f` raises ("ValueError: ...", or
// the qualified class name for a custom error), "" when it raises nothing.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        static const char* const kinds[] = {"ValueError", "TypeError", "RuntimeError", "KeyError", "IndexError",
                                            "NotImplementedError", "ImportError", "OverflowError",
                                            "AttributeError", "OSError", "InvalidOperation", "Custom"};
        std::string kind = e.kind() == ErrorKind::Custom ? e.custom() : kinds[static_cast<int>(e.kind())];
        return kind + ": " + e.message();
    }
    return "";
}

}  // namespace zelvo::test_support
