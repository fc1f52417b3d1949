/*
 * Checks the firmware images built into the program: looks them up in Storage by product and
 * hardware version, parses them with FirmwareImage and compares the identity inside with the table
 * below. The table is the common reference for the lookup, the image files on disk and the test
 * with many threads. Keys outside it have to give an empty result, not an error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "velk/firmware/stand_in_image.hpp"
#include "velk/firmware/storage.hpp"
#include "velk/usb/bootloader/firmware_image.hpp"

namespace {

using velk::firmware::ProductId;
using velk::firmware::Storage;

struct Expected {
    ProductId key;
    std::string file;
    std::string image_version;
    std::size_t size;
};

// Sizes are exact byte counts, so an image that changes needs its row changed too. The two HLVX
// rows differ in the hardware version alone.
const std::vector<Expected> kTable = {
    {{"VORN", "3.00"}, "vorn-fw_v3_0_0.img", "0.19.3", 248180},
    {{"HLVX", "3.03"}, "hlvx-fw_v3_0_3.img", "0.20.0", 261200},
    {{"HLVX", "3.83"}, "hlvx-fw_v3_0_3_tavin.img", "1.3.0", 261320},
};

TEST(EmbeddedImages, TableLoadsAndNamesItsApplication) {
    for (const auto& e : kTable) {
        const auto d = Storage::FindImage(e.key);
        EXPECT_EQ(d.location, "embedded: " + e.file);
        EXPECT_EQ(d.version, e.image_version);
        ASSERT_EQ(d.data.size(), e.size) << e.file;

        velk::usb::bootloader::FirmwareImage image;
        // Load reports a failure as a true value, so false means that the image was accepted.
        ASSERT_FALSE(image.Load(d.data)) << e.file;
        const auto sections = image.Sections();
        ASSERT_FALSE(sections.empty());
        // The entry point is the start of the first section, the same section whose data holds the
        // identity parsed next.
        EXPECT_EQ(image.Entry(), sections.front().address);
        const auto id = velk::firmware::stand_in::ParseIdentity(sections.front().data);
        ASSERT_TRUE(id) << e.file;
        EXPECT_EQ(id->product, e.key.product);
        EXPECT_EQ(id->hw_version, e.key.version);
        EXPECT_EQ(id->image_version, e.image_version);
        EXPECT_EQ(id->name + ".img", e.file);

        // The build also leaves the same bytes as files, for tests that put one into a working folder.
        std::ifstream in(std::filesystem::path(VELK_FW_IMAGE_DIR) / e.file, std::ios::binary);
        // The extra parentheses keep this from being read as a function declaration. A file that
        // cannot be opened gives an empty vector and fails the comparison.
        const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(file, d.data) << e.file;
    }
}

TEST(EmbeddedImages, UnknownKeys) {
    // Mixed pairs, lower case and a trailing space show that both parts have to match exactly.
    for (const ProductId& key : {ProductId{"VORN", "3.03"}, ProductId{"HLVX", "3.00"}, ProductId{"vorn", "3.00"},
                                 ProductId{"", ""}, ProductId{"VORN", "3.00 "}}) {
        const auto d = Storage::FindImage(key);
        EXPECT_EQ(d.location, "not found") << key.product << "/" << key.version;
        EXPECT_EQ(d.version, "not found");
        EXPECT_TRUE(d.data.empty());
    }
}

TEST(EmbeddedImages, KeyHashAndEquality) {
    const ProductId a{"HLVX", "3.03"};
    EXPECT_EQ(a, (ProductId{"HLVX", "3.03"}));
    EXPECT_NE(a, (ProductId{"HLVX", "3.83"}));
    // The shift keeps equal parts from cancelling out: without it, a key whose two strings are the
    // same would hash to 0.
    EXPECT_EQ(std::hash<ProductId>{}(a), std::hash<std::string>{}("HLVX") ^ (std::hash<std::string>{}("3.03") << 1));
}

TEST(EmbeddedImages, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed. Eight threads share three keys, which makes several of them ask for the same image
    // at once.
    std::vector<std::size_t> sizes(8);
    for (std::size_t i = 0; i < sizes.size(); ++i)
        threads.emplace_back([&, i] { sizes[i] = Storage::FindImage(kTable[i % kTable.size()].key).data.size(); });
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], kTable[i % kTable.size()].size);
}

}  // namespace
