#pragma once

// Helpers of the pipeline tests: slices over arenas, and running a pipeline to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "tpx3_pipeline/arena.hpp"
#include "tpx3_pipeline/pipeline/factory.hpp"
#include "tpx3_pipeline/pipeline/items.hpp"

namespace pipeline_test {

using tpx3_pipeline::Arena;
using tpx3_pipeline::ArenaSlice;
using tpx3_pipeline::common::Command;
using tpx3_pipeline::common::DataEntry;

// An arena holding a copy of bytes (at least one page of it).
inline std::shared_ptr<Arena> ArenaWith(std::span<const std::byte> bytes) {
    constexpr std::uint64_t kBlock = 0x3000;
    const std::uint64_t blocks = std::max<std::uint64_t>(1, (bytes.size() + kBlock - 1) / kBlock);
    auto arena = std::make_shared<Arena>(Arena::Settings{kBlock, blocks * kBlock});
    if (!bytes.empty()) std::memcpy(arena->Data(), bytes.data(), bytes.size());
    return arena;
}

// A data entry over bytes [offset, offset + length) of an arena.
inline DataEntry EntryOver(const std::shared_ptr<Arena>& arena, std::size_t offset, std::size_t length, bool last) {
    DataEntry e;
    e.kind = last ? Command::EndOfShutter : Command::Data;
    e.slice = std::make_unique<ArenaSlice>(ArenaSlice{arena, arena->Data() + offset, length});
    return e;
}

// A data entry over its own copy of bytes.
inline DataEntry Entry(std::span<const std::byte> bytes, bool last = false) {
    return EntryOver(ArenaWith(bytes), 0, bytes.size(), last);
}

// Starts the pipeline, pushes the entries, stops it and returns every output up to the first end
// item (Stop or Terminate), which is the last element. A thread takes the outputs meanwhile, as
// the Processing thread of an acquisition does.
template <typename P>
std::vector<typename P::Output> RunToEnd(P& pipeline, std::vector<DataEntry> entries) {
    std::vector<typename P::Output> outputs;
    pipeline.Start();
    std::thread consumer([&] {
        for (;;) {
            auto item = pipeline.Pop();
            const bool end = tpx3_pipeline::common::IsEnd(item.kind);
            outputs.push_back(std::move(item));
            if (end) return;
        }
    });
    for (auto& e : entries)
        EXPECT_TRUE(pipeline.Push(std::move(e)));
    try {
        pipeline.Stop();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "pipeline failed: " << e.what();
    }
    consumer.join();  // a failed run ends with a Terminate item
    return outputs;
}

}  // namespace pipeline_test
