#pragma once

// Stand-in application images for the FX3 controller and the identity block they carry.
//
// The board firmware is not part of this project. The library embeds stand-in images instead:
// valid FX3 boot images of the sizes of the real ones, made by BuildStandInImage. Each carries an
// identity block at its entry address, so that an emulated boot loader can tell, when it is told
// to jump there, which application the downloaded image starts and whether all of it arrived.
//
// FX3 boot image (32-bit little-endian words):
//   "CY", control byte (bit 0 clear), type 0xB0; records {length L in words, load address,
//   L data words}; a record with L = 0 whose address is the entry; then the sum of all data words.
//
// Stand-in layout: `sections` records, the first at `load_address`, each further one starting on
// the next 4 KiB boundary after the previous one ends; the entry is `load_address`. The first
// section begins with the identity block (kIdentitySize bytes, little-endian):
//
//   offset size field
//        0    8 tag "VELKAPP\0"
//        8    4 format (1)
//       12    4 block size (128)
//       16    8 product code, NUL-padded ("VORN", "HLVX")
//       24    8 hardware version, NUL-padded ("3.00": the board's USB release)
//       32   16 image version, NUL-padded ("0.19.3")
//       48   32 application name, NUL-padded: the image file name without ".img"
//       80    4 section count n (1 to kMaxSections)
//       84    4 payload sum: the sum modulo 2^32 of every data word of every section, except the
//               words of this block
//       88   32 n section descriptors {u32 load address, u32 length in words}, the rest zero
//      120    8 zero
//
// Everything after the identity block is deterministic pseudo-random data derived from the name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velk::firmware::stand_in {

inline constexpr std::array<std::uint8_t, 8> kTag = {'V', 'E', 'L', 'K', 'A', 'P', 'P', '\0'};
inline constexpr std::uint32_t kFormat = 1;
inline constexpr std::size_t kIdentitySize = 128;
inline constexpr std::size_t kMaxSections = 4;
inline constexpr std::uint32_t kDefaultLoadAddress = 0x40003000;
inline constexpr std::size_t kMaxImageSize = 0x80000;

inline constexpr std::size_t kProductSize = 8;
inline constexpr std::size_t kHwVersionSize = 8;
inline constexpr std::size_t kImageVersionSize = 16;
inline constexpr std::size_t kNameSize = 32;

struct Section {
    std::uint32_t address = 0;
    std::uint32_t words = 0;
    bool operator==(const Section&) const = default;
};

// What the identity block says.
struct Identity {
    std::string product;
    std::string hw_version;
    std::string image_version;
    std::string name;
    std::uint32_t payload_sum = 0;
    std::vector<Section> sections;
};

// What to build.
struct ImageParams {
    std::string product;        // at most 7 characters
    std::string hw_version;     // at most 7 characters
    std::string image_version;  // at most 15 characters
    std::string name;           // at most 31 characters
    std::size_t size = 0;       // bytes of the whole image
    std::uint32_t load_address = kDefaultLoadAddress;
    unsigned sections = 2;
};

namespace detail {

inline std::uint32_t ReadLe32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void WriteLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
    out[at + 2] = static_cast<std::uint8_t>(v >> 16);
    out[at + 3] = static_cast<std::uint8_t>(v >> 24);
}

inline void PutText(std::vector<std::uint8_t>& out, std::size_t at, std::size_t size, std::string_view text,
                    const char* what) {
    if (text.size() >= size || text.find('\0') != std::string_view::npos)
        throw std::invalid_argument(std::string("stand-in image: ") + what + " does not fit");
    std::memcpy(out.data() + at, text.data(), text.size());
}

inline std::string GetText(const std::uint8_t* p, std::size_t size) {
    std::size_t n = 0;
    while (n < size && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

inline std::uint32_t Fnv1a(std::string_view text) noexcept {
    std::uint32_t h = 2166136261u;
    for (const char c : text) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 16777619u;
    }
    return h;
}

inline constexpr std::uint32_t AlignUp4K(std::uint64_t v) noexcept {
    return static_cast<std::uint32_t>((v + 0xFFF) & ~std::uint64_t{0xFFF});
}

}  // namespace detail

