// Hit maps on their own: pictures read from PGM files, refused pictures, and the draws.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "velk/emu/firmware/chips/hit_map.hpp"

namespace {

using velk::emu::firmware::chips::HitMap;
using velk::streamgen::Rng;

constexpr std::uint32_t kSide = HitMap::kSide;

class HitMapFile : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path_); }
    std::string Write(const std::string& bytes) {
        std::ofstream(path_, std::ios::binary) << bytes;
        return path_.string();
    }
    // A binary PGM of kSide x kSide 8-bit pixels.
    std::string WriteP5(const std::vector<std::uint8_t>& pixels, const std::string& header_extra = "") {
        return Write("P5\n" + header_extra + "256 256\n255\n" + std::string(pixels.begin(), pixels.end()));
    }
    std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                  ("velk-hit-map-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                   "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pgm");
};

// Row r, column c of the picture is address r * 256 + c: one lit pixel at column 3 of row 1 takes
// every hit, and the maximum grey value scales nothing but the keep probability.
TEST_F(HitMapFile, OnePixelOfThePictureTakesEveryHitAtItsAddress) {
    std::vector<std::uint8_t> pixels(kSide * kSide, 0);
    pixels[1 * kSide + 3] = 40;
    const HitMap map = HitMap::FromPgm(WriteP5(pixels, "# a comment line\n"));
    EXPECT_EQ(map.LitPixels(), 1u);
    EXPECT_EQ(map.Grey(259), 40);
    EXPECT_EQ(map.MaxGrey(), 255);
    Rng rng(7);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(map.Draw(rng), 259u);
    EXPECT_EQ(map.DrawDistinct(5, rng), std::vector<std::uint32_t>{259});
}

// The same picture as ASCII (P2) and as 16-bit binary samples (big-endian) reads the same.
TEST_F(HitMapFile, AsciiAndSixteenBitPicturesReadAsTheBinaryOne) {
    std::string ascii = "P2\n256 256 # width and height\n1000\n";
    std::string wide = "P5 256 256 1000\n";
    for (std::uint32_t a = 0; a < kSide * kSide; ++a) {
        const unsigned v = a == 5 ? 1000 : a == 4464 ? 250 : 0;
        ascii += std::to_string(v) + (a % 16 == 15 ? "\n" : " ");
        wide += static_cast<char>(v >> 8);
        wide += static_cast<char>(v & 0xFF);
    }
    for (const std::string& bytes : {ascii, wide}) {
        const HitMap map = HitMap::FromPgm(Write(bytes));
        EXPECT_EQ(map.MaxGrey(), 1000);
        EXPECT_EQ(map.LitPixels(), 2u);
        EXPECT_EQ(map.Grey(5), 1000);
        EXPECT_EQ(map.Grey(4464), 250);
    }
}

TEST_F(HitMapFile, PicturesThatCannotBeAHitMapAreRefusedWithWhatIsWrong) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    const std::string lit(kSide * kSide, '\x10');
    std::string zeros;
    for (std::uint32_t i = 1; i < kSide * kSide; ++i)
        zeros += " 0";
    const std::vector<Case> cases = {
        {"P6\n256 256\n255\n" + lit, "is not a PGM picture (P5 or P2)"},
        {"P5\n128 256\n255\n" + lit, "has 128 x 256 pixels; the chip has 256 x 256"},
        {"P5\n256 256\n0\n" + lit, "maximum grey value outside 1 to 65535"},
        {"P5\n256 256\n255\n" + lit.substr(0, 1000), "is cut short"},
        {"P5\n256 256\n255\n" + std::string(kSide * kSide, '\0'), "no pixel above 0"},
        {"P5\n256 x\n255\n" + lit, "its height is not a number"},
        {"P2\n256 256\n15\n17" + zeros, "has pixel (0,0) above its maximum grey value"},
        {"P2\n256 256\n15\n1 2 3", "its pixel is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string path = Write(c.bytes);
        try {
            (void)HitMap::FromPgm(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW((void)HitMap::FromPgm(path_.string() + "-missing"), std::runtime_error);
}

// Hits land in proportion to the grey values: two regions of 255 and 85 over 1024 pixels each
// take three quarters and one quarter of the hits; the black rest takes none.
TEST(HitMap, HitsLandInProportionToTheGreyValues) {
    std::vector<std::uint16_t> grey(kSide * kSide, 0);
    for (std::uint32_t a = 0; a < 1024; ++a) {
        grey[a] = 255;
        grey[40000 + a] = 85;
    }
    const HitMap map(grey, 255);
    Rng rng(3);
    std::size_t bright = 0, dim = 0;
    constexpr int kDraws = 100000;
    for (int i = 0; i < kDraws; ++i) {
        const std::uint32_t a = map.Draw(rng);
        ASSERT_GT(grey[a], 0) << a;
        (grey[a] == 255 ? bright : dim) += 1;
    }
    EXPECT_NEAR(static_cast<double>(bright) / kDraws, 0.75, 0.02);
    EXPECT_NEAR(static_cast<double>(dim) / kDraws, 0.25, 0.02);

    // Keeps: with the probability grey / maximum.
    std::size_t kept = 0;
    for (int i = 0; i < kDraws; ++i)
        kept += map.Keeps(40000, rng);
    EXPECT_NEAR(static_cast<double>(kept) / kDraws, 85.0 / 255.0, 0.02);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(map.Keeps(0, rng));
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(map.Keeps(2000, rng));
}

// Distinct draws: each address once, only lit ones, at most all of them; the bright region fills
// first.
TEST(HitMap, DistinctDrawsTakeEachLitPixelOnce) {
    std::vector<std::uint16_t> grey(kSide * kSide, 0);
    for (std::uint32_t a = 0; a < 1024; ++a) {
        grey[a] = 255;
        grey[40000 + a] = 1;
    }
    const HitMap map(grey, 255);
    Rng rng(11);
    const std::vector<std::uint32_t> some = map.DrawDistinct(1024, rng);
    ASSERT_EQ(some.size(), 1024u);
    EXPECT_EQ(std::set<std::uint32_t>(some.begin(), some.end()).size(), 1024u);
    std::size_t bright = 0;
    for (std::uint32_t a : some) {
        ASSERT_GT(grey[a], 0) << a;
        bright += grey[a] == 255;
    }
    EXPECT_GT(bright, 900u);
    const std::vector<std::uint32_t> all = map.DrawDistinct(65536, rng);
    ASSERT_EQ(all.size(), 2048u);
    EXPECT_EQ(std::set<std::uint32_t>(all.begin(), all.end()).size(), 2048u);
}

TEST(HitMap, RefusesAWrongSizeAGreyAboveTheMaximumAndABlackPicture) {
    EXPECT_THROW(HitMap(std::vector<std::uint16_t>(100, 1), 255), std::invalid_argument);
    std::vector<std::uint16_t> grey(kSide * kSide, 0);
    EXPECT_THROW(HitMap(grey, 255), std::invalid_argument);
    grey[9] = 300;
    EXPECT_THROW(HitMap(grey, 255), std::invalid_argument);
    EXPECT_THROW(HitMap(grey, 0), std::invalid_argument);
}

}  // namespace
