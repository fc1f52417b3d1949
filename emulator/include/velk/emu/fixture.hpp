#pragma once

// GoogleTest fixture: every test gets its own Bus, created before the test body and destroyed
// after it. Plug devices first, then create the libusb context (or the SDK object that owns one),
// and release it before the test ends: Bus -> Plug -> libusb_init ... libusb_exit -> ~Bus.
//
//   class MyTest : public velk::emu::BusTest {};
//   TEST_F(MyTest, Reads) {
//       auto dev = PlugBoard();                      // default board 1209:AD0E
//       auto source = std::make_shared<velk::emu::QueueSource>();
//       dev->GetModel()->SetInSource(0x81, source);
//       ... libusb_init / transfers / libusb_exit ...
//   }
//
// The binary must link the umockdev preload first: velk_add_gtest(... UMOCKDEV ...).

#include <gtest/gtest.h>

#include <memory>

#include "velk/emu/bus.hpp"

namespace velk::emu {

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { bus_ = std::make_unique<Bus>(Options()); }
    void TearDown() override { bus_.reset(); }

    // Override to change the bus options of a test suite.
    virtual BusOptions Options() const { return BusOptions(); }

    Bus& bus() { return *bus_; }

    // Plugs a plain Model built from `spec` (default: 1209:AD0E at high speed).
    std::shared_ptr<Device> PlugBoard(DeviceSpec spec = DeviceSpec::Default(), PlugOptions options = {}) {
        return bus_->Plug(std::make_shared<Model>(std::move(spec)), options);
    }
    // Plugs a given model.
    std::shared_ptr<Device> PlugModel(std::shared_ptr<Model> model, PlugOptions options = {}) {
        return bus_->Plug(std::move(model), options);
    }

private:
    std::unique_ptr<Bus> bus_;
};

}  // namespace velk::emu
