// libFuzzer target of the processor-id list parser: the first byte gives the number of processors
// (0 to 239 as it stands, 240 to 255 for counts around the 65536 ids a set can hold), the rest is
// the text. The ids and every warning must be those of an
// independent reading; the ids are sorted, distinct, below the processor count and never empty.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_set_model.hpp"
#include "velk/fuzz/check.hpp"
#include "velk/log.hpp"
#include "velk/sdk/config.hpp"

namespace {

std::vector<std::string> g_warnings;
int g_other_lines = 0;

void Collect(void*, const velk::log::Message& m) {
    if (m.verbosity == velk::log::kWarning)
        g_warnings.emplace_back(m.message);
    else
        ++g_other_lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::log::SetStderrVerbosity(-9);
    velk::log::AddCallback("fuzz", &Collect, nullptr, velk::log::kDebug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned processors = data[0] < 0xF0 ? data[0] : 0x10000 - 8 + (data[0] - 0xF0);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    g_warnings.clear();
    g_other_lines = 0;
    const velk::sdk::CoreSet set(text, processors);
    const velk_fuzz::CoreSetModel model = velk_fuzz::ModelCoreSet(text, processors);

    const auto ids = set.Get();
    VELK_FUZZ_CHECK(!ids.empty());
    const unsigned n = processors == 0 ? 1 : processors;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        VELK_FUZZ_CHECK(ids[i] < n);
        VELK_FUZZ_CHECK(i == 0 || ids[i - 1] < ids[i]);
    }
    VELK_FUZZ_CHECK(std::vector<std::uint16_t>(ids.begin(), ids.end()) == model.ids);
    VELK_FUZZ_CHECK(g_warnings == model.warnings);
    VELK_FUZZ_CHECK(g_other_lines == 0);
    return 0;
}
