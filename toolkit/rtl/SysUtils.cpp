#include "toolkit/rtl/SysUtils.h"

#include <limits>

int StrToInt(const String& text) {
    // Only an optional sign and decimal digits: blanks, hexadecimal forms and
    // trailing characters are refused, so the port field shows exactly the
    // number that was used (leading zeros are just digits).
    const auto fail = [&text]() -> EConvertError {
        return EConvertError("'" + text + "' is not a valid integer value");
    };
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) throw fail();
    // Accumulate as a negative number: its range reaches INT_MIN, which has no
    // positive counterpart.
    constexpr long long limit = -static_cast<long long>(std::numeric_limits<int>::min());
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') throw fail();
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) throw fail();
    }
    if (!negative && magnitude > std::numeric_limits<int>::max()) throw fail();
    return static_cast<int>(negative ? -magnitude : magnitude);
}

String IntToStr(int value) {
    return std::to_string(value);
}
