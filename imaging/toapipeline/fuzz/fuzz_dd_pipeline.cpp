// libFuzzer target of the data-driven chain: conversion with time extension (the pipeline's
// conversion step) and the sorter (its pre-sort and main sort steps), fed a sequence of entries:
//
//   header byte h: h & 7 = 5 Stop, 6 Terminate, 7 next kernel (auto, scalar, AVX2, AVX-512 in turn);
//   otherwise a slice, EndOfShutter when h & 8, of (next byte) packets plus (h >> 4) - 10 tail bytes
//   when h >> 4 >= 10, taken from what follows. The input ends with a Stop.
//
// A reference model (per-packet extension as documented) predicts every block: its packets, TDC lists and shutter start, the converter's
// state, and the exception with its text for a block that must fail, after which the converter
// state must be as it was. The model sorter predicts the blocks released on each entry: the
// packets of all held blocks as one stable sequence by time, the block counts, shutter starts,
// TDC lists and flags kept; after the Stop every converted packet has been released once.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tpx3_pipeline/detail/convert_kernels.hpp"
#include "tpx3_pipeline/pipeline/items.hpp"
#include "tpx3_pipeline/pipeline/steps.hpp"
#include "velk/fuzz/check.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/log.hpp"

namespace {

using namespace tpx3_pipeline;
using common::Command;
using raw_pkt_converter::dd_toa_tot::Packet;
using raw_pkt_converter::dd_toa_tot::PacketView;

constexpr std::uint64_t kAllOnes = 0xFFFFFFFFFFFFull;
constexpr std::uint64_t kWindow = 0x7FFF0;

std::uint64_t Word(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 5; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Extended coarse time of a pixel: the value with low 16 bits c in the window of 65536 ticks
// centred on L (L - 0x8000 ... L + 0x7FFF), the window held at 0 and above.
std::uint64_t PixelTime(std::uint64_t last, std::uint32_t c) {
    const std::uint64_t base = last >= 0x8000 ? last - 0x8000 : 0;
    return base + ((c - base) & 0xFFFF);
}

// Extended control time: the smallest value with low 32 bits t not below max(L - 0x7FFF, 0).
std::uint64_t ControlTime(std::uint64_t last, std::uint32_t t) {
    const std::uint64_t floor = last > 0x7FFF ? last - 0x7FFF : 0;
    const std::uint64_t candidate = (floor & ~0xFFFFFFFFull) | t;
    return candidate >= floor ? candidate : candidate + 0x100000000ull;
}

struct Block {
    std::vector<Packet> packets;
    std::uint64_t shutter_start = 0;
    std::array<std::vector<std::uint64_t>, 3> tdc;
    bool ends_shutter = false;
    friend bool operator==(const Block&, const Block&) = default;
};

struct ConverterState {
    std::uint64_t last = 0;
    std::uint64_t shutter_start = 0;
    bool need = true;
    friend bool operator==(const ConverterState&, const ConverterState&) = default;
};

// What converting a slice must give.
struct Prediction {
    std::optional<std::string> error;  // the exception's text
    Block block;
    ConverterState after;
};

Prediction Predict(const std::uint8_t* bytes, std::size_t length, const ConverterState& before) {
    Prediction p;
    ConverterState s = before;
    const std::size_t n = length / 6;
    if (s.need && n != 0) {
        // The shutter start comes from the first control packet that carries a time (the
        // all-ones word is none).
        std::size_t i = 0;
        while (i < n && ((Word(bytes + 6 * i) >> 46) != 3 || Word(bytes + 6 * i) == kAllOnes))
            ++i;
        if (i == n) {
            p.error = "Timepix3 buffer is too short to contain a single packet";
            return p;
        }
        const std::uint64_t v = Word(bytes + 6 * i);
        s.shutter_start = ControlTime(s.last, static_cast<std::uint32_t>(v)) * 16;
        s.need = false;
        if (s.last == 0) s.last = s.shutter_start >> 4;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t v = Word(bytes + 6 * i);
        switch (v >> 46) {
            case 0: {
                s.last = PixelTime(s.last, static_cast<std::uint32_t>(v >> 4) & 0xFFFF);
                p.block.packets.emplace_back(static_cast<std::uint32_t>(v >> 30) & 0xFFFF,
                                             static_cast<std::uint32_t>(v >> 20) & 0x3FF, s.last * 16 + (v & 0xF));
                break;
            }
            case 1: p.error = "Encountered Timepix3 packet with unsupported header CFG"; return p;
            case 2: p.error = "Encountered Timepix3 packet with unsupported header UNKNOWN"; return p;
            case 3: {
                if (v == kAllOnes) break;
                const auto t = static_cast<std::uint32_t>(v);
                const unsigned flags = (v >> 36) & 7;
                if (flags == 0) {
                    s.last = ControlTime(s.last, t);
                    break;
                }
                for (int k = 0; k < 3; ++k)
                    if (flags & (1u << k)) p.block.tdc[k].push_back(ControlTime(s.last, t) * 16);
                break;
            }
        }
    }
    p.block.shutter_start = s.shutter_start;
    p.after = s;
    return p;
}

ConverterState StateOf(const ExtendToasStep& step) {
    const auto& c = step.GetConverter();
    return {c.GetLastToa().get(), c.ShutterStart(), c.NeedShutterStart()};
}

Block BlockOf(const PacketView& view) {
    Block b;
    const auto packets = view.Packets();
    b.packets.assign(packets.begin(), packets.end());
    b.shutter_start = view.shutter_start;
    b.tdc = view.tdc;
    b.ends_shutter = view.ends_shutter;
    return b;
}

// The sorter as documented: blocks in arrival order; releasing sorts all held packets as one
// stable sequence and hands out the oldest blocks.
class ModelSorter {
public:
    void Push(Block b) { held_.push_back(std::move(b)); }

    // Where a push lets the sorter release: the position of the newest block that ends more than
    // the window before the newest block's first time (nothing while that time is below the
    // window). The blocks before it are released; at position 0 none is, but all are sorted.
    std::optional<std::size_t> Sortable() const {
        if (held_.size() < 2) return std::nullopt;
        const Block& newest = held_.back();
        const std::uint64_t a = newest.packets.empty() ? newest.shutter_start : newest.packets.front().Toa();
        if (a < kWindow) return std::nullopt;
        for (std::size_t i = held_.size(); i-- > 0;) {
            const std::uint64_t b = held_[i].packets.empty() ? a : held_[i].packets.back().Toa();
            if (b < a - kWindow) return i;
        }
        return std::nullopt;
    }

    std::vector<Block> Release(std::size_t blocks) {
        std::vector<Packet> all;
        for (const Block& b : held_)
            all.insert(all.end(), b.packets.begin(), b.packets.end());
        std::stable_sort(all.begin(), all.end(), [](const Packet& x, const Packet& y) { return x.Toa() < y.Toa(); });
        std::size_t at = 0;
        for (Block& b : held_) {
            std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(at), b.packets.size(), b.packets.begin());
            at += b.packets.size();
        }
        std::vector<Block> released(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(blocks));
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(blocks));
        return released;
    }
    std::size_t Held() const { return held_.size(); }

private:
    std::vector<Block> held_;
};

