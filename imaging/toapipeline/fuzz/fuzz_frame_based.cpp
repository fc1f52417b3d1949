// libFuzzer target of the frame-based converters (ToA/ToT and iToT/EvCount): the input is a
// block. Both must give one record per pixel packet in stream order with the fields of the
// packet layout (no more records than whole packets), skip control packets, ignore a tail that is
// not a whole packet, and throw std::domain_error "Header mask contains unsupported packet type!"
// for any configuration or other packet.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tpx3_pipeline/converters.hpp"
#include "velk/fuzz/check.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/log.hpp"

namespace {

namespace rc = tpx3_pipeline::raw_pkt_converter;

template <typename Logic, typename Record, typename Make>
void CheckConverter(const std::uint8_t* data, std::size_t size, Make make) {
    std::vector<Record> expected;
    bool unsupported = false;
    for (std::size_t at = 0; at + 6 <= size; at += 6) {
        std::uint64_t v = 0;
        for (int i = 5; i >= 0; --i)
            v = v << 8 | data[at + i];
        const unsigned type = static_cast<unsigned>(v >> 46);
        if (type == 0) expected.push_back(make(v));
        if (type == 1 || type == 2) unsupported = true;
    }
    const auto* first = reinterpret_cast<const std::byte*>(data);
    try {
        const auto result = Logic{}.ProcessTpx3Packets(first, first + size);
        VELK_FUZZ_CHECK(!unsupported);
        VELK_FUZZ_CHECK(result.count == result.records.size() && result.count <= size / 6);
        VELK_FUZZ_CHECK(result.records == expected);
    } catch (const std::domain_error& e) {
        VELK_FUZZ_CHECK(unsupported && std::string(e.what()) == "Header mask contains unsupported packet type!");
    } catch (...) {
        VELK_FUZZ_FAIL("a converter threw something other than std::domain_error");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckConverter<rc::seq_toa_tot::Logic<>, rc::seq_toa_tot::Packet>(data, size, [](std::uint64_t v) {
        return rc::seq_toa_tot::Packet(static_cast<std::uint32_t>(v >> 30) & 0xFFFF,
                                       static_cast<std::uint32_t>(v >> 20) & 0x3FF, v & 0xFFFFF);
    });
    CheckConverter<rc::seq_itot_event::Logic<>, rc::seq_itot_event::Packet>(data, size, [](std::uint64_t v) {
        return rc::seq_itot_event::Packet(static_cast<std::uint32_t>(v >> 30) & 0xFFFF,
                                          static_cast<std::uint32_t>(v >> 4) & 0x3FFF, (v >> 20) & 0x3FF);
    });
    return 0;
}
