// libFuzzer target of the legacy bias and cooling identifiers. The first byte is the number of
// sources, the rest the identifier (a C string: up to its first NUL). An identifier of the family
// "BIAS" or "PELT" is decoded here from its description: at least five characters, the prefix,
// and a last character that is a digit d; d = 0 gives -1, 1 <= d <= sources the index d - 1 (0),
// anything else -3; the index is written only on success.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "legacy_ids.hpp"
#include "velk/fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t count = data[0];
    const std::string id(reinterpret_cast<const char*>(data + 1),
                         strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    for (const char* prefix : {"BIAS", "PELT"}) {
        int want = -3;
        std::uint8_t want_index = 0xA5;
        if (id.size() >= 5 && id.compare(0, 4, prefix) == 0 && id.back() >= '0' && id.back() <= '9') {
            const int d = id.back() - '0';
            if (d == 0)
                want = -1;
            else if (d <= count)
                want = 0, want_index = static_cast<std::uint8_t>(d - 1);
        }
        std::uint8_t index = 0xA5;
        VELK_FUZZ_CHECK(velk::legacy::DecodeId(id.c_str(), prefix, 5, count, index) == want);
        VELK_FUZZ_CHECK(index == want_index);
    }
    return 0;
}
