#include "zelvo/helpers.hpp"

#include <openssl/evp.h>

namespace zelvo {

std::string mod97_check_digit(std::string_view value) {
    unsigned remainder = 0;
    bool any = false;
    for (char c : value) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
            remainder = (remainder * 10 + digit) % 97;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            digit = static_cast<unsigned>((c & ~0x20) - 'A' + 10);
            remainder = (remainder * 100 + digit) % 97;
        } else {
            continue;
        }
        any = true;
    }
    if (!any) throw ValueError("invalid literal for int() with base 10: ''");
    std::string out(2, '0');
    out[0] = static_cast<char>('0' + remainder / 10);
    out[1] = static_cast<char>('0' + remainder % 10);
    return out;
}

std::string hexlify(std::string_view data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string b64encode(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    if (data.empty()) return out;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace zelvo
