#pragma once

// Contexts that drive an emulated read-out board, opened and powered through the C functions.

#include <memory>
#include <string>

#include "capi_fixture.hpp"

namespace capitest {

class BoardCapiTest : public CapiTest {
protected:
    // Plugs the board, creates a context for it and opens it; the power scripts' waits cost no
    // time.
    velksdk_dev_ctx* OpenBoard(boards::BoardKind kind, const char* serial = "EMU00001");
    // OpenBoard, then every unit powered with velksdk_dev_power_up.
    velksdk_dev_ctx* OpenPowered(boards::BoardKind kind, const char* serial = "EMU00001");

    std::shared_ptr<boards::ReadoutBoard> board_;
};

}  // namespace capitest
