// Context, enumeration and devices against the emulated board behind the real libusb.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include "emu_support.hpp"

namespace {

using namespace usbtest;
namespace emu = velk::emu;
using velk::log::kDebug;
using velk::log::kError;
using velk::log::kWarning;

// Adds nothing to UsbEmuTest but a suite name. devices_ and context_ are inherited, and a
// reference such as devices_[0] becomes invalid as soon as a test assigns a new list to devices_.
class UsbDeviceTest : public UsbEmuTest {};

// Joins bus, port and address with dots, so bus 1, port 2, address 5 gives "1.2.5". The tests
// compare this with UsbDevice::Path() and look for it in log lines, so the format must stay the
// same as the library's.
std::string PathOf(const emu::Device& d) {
    return std::to_string(d.BusNumber()) + "." + std::to_string(d.Port()) + "." + std::to_string(d.Address());
}

TEST_F(UsbDeviceTest, EnumeratesOnlyMatchingIdsInLibusbOrder) {
    auto a = PlugBoard();
    emu::DeviceSpec other = emu::DeviceSpec::Default();
    other.product_id = 0x0001;
    PlugBoard(other);
    auto b = PlugBoard();

    LogCapture log;
    std::vector<dev::UsbDevice> found = Context().EnumerateDevices(kVendor, kProduct);
    ASSERT_EQ(found.size(), 2u);
    std::set<std::string> paths;
    for (auto& d : found) {
        EXPECT_FALSE(d.IsOpen());
        EXPECT_TRUE(d.GetEndpoints().empty());
        // A set makes the check independent of the order found. Equal paths would merge into one
        // entry, so the comparison also proves that the two devices differ.
        paths.insert(d.Path());
    }
    EXPECT_EQ(paths, (std::set<std::string>{PathOf(*a), PathOf(*b)}));
    // The first count is taken before the filter and includes the board with the other product id.
    // The second is what the predicate let through.
    EXPECT_TRUE(log.Has(kDebug, "Found 3 USB devices connected to the system."));
    EXPECT_TRUE(log.Has(kDebug, "There are 2 USB devices matching predicate"));

    // General predicate; no match gives an empty list.
    EXPECT_TRUE(Context().EnumerateDevices(0x1209, 0x7777).empty());
    // The log text uses the singular for 0 as well as for 1; the plural form is expected for 2
    // above.
    EXPECT_TRUE(log.Has(kDebug, "There is 0 USB device matching predicate"));
    auto one = Context().EnumerateDevices([](const libusb_device_descriptor& d) { return d.idProduct == 0x0001; });
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(log.Has(kDebug, "There is 1 USB device matching predicate"));
    // No event thread for enumeration alone.
    EXPECT_TRUE(ThreadCountReaches("UsbEvents 1", 0));
}

// Each row plugs one board, opens it, and checks the endpoint list, the log and the order of state
// changes, then closes it. The row must end with the board unplugged, or the next one would find
// two matching boards.
TEST_F(UsbDeviceTest, OpenConfiguresClaimsAndListsEndpoints) {
    struct Case {
        emu::Speed speed;
        std::uint16_t bcd_usb;
        std::uint8_t max_packet0;
        std::uint16_t want_ep0;
        std::uint16_t want_bulk;
    };
    const Case cases[] = {
        {emu::Speed::High, 0, 0, 64, 512},
        {emu::Speed::High, 0x0210, 64, 64, 512},  // USB 2.1 gives the size literally
        {emu::Speed::Super, 0, 0, 512, 1024},     // USB 3 gives 2^9
    };
    for (const Case c : cases) {
        emu::DeviceSpec spec = emu::DeviceSpec::Default();
        spec.speed = c.speed;
        spec.bcd_usb = c.bcd_usb;
        spec.max_packet_size0 = c.max_packet0;
        auto board = PlugBoard(spec);
        LogCapture log;
        dev::UsbDevice& d = OpenFirst();
        ASSERT_TRUE(d.IsOpen());
        EXPECT_EQ(board->ActiveConfiguration(), 1);
        EXPECT_TRUE(board->IsClaimed(0));
        EXPECT_EQ(board->OpenHandles(), 1u);

        // The control endpoint comes first, the others follow in descriptor order and not by
        // address: 0x00, 0x81, 0x82, 0x01. Bit 7 marks the IN direction, so 0x81 and 0x01 are two
        // different endpoints.
        auto eps = d.GetEndpoints();
        ASSERT_EQ(eps.size(), 4u);
        ASSERT_TRUE(std::holds_alternative<dev::ControlEndpoint>(eps[0]));
        EXPECT_EQ(std::get<dev::ControlEndpoint>(eps[0]).GetAddress(), 0x00);
        EXPECT_EQ(std::get<dev::ControlEndpoint>(eps[0]).GetMaxPktSize(), c.want_ep0);
        ASSERT_TRUE(std::holds_alternative<dev::BulkEndpoint>(eps[1]));
        EXPECT_EQ(std::get<dev::BulkEndpoint>(eps[1]).GetAddress(), 0x81);
        EXPECT_EQ(std::get<dev::BulkEndpoint>(eps[1]).GetMaxPktSize(), c.want_bulk);
        ASSERT_TRUE(std::holds_alternative<dev::InterruptEndpoint>(eps[2]));
        EXPECT_EQ(std::get<dev::InterruptEndpoint>(eps[2]).GetAddress(), 0x82);
        ASSERT_TRUE(std::holds_alternative<dev::BulkEndpoint>(eps[3]));
        EXPECT_EQ(std::get<dev::BulkEndpoint>(eps[3]).GetAddress(), 0x01);
        // Compares object addresses: ControlEndpoint() must return the very element of the list,
        // not a copy. This also requires eps to be a view of the device's own storage.
        EXPECT_EQ(&d.ControlEndpoint(), &std::get<dev::ControlEndpoint>(eps[0]));
        EXPECT_TRUE(log.Has(kDebug, "Processing configuration 'Read-out' for device '" + PathOf(*board) + "'."));
        EXPECT_TRUE(log.Has(kDebug, "Found 4 endpoints on device"));
        EXPECT_TRUE(log.Has(kDebug, "Endpoint 0x81: type=bulk, max_pkt_size=" + std::to_string(c.want_bulk) + "."));
        EXPECT_TRUE(log.Has(kDebug, "Endpoint 0x82: type=interrupt, max_pkt_size="));
        EXPECT_TRUE(log.Has(kDebug, "RAW_IO not supported for endpoint 0x81."));

        // Unconfigure, configure 1, claim interface 0, in this order.
        std::vector<std::pair<emu::EventKind, int>> state;
        // Transfers are left out so that descriptor reads do not disturb the comparison. The whole
        // sequence is compared, so an extra or repeated state change fails too. It has to be
        // collected before Close, which gives up the claim.
        for (const auto& e : board->GetJournal().Entries())
            if (!e.IsTransfer()) state.emplace_back(e.kind, e.value);
        // Configuration -1 is libusb's value for the unconfigured state. Selecting 1 only after it
        // forces a real change even if the board was already in configuration 1.
        const std::vector<std::pair<emu::EventKind, int>> want = {
            {emu::EventKind::SetConfiguration, -1},
            {emu::EventKind::SetConfiguration, 1},
            {emu::EventKind::ClaimInterface, 0},
        };
        EXPECT_EQ(state, want);

        // A second Open is refused with a generic error code, not a libusb one, and leaves the
        // device open for the Close that follows.
        EXPECT_EQ(d.Open(), std::make_error_code(std::errc::device_or_resource_busy));
        EXPECT_EQ(d.Close(), std::error_code());
        EXPECT_FALSE(d.IsOpen());
        EXPECT_TRUE(d.GetEndpoints().empty());
        EXPECT_FALSE(board->IsClaimed(0));
        // Closing a device that is already closed counts as success, so callers need not check
        // IsOpen first.
        EXPECT_EQ(d.Close(), std::error_code());
        ReleaseSdk();
        board->Unplug();
    }
}

// Makes one kernel call inside Open fail per row, then expects the device closed, the interface
// unclaimed and no event thread left. A second Open on the same object must then work.
TEST_F(UsbDeviceTest, FailedOpenUndoesEveryStep) {
    struct Case {
        // The claim row names two ioctls because libusb may claim with either, depending on what
        // the kernel side supports. Faulting both makes the row independent of that choice.
        std::vector<unsigned long> ioctls;
        // Number of matching ioctls that pass before the fault strikes. Open sets the
        // configuration twice, first -1 and then 1, so 0 hits the reset and 1 hits the selection.
        unsigned skip;
        const char* line;
    };
    const Case cases[] = {
        {{USBDEVFS_SETCONFIGURATION}, 0, "Failed to reset device configuration - libusb: Resource busy"},
        {{USBDEVFS_SETCONFIGURATION}, 1, "Failed to select device configuration - libusb: Resource busy"},
        {{USBDEVFS_CLAIMINTERFACE, USBDEVFS_DISCONNECT_CLAIM},
         0,
         "Failed to claim interface 0 for the device - libusb: Resource busy"},
    };
    auto board = PlugBoard();
    for (const Case& c : cases) {
        board->ClearFaults();
        for (unsigned long code : c.ioctls)
            board->AddFault(emu::Fault::IoctlError(EBUSY).OnIoctl(code).Skip(c.skip).Once());
        devices_ = Context().EnumerateDevices(kVendor, kProduct);
        ASSERT_EQ(devices_.size(), 1u);
        LogCapture log;
        const std::error_code ec = devices_[0].Open();
        // The kernel's EBUSY must arrive as libusb's Busy code, in contrast to the generic
        // device_or_resource_busy that a double Open returns.
        EXPECT_EQ(ec, velk::usb::error::make_error_code(velk::usb::error::LibusbErrCode::Busy)) << c.line;
        EXPECT_TRUE(log.Has(kError, c.line)) << c.line;
        EXPECT_FALSE(devices_[0].IsOpen());
        EXPECT_TRUE(devices_[0].GetEndpoints().empty());
        EXPECT_FALSE(board->IsClaimed(0)) << c.line;
        EXPECT_TRUE(ThreadCountReaches("UsbEvents 1", 0));
        // Nothing is left behind: the next attempt opens.
        board->ClearFaults();
        // The faults had to be cleared first: in the claim row, the one for the ioctl libusb did
        // not issue would still be armed and could make this attempt fail.
        EXPECT_EQ(devices_[0].Open(), std::error_code());
        EXPECT_EQ(devices_[0].Close(), std::error_code());
        ReleaseSdk();
    }
}

// A thread that cannot be started (the event thread, or the completion thread of an endpoint)
// fails Open with the refusal's error instead of an exception, and every step before is undone.
TEST_F(UsbDeviceTest, RefusedThreadFailsOpenAndUndoesEveryStep) {
    struct Case {
        unsigned creation;  // 1: the event thread, then the endpoints in descriptor order
        const char* line;
    };
    // The creation number tells how much must be undone. With 4, the event thread and the threads
    // of 0x00 and 0x81 already run when 0x82 is refused, so three threads have to end again.
    const Case cases[] = {
        {1, "Failed to register device '%s' with USB event handler - generic: Resource temporarily unavailable"},
        {2, "Failed to create endpoint 0x00 of device '%s' - generic: Resource temporarily unavailable"},
        {3, "Failed to create endpoint 0x81 of device '%s' - generic: Resource temporarily unavailable"},
        {4, "Failed to create endpoint 0x82 of device '%s' - generic: Resource temporarily unavailable"},
        {5, "Failed to create endpoint 0x01 of device '%s' - generic: Resource temporarily unavailable"},
    };
    auto board = PlugBoard();
    devices_ = Context().EnumerateDevices(kVendor, kProduct);
    ASSERT_EQ(devices_.size(), 1u);
    // One device object serves all rows, so every row also shows that the failed and repeated
    // opens before it left the object usable.
    dev::UsbDevice& d = devices_[0];
    for (const Case& c : cases) {
        // The table cannot hold the path, which is known only once the board is plugged in, so the
        // two characters of the placeholder are replaced here.
        std::string line = c.line;
        line.replace(line.find("%s"), 2, PathOf(*board));
        SCOPED_TRACE(line);
        LogCapture log;
        std::error_code ec;
        // Refuses the creation with this number, counted from here. The hook is switched off with
        // 0 right after Open, because the retry below needs its threads.
        velk::thread::test_hooks::FailThreadCreation(c.creation);
        EXPECT_NO_THROW(ec = d.Open());
        velk::thread::test_hooks::FailThreadCreation(0);
        EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
        EXPECT_TRUE(log.Has(kError, line));
        EXPECT_FALSE(d.IsOpen());
        EXPECT_TRUE(d.GetEndpoints().empty());
        EXPECT_FALSE(board->IsClaimed(0));
        // The emulator sees the handle's file closed on its own thread.
        EXPECT_TRUE(WaitFor([&] { return board->OpenHandles() == 0; }));
        EXPECT_TRUE(ThreadCountReaches("UsbEvents 1", 0));
        for (const char* name : {"Endpoint 0x00", "Endpoint 0x81", "Endpoint 0x82", "Endpoint 0x01"})
            EXPECT_TRUE(ThreadCountReaches(name, 0)) << name;
        // Nothing is left behind: the next attempt opens.
        ASSERT_EQ(d.Open(), std::error_code());
        ASSERT_EQ(d.Close(), std::error_code());
    }
}

// libusb's own lines reach the library log only: a host that turned the library's stderr output
// down sees none of them there.
TEST_F(UsbDeviceTest, LibusbLinesGoOnlyThroughTheLog) {
    auto board = PlugBoard();
    // A claim refused with an errno libusb does not expect makes libusb log an error of its own.
    board->AddFault(emu::Fault::IoctlError(EPERM).OnIoctl(USBDEVFS_DISCONNECT_CLAIM).Once());
    board->AddFault(emu::Fault::IoctlError(EPERM).OnIoctl(USBDEVFS_CLAIMINTERFACE).Once());
    devices_ = Context().EnumerateDevices(kVendor, kProduct);
    ASSERT_EQ(devices_.size(), 1u);
    const int saved = velk::log::StderrVerbosity();
    // The SDK's own error lines can also contain "libusb", as in "libusb: Resource busy". With the
    // limit at critical they stay off stderr too, so the search at the end can look for the bare
    // word.
    velk::log::SetStderrVerbosity(velk::log::kCritical);
    LogCapture log;
    ::testing::internal::CaptureStderr();
    const std::error_code ec = devices_[0].Open();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // The verbosity is global to the process. It is restored before the first ASSERT, whose early
    // return would otherwise leave it changed for later tests.
    velk::log::SetStderrVerbosity(saved);
    EXPECT_TRUE(ec);
    const auto lines = log.Matching(kError, "libusb - [");
    ASSERT_EQ(lines.size(), 1u);
    // EPERM is errno 1 on Linux, which ties the captured line to the fault injected above.
    EXPECT_NE(lines[0].find("claim failed, errno=1"), std::string::npos) << lines[0];
    EXPECT_EQ(printed.find("libusb"), std::string::npos) << printed;
}

TEST_F(UsbDeviceTest, IsochronousEndpointsAreSkippedAndAlternateSettingsListed) {
    emu::DeviceSpec spec = emu::DeviceSpec::Default();
    emu::InterfaceSpec alt1;
    // Same interface number as the default board's interface 0, so this is a second setting of
    // that interface and not another interface.
    alt1.number = 0;
    alt1.alternate = 1;
    emu::EndpointSpec iso;
    iso.address = 0x83;
    iso.type = emu::TransferType::Isochronous;
    emu::EndpointSpec irq;
    irq.address = 0x84;
    irq.type = emu::TransferType::Interrupt;
    alt1.endpoints = {iso, irq};
    spec.interfaces.push_back(alt1);
    PlugBoard(spec);
    LogCapture log;
    dev::UsbDevice& d = OpenFirst();
    std::vector<std::uint8_t> addresses;
    for (auto& ep : d.GetEndpoints())
        addresses.push_back(std::visit([](auto& e) { return e.GetAddress(); }, ep));
    // The four default endpoints come first, then 0x84 from the alternate setting. 0x83 is missing
    // because it is isochronous.
    EXPECT_EQ(addresses, (std::vector<std::uint8_t>{0x00, 0x81, 0x82, 0x01, 0x84}));
    EXPECT_EQ(log.Count(kWarning, "Isochronous endpoints are not supported."), 1u);
    // The logged count includes the skipped endpoint: control, three default ones and two from the
    // alternate setting make 6, while the list holds 5.
    EXPECT_TRUE(log.Has(kDebug, "Found 6 endpoints on device"));
}

TEST_F(UsbDeviceTest, InfoTextsOpenOrClosed) {
    struct Case {
        std::uint16_t bcd;
        const char* version;
    };
    // The high byte is printed without a leading zero, the low byte always with two digits: 0x0303
    // gives "3.03", 0x1000 gives "10.00" and 0x0100 gives "1.00".
    const Case cases[] = {{0x0303, "3.03"}, {0x0383, "3.83"}, {0x1000, "10.00"}, {0x0100, "1.00"}, {0x0210, "2.10"}};
    for (const Case c : cases) {
        emu::DeviceSpec spec = emu::DeviceSpec::Default();
        spec.bcd_device = c.bcd;
        spec.manufacturer = "";  // string index 0
        spec.product = "Board X";
        spec.serial = "ABC12345";
        auto board = PlugBoard(spec);
        devices_ = Context().EnumerateDevices(kVendor, kProduct);
        ASSERT_EQ(devices_.size(), 1u);
        dev::DeviceInfo info;
        // The device has not been opened by the test here, yet reading the strings needs a handle,
        // so GetInfo must get one by itself.
        ASSERT_EQ(devices_[0].GetInfo(info), std::error_code());
        EXPECT_EQ(info.manufacturer, "UNKNOWN");
        EXPECT_EQ(info.product, "Board X");
        EXPECT_EQ(info.serial, "ABC12345");
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.path, PathOf(*board));
        // Index 0 causes no request: only the product and serial strings were asked for.
        const auto strings = board->GetJournal().Count([](const emu::JournalEntry& e) {
            // In a GET_DESCRIPTOR request, wValue holds the descriptor type in its high byte and
            // the string index in its low byte. Index 0 asks for the language table, which libusb
            // reads before a string, so it is not counted.
            return e.kind == emu::EventKind::Control && e.setup.bRequest == LIBUSB_REQUEST_GET_DESCRIPTOR &&
                   (e.setup.wValue >> 8) == LIBUSB_DT_STRING && (e.setup.wValue & 0xFF) != 0;
        });
        EXPECT_EQ(strings, 2u);

        // Repeats the query on an open device. It comes after the count, since it may cause
        // further string requests.
        ASSERT_EQ(devices_[0].Open(), std::error_code());
        dev::DeviceInfo open_info;
        ASSERT_EQ(devices_[0].GetInfo(open_info), std::error_code());
        EXPECT_EQ(open_info.serial, "ABC12345");
        ReleaseSdk();
        board->Unplug();
    }
}

