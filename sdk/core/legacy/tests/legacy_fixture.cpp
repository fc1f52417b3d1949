/*
 * Gathers log lines from a callback so that tests can wait for them, and plugs emulated boards and
 * opens contexts for the legacy tests. Contexts made here are kept in contexts_, and TearDown
 * deletes those still listed before it takes down the bus. A test that deletes one early must use
 * Delete, or TearDown deletes it again.
 */
#include "legacy_fixture.hpp"
#include "velk/testing/wait.hpp"

#include <algorithm>
#include <chrono>

namespace legacytest {

void LogLines::Fn(const char* text, int level, void* user) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(level, text);
    self->changed_.notify_all();
}

bool LogLines::WaitFor(const std::string& text) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a line logged earlier counts too. False means the
    // time ran out.
    return changed_.wait_for(lock, velk::testing::kWaitBound, [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& line) { return line.second.find(text) != std::string::npos; });
    });
}

std::vector<std::pair<int, std::string>> LogLines::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void LegacyTest::TearDown() {
    for (velk_ctx* ctx : contexts_)
        EXPECT_EQ(velk_ctx_delete(ctx), 0);
    contexts_.clear();
    BusTest::TearDown();
}

std::shared_ptr<boards::ReadoutBoard> LegacyTest::Plug(boards::BoardKind kind, std::string serial) {
    auto board = boards::MakeBoard(kind, {.serial = std::move(serial)});
    bus().Plug(board);
    return board;
}

velk_ctx* LegacyTest::NewCtx() {
    velk_ctx* ctx = velk_ctx_new();
    EXPECT_NE(ctx, nullptr);
    if (ctx != nullptr) contexts_.push_back(ctx);
    return ctx;
}

velk_ctx* LegacyTest::OpenCtx(const char* serial) {
    velk_ctx* ctx = NewCtx();
    // Replaces the script sleep with an empty function before the open, so scripts that call it do
    // not wait.
    EXPECT_EQ(velk_script_run(ctx, "Std.sleep = function(s) end"), 0);
    EXPECT_EQ(velk_dev_open(ctx, (std::string("usb:sn:") + serial).c_str()), 0);
    return ctx;
}

void LegacyTest::Delete(velk_ctx* ctx) {
    EXPECT_EQ(velk_ctx_delete(ctx), 0);
    std::erase(contexts_, ctx);
}

}  // namespace legacytest
