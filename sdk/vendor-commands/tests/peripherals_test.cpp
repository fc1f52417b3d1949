// Peripheral and controller requests against the emulated firmware: framing of every request,
// the peripheral models behind them, and the device error categories as the host sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "velk/testing/vendor_fixture.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"

namespace vendortest {
namespace {

namespace vc = velk::usb::vendor_cmd;
namespace fw = velk::emu::firmware;
using UsbSetup = velk::emu::Setup;

// Gives each test a board with known contents: two AXI words, two I2C devices, one EEPROM, one SPI
// device and a 2x3 chip layout. The tests count on these exact addresses, and on everything else
// being absent when they provoke a refusal.
class VendorPeripherals : public VendorTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, since the lines below already use board_.
        VendorTest::SetUp();
        board_->axi->Map(0x21234, 0xCAFE0001);
        // Passing false makes this word read-only: a write ends in a slave error, and reads keep
        // returning 7.
        board_->axi->Map(0x40, 7, false);
        eeprom_ = std::make_shared<fw::I2cRegisterFile>(512);
        // The bus model takes the bare 7-bit address, while requests carry it shifted left with
        // the direction in bit 0: 0x50 is addressed as 0xA0 for a write and 0xA1 for a read.
        board_->i2c->Attach(0x50, eeprom_);
        // A 10-bit device. In a request its top two address bits move to bits 10 and 9 and the
        // direction takes bit 8, so 0x3A5 is written as 0xF6A5 and read as 0xF7A5.
        board_->i2c->Attach(0x3A5, std::make_shared<fw::I2cRegisterFile>(16), true);
        // Only slot 0 gets a memory, so that reading Device3 can serve as the missing-EEPROM case.
        board_->fx3->AttachEeprom(0, std::make_shared<fw::EepromMemory>(0x1000));
        board_->fx3->SetVersion({3, 1, 7, 42});
        board_->fx3->SetId("FX3EMU");
        spi_ = std::make_shared<fw::SpiRecorder>();
        board_->spi->Attach(0, 1, spi_);
        board_->vorn->SetGeometry(2, 3, {1, 2, 3, 4, 5, 6});
        board_->vorn->SetChipId(1, "W0005_E07");
    }
    std::shared_ptr<fw::I2cRegisterFile> eeprom_;
    std::shared_ptr<fw::SpiRecorder> spi_;
};

// Checks category and number together, because the same number means different things in different
// categories. The ASSERT leaves only this helper, so the calling test carries on after an
// unexpected success.
void ExpectCode(const std::error_code& ec, const char* category, int value) {
    ASSERT_TRUE(ec) << "success where " << category << " " << value << " was expected";
    EXPECT_STREQ(ec.category().name(), category);
    EXPECT_EQ(ec.value(), value);
}

