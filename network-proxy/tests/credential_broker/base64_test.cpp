#include <gtest/gtest.h>

#include "credential_broker/base64.hpp"

namespace qv::network_proxy {
namespace {

struct RoundTripCase {
    std::string bytes;
    std::string text;
};

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
    const RoundTripCase cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"user:pass", "dXNlcjpwYXNz"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
        {std::string("\0:\xFF", 3), "ADr/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.text);
        EXPECT_EQ(base64::decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, RefusesEveryNonCanonicalOrForeignForm) {
    const char* cases[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zm8",       // padding missing
        "Zh==",      // unused bits set
        "Zm9=",      // unused bits set
        "Zg==Zg==",  // padding in the middle
        "Z===",      // too much padding
        "=Zg=",      // padding first
        "Zm9v\n",    // line break
        " Zm9v",     // blank
        "Zm-v",      // URL-safe alphabet
        "Zm_v",      // URL-safe alphabet
        "Zm9vY",     // length not a multiple of four
        "Zg=a",      // data after padding
    };
    for (const char* text : cases) {
        EXPECT_EQ(base64::decode(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace qv::network_proxy