TEST_F(UsbDeviceTest, InfoOfAVanishedDeviceFailsAndLeavesTheRecord) {
    auto board = PlugBoard();
    devices_ = Context().EnumerateDevices(kVendor, kProduct);
    ASSERT_EQ(devices_.size(), 1u);
    board->Unplug();
    dev::DeviceInfo info;
    // A marker value: if GetInfo wrote to the record before failing, it would be lost.
    info.serial = "untouched";
    LogCapture log;
    const std::error_code ec = devices_[0].GetInfo(info);
    EXPECT_TRUE(ec);
    EXPECT_STREQ(ec.category().name(), "libusb");
    EXPECT_EQ(info.serial, "untouched");
    // The text stops at the colon, as the test does not fix which libusb error the vanished device
    // gives.
    EXPECT_TRUE(log.Has(kError, "Failed to open device " + PathOf(*board) + ":"));
    EXPECT_TRUE(devices_[0].Open());
    EXPECT_FALSE(devices_[0].IsOpen());
}

TEST_F(UsbDeviceTest, EventThreadRunsOnlyWhileADeviceIsOpen) {
    PlugBoard();
    PlugBoard();
    devices_ = Context().EnumerateDevices(kVendor, kProduct);
    ASSERT_EQ(devices_.size(), 2u);
    EXPECT_TRUE(ThreadCountReaches("UsbEvents 1", 0));
    LogCapture log;
    ASSERT_EQ(devices_[0].Open(), std::error_code());
    ASSERT_EQ(devices_[1].Open(), std::error_code());
    // Both open devices share the one event thread of their context, so the start is logged once.
    EXPECT_EQ(CountThreads("UsbEvents 1"), 1u);
    EXPECT_EQ(log.Count(velk::log::kInfo, "USB event handler n.1 started."), 1u);
    // Endpoint threads are per device and their names do not tell the device, so two open devices
    // give two threads of each name.
    for (const char* name : {"Endpoint 0x00", "Endpoint 0x81", "Endpoint 0x82", "Endpoint 0x01"})
        EXPECT_EQ(CountThreads(name), 2u) << name;

    ASSERT_EQ(devices_[0].Close(), std::error_code());
    EXPECT_EQ(CountThreads("UsbEvents 1"), 1u);
    ASSERT_EQ(devices_[1].Close(), std::error_code());
    EXPECT_TRUE(ThreadCountReaches("UsbEvents 1", 0));
    EXPECT_TRUE(WaitFor([&] { return log.Has(velk::log::kInfo, "USB event handler n.1 terminated."); }));
    for (const char* name : {"Endpoint 0x00", "Endpoint 0x81", "Endpoint 0x82", "Endpoint 0x01"})
        EXPECT_TRUE(ThreadCountReaches(name, 0)) << name;

    // A new open-close cycle starts a thread of the same name again.
    ASSERT_EQ(devices_[1].Open(), std::error_code());
    EXPECT_EQ(CountThreads("UsbEvents 1"), 1u);
    // The log has been captured since before the first Open, so this counts both starts.
    EXPECT_EQ(log.Count(velk::log::kInfo, "USB event handler n.1 started."), 2u);

    // Every context has an event thread of its own, with the same name.
    velk::thread::ThreadParams params;
    params.name = "UsbEvents";
    dev::UsbContext second(params);
    auto more = second.EnumerateDevices(kVendor, kProduct);
    ASSERT_EQ(more.size(), 2u);
    ASSERT_EQ(more[0].Open(), std::error_code());
    EXPECT_EQ(CountThreads("UsbEvents 1"), 2u);
    // Destroys the open device of the second context, and ReleaseSdk then deals with the first.
    // The object second is still alive at the last check, so the thread must depend on open
    // devices and not on the context's lifetime.
    more.clear();
    ReleaseSdk();
    EXPECT_TRUE(ThreadCountReaches("UsbEvents 1", 0));
}