TEST_F(VendorPeripherals, RequestFraming) {
    // How many transfers a successful call makes. kPlain and kRead end after one request;
    // kWriteOrDirect is followed by request 0x00, which asks the device for its error. The first
    // two differ only on failure, so this test expects the same count for both.
    enum Path { kPlain, kRead, kWriteOrDirect };
    // One call and the exact setup packet it must put on the bus. The setup fields are request
    // type, request, value, index and length, and out_data is the payload expected for a
    // host-to-device request.
    struct Case {
        const char* name;
        std::function<std::error_code(velk::usb::device::UsbDevice&)> call;
        UsbSetup setup;
        Bytes out_data;
        Path path;
    };
    // The lambdas below capture these by reference, so results outlive the loop and can be checked
    // after it. A variable used by two cases keeps the later result.
    bool pin = false;
    std::uint32_t reg = 0;
    std::string text;
    float f = 0;
    vc::cypress::Version version;
    vc::spi::Stats stats;
    vc::Matrix<std::uint8_t> geometry;
    // The sizes matter, since each buffer length becomes the length field of its request: ram asks
    // for 4 bytes, spi_rx for 3.
    Bytes two = {0xAB, 0xCD}, rx2(2), ram(4), fsr(32, 0x5A), spi_rx(3);
    const vc::spi::SpiBusId bus0(0);
    // The order is part of the test, as all cases act on one board: RAM is written before it is
    // read, the SPI bus is initialised and started before data moves, and the bias is set before
    // it is fetched. Type 0x40 is a vendor request to the device and 0xC0 one from it. A 32-bit
    // address is split with its low half in value and its high half in index: 0x21234 gives 0x1234
    // and 0x0002.
    const Case cases[] = {
        {"gpio set",
         [&](auto& d) { return vc::gpio::SetValue(d, 3, true, kTimeout); },
         {0x40, 0x04, 1, 3, 0},
         {},
         kPlain},
        {"gpio get",
         [&](auto& d) { return vc::gpio::GetValue(d, 3, pin, kTimeout); },
         {0xC0, 0x04, 0, 3, 4},
         {},
         kPlain},
        {"axi read",
         [&](auto& d) { return vc::axi::ReadAddress(d, vc::axi::Address(0x21234), reg, kTimeout); },
         {0xC0, 0xB1, 0x1234, 0x0002, 4},
         {},
         kRead},
        {"axi write",
         [&](auto& d) { return vc::axi::WriteAddress(d, vc::axi::Address(0x21234), 0x01020304, kTimeout); },
         {0x40, 0xB1, 0x1234, 0x0002, 4},
         {4, 3, 2, 1},
         kWriteOrDirect},
        {"axi stream",
         [&](auto& d) { return vc::axi::StreamStart(d, kTimeout); },
         {0x40, 0xB3, 0, 0, 0},
         {},
         kWriteOrDirect},
        {"i2c write 8-bit register",
         [&](auto& d) {
             // The register goes into value, and the index is the address byte with the width flag
             // above it: 0xA0 | 0x100 is 0x1A0. The const-free buffer is the same for both
             // directions; bit 0 of the address decides that this is a write.
             return vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xA0), vc::i2c::RegisterAddress8(0x10), two, kTimeout);
         },
         {0x40, 0x92, 0x10, 0x1A0, 2},
         two,
         kWriteOrDirect},
        {"i2c read 8-bit register",
         [&](auto& d) {
             return vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xA1), vc::i2c::RegisterAddress8(0x10), rx2, kTimeout);
         },
         {0xC0, 0x92, 0x10, 0x1A1, 2},
         {},
         kWriteOrDirect},
        {"i2c read 16-bit register",
         [&](auto& d) {
             // A 16-bit register sets two flag bits, so the index is 0xA1 | 0x300, or 0x3A1. Using
             // the 8-bit type here would change the flags as well as the register range.
             return vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xA1), vc::i2c::RegisterAddress16(0x0102), rx2,
                                      kTimeout);
         },
         {0xC0, 0x92, 0x0102, 0x3A1, 2},
         {},
         kWriteOrDirect},
        {"i2c 10-bit read",
         [&](auto& d) { return vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xF7A5), 0, rx2, 0, kTimeout); },
         {0xC0, 0x92, 0, 0xF7A5, 2},
         {},
         kWriteOrDirect},
        {"ram write",
         [&](auto& d) { return vc::cypress::WriteRam(d, vc::cypress::RamAddr(0x40001234), two, kTimeout); },
         {0x40, 0xA0, 0x1234, 0x4000, 2},
         two,
         kPlain},
        {"ram read",
         [&](auto& d) { return vc::cypress::ReadRam(d, vc::cypress::RamAddr(0x40001234), ram, kTimeout); },
         {0xC0, 0xA0, 0x1234, 0x4000, 4},
         {},
         kPlain},
        {"fx3 id", [&](auto& d) { return vc::cypress::GetId(d, text, kTimeout); }, {0xC0, 0xB0, 0, 0, 8}, {}, kRead},
        {"eeprom write",
         [&](auto& d) {
             // Unlike the RAM requests, the index holds the whole offset inside the memory, here
             // 0x0100, and value stays 0 for Device0.
             return vc::cypress::WriteEeprom(d, vc::cypress::EepromDevice::Device0, 0x0100, two, kTimeout);
         },
         {0x40, 0xBA, 0, 0x0100, 2},
         two,
         kPlain},
        {"eeprom read",
         [&](auto& d) { return vc::cypress::ReadEeprom(d, vc::cypress::EepromDevice::Device0, 0x0100, rx2, kTimeout); },
         {0xC0, 0xBB, 0, 0x0100, 2},
         {},
         kPlain},
        {"fx3 version",
         [&](auto& d) { return vc::cypress::GetVersion(d, version, kTimeout); },
         {0xC0, 0xC8, 0, 0, 8},
         {},
         kRead},
        {"spi init",
         [&](auto& d) { return vc::spi::Init(d, bus0, kTimeout); },
         {0x40, 0xD0, 0, 0, 0},
         {},
         kWriteOrDirect},
        {"spi reset",
         [&](auto& d) { return vc::spi::Reset(d, bus0, kTimeout); },
         {0x40, 0xD1, 0, 0, 0},
         {},
         kWriteOrDirect},
        {"spi self-test",
         [&](auto& d) { return vc::spi::SelfTest(d, bus0, kTimeout); },
         {0x40, 0xD2, 0, 0, 0},
         {},
         kWriteOrDirect},
        {"spi start",
         [&](auto& d) { return vc::spi::Start(d, bus0, kTimeout); },
         {0x40, 0xD3, 1, 0, 0},
         {},
         kWriteOrDirect},
        {"spi stats",
         [&](auto& d) { return vc::spi::GetStats(d, bus0, stats, kTimeout); },
         {0xC0, 0xD4, 0, 0, 24},
         {},
         kRead},
        {"spi clear stats",
         [&](auto& d) { return vc::spi::ClearStats(d, bus0, kTimeout); },
         {0x40, 0xD4, 0, 0, 0},
         {},
         kWriteOrDirect},
        {"spi transmit",
         [&](auto& d) { return vc::spi::Transmit(d, bus0, vc::spi::SpiCs(1), two, kTimeout); },
         {0x40, 0xD5, 1, 0, 2},
         two,
         kWriteOrDirect},
        {"spi receive",
         [&](auto& d) { return vc::spi::Receive(d, bus0, vc::spi::SpiCs(1), spi_rx, kTimeout); },
         {0xC0, 0xD5, 1, 0, 3},
         {},
         kWriteOrDirect},
        {"spi stop",
         [&](auto& d) { return vc::spi::Stop(d, bus0, kTimeout); },
         {0x40, 0xD3, 0, 0, 0},
         {},
         kWriteOrDirect},
        {"bias set",
         [&](auto& d) { return vc::vorn::SetBiasVoltage(d, -50.0f, kTimeout); },
         {0x40, 0x10, 0, 0, 4},
         {0, 0, 0x48, 0xC2},
         kWriteOrDirect},
        {"bias get",
         [&](auto& d) { return vc::vorn::GetBiasVoltage(d, f, kTimeout); },
         {0xC0, 0x10, 0, 0, 4},
         {},
         kRead},
        {"geometry",
         [&](auto& d) { return vc::vorn::ReadChipGeometry(d, geometry, kTimeout); },
         {0xC0, 0x15, 0, 0, 256},
         {},
         kRead},
        {"fsr write",
         [&](auto& d) { return vc::vorn::WriteFsr(d, 1, std::span<std::uint8_t, 32>(fsr.data(), 32), kTimeout); },
         {0x40, 0x16, 0, 0x0100, 32},
         fsr,
         kWriteOrDirect},
        {"fsr read",
         [&](auto& d) { return vc::vorn::ReadFsr(d, 1, std::span<std::uint8_t, 32>(fsr.data(), 32), kTimeout); },
         {0xC0, 0x16, 0, 0x0100, 32},
         {},
         kWriteOrDirect},
        {"chip id",
         [&](auto& d) { return vc::vorn::GetChipId(d, 1, text, kTimeout); },
         {0xC0, 0x18, 0, 0x0100, 33},
         {},
         kRead},
        {"single frame",
         [&](auto& d) { return vc::vorn::AcquireSingleFrame(d, 1.0f, kTimeout); },
         {0x40, 0x19, 0, 0, 4},
         {0, 0, 0x80, 0x3F},
         kWriteOrDirect},
        {"conf matrix",
         [&](auto& d) { return vc::vorn::ConfMatrixWriteBegin(d, kTimeout); },
         {0x40, 0x1A, 0, 0, 0},
         {},
         kWriteOrDirect},
        {"multi frame",
         [&](auto& d) { return vc::vorn::AcquireMultiFrame(d, 2.0f, kTimeout); },
         {0x40, 0x1B, 0, 0, 4},
         {0, 0, 0, 0x40},
         kWriteOrDirect},
        {"abort",
         [&](auto& d) { return vc::vorn::AcquireAbort(d, kTimeout); },
         {0x40, 0x1C, 0, 0, 0},
         {},
         kWriteOrDirect},
    };
    // Called once ahead of the loop, so that any traffic caused by the first call falls before the
    // journal is cleared for the first case.
    Device();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearJournal();
        const std::error_code ec = c.call(Device());
        EXPECT_FALSE(ec) << ec.category().name() << ": " << ec.message();
        const auto requests = VendorRequests();
        // An ASSERT, because requests[0] and requests[1] are indexed below and must exist.
        ASSERT_EQ(requests.size(), c.path == kWriteOrDirect ? 2u : 1u);
        EXPECT_EQ(requests[0].setup, c.setup);
        // Only here did the host choose the bytes. Floats travel as little-endian bit patterns:
        // -50.0f is 0xC2480000 and goes out as 00 00 48 C2.
        if (!c.setup.IsIn()) {
            EXPECT_EQ(requests[0].data, c.out_data);
        }
        // The follow-up is sent even though the call succeeded: for these requests the host asks
        // for the error each time.
        if (c.path == kWriteOrDirect) {
            EXPECT_EQ(requests[1].setup.bRequest, 0x00);
        }
    }
    // What the requests did.
    EXPECT_TRUE(board_->gpio->Get(3));
    EXPECT_TRUE(pin);
    EXPECT_EQ(board_->axi->Read(0x21234), 0x01020304u);
    EXPECT_EQ(board_->axi->StreamStarts(), 1u);
    // The FX3 id was stored in the same string first; the chip id case ran later and replaced it.
    EXPECT_EQ(text, "W0005_E07");
    EXPECT_EQ(version, (vc::cypress::Version{3, 1, 7, 42}));
    EXPECT_EQ(f, -50.0f);
    EXPECT_EQ(stats.transferred, 0u);  // read before the data requests
    // A single entry shows that the receive case was not recorded as a transmission.
    EXPECT_EQ(spi_->Transmitted(), (std::vector<Bytes>{two}));
    EXPECT_EQ(board_->fx3->Ram(0x40001234, 2), two);
    // The read covers four bytes but only two were written, and untouched RAM reads as zero.
    EXPECT_EQ(ram, (Bytes{0xAB, 0xCD, 0, 0}));
    ASSERT_EQ(geometry.Rows(), 2u);
    EXPECT_EQ(geometry[1], (Bytes{4, 5, 6}));
    EXPECT_EQ(board_->vorn->Fsr(1), Bytes(32, 0x5A));
    // The single-frame and the multi-frame request each count once.
    EXPECT_EQ(board_->vorn->Frames(), 2u);
    EXPECT_EQ(board_->vorn->ConfMatrixBegins(), 1u);
    EXPECT_EQ(board_->vorn->Aborts(), 1u);
}

