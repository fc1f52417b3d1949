/*
 * Exercises the virtual memory functions against the real kernel: page size, the life of a range
 * from mapping to unmapping, and failure reports. The failure test collects log text through a
 * callback, because commit, decommit and unmap return nothing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/alloc/utils.hpp"
#include "velk/log.hpp"

namespace {

using namespace velk::alloc::utils;

struct Lines {
    std::mutex mutex;
    std::vector<std::string> text;
    static void Fn(void* user, const velk::log::Message& m) {
        auto* l = static_cast<Lines*>(user);
        std::lock_guard lock(l->mutex);
        l->text.emplace_back(m.message);
    }
};

TEST(Memory, PageSizeIsTheSystemsFromEveryThread) {
    std::vector<std::thread> threads;
    // Sized before the threads use it; each thread writes its own element, so no lock is needed.
    std::vector<std::size_t> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = PageSize(); });
    for (auto& t : threads)
        t.join();
    for (auto s : seen)
        EXPECT_EQ(s, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

TEST(Memory, CommitDecommitKeepsTheRangeMappedAndZero) {
    const std::size_t len = 1 << 20;
    auto* p = static_cast<std::uint8_t*>(MemoryMap(len));
    ASSERT_NE(p, nullptr);
    MemoryCommit(p, len);
    // Fills the range with a nonzero byte so that the zeros read later must come from the
    // decommit. The loop then samples one byte per 4096, 256 positions in the 1 MiB range.
    std::memset(p, 0xA5, len);
    EXPECT_EQ(p[len - 1], 0xA5);
    MemoryDecommit(p, len);
    for (std::size_t i = 0; i < len; i += 4096)
        ASSERT_EQ(p[i], 0) << i;
    p[17] = 1;  // still mapped and writable
    MemoryUnmap(p, len);
}

TEST(Memory, FailuresReturnNullOrLog) {
    Lines lines;
    velk::log::AddCallback("mem", &Lines::Fn, &lines, velk::log::kError);
    // No address space can hold this length, so the mapping fails.
    EXPECT_EQ(MemoryMap(std::numeric_limits<std::size_t>::max()), nullptr);
    EXPECT_TRUE(lines.text.empty());  // mapping failures are not logged

    // An address that is not page aligned is refused by both madvise and munmap.
    auto* p = static_cast<std::uint8_t*>(MemoryMap(PageSize()));
    ASSERT_NE(p, nullptr);
    MemoryCommit(p + 1, 16);
    MemoryDecommit(p + 1, 16);
    MemoryUnmap(p + 1, 16);
    // The three misaligned calls changed nothing, so the page is still mapped here and this call
    // succeeds without adding a fourth message.
    MemoryUnmap(p, PageSize());
    // Unregisters before lines goes out of scope and before the size assertion can leave the
    // function.
    velk::log::RemoveCallback("mem");
    ASSERT_EQ(lines.text.size(), 3u);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text.
    EXPECT_EQ(lines.text[0].rfind("Failed to commit virtual memory at ", 0), 0u);
    EXPECT_EQ(lines.text[1].rfind("Failed to de-commit virtual memory at ", 0), 0u);
    EXPECT_EQ(lines.text[2].rfind("Failed to unmap virtual memory at ", 0), 0u);
    EXPECT_NE(lines.text[0].find("Invalid argument."), std::string::npos);
}

}  // namespace
