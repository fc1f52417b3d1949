#pragma once

// What the legacy interface's tests share: emulated read-out boards, legacy contexts deleted at
// the end of the test, and a log callback that collects the lines of a context.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velk/emu/firmware/boards/readout_board.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/testing/log_capture.hpp"
#include "velksdk/legacy.h"

namespace legacytest {

namespace boards = velk::emu::firmware::boards;

// The lines a legacy log callback received, with their levels.
class LogLines {
public:
    static void Fn(const char* text, int level, void* user);
    // Waits until a line containing text arrived.
    bool WaitFor(const std::string& text);
    std::vector<std::pair<int, std::string>> Lines() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, std::string>> lines_;
};

class LegacyTest : public velk::emu::BusTest {
protected:
    // First member: sees the library's lines from before SetUp to after TearDown, prints them if the test failed.
    velk::testing::FailureLog failure_log_;

    void TearDown() override;

    std::shared_ptr<boards::ReadoutBoard> Plug(boards::BoardKind kind, std::string serial = "EMU00001");
    // A new legacy context; the test fails when there is none.
    velk_ctx* NewCtx();
    // A new context opened on the board with the serial; the power scripts' waits cost no time.
    velk_ctx* OpenCtx(const char* serial = "EMU00001");
    // Deletes one of the test's contexts before the end of the test.
    void Delete(velk_ctx* ctx);
    // A log collector that outlives every context of the test.
    LogLines& NewLog() { return logs_.emplace_back(); }

    std::deque<LogLines> logs_;  // destroyed after TearDown deleted the contexts
    std::vector<velk_ctx*> contexts_;
};

}  // namespace legacytest
