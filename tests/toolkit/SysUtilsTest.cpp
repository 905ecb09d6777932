/*
 * Checks the conversions between text and int at the edges of the signed 32-bit range. Tables pair
 * a text with its value, and their rows run under SCOPED_TRACE so that a failure shows the text
 * concerned. Refusals must arrive as EConvertError with the offending text quoted in the message.
 */
#include <gtest/gtest.h>

#include <climits>

#include "toolkit/rtl/SysUtils.h"

namespace {

struct Converted {
    const char* text;
    int value;
};

TEST(toolkit_StrToInt, AcceptsSignAndDecimalDigitsInTheSigned32BitRange) {
    const Converted rows[] = {
        {"0", 0},
        {"69", 69},
        {"0069", 69},
        {"+69", 69},
        {"-1", -1},
        {"-0", 0},
        {"70000", 70000},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"+2147483647", INT_MAX},
        {"00000000000000002147483647", INT_MAX},
        {"-00000000000000002147483648", INT_MIN},
    };
    // Leading zeros change neither the base nor the range: 0069 is decimal 69, not octal.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(StrToInt(row.text), row.value);
    }
}

TEST(toolkit_StrToInt, RefusesEverythingElseQuotingTheText) {
    const char* rows[] = {
        "",           "abc",          "12a",         "a12",         " 69",
        "69 ",        "6 9",          "+",           "-",           "+-1",
        "--1",        "0x45",         "1e3",         "69.0",        "\t69",
        "2147483648", "-2147483649",  "99999999999", "+2147483648", "4294967296",
        "-9223372036854775808",       "18446744073709551617",       "69\n",
    };
    // 4294967296 is 2^32 and 18446744073709551617 is 2^64 + 1, so arithmetic that wrapped would
    // return 0 and 1 instead of refusing them.
    for (const char* text : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        try {
            StrToInt(text);
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& error) {
            EXPECT_EQ(error.Message(), "'" + std::string(text) + "' is not a valid integer value");
        }
    }
}

TEST(toolkit_StrToInt, TextWithAnEmbeddedNulIsNotANumber) {
    // The literal is split because \01 would be read as one octal escape; the explicit length 4
    // keeps the NUL and the 1 behind it.
    EXPECT_THROW(StrToInt(std::string("69\0" "1", 4)), EConvertError);
}

TEST(toolkit_StrToInt, ConvertErrorBelongsToTheFamily) {
    try {
        StrToInt("x");
        FAIL() << "no exception";
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "'x' is not a valid integer value");
    }
}

TEST(toolkit_IntToStr, DecimalFormRoundTrips) {
    const Converted rows[] = {
        {"0", 0}, {"69", 69}, {"-1", -1}, {"70000", 70000}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // INT_MIN is the delicate row: its magnitude does not fit an int, so negating it first
        // would overflow.
        EXPECT_EQ(IntToStr(row.value), row.text);
        EXPECT_EQ(StrToInt(IntToStr(row.value)), row.value);
    }
}

}  // namespace
