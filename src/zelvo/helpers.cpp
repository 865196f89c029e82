#include "zelvo/helpers.hpp"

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

}  // namespace zelvo
