/*
 * Gives a test a context opened, and on request powered, on a newly plugged board. The plug comes
 * first because the open finds the board by serial; failed expectations are recorded and the
 * handle is returned anyway.
 */
#include "board_fixture.hpp"

#include <string>

namespace capitest {

velksdk_dev_ctx* BoardCapiTest::OpenBoard(boards::BoardKind kind, const char* serial) {
    board_ = PlugReadout(kind, serial);
    velksdk_dev_ctx* handle = NewContext((std::string("usb:sn:") + serial).c_str());
    // The power scripts' waits cost no time.
    EXPECT_EQ(velksdk_script_execute(handle, "Std.sleep = function(s) end"), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    return handle;
}

velksdk_dev_ctx* BoardCapiTest::OpenPowered(boards::BoardKind kind, const char* serial) {
    velksdk_dev_ctx* handle = OpenBoard(kind, serial);
    EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_SUCCESS);
    return handle;
}

}  // namespace capitest
