// The firmware pieces driven directly through the vendor request hook (no USB): what the SDK's
// tests do not reach.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "velk/emu/firmware/boards/readout_board.hpp"
#include "velk/emu/firmware/test_board.hpp"

namespace {

using namespace velk::emu;
using namespace velk::emu::firmware;
using Bytes = std::vector<std::uint8_t>;

// In the USB setup packet 0xC0 marks a vendor request to the device with data going to the host.
// 0x40 in Out differs only in the direction bit.
Setup In(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length) {
    return Setup{0xC0, request, value, index, length};
}
Setup Out(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length) {
    return Setup{0x40, request, value, index, length};
}

// The last three rows must decode to nothing, so unknown flag bits or an oversized register refuse
// the request instead of being masked off.
TEST(FirmwareI2cDecode, AddressForms) {
    struct Case {
        std::uint16_t value, index;
        bool in;
        std::optional<I2cAccess> expected;
    };
    // For 0x1A1 the low byte 0xA1 is address 0x50 shifted left by one with the read bit set, and
    // 0x100 announces a one-byte register taken from value. 0x300 announces two bytes, so 0x1234
    // fits. A high byte of 0xF0 to 0xF7 selects ten-bit addressing: 0xF6 is 11110 11 0, which
    // gives address bits 11 and a write, and with the low byte 0xA5 the address is 0x3A5.
    const Case cases[] = {
        {0x10, 0x1A1, true, I2cAccess{0x50, false, true, 1, 0x10}},
        {0x10, 0x1A0, false, I2cAccess{0x50, false, false, 1, 0x10}},
        {0x1234, 0x3A1, true, I2cAccess{0x50, false, true, 2, 0x1234}},
        {0, 0x0A0, false, I2cAccess{0x50, false, false, 0, 0}},
        {0, 0xF100, true, I2cAccess{0x000, true, true, 0, 0}},
        {0, 0xF6A5, false, I2cAccess{0x3A5, true, false, 0, 0}},
        {0, 0x2A0, false, std::nullopt},      // flags 0x200 mean nothing
        {0x100, 0x1A0, false, std::nullopt},  // an 8-bit register above 0xFF
        {0, 0x4A0, false, std::nullopt},      // bits above the flags
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.index);
        // The transfer direction agrees with the read bit inside index in each row, so a
        // contradiction between the two is not covered here.
        const auto got =
            I2cBus::Decode(c.in ? In(kI2cRequest, c.value, c.index, 1) : Out(kI2cRequest, c.value, c.index, 1));
        // ASSERT leaves the test when only one side is empty, so the dereferences below run only
        // when both hold a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->address, c.expected->address);
        EXPECT_EQ(got->ten_bit, c.expected->ten_bit);
        EXPECT_EQ(got->read, c.expected->read);
        EXPECT_EQ(got->register_width, c.expected->register_width);
        EXPECT_EQ(got->reg, c.expected->reg);
    }
}

// The steps share one board and build on each other: the error left by the refused write is what
// the two register reads must still find.
TEST(FirmwareErrorRegister, ClearedByEveryRequestAndReadByZero) {
    auto board = std::make_shared<TestBoard>();
    board->items->AddState("S", 1, {1, 5});
    Bytes data(4, 0);
    // Refused: a value outside the limits.
    data = {9, 0, 0, 0};
    // The payload is little-endian 9, above the upper limit 5 of state "S". The stall tells the
    // host only that the request failed; the reason stays in the error register.
    EXPECT_TRUE(board->OnVendorRequest(Out(kStateRequest, 3, 0, 4), data).IsStall());
    EXPECT_EQ(board->LastError(), DeviceError::Firmware(status::kInvalidParameter));
    // Request 0x00 reads it and keeps it; a short read gets the first bytes only.
    Bytes reply(4, 0xEE);
    EXPECT_EQ(board->OnVendorRequest(In(kErrorRequest, 0, 0, 4), reply).length, 4u);
    // The buffer was filled with 0xEE, so the three zeros prove that the board wrote all four
    // bytes.
    EXPECT_EQ(reply, (Bytes{64, 0, 0, 0}));
    Bytes two(2, 0xEE);
    EXPECT_EQ(board->OnVendorRequest(In(kErrorRequest, 0, 0, 2), two).length, 2u);
    EXPECT_EQ(board->LastError(), DeviceError::Firmware(status::kInvalidParameter));
    // The next request clears it.
    Bytes value(4, 0);
    // A successful request of another kind is enough to clear the register; the host does not have
    // to acknowledge the error.
    EXPECT_TRUE(board->OnVendorRequest(In(kStateRequest, 2, 0, 4), value).IsAck());
    EXPECT_FALSE(board->LastError().IsError());
    // A request nobody serves.
    EXPECT_TRUE(board->OnVendorRequest(Out(0x7E, 0, 0, 0), {}).IsStall());
    EXPECT_EQ(board->LastError(), DeviceError::Firmware(status::kNotSupported));
    // The request is counted although no piece serves it.
    EXPECT_EQ(board->RequestCount(0x7E), 1u);
}

