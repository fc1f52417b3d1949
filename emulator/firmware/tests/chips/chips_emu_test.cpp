// The emulated Timepix chips through the vendor-command requests and the bulk endpoints.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <memory>
#include <variant>
#include <vector>

#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/device.hpp"
#include "velk/usb/vendor_cmd/items.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"

namespace {

namespace chips = velk::emu::firmware::chips;
namespace vc = velk::usb::vendor_cmd;
using velk::usb::device::BulkEndpoint;
using velk::usb::device::UsbDevice;
// Requests expected to be refused get this bound too.
constexpr std::chrono::duration<double> kTimeout{velk::testing::kWaitBound};  // a command that is expected to succeed

// Plugs an emulated board carrying one chip model into the emulated bus and opens it through the
// SDK. Tests send vendor requests and bulk transfers through device, then look straight into chip
// to see what the model made of them.
template <typename Chip>
class ChipEmuTest : public velk::emu::BusTest {
protected:
    // The order matters: the bus comes up first, then the model is plugged in, and only then does
    // the SDK look for a board to open.
    void SetUp() override {
        velk::emu::BusTest::SetUp();
        chip = std::make_shared<Chip>();
        board = std::make_shared<chips::ChipBoard>(chip);
        PlugModel(board);
        context = velk::testing::MakeUsbContext();
        device = velk::testing::OpenOnlyBoard(*context);
    }
    // Undoes SetUp in reverse: the device goes before the context it was opened from, and the bus
    // goes last. The null check covers a SetUp that stopped before the board was open.
    void TearDown() override {
        if (device) (void)device->Close();
        device.reset();
        context.reset();
        velk::emu::BusTest::TearDown();
    }

    // Resolves the name in the plugged board's own item table. The result is dereferenced
    // unchecked, so the name must exist for the chip under test.
    vc::command::CmdId Cmd(const char* name) { return vc::command::CmdId(*board->items->CommandId(name)); }
    vc::state::StateId State(const char* name) { return vc::state::StateId(*board->items->StateId(name)); }
    // The error code converts to true on failure, so ASSERT_FALSE around a call means accepted and
    // EXPECT_TRUE means refused.
    std::error_code Out(const char* name, std::vector<std::uint8_t> data) {
        return vc::command::InvokeDataOut(*device, Cmd(name), data, kTimeout);
    }
    // Walks the endpoint variants for a bulk one with this address; throwing lets the function
    // return a reference without a null case.
    BulkEndpoint& Bulk(std::uint8_t address) {
        for (auto& e : device->GetEndpoints())
            if (auto* b = std::get_if<BulkEndpoint>(&e); b && b->GetAddress() == address) return *b;
        throw std::runtime_error("no endpoint");
    }