// Builds a stand-in image; throws std::invalid_argument when the parameters cannot be met (a size that
// is not a multiple of 4, too small for the identity block and the records, above the format's
// limit, or texts that do not fit).
inline std::vector<std::uint8_t> BuildStandInImage(const ImageParams& params) {
    using detail::WriteLe32;
    if (params.sections == 0 || params.sections > kMaxSections)
        throw std::invalid_argument("stand-in image: 1 to 4 sections");
    // header 4, record headers 8 each, terminator 8, checksum 4
    const std::size_t overhead = 4 + 8 * params.sections + 8 + 4;
    if (params.size % 4 != 0 || params.size > kMaxImageSize ||
        params.size < overhead + kIdentitySize + 4 * (params.sections - 1))
        throw std::invalid_argument("stand-in image: impossible size");
    const std::size_t total_words = (params.size - overhead) / 4;

    // The first section takes the identity block and an even share of the rest.
    std::vector<std::uint32_t> words(params.sections);
    const std::size_t rest = total_words - kIdentitySize / 4;
    for (unsigned i = 0; i < params.sections; ++i)
        words[i] = static_cast<std::uint32_t>(rest / params.sections);
    words[0] += static_cast<std::uint32_t>(rest % params.sections + kIdentitySize / 4);

    std::vector<Section> sections(params.sections);
    std::uint64_t address = params.load_address;
    for (unsigned i = 0; i < params.sections; ++i) {
        sections[i] = {static_cast<std::uint32_t>(address), words[i]};
        address = detail::AlignUp4K(address + 4ull * words[i]);
    }

    std::vector<std::uint8_t> out(params.size, 0);
    out[0] = 'C';
    out[1] = 'Y';
    out[2] = 0x00;
    out[3] = 0xB0;

    std::size_t at = 4;
    std::size_t identity_at = 0;
    std::uint32_t state = detail::Fnv1a(params.name) | 1u;
    for (unsigned i = 0; i < params.sections; ++i) {
        WriteLe32(out, at, sections[i].words);
        WriteLe32(out, at + 4, sections[i].address);
        at += 8;
        std::size_t first = 0;
        if (i == 0) {
            identity_at = at;
            first = kIdentitySize / 4;
        }
        for (std::size_t w = first; w < sections[i].words; ++w) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            WriteLe32(out, at + 4 * w, state);
        }
        at += 4ull * sections[i].words;
    }

    // The payload sum covers every data word written so far (the identity block is still zero).
    std::uint32_t payload_sum = 0;
    at = 4;
    for (unsigned i = 0; i < params.sections; ++i) {
        at += 8;
        for (std::size_t w = 0; w < sections[i].words; ++w)
            payload_sum += detail::ReadLe32(out.data() + at + 4 * w);
        at += 4ull * sections[i].words;
    }

    std::memcpy(out.data() + identity_at, kTag.data(), kTag.size());
    WriteLe32(out, identity_at + 8, kFormat);
    WriteLe32(out, identity_at + 12, static_cast<std::uint32_t>(kIdentitySize));
    detail::PutText(out, identity_at + 16, kProductSize, params.product, "product");
    detail::PutText(out, identity_at + 24, kHwVersionSize, params.hw_version, "hardware version");
    detail::PutText(out, identity_at + 32, kImageVersionSize, params.image_version, "image version");
    detail::PutText(out, identity_at + 48, kNameSize, params.name, "name");
    WriteLe32(out, identity_at + 80, params.sections);
    WriteLe32(out, identity_at + 84, payload_sum);
    for (unsigned i = 0; i < params.sections; ++i) {
        WriteLe32(out, identity_at + 88 + 8 * i, sections[i].address);
        WriteLe32(out, identity_at + 92 + 8 * i, sections[i].words);
    }

    // Terminator record (entry = load address), then the sum of all data words.
    WriteLe32(out, at, 0);
    WriteLe32(out, at + 4, params.load_address);
    std::uint32_t checksum = payload_sum;
    for (std::size_t w = 0; w < kIdentitySize / 4; ++w)
        checksum += detail::ReadLe32(out.data() + identity_at + 4 * w);
    WriteLe32(out, params.size - 4, checksum);
    return out;
}

// Reads the identity block at the start of `block` (the bytes at the image's entry address);
// nothing when the bytes are not a stand-in identity block.
inline std::optional<Identity> ParseIdentity(std::span<const std::uint8_t> block) {
    using detail::ReadLe32;
    if (block.size() < kIdentitySize) return std::nullopt;
    const std::uint8_t* p = block.data();
    if (std::memcmp(p, kTag.data(), kTag.size()) != 0) return std::nullopt;
    if (ReadLe32(p + 8) != kFormat || ReadLe32(p + 12) != kIdentitySize) return std::nullopt;
    const std::uint32_t n = ReadLe32(p + 80);
    if (n == 0 || n > kMaxSections) return std::nullopt;
    Identity id;
    id.product = detail::GetText(p + 16, kProductSize);
    id.hw_version = detail::GetText(p + 24, kHwVersionSize);
    id.image_version = detail::GetText(p + 32, kImageVersionSize);
    id.name = detail::GetText(p + 48, kNameSize);
    id.payload_sum = ReadLe32(p + 84);
    for (std::uint32_t i = 0; i < n; ++i)
        id.sections.push_back({ReadLe32(p + 88 + 8 * i), ReadLe32(p + 92 + 8 * i)});
    if (id.sections.front().words < kIdentitySize / 4) return std::nullopt;
    return id;
}

// Checks that memory holds the whole image the identity describes: `read_word(address)` returns
// the 32-bit little-endian word at a load address, or nothing where memory has none. The identity
// block is expected at the first section's address.
template <typename ReadWord>
bool VerifyPayload(const Identity& id, ReadWord&& read_word) {
    std::uint32_t sum = 0;
    for (std::size_t s = 0; s < id.sections.size(); ++s) {
        const Section& section = id.sections[s];
        for (std::uint64_t w = 0; w < section.words; ++w) {
            const std::uint64_t address = section.address + 4 * w;
            if (address > 0xFFFFFFFCull) return false;
            const std::optional<std::uint32_t> word = read_word(static_cast<std::uint32_t>(address));
            if (!word) return false;
            if (s == 0 && w < kIdentitySize / 4) continue;
            sum += *word;
        }
    }
    return sum == id.payload_sum;
}

}  // namespace velk::firmware::stand_in
