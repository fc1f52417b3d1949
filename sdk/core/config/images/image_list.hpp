#pragma once

// The application images the library embeds: file, key, image version, and the size of the
// stand-in image the build generates under that name.

#include <array>
#include <cstddef>

namespace velk::firmware::impl {

struct ImageEntry {
    const char* file;
    const char* product;
    const char* hw_version;
    const char* image_version;
    std::size_t size;
};

inline constexpr std::array<ImageEntry, 3> kImageList = {{
    {"vorn-fw_v3_0_0.img", "VORN", "3.00", "0.19.3", 248180},
    {"hlvx-fw_v3_0_3.img", "HLVX", "3.03", "0.20.0", 261200},
    {"hlvx-fw_v3_0_3_tavin.img", "HLVX", "3.83", "1.3.0", 261320},
}};

}  // namespace velk::firmware::impl