    std::shared_ptr<Chip> chip;
    std::shared_ptr<chips::ChipBoard> board;
    std::unique_ptr<velk::usb::device::UsbContext> context;
    std::shared_ptr<UsbDevice> device;
};

using Tpx2Emu = ChipEmuTest<chips::Timepix2Chip>;
using Tpx3Emu = ChipEmuTest<chips::Timepix3Chip>;

// The DAC is 10 bits wide: 1023 is the top of its range, so 700 is taken and 1024 refused.
TEST_F(Tpx2Emu, DacsDefaultsDacOutIdentityAndInfo) {
    velk::range::Range<int> limits{0, 0};
    ASSERT_FALSE(vc::state::GetLimits(*device, State("DAC_TH_FINE"), limits, kTimeout));
    EXPECT_EQ(limits.Max(), 1023);
    ASSERT_FALSE(vc::state::SetValue(*device, State("DAC_TH_FINE"), 700, kTimeout));
    EXPECT_TRUE(vc::state::SetValue(*device, State("DAC_TH_FINE"), 1024, kTimeout));
    // Selection 8 routes DAC_TH_FINE to the output, so the reading below must follow the 700 just
    // set.
    ASSERT_FALSE(Out("TPX_DAC_SELECT", {8}));
    int raw = 0;
    ASSERT_FALSE(vc::state::GetValue(*device, State("TPX_DAC_OUT"), raw, kTimeout));
    // The voltage travels as the bit pattern of a float inside an integer state, hence the bit
    // cast instead of a conversion.
    EXPECT_EQ(std::bit_cast<float>(raw), chips::DacOutVolts(700, 1023));
    ASSERT_FALSE(vc::command::Invoke(*device, Cmd("TPX_DEFAULT_DAC"), kTimeout));
    // 400 replaces the 700 set above, which shows the command really reached the DACs.
    EXPECT_EQ(chip->Dac("DAC_TH_FINE"), 400);
    // 19 is the last selection taken; 20 is already out of range.
    EXPECT_TRUE(Out("TPX_DAC_SELECT", {20}));
    ASSERT_FALSE(Out("TPX_DAC_SELECT", {19}));  // not measurable: reads 0 V
    ASSERT_FALSE(vc::state::GetValue(*device, State("TPX_DAC_OUT"), raw, kTimeout));
    EXPECT_EQ(raw, 0);

    chip->SetChipId(0xFFF07B73u);  // carried as a negative int32
    ASSERT_FALSE(vc::state::GetValue(*device, State("TPX_CHIP_ID"), raw, kTimeout));
    EXPECT_EQ(static_cast<std::uint32_t>(raw), 0xFFF07B73u);

    chip->SetChipInfo({2, 2, 0x1234, -5});
    std::vector<std::uint8_t> record(8);
    ASSERT_FALSE(vc::command::InvokeDataIn(*device, Cmd("TPX_CHIP_INFO"), record, kTimeout));
    // Both 16-bit values go high byte first: 0x1234 as 0x12, 0x34 and -5, which is 0xFFFB, as
    // 0xFF, 0xFB. The bytes at index 4 and 7 stay 0.
    EXPECT_EQ(record, (std::vector<std::uint8_t>{2, 2, 0x12, 0x34, 0, 0xFF, 0xFB, 0}));
    ASSERT_FALSE(Out("TPX_OPMODE", {11}));
    EXPECT_EQ(chip->OpModeByte(), 11);
}

// Loads one byte per pixel in user form, then reads it back as two planes of 4 bits per pixel.
TEST_F(Tpx2Emu, MatrixThroughBulkOutAndPlanesBack) {
    std::vector<std::uint8_t> matrix(65536, 0x40);
    matrix[0] = 0x69;  // CONF nibble 9, TRIM 0xA
    matrix[1] = 0x57;  // CONF nibble 0xF, TRIM 5
    // Without the back-end's announcement nothing is collected.
    ASSERT_FALSE(Bulk(0x01).TransferOut(matrix, kTimeout));
    // The bulk transfer itself succeeded, but the model holds no matrix, so the command that
    // applies it is refused.
    EXPECT_TRUE(Out("TPX_WRITE_MATRIX", {3}));
    // Must come before the bulk transfer: it makes the model collect the bytes that follow.
    ASSERT_FALSE(vc::vorn::ConfMatrixWriteBegin(*device, kTimeout));
    ASSERT_FALSE(Bulk(0x01).TransferOut(matrix, kTimeout));
    ASSERT_FALSE(Out("TPX_WRITE_MATRIX", {3}));
    EXPECT_EQ(chip->Matrix(), matrix);
    // The refused attempt does not count as a load.
    EXPECT_EQ(chip->MatrixLoads(), 1u);

    // 65536 pixels at 4 bits each fill 32768 bytes.
    std::vector<std::uint8_t> plane(32768);
    // Plane 1 carries the CONF nibbles and plane 2 the TRIM nibbles; 3 is refused below.
    for (std::uint8_t id : {1, 2}) {
        ASSERT_FALSE(Out("TPX_READ_MATRIX", {id}));
        std::size_t got = 0;
        ASSERT_FALSE(Bulk(0x81).TransferIn(plane, kTimeout, &got));
        ASSERT_EQ(got, 32768u);
        // Bytes of each 32-bit word arrive reversed: plane byte 0 is the last of the first word.
        if (id == 1) {
            // Two pixels share a byte, the lower index in the low nibble: pixel 0 gives 9, and
            // pixel 1 gives 0xF less bit 2, which is 0xB.
            EXPECT_EQ(plane[3], 0xB9);  // configuration bit 2 has no place in the user form: 0
            // Pixels 2 and 3 hold the 0x40 fill, whose CONF nibble is 8 and TRIM is 0.
            EXPECT_EQ(plane[2], 0x88);
        } else {
            // TRIM 5 of pixel 1 above TRIM 0xA of pixel 0.
            EXPECT_EQ(plane[3], 0x5A);
            EXPECT_EQ(plane[2], 0x00);
        }
    }
    EXPECT_TRUE(Out("TPX_READ_MATRIX", {3}));
}

TEST_F(Tpx3Emu, LoadChunksAndReadBackPackets) {
    // Device form with device-order value 0x2A at index 0 (user pixel 0xFFFF), 0 elsewhere; the
    // load stream is the device form reversed.
    std::vector<std::uint8_t> device_form(49152, 0);
    // Six bits per pixel make 65536 * 6 / 8 = 49152 bytes; the first value sits in the top six
    // bits of byte 0.
    device_form[0] = 0x2A << 2;
    std::vector<std::uint8_t> stream(device_form.rbegin(), device_form.rend());
    // Four zero bytes begin a load; another value is refused, and so is a chunk that is not 384
    // bytes long.
    EXPECT_TRUE(Out("TPX_LOAD_PXCONF", {0, 0, 0, 1}));
    EXPECT_TRUE(Out("TPX_LOAD_PXCONF", std::vector<std::uint8_t>(100, 0)));
    ASSERT_FALSE(Out("TPX_LOAD_PXCONF", {0, 0, 0, 0}));
    // 128 chunks of 384 bytes make up exactly the 49152 bytes of the stream.
    for (std::size_t c = 0; c < 128; ++c)
        ASSERT_FALSE(Out("TPX_LOAD_PXCONF",
                         std::vector<std::uint8_t>(stream.begin() + 384 * c, stream.begin() + 384 * (c + 1))));
    EXPECT_TRUE(Out("TPX_LOAD_PXCONF", std::vector<std::uint8_t>(384, 0)));  // a 129th chunk
    const auto user = chip->Matrix();
    EXPECT_EQ(user[0xFFFF], 0x2A ^ 0x1E);  // bits 1-4 reversed: 0b101010 -> 0b110100
    EXPECT_EQ(std::count(user.begin(), user.end(), 0), 65535);

    ASSERT_FALSE(vc::command::Invoke(*device, Cmd("TPX_READ_PXCONF"), kTimeout));
    // One 6-byte packet for each of the 65536 pixels.
    std::vector<std::uint8_t> packets(393216);
    std::size_t got = 0;
    ASSERT_FALSE(Bulk(0x81).TransferIn(packets, kTimeout, &got));
    ASSERT_EQ(got, packets.size());
    // Packets arrive low byte first, so byte i lands at bit 8 * i of the 48-bit word.
    std::uint64_t first = 0;
    for (int i = 0; i < 6; ++i)
        first |= std::uint64_t{packets[static_cast<std::size_t>(i)]} << (8 * i);
    // Bits 46 and 47 hold the packet's kind, bits 30 to 45 the pixel address and bits 14 to 19 the
    // value, still in device order (0x2A, not the user form 0x34).
    EXPECT_EQ(first >> 46, 1u);
    EXPECT_EQ((first >> 30) & 0xFFFF, 0xFFFFu);
    EXPECT_EQ((first >> 14) & 0x3F, 0x2Au);

    // On this chip polarity and DAC selection are states to set, whereas the Timepix2 test selects
    // its DAC with a data-out command.
    ASSERT_FALSE(vc::state::SetValue(*device, State("TPX_CHIP_POLARITY"), 1, kTimeout));
    EXPECT_EQ(chip->Polarity(), 1);
    ASSERT_FALSE(vc::state::SetValue(*device, State("TPX_DAC_SELECT"), 6, kTimeout));
    EXPECT_EQ(chip->SelectedDac(), 6);
}

}  // namespace