// A hook that returns nullopt passes the request on, while an Answer replaces the reply of the
// piece that would serve it. The Answer carries reply and error separately, so an acknowledged
// request can still leave an error in the register.
TEST(FirmwareErrorRegister, HookAnswersFirst) {
    auto board = std::make_shared<TestBoard>();
    board->SetHook([](const velk::emu::Setup& s, std::span<std::uint8_t> data) -> std::optional<Answer> {
        if (s.bRequest != kGpioRequest) return std::nullopt;
        data[0] = 1;
        return Answer::With(Reply::Ack(4), DeviceError::Power(2));
    });
    Bytes reply(4, 0);
    EXPECT_TRUE(board->OnVendorRequest(In(kGpioRequest, 0, 0, 4), reply).IsAck());
    EXPECT_EQ(board->LastError(), (DeviceError{4, 0x0500}));
}

TEST(FirmwareAttach, RequestServedTwiceIsRefused) {
    auto board = std::make_shared<TestBoard>();
    // TestBoard already has a Gpio serving kGpioRequest. The lookup below shows that the refused
    // Attach left the first one in place.
    EXPECT_THROW(board->Attach(std::make_shared<Gpio>()), std::logic_error);
    EXPECT_EQ(board->PieceFor(kGpioRequest), board->gpio);
    EXPECT_EQ(board->PieceFor(0x7E), nullptr);
}

// A record takes 10 bytes and is not split across frames, so a 64-byte frame carries 60 bytes and
// 4 stay unused. Thirteen records make 6 + 6 + 1, hence three frames of 60, 60 and 10 bytes.
TEST(FirmwareMonitorPusher, RecordsPackedIntoWholeFrames) {
    MonitorPusher pusher(64);  // six records per frame
    std::vector<MonitorRecord> records;
    for (std::uint8_t i = 0; i < 13; ++i)
        records.push_back({i, 1, 0.5f * i, 100u + i});
    EXPECT_EQ(pusher.PushRecords(records), 3u);
    Bytes buffer(64);
    std::vector<std::size_t> sizes;
    // Fill hands out one queued frame per call and stops acknowledging once the queue is empty,
    // which ends the loop.
    while (true) {
        const Reply r = pusher.Fill(buffer);
        if (!r.IsAck()) break;
        sizes.push_back(r.length);
        // The same buffer is refilled on each round, so the first record has to be compared before
        // the next Fill.
        if (sizes.size() == 1) {
            const Bytes first(buffer.begin(), buffer.begin() + 10);
            EXPECT_EQ(first, EncodeRecords(std::span(records).first(1)));
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{60, 60, 10}));
    // Fields are packed without padding and little-endian: 2.5f is 0x40200000 and goes out as 00
    // 00 20 40.
    const Bytes one = EncodeRecords(std::vector<MonitorRecord>{{7, 0x03, 2.5f, 0x01020304}});
    EXPECT_EQ(one, (Bytes{7, 3, 0x00, 0x00, 0x20, 0x40, 0x04, 0x03, 0x02, 0x01}));
}

TEST(FirmwareItems, NamesAreCutTo32Characters) {
    NamedItems items;
    items.AddVersion(std::string(40, 'x'), "1.0");
    Bytes reply(33, 0xEE);
    // 33 bytes hold 32 characters and the terminating zero. The 0xEE fill means that the string
    // below ends correctly only if Handle writes that zero.
    const Answer a = items.Handle(In(kVersionRequest, 1, 0, 33), reply);
    EXPECT_TRUE(a.reply.IsAck());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data())), std::string(32, 'x'));
    // Only the name sent to the host is cut. Lookup compares the full stored name, so the
    // 40-character name is found and its 32-character form is not.
    EXPECT_EQ(items.VersionId(std::string(40, 'x')), 0);
    EXPECT_FALSE(items.VersionId(std::string(32, 'x')).has_value());
}

TEST(FirmwareBoards, BuiltWithoutAVersionComponentOrACommand) {
    using boards::BoardKind;
    const auto full = boards::MakeBoard(BoardKind::HalvexTpx3);
    // The same board kind is built twice, so the differences below come from the two left-out
    // names alone.
    const auto part =
        boards::MakeBoard(BoardKind::HalvexTpx3, {.without_versions = {"Halvex"}, .without_commands = {"TPX_T0_SYNC"}});
    EXPECT_TRUE(full->items->VersionId("Halvex").has_value());
    EXPECT_TRUE(full->items->CommandId("TPX_T0_SYNC").has_value());
    EXPECT_FALSE(part->items->VersionId("Halvex").has_value());
    EXPECT_FALSE(part->items->CommandId("TPX_T0_SYNC").has_value());
    // The items behind a missing one answer one id lower, as on a board built without it.
    const std::uint16_t orvid = *full->items->VersionId("ORVID");
    // Ids follow the position in the list, so removing "Halvex" moves "ORVID" down by one. Host
    // code must look ids up by name and not keep them as constants.
    EXPECT_EQ(part->items->VersionId("ORVID"), orvid - 1);
    Bytes name(33, 0);
    // Asking for the name at the lowered id checks that the request path uses the same numbering
    // as VersionId.
    ASSERT_TRUE(part->items->Handle(In(kVersionRequest, 1, orvid - 1, 33), name).reply.IsAck());
    EXPECT_STREQ(reinterpret_cast<const char*>(name.data()), "ORVID");
    // Leaving out what the board does not have is a fault of the test.
    EXPECT_THROW((void)boards::MakeBoard(BoardKind::Vorn, {.without_commands = {"NO_SUCH"}}), std::invalid_argument);
}

}  // namespace