TEST_F(VendorPeripherals, I2cBus) {
    // Placed directly in the model, so the read is tested without relying on a write. An error
    // code that converts to false means success throughout these tests.
    eeprom_->Fill(0x10, Bytes{0x11, 0x22});
    auto& d = Device();
    Bytes data(2);
    EXPECT_FALSE(vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xA1), vc::i2c::RegisterAddress8(0x10), data, kTimeout));
    EXPECT_EQ(data, (Bytes{0x11, 0x22}));
    Bytes w = {7, 8, 9};
    // Offset 0x100 does not fit an 8-bit register, so this write also proves that the 16-bit width
    // reaches the model. The register advances with each byte, which puts the third one, 9, at
    // 0x102.
    EXPECT_FALSE(vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xA0), vc::i2c::RegisterAddress16(0x0100), w, kTimeout));
    EXPECT_EQ(eeprom_->Contents()[0x102], 9);

    // A missing device NACKs its address byte: a failure, never success.
    const std::error_code absent =
        vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xA3), vc::i2c::RegisterAddress8(0), data, kTimeout);
    // 0xA3 addresses device 0x51, where nothing is attached. The position of the refused byte is 0
    // here, yet the code must not be 0, since that would read as success.
    ASSERT_TRUE(absent);
    EXPECT_STREQ(absent.category().name(), "i2c");
    EXPECT_EQ(absent.message(), "slave NACK-ed the zeroth byte of the preamble");
    EXPECT_EQ(absent, std::errc::io_error);
    // A data-phase NACK (write-protected memory).
    eeprom_->SetWriteProtected(true);
    // Here the device acknowledges its address and refuses the data, which gives 8 instead of a
    // preamble position.
    ExpectCode(vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xA0), vc::i2c::RegisterAddress8(0), w, kTimeout), "i2c", 8);

    // A 10-bit address cannot carry register-width flags: refused before sending.
    ClearJournal();
    // The 8-bit register flag 0x100 is the same bit that marks a read in a 10-bit address: 0xF000
    // would become 0xF100 and a write would turn into a read. The empty journal shows that the
    // refusal comes from the host.
    LogCapture log(velk::log::kError);
    EXPECT_EQ(vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xF000), vc::i2c::RegisterAddress8(0), w, kTimeout),
              std::errc::invalid_argument);
    EXPECT_TRUE(VendorRequests().empty());
    EXPECT_TRUE(log.Has(velk::log::kError, "10-bit address 0xF000 cannot carry register-width flags 0x0100"));
    // ... with flags 0 it reaches the 10-bit device (0xF6A5: address 0x3A5, write).
    EXPECT_FALSE(vc::i2c::Transfer(d, vc::i2c::DeviceAddress(0xF6A5), 0, w, 0, kTimeout));
}

