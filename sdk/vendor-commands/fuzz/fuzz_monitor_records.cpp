// libFuzzer target of the monitor update frame: the input is one frame of 10-byte records.
//  - A frame that does not hold whole records gives false, no record and the one error line;
//  - otherwise every id of the frame has exactly one record, that of its last occurrence (flags,
//    time; value and raw bits only when available, else 0), and each repeated record warns once;
//  - an available value has an int form exactly when its truncation fits an int, and then is it.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "monitor_receiver_impl.hpp"
#include "velk/fuzz/check.hpp"
#include "velk/log.hpp"

namespace {

namespace impl = velk::usb::vendor_cmd::monitor::impl;

std::vector<std::pair<int, std::string>> g_lines;

void Collect(void*, const velk::log::Message& m) { g_lines.emplace_back(m.verbosity, m.message); }

std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

void CheckIntForm(float value) {
    int out = 12345;
    const bool has = impl::ToInt(value, out);
    const double t = std::trunc(static_cast<double>(value));
    const bool fits = std::isfinite(t) && t >= -2147483648.0 && t <= 2147483647.0;
    VELK_FUZZ_CHECK(has == fits);
    if (has) VELK_FUZZ_CHECK(out == static_cast<long long>(t));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::log::SetStderrVerbosity(-9);
    velk::log::AddCallback("fuzz", &Collect, nullptr, velk::log::kDebug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g_lines.clear();
    std::map<std::uint16_t, impl::Record> records = {{7, impl::Record{}}};  // left over from an earlier frame
    const bool whole = impl::DecodeFrame(std::span<const std::uint8_t>(data, size), records);
    if (size % 10 != 0) {
        VELK_FUZZ_CHECK(!whole && records.empty());
        const std::vector<std::pair<int, std::string>> lines = {
            {velk::log::kError, "Monitor data frame received from the device is incomplete."}};
        VELK_FUZZ_CHECK(g_lines == lines);
        return 0;
    }
    VELK_FUZZ_CHECK(whole);

    std::map<std::uint16_t, std::size_t> last;  // id -> offset of its last record
    std::vector<std::pair<int, std::string>> lines;
    for (std::size_t at = 0; at < size; at += 10) {
        if (last.count(data[at]) != 0)
            lines.emplace_back(velk::log::kWarning, "Duplicate value of monitor ID" + std::to_string(data[at]) +
                                                        " within same update frame.");
        last[data[at]] = at;
    }
    VELK_FUZZ_CHECK(g_lines == lines);
    VELK_FUZZ_CHECK(records.size() == last.size() && records.size() <= size / 10);
    for (const auto& [id, at] : last) {
        const auto it = records.find(id);
        VELK_FUZZ_CHECK(it != records.end());
        const impl::Record& r = it->second;
        const std::uint8_t* p = data + at;
        VELK_FUZZ_CHECK(r.flags.Bits() == p[1] && r.time == U32(p + 6));
        const bool available = (p[1] & 1) != 0;
        VELK_FUZZ_CHECK(r.flags.IsAvailable() == available);
        VELK_FUZZ_CHECK(r.flags.IsWarning() == ((p[1] & 2) != 0) && r.flags.IsError() == ((p[1] & 4) != 0));
        VELK_FUZZ_CHECK(r.raw == (available ? U32(p + 2) : 0u));
        VELK_FUZZ_CHECK(std::bit_cast<std::uint32_t>(r.value) == r.raw);
        if (available) CheckIntForm(r.value);
    }
    return 0;
}