TEST_F(UsbDeviceTest, DevicesKeepTheirContextAndMoveWithTheirState) {
    auto board = PlugBoard();
    devices_ = Context().EnumerateDevices(kVendor, kProduct);
    ASSERT_EQ(devices_.size(), 1u);
    dev::UsbDevice d = std::move(devices_[0]);
    devices_.clear();
    context_.reset();  // the device keeps the libusb context alive
    ASSERT_EQ(d.Open(), std::error_code());
    dev::UsbDevice moved(std::move(d));
    // Reads the moved-from object on purpose: it must look like a closed device, with no endpoints
    // left to use.
    EXPECT_FALSE(d.IsOpen());
    EXPECT_TRUE(d.GetEndpoints().empty());
    EXPECT_TRUE(moved.IsOpen());
    EXPECT_EQ(moved.GetEndpoints().size(), 4u);
    // Starts as true, so the false checked below proves that the call wrote the result.
    bool halted = true;
    EXPECT_EQ(moved.IsEndpointHalted(moved.GetEndpoints()[1], halted), std::error_code());
    EXPECT_FALSE(halted);
    // A move hands over the existing handle; it must neither open a second one nor close the
    // first.
    EXPECT_EQ(board->OpenHandles(), 1u);
    // Self-move-assignment, through a second name so that it is not flagged as a mistake.
    dev::UsbDevice& same = moved;
    moved = std::move(same);
    EXPECT_TRUE(moved.IsOpen());
    EXPECT_EQ(moved.GetEndpoints().size(), 4u);
}