TEST_F(VendorPeripherals, DeviceErrorCategories) {
    // What the device reports and what the host must make of it: category, number, text and the
    // one portable condition it should match. An empty equal means that none of the conditions
    // tried below may match.
    struct Case {
        fw::DeviceError error;
        const char* category;  // null: success
        int value;
        const char* message;
        std::optional<std::errc> equal;
    };
    // Numbers are narrowed to a byte, so -1 becomes 255. Where 0 is itself an error, as for i2c
    // and timepix, it is moved to 0x100 to keep it distinct from success. The high byte of a raw
    // source selects the category: 0x0201 is still axi, and 0x0700 is category 7, which the host
    // cannot translate and turns into a protocol error.
    const Case cases[] = {
        {fw::DeviceError::Firmware(-1), "firmware", 255,
         "the requested feature/operation is not enabled in the current configuration",
         std::errc::operation_not_supported},
        {fw::DeviceError::Firmware(69), "firmware", 69, "timeout on relevant operation", std::errc::timed_out},
        {fw::DeviceError::Firmware(32), "firmware", 32, "operation failed because relevant object is not idle or done",
         std::errc::device_or_resource_busy},
        {fw::DeviceError::I2c(5), "i2c", 5, "slave NACK-ed the fifth byte of the preamble", std::errc::io_error},
        {fw::DeviceError::I2c(0), "i2c", 0x100, "slave NACK-ed the zeroth byte of the preamble", std::errc::io_error},
        {fw::DeviceError::Axi(1), nullptr, 0, "", std::nullopt},
        {fw::DeviceError::Raw(3, 0x0201), "axi", 3, "decode error", std::errc::io_error},
        {fw::DeviceError::Axi(2), "axi", 2, "slave error", std::errc::io_error},
        {fw::DeviceError::Xilinx(1451), "xilinx", 1451, "flash is write protected", std::errc::io_error},
        {fw::DeviceError::Xilinx(25), "xilinx", 25, "unknown", std::errc::io_error},
        {fw::DeviceError::Power(1), "power", 1,
         " Output voltage has fallen below 0.35-V level during operation or output didn't reach 0.35-V level in 1 ms "
         "from enable.",
         std::errc::io_error},
        {fw::DeviceError::Power(2), "power", 2, "output current limit is active", std::errc::io_error},
        {fw::DeviceError::Raw(1, 0x0500), nullptr, 0, "", std::nullopt},
        {fw::DeviceError::Timepix(69), "timepix", 69, "operation timed out", std::nullopt},
        {fw::DeviceError::Timepix(2), "timepix", 2, "chip is busy", std::errc::device_or_resource_busy},
        {fw::DeviceError::Timepix(200), "timepix", 200, "unknown(200)", std::nullopt},
        {fw::DeviceError::Timepix(0), "timepix", 0x100, "chip not ready", std::errc::io_error},
        {fw::DeviceError::Raw(0, 0x0412), "generic", EPROTO, nullptr, std::errc::protocol_error},
        {fw::DeviceError::Raw(1, 0x0700), "generic", EPROTO, nullptr, std::errc::protocol_error},
    };
    Device();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.error.code << "/0x" << std::hex << c.error.source);
        // Refuses only the stream-start request with the chosen error. Returning nullopt leaves
        // the others to the board, including request 0x00, through which the host then fetches
        // that error.
        board_->SetHook([&c](const UsbSetup& s, std::span<std::uint8_t>) -> std::optional<fw::Answer> {
            if (s.bRequest != 0xB3) return std::nullopt;
            return fw::Answer::Refuse(c.error);
        });
        // Created anew for each case, so a message logged for an earlier error cannot satisfy the
        // checks below.
        LogCapture log(velk::log::kWarning);
        const std::error_code ec = vc::axi::StreamStart(Device(), kTimeout);
        if (c.category == nullptr) {
            // The device names a successful outcome; only the stall remains.
            EXPECT_EQ(ec, std::errc::io_error);
            EXPECT_STREQ(ec.category().name(), "transfer");
            continue;
        }
        // A failure inside the helper does not end this iteration, so the text and condition
        // checks still run.
        ExpectCode(ec, c.category, c.value);
        if (c.message != nullptr) {
            EXPECT_EQ(ec.message(), c.message);
        }
        // Tries every listed condition, not just the expected one, so a code that matches too much
        // is caught as well. Firmware 69 equals timed_out, while timepix 69 matches none of them
        // despite its similar text.
        for (const auto e :
             {std::errc::io_error, std::errc::device_or_resource_busy, std::errc::timed_out,
              std::errc::operation_not_supported, std::errc::invalid_argument, std::errc::protocol_error}) {
            EXPECT_EQ(ec == e, c.equal && *c.equal == e) << static_cast<int>(e);
        }
        // The resulting code is a bare protocol error that no longer names the category, so the
        // log is where that information has to appear.
        if (c.error.CategoryNumber() == 4) {
            EXPECT_TRUE(log.Has(velk::log::kWarning, "Translation of device errors from the flash memory category"));
        }
        if (c.error.CategoryNumber() == 7) {
            EXPECT_TRUE(log.Has(velk::log::kError, "BUG: Processing of device error category '7' not implemented"));
        }
    }
}

