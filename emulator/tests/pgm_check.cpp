// Compares a picture taken back from the SDK (a hit map or a frame, 256 x 256 PGM) with the picture
// the emulated chip drew its hits from: nothing may light up where the source is black, something
// must light up somewhere, and with --bright-all every pixel at the source's maximum grey value
// must be lit.
//   velk_emu_pgm_check SOURCE.pgm RESULT.pgm [--bright-all]

#include <cstdio>
#include <cstring>
#include <exception>

#include "velk/emu/firmware/chips/hit_map.hpp"

using velk::emu::firmware::chips::HitMap;

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--bright-all") != 0)) {
        std::fprintf(stderr, "usage: velk_emu_pgm_check SOURCE.pgm RESULT.pgm [--bright-all]\n");
        return 2;
    }
    try {
        const HitMap source = HitMap::FromPgm(argv[1]);
        const HitMap result = HitMap::FromPgm(argv[2]);  // refuses a picture with nothing lit
        unsigned outside = 0, dark_bright = 0;
        for (std::uint32_t a = 0; a < HitMap::kSide * HitMap::kSide; ++a) {
            if (source.Grey(a) == 0 && result.Grey(a) != 0 && outside++ < 5)
                std::fprintf(stderr, "pixel (%u,%u) is lit, the source is black there\n", a % HitMap::kSide,
                             a / HitMap::kSide);
            if (argc == 4 && source.Grey(a) == source.MaxGrey() && result.Grey(a) == 0 && dark_bright++ < 5)
                std::fprintf(stderr, "pixel (%u,%u) is dark, the source is at its brightest there\n", a % HitMap::kSide,
                             a / HitMap::kSide);
        }
        std::printf("%u lit pixels (source: %u); %u lit outside the source, %u bright ones dark\n", result.LitPixels(),
                    source.LitPixels(), outside, dark_bright);
        return outside == 0 && dark_bright == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velk_emu_pgm_check: %s\n", e.what());
        return 1;
    }
}
