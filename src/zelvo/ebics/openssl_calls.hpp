// Small helpers for direct OpenSSL calls in the EBICS key code: results
// checked into the crypto seam's errors, byte views as OpenSSL takes them.
#pragma once

#include <string_view>

#include "zelvo/crypto.hpp"

namespace zelvo::ebics::detail {

inline const unsigned char* ubytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Raises the OpenSSL error (RuntimeError) unless `ok` is positive.
inline void ensure(int ok, std::string_view what) {
    if (ok <= 0) crypto::throw_openssl_error(what);
}

template <class T>
T* check_ptr(T* p, std::string_view what) {
    if (p == nullptr) crypto::throw_openssl_error(what);
    return p;
}

// The host's words for unpacking the wrong number of values.
[[noreturn]] void unpack_error(std::size_t expected, std::size_t got);

}  // namespace zelvo::ebics::detail