struct Chain {
    ExtendToasStep convert;
    SortToasStep sort;
    ModelSorter model;
    ConverterState state;
    std::size_t converted = 0;  // packets pushed into the sorter
    std::size_t released = 0;   // packets handed out by it
};

void CheckRelease(Chain& chain, const common::SortToasOutput& out, std::optional<std::size_t> blocks) {
    const std::vector<Block> expected = blocks ? chain.model.Release(*blocks) : std::vector<Block>();
    VELK_FUZZ_CHECK(out.blocks.size() == expected.size());
    std::size_t i = 0;
    for (const PacketView& view : out.blocks) {
        const Block got = BlockOf(view);
        VELK_FUZZ_CHECK(got == expected[i++]);
        chain.released += got.packets.size();
    }
    VELK_FUZZ_CHECK(chain.sort.Sorter().BlockCount() == chain.model.Held());
}

void End(Chain& chain, Command kind) {
    common::DataEntry entry;
    entry.kind = kind;
    common::ExtendToasOutput converted = chain.convert.Convert(std::move(entry));
    VELK_FUZZ_CHECK(!converted.block && converted.kind == kind);
    chain.state = ConverterState{};
    VELK_FUZZ_CHECK(StateOf(chain.convert) == chain.state);
    const common::SortToasOutput out = chain.sort.MainSort(SortToasStep::PreSort(std::move(converted)));
    VELK_FUZZ_CHECK(out.kind == kind);
    CheckRelease(chain, out, chain.model.Held());
    VELK_FUZZ_CHECK(chain.sort.Sorter().Empty() && chain.released == chain.converted);
}

