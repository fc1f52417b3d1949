/*
 * Checks that Base64Decode accepts strict, padded base64 and returns the number of bytes, and that
 * a refusal writes nothing. Output buffers are filled with a marker byte beforehand, so stray
 * writes show up in the comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/base64.hpp"
#include "test_util.hpp"

namespace velk::configuration::test {
namespace {

using impl::Base64Decode;

TEST(Base64, DecodesPaddedGroups) {
    struct Case {
        std::string text;
        std::vector<std::byte> want;
    };
    // In "+/8=" the values 62, 63 and 60 give the bits 111110 111111 111100; the first sixteen are
    // 0xFB 0xFF.
    const Case cases[] = {
        {"", {}},
        {"QQ==", Bytes({'A'})},
        {"QUI=", Bytes({'A', 'B'})},
        {"QUJD", Bytes({'A', 'B', 'C'})},
        {"+/8=", Bytes({0xFB, 0xFF})},
        {"AAECAwQF", Bytes({0, 1, 2, 3, 4, 5})},
        {"QR==", Bytes({'A'})},  // bits after the last byte are ignored
    };
    for (const auto& c : cases) {
        std::vector<std::byte> out(16, std::byte{0xEE});
        const auto n = Base64Decode(c.text, out);
        ASSERT_TRUE(n.has_value()) << c.text;
        // The buffer is larger than any result here, so it is cut to the returned count before
        // comparing.
        out.resize(*n);
        EXPECT_EQ(out, c.want) << c.text;
    }
}

TEST(Base64, RejectsEverythingElseWithoutWriting) {
    // Covers wrong lengths, misplaced padding, white space and foreign characters. The NUL case
    // passes its length, since the literal would otherwise end after "QU".
    const std::string cases[] = {
        "Q",
        "QQ=",
        "QUJDQ",
        "Q===",
        "====",
        "QQ=A",
        "Q=Q=",
        "=QUJ",
        "QU I",
        "QUJD\n",
        "\nQUJD",
        "QUJD QUJD",
        "QU*D",
        "QUJ-",
        "QUJ_",
        std::string("QU\0D", 4),
        "QUJD\xC3\xA9==",
    };
    for (const auto& text : cases) {
        std::vector<std::byte> out(16, std::byte{0xEE});
        EXPECT_FALSE(Base64Decode(text, out).has_value()) << text;
        EXPECT_EQ(out, std::vector<std::byte>(16, std::byte{0xEE})) << text;
    }
}

TEST(Base64, RefusesTextLongerThanTheBuffer) {
    std::vector<std::byte> out(5, std::byte{0xEE});
    EXPECT_FALSE(Base64Decode("QUJDREVG", out).has_value());  // 6 bytes
    EXPECT_EQ(out, std::vector<std::byte>(5, std::byte{0xEE}));
    out.assign(6, std::byte{0});
    EXPECT_EQ(Base64Decode("QUJDREVG", out), 6u);
}

// "EBAQ" decodes to three bytes of 0x10 and "EA==" to one: 21845 * 3 + 1 = 65536.
TEST(Base64, FullMatrix) {
    std::string text;
    for (int i = 0; i < 21845; ++i)
        text += "EBAQ";
    text += "EA==";
    std::vector<std::byte> out(65536);
    ASSERT_EQ(Base64Decode(text, out), 65536u);
    EXPECT_EQ(out, std::vector<std::byte>(65536, std::byte{0x10}));
}

}  // namespace
}  // namespace velk::configuration::test