TEST_F(UsbDeviceTest, HaltStatusOfEndpoints) {
    auto board = PlugBoard();
    PlugBoard();
    devices_ = Context().EnumerateDevices(kVendor, kProduct);
    ASSERT_EQ(devices_.size(), 2u);
    // The two boards have the same ids and the enumeration order is not assumed, so the path
    // decides which device belongs to the board that is halted later.
    const bool first = devices_[0].Path() == PathOf(*board);
    dev::UsbDevice& d = devices_[first ? 0 : 1];
    dev::UsbDevice& other = devices_[first ? 1 : 0];
    ASSERT_EQ(other.Open(), std::error_code());
    bool halted = false;
    // The foreign endpoint is passed twice. While d is closed the missing connection is reported
    // first; once d is open the endpoint itself is rejected. It has the same address, 0x81, as one
    // of d's own, so matching by address would not be enough.
    EXPECT_EQ(d.IsEndpointHalted(other.GetEndpoints()[1], halted), std::make_error_code(std::errc::not_connected));
    ASSERT_EQ(d.Open(), std::error_code());
    EXPECT_EQ(d.IsEndpointHalted(other.GetEndpoints()[1], halted), std::make_error_code(std::errc::invalid_argument));

    auto& bulk_in = Endpoint<dev::BulkEndpoint>(d, 0x81);
    const dev::EndpointVariant& ep = d.GetEndpoints()[1];
    ASSERT_EQ(d.IsEndpointHalted(ep, halted), std::error_code());
    EXPECT_FALSE(halted);
    board->Halt(0x81);
    ASSERT_EQ(d.IsEndpointHalted(ep, halted), std::error_code());
    EXPECT_TRUE(halted);
    EXPECT_EQ(bulk_in.Reset(), std::error_code());
    EXPECT_FALSE(board->IsHalted(0x81));
    ASSERT_EQ(d.IsEndpointHalted(ep, halted), std::error_code());
    EXPECT_FALSE(halted);

    const auto controls = board->GetJournal().Controls();
    const auto status = std::count_if(controls.begin(), controls.end(), [](const emu::JournalEntry& e) {
        // A standard GET_STATUS request to an endpoint: 0x82 means device to host with an endpoint
        // as recipient, the index is the endpoint address, and the reply has 2 bytes.
        return e.setup == emu::Setup{0x82, 0x00, 0, 0x81, 2};
    });
    // One request each for the checks before the halt, during it and after Reset. The two rejected
    // calls must not have reached this board.
    EXPECT_EQ(status, 3);
    EXPECT_EQ(board->GetJournal().Count([](const emu::JournalEntry& e) {
        return e.kind == emu::EventKind::ClearHalt && e.endpoint == 0x81;
    }),
              1u);
}

TEST_F(UsbDeviceTest, ControlEndpointOfAClosedDeviceIsABug) {
    // The threadsafe style runs the test binary anew for the child process instead of continuing
    // after a bare fork, which is unreliable when other threads are running. The child therefore
    // repeats the set-up of this test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PlugBoard();
    devices_ = Context().EnumerateDevices(kVendor, kProduct);
    ASSERT_EQ(devices_.size(), 1u);
    // The message is a regular expression, so the parentheses and question mark are escaped and
    // ".*" stands for the device's path.
    EXPECT_DEATH(devices_[0].ControlEndpoint(),
                 "BUG: UsbDevice .* doesn't have control endpoint. Forgot to call Open\\(\\)\\?");
}

}  // namespace
