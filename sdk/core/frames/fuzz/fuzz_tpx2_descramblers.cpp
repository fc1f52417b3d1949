// libFuzzer target of the Timepix2 frame descramblers. The input picks the depth (first byte) and
// the pixel count (second byte), then a sequence of buffers, each transformed into the same frame;
// a buffer is a length code (0: the 10-bit plane, 1: the 4-bit plane, 2: one byte per pixel,
// otherwise code - 3 bytes) and its bytes (zero when the input has ended).
// Each result is compared with a decoding of the packed format done here, step by step:
//  - the buffer is reversed in 4-byte-aligned length (the read-out's order), then
//  - 8 bits: pixel i is byte i of that; 10 bits: five bytes give four pixels, most significant
//    bits first; both then reverse the frame;
//  - 14 bits: a 10-bit plane assigns the low bits (not reversed), a 4-bit plane adds bits 10..13.
// A buffer whose length does not fit the frame is refused with EINVAL and leaves the frame as it
// was; every buffer that fits is taken.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "velk/fuzz/check.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/fuzz/tpx2_frames.hpp"
#include "velk/log.hpp"
#include "velk/sdk/frames/tpx2_descrambler_10bit.hpp"
#include "velk/sdk/frames/tpx2_descrambler_14bit.hpp"
#include "velk/sdk/frames/tpx2_descrambler_8bit.hpp"

namespace {

using namespace velk::sdk::acquisition;
using velk::fuzz::tpx2::Model;
using velk::fuzz::tpx2::Reversed;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::unique_ptr<FrameDescrambler> descrambler;
    switch (data[0] % 3) {
        case 0: descrambler = std::make_unique<Tpx2Descrambler8Bit>(); break;
        case 1: descrambler = std::make_unique<Tpx2Descrambler10Bit>(); break;
        default: descrambler = std::make_unique<Tpx2Descrambler14Bit>(); break;
    }
    const unsigned bpp = descrambler->DataBpp();
    VELK_FUZZ_CHECK(bpp == 8 + 2 * (data[0] % 3) + 2 * (data[0] % 3 == 2));
    // Whole 16-pixel blocks (up to a full chip), or any small count.
    const std::size_t pixels = data[1] == 0xFF ? 65536 : data[1] < 0x80 ? 16u * (data[1] + 1u) : data[1] - 0x80u;

    std::vector<std::uint16_t> frame(pixels), model(pixels);
    for (std::size_t i = 0; i < pixels; ++i)
        frame[i] = model[i] = static_cast<std::uint16_t>(0xA5C3 ^ (i * 7919));
    std::size_t at = 2;
    while (at < size) {
        const std::uint8_t code = data[at++];
        const std::size_t length = code == 0 ? pixels / 4 * 5 : code == 1 ? pixels / 2 : code == 2 ? pixels : code - 3u;
        std::vector<std::uint8_t> raw(length, 0);
        const std::size_t take = std::min(length, size - at);
        std::copy_n(data + at, take, raw.begin());
        at += take;

        const bool fits = Model(bpp, raw, model);
        const std::error_code ec = descrambler->Transform(std::as_bytes(std::span(raw)), frame);
        if (fits)
            VELK_FUZZ_CHECK(!ec);
        else
            VELK_FUZZ_CHECK(ec == std::errc::invalid_argument && ec.category() == std::generic_category());
        VELK_FUZZ_CHECK(frame == model);

        // The plain reversal the descramblers start from.
        const std::vector<std::byte> reversed = descrambler->DescrambleBuffer(std::as_bytes(std::span(raw)));
        const std::vector<std::uint8_t> expected = Reversed(raw);
        VELK_FUZZ_CHECK(reversed.size() == expected.size() &&
                        std::equal(expected.begin(), expected.end(), reversed.begin(),
                                   [](std::uint8_t a, std::byte c) { return std::byte{a} == c; }));
    }
    return 0;
}