TEST_F(VendorPeripherals, ControllerRefusals) {
    auto& d = Device();
    // Plain requests: a refusal is the stall, and no error is read.
    Bytes four(4);
    // Starts the count of error reads from zero for the two plain requests that follow.
    ClearJournal();
    // The code is the transfer status itself, since a plain request does not go on to ask the
    // device for a reason.
    ExpectCode(vc::cypress::ReadRam(d, vc::cypress::RamAddr(0x10), four, kTimeout), "transfer", LIBUSB_TRANSFER_STALL);
    ExpectCode(vc::cypress::ReadEeprom(d, vc::cypress::EepromDevice::Device3, 0, four, kTimeout), "transfer",
               LIBUSB_TRANSFER_STALL);
    EXPECT_EQ(ErrorReads(), 0u);
    // The board did record why the EEPROM read failed, an unanswered I2C address. Together with
    // the zero count this shows that the reason existed and the host did not fetch it.
    EXPECT_EQ(board_->LastError(), fw::DeviceError::I2c(fw::status::kI2cAddressNack));

    // AXI: unmapped, read-only.
    std::uint32_t v = 0;
    // The two refusals differ: nothing is mapped at 0x999, so decoding fails with 3, while 0x40
    // exists but rejects writes with 2.
    ExpectCode(vc::axi::ReadAddress(d, vc::axi::Address(0x999), v, kTimeout), "axi", 3);
    ExpectCode(vc::axi::WriteAddress(d, vc::axi::Address(0x40), 1, kTimeout), "axi", 2);
    // Reading back 7 confirms that the refused write changed nothing, and that an earlier error
    // does not leak into a later successful call.
    EXPECT_FALSE(vc::axi::ReadAddress(d, vc::axi::Address(0x40), v, kTimeout));
    EXPECT_EQ(v, 7u);

    // SPI: the driver's statuses.
    const vc::spi::SpiBusId bus0(0), bus9(9);
    // The SPI calls from here on walk one bus through its states, so their order cannot be
    // changed: start before init fails with 1, transmit before start with 6, and a second start
    // with 5.
    ExpectCode(vc::spi::Init(d, bus9, kTimeout), "xilinx", 2);
    ExpectCode(vc::spi::Start(d, bus0, kTimeout), "xilinx", 1);  // not initialised
    EXPECT_FALSE(vc::spi::Init(d, bus0, kTimeout));
    Bytes data = {1, 2, 3};
    const std::error_code stopped = vc::spi::Transmit(d, bus0, vc::spi::SpiCs(1), data, kTimeout);
    ExpectCode(stopped, "xilinx", 6);
    EXPECT_EQ(stopped.message(), "device is already stopped");
    EXPECT_FALSE(vc::spi::Start(d, bus0, kTimeout));
    ExpectCode(vc::spi::Start(d, bus0, kTimeout), "xilinx", 5);
    // The bus is running by now, so the chip select is the cause: the fixture attached a device to
    // 1 only.
    ExpectCode(vc::spi::Transmit(d, bus0, vc::spi::SpiCs(4), data, kTimeout), "xilinx", 1155);
    // One byte fewer than will be requested. The receive still succeeds, and the missing third
    // byte reads as 0xFF.
    const Bytes answer = {9, 8};
    spi_->QueueResponse(answer);
    Bytes rx(3);
    EXPECT_FALSE(vc::spi::Receive(d, bus0, vc::spi::SpiCs(1), rx, kTimeout));
    EXPECT_EQ(rx, (Bytes{9, 8, 0xFF}));
    vc::spi::Stats stats;
    EXPECT_FALSE(vc::spi::GetStats(d, bus0, stats, kTimeout));
    // Only the 3-byte receive counts; the two refused transmits, also 3 bytes each, add nothing.
    EXPECT_EQ(stats.transferred, 3u);
    EXPECT_EQ(stats.interrupts, 1u);
    // Six different values reveal swapped fields, which the mostly zero counters of a real run
    // would hide. They also give the clear below something to erase.
    board_->spi->SetStats(0, {1, 2, 3, 4, 5, 6});
    EXPECT_FALSE(vc::spi::GetStats(d, bus0, stats, kTimeout));
    EXPECT_EQ(stats, (vc::spi::Stats{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(vc::spi::ClearStats(d, bus0, kTimeout));
    EXPECT_FALSE(vc::spi::GetStats(d, bus0, stats, kTimeout));
    EXPECT_EQ(stats, vc::spi::Stats{});
    // Makes the model fail its self-test, so the error comes from the test outcome and not from
    // the state of the bus.
    board_->spi->SetSelfTestPasses(0, false);
    ExpectCode(vc::spi::SelfTest(d, bus0, kTimeout), "xilinx", 17);

    // Vorn back-end.
    ExpectCode(vc::vorn::SetBiasVoltage(d, 900.0f, kTimeout), "firmware", 64);
    // NaN compares false with every limit, so a plain test for too large or too small would accept
    // it. It must be refused with the same code as 900 V.
    ExpectCode(vc::vorn::SetBiasVoltage(d, std::numeric_limits<float>::quiet_NaN(), kTimeout), "firmware", 64);
    std::string id;
    // Chip 1 is accepted in the framing test, while index 6 gets 75 both here and for the register
    // read below.
    ExpectCode(vc::vorn::GetChipId(d, 6, id, kTimeout), "firmware", 75);
    Bytes fsr(32);
    ExpectCode(vc::vorn::ReadFsr(d, 6, std::span<std::uint8_t, 32>(fsr.data(), 32), kTimeout), "firmware", 75);
}

TEST_F(VendorPeripherals, ChipGeometryBeyondTheReply) {
    // 16 x 16 needs 256 cells, but the 256-byte reply spends 8 bytes on rows and columns and has
    // room for 248.
    board_->vorn->SetGeometry(16, 16, std::vector<std::uint8_t>(256, 1));
    LogCapture log(velk::log::kError);
    // Starts as 1x1 so that the row count at the end can show that a rejected reply leaves the
    // caller's matrix alone.
    vc::Matrix<std::uint8_t> geometry(1, 1);
    // Undecodable, and the device reports no error: not a success.
    EXPECT_EQ(vc::vorn::ReadChipGeometry(Device(), geometry, kTimeout), std::errc::protocol_error);
    EXPECT_TRUE(log.Has(velk::log::kError, "Received invalid chip count from the device: 256 > 248"));
    EXPECT_EQ(geometry.Rows(), 1u);
    // A read that cannot be decoded does make the host ask for the device's error, unlike the
    // successful reads, which end after one request.
    EXPECT_EQ(ErrorReads(), 1u);
}

TEST_F(VendorPeripherals, ResetLeavesTheBus) {
    auto& d = Device();
    EXPECT_FALSE(vc::cypress::Reset(d, kTimeout));
    const auto requests = VendorRequests();
    // No error read may follow, because the device is about to leave the bus and could not answer
    // it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].setup, (UsbSetup{0xC0, 0xE0, 0, 0, 0}));
    EXPECT_EQ(board_->fx3->Resets(), 1u);
    // The unplug may come after the reset call has returned, so the test waits for it; otherwise
    // the next request could still find the device present.
    ASSERT_TRUE(WaitFor([&] { return !emu_->IsPlugged(); }));
    std::uint32_t v = 0;
    // The address is one the board maps, so only the missing device can explain the failure. The
    // caller must be able to recognise it as no_such_device and not as a general transfer error.
    const std::error_code gone = vc::axi::ReadAddress(d, vc::axi::Address(0x21234), v, kTimeout);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone, std::errc::no_such_device) << gone.category().name() << ": " << gone.message();
}

}  // namespace
}  // namespace vendortest
