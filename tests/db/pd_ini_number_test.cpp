// Numbers read from the database are the correctly rounded value of their
// text, bit for bit, whether they take the short exact path (up to 15
// significant digits, a power of ten up to 22) or the long one.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "networks/db/pd_ini.h"

namespace {

uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The value of a plain decimal text (no ',' and no blanks), by from_chars.
double reference(const std::string& text) {
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// n significant digits with zeros before and after them and the point
// anywhere: "[-]digits[.digits]".
std::string random_text(std::mt19937_64& rng, int n) {
    std::string digits(1, static_cast<char>('1' + rng() % 9));
    for (int i = 1; i < n; i++) digits += static_cast<char>('0' + rng() % 10);
    const std::string all = std::string(rng() % 12, '0') + digits + std::string(rng() % 12, '0');
    const size_t point = 1 + rng() % all.size();  // digits before the point
    std::string text = (rng() % 2 ? "-" : "") + all.substr(0, point);
    if (point < all.size()) text += "." + all.substr(point);
    return text;
}

TEST(PdIniNumbers, EveryTextReadsAsItsCorrectlyRoundedValue) {
    pd_ini* db = pd_ini_new();
    std::mt19937_64 rng(20);
    int checked = 0;
    for (int round = 0; round < 20000; round++) {
        // Around the boundary of the short path: 14 to 18 digits, and short ones.
        const int n = round % 2 ? 1 + static_cast<int>(rng() % 18) : 14 + static_cast<int>(rng() % 5);
        const std::string text = random_text(rng, n);
        pd_ini_set_string(db, "s", "k", text.c_str());
        const double got = pd_ini_get_double(db, "s", "k", -1);
        ASSERT_EQ(bits(got), bits(reference(text))) << text;
        checked++;
    }
    // What the database writes ("%f", six decimals) reads back as written.
    for (int round = 0; round < 5000; round++) {
        const double v = std::ldexp(static_cast<double>(rng() % (1u << 30)), -static_cast<int>(rng() % 40)) *
                         (rng() % 2 ? 1 : -1);
        pd_ini_set_double(db, "s", "k", v);
        const char* text = pd_ini_get_string(db, "s", "k", "");
        ASSERT_EQ(bits(pd_ini_get_double(db, "s", "k", -1)), bits(reference(text))) << text;
    }
    EXPECT_EQ(checked, 20000);
    pd_ini_free(db);
}

}  // namespace