void Slice(Chain& chain, Command kind, const std::uint8_t* bytes, std::size_t length) {
    Prediction p = Predict(bytes, length, chain.state);

    common::DataEntry entry;
    entry.kind = kind;
    entry.slice = std::make_unique<ArenaSlice>(ArenaSlice{nullptr, reinterpret_cast<const std::byte*>(bytes), length});
    std::optional<common::ExtendToasOutput> converted;
    try {
        converted = chain.convert.Convert(std::move(entry));
    } catch (const std::exception& e) {
        VELK_FUZZ_CHECK(p.error && *p.error == e.what());
        VELK_FUZZ_CHECK(StateOf(chain.convert) == chain.state);
        return;
    }
    VELK_FUZZ_CHECK(!p.error && converted->kind == kind && converted->block);
    if (kind == Command::EndOfShutter) {
        p.block.ends_shutter = true;
        p.after.need = true;
    }
    const Block got = BlockOf(*converted->block);
    VELK_FUZZ_CHECK(got.packets.size() <= length / 6);
    VELK_FUZZ_CHECK(got == p.block);
    chain.state = p.after;
    VELK_FUZZ_CHECK(StateOf(chain.convert) == chain.state);

    common::ExtendToasOutput sorted = SortToasStep::PreSort(std::move(*converted));
    Block presorted = BlockOf(*sorted.block);
    VELK_FUZZ_CHECK(std::is_sorted(presorted.packets.begin(), presorted.packets.end(),
                                   [](const Packet& x, const Packet& y) { return x.Toa() < y.Toa(); }));
    VELK_FUZZ_CHECK(std::is_permutation(presorted.packets.begin(), presorted.packets.end(), got.packets.begin(),
                                        got.packets.end()));
    chain.converted += presorted.packets.size();
    chain.model.Push(std::move(presorted));
    const std::optional<std::size_t> sortable = chain.model.Sortable();
    const common::SortToasOutput out = chain.sort.MainSort(std::move(sorted));
    VELK_FUZZ_CHECK(out.kind == kind);
    CheckRelease(chain, out, sortable);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using detail::ConvertKernel;
    ConvertKernel kernel = ConvertKernel::Auto;
    detail::ForceKernel(kernel);
    Chain chain;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t h = data[at++];
        switch (h & 7) {
            case 5: End(chain, Command::Stop); continue;
            case 6: End(chain, Command::Terminate); continue;
            case 7:
                kernel = kernel == ConvertKernel::Auto     ? ConvertKernel::Scalar
                         : kernel == ConvertKernel::Scalar ? ConvertKernel::Avx2
                         : kernel == ConvertKernel::Avx2   ? ConvertKernel::Avx512
                                                           : ConvertKernel::Auto;
                detail::ForceKernel(kernel);
                continue;
            default: break;
        }
        const std::size_t packets = at < size ? data[at++] : 0;
        const std::size_t tail = (h >> 4) >= 10 ? (h >> 4) - 10 : 0;
        const std::size_t length = std::min(packets * 6 + tail, size - at);
        Slice(chain, h & 8 ? Command::EndOfShutter : Command::Data, data + at, length);
        at += length;
    }
    End(chain, Command::Stop);
    detail::ForceKernel(ConvertKernel::Auto);
    return 0;
}
