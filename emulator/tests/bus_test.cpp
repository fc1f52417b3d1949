/*
 * Tests the emulated USB bus from the host's side: libusb, raw usbfs ioctls and a netlink socket
 * act as the client, while the test steers the device through its model, sources, sinks and
 * faults. A typical test plugs a board, opens it through Libusb, runs transfers and compares their
 * results with the device's journal. Asynchronous transfers complete only while libusb events are
 * handled, either by the thread of StartEvents or by the caller inside PumpUntil. Some tests start
 * this binary again as a child process, which an environment variable marks as such.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/netlink.h>
#include <linux/usbdevice_fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velk/emu/bus.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/emu/journal.hpp"
#include "velk/testing/wait.hpp"

extern char** environ;

namespace velk::emu {
namespace {

// Time-out in ms of a transfer that is expected to end otherwise: a loaded machine never reaches it.
constexpr unsigned kTransferBound = 60000;

using namespace std::chrono_literals;

// --- libusb helpers ---

// A libusb context made after the devices were plugged and released before the bus goes.
class Libusb {
public:
    Libusb() { EXPECT_EQ(libusb_init(&ctx_), 0); }
    // The order matters: the event thread uses ctx_ and must be joined first, then the handles are
    // closed, and the context goes last. libusb also requires that the transfers of a handle have
    // completed before it is closed.
    ~Libusb() {
        StopEvents();
        for (auto* h : handles_)
            libusb_close(h);
        libusb_exit(ctx_);
    }
    libusb_context* ctx() const { return ctx_; }

    // The default ids are those of a board plugged with a default DeviceSpec. Returns null if no
    // such device can be opened; otherwise the handle belongs to this object, and callers must not
    // close it.
    libusb_device_handle* Open(std::uint16_t vid = 0x1209, std::uint16_t pid = 0xAD0E) {
        libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx_, vid, pid);
        if (h) handles_.push_back(h);
        return h;
    }
    libusb_device_handle* OpenClaimed() {
        libusb_device_handle* h = Open();
        if (h) {
            // A refused claim is recorded as a test failure, but the handle is still returned.
            EXPECT_EQ(libusb_claim_interface(h, 0), 0);
        }
        return h;
    }
    // Runs libusb's event loop on a thread of its own (as the SDK does).
    void StartEvents() {
        // StopEvents leaves the flag set, so it is reset here, before the thread can read it; this
        // lets events be started again.
        stop_ = false;
        events_ = std::thread([this] {
            // Each round waits 50 ms at most, which bounds the time until the loop looks at stop_
            // again.
            timeval tv{0, 50000};
            while (!stop_)
                libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        });
    }
    // The flag is set before the interrupt, so the loop that leaves its wait finds it set. Without
    // a running thread this does nothing, which lets the destructor call it after a test already
    // has.
    void StopEvents() {
        if (!events_.joinable()) return;
        stop_ = true;
        libusb_interrupt_event_handler(ctx_);
        events_.join();
    }
    // Handles events on the calling thread until `done` or the time-out.
    template <class F>
    bool PumpUntil(F done, std::chrono::milliseconds timeout = velk::testing::kWaitBound) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            // The deadline is looked at only after done() has returned false, so a result that
            // arrives during the last 20 ms wait still counts as success.
            if (std::chrono::steady_clock::now() > end) return false;
            timeval tv{0, 20000};
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        }
        return true;
    }

private:
    libusb_context* ctx_ = nullptr;
    std::vector<libusb_device_handle*> handles_;
    std::thread events_;
    std::atomic<bool> stop_{false};
};

// One asynchronous transfer and its outcome.
struct Async {
    // Owned by this object and freed in its destructor. A submitted transfer must have completed
    // by then, because libusb and the callback use the transfer, the buffer and this object until
    // that moment.
    libusb_transfer* t = libusb_alloc_transfer(0);
    std::vector<unsigned char> buffer;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // -1 means no outcome yet; the values of libusb's transfer status start at 0.
    int status = -1;
    int actual = -1;

    ~Async() { libusb_free_transfer(t); }
    // Runs on whichever thread handles libusb's events. The three results are written under the
    // mutex, so a waiter that sees done also sees the matching status and actual.
    static void LIBUSB_CALL Callback(libusb_transfer* t) {
        auto* self = static_cast<Async*>(t->user_data);
        std::lock_guard lock(self->mutex);
        self->done = true;
        self->status = t->status;
        self->actual = t->actual_length;
        // Signalled with the lock still held: a waiter cannot return from Wait, and destroy this
        // object with cv in it, while notify_all is running.
        self->cv.notify_all();
    }
    // The buffer is a member because libusb writes into it until the callback has run. A timeout
    // of 0 means no limit. When the returned submit result is an error, no callback follows.
    int SubmitBulk(libusb_device_handle* h, unsigned char ep, std::size_t size, unsigned timeout = 0) {
        buffer.assign(size, 0);
        libusb_fill_bulk_transfer(t, h, ep, buffer.data(), static_cast<int>(size), Callback, this, timeout);
        return libusb_submit_transfer(t);
    }
    // Waiting on cv does not drive libusb, so another thread has to handle events, as after
    // StartEvents; otherwise this runs into its timeout and returns false.
    bool Wait(std::chrono::milliseconds timeout = velk::testing::kWaitBound) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return done; });
    }
};

// Counts the CPU time of all threads of the process together, so the event thread is included
// whichever thread asks.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string Ascii(libusb_device_handle* h, std::uint8_t index) {
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
    // An error becomes a visible text, so a failed read shows up in the comparison and cannot pass
    // for an empty string.
    return n < 0 ? std::string("<error>") : std::string(reinterpret_cast<char*>(text), n);
}

// A board with a few vendor requests: 0x01 writes a register block (OUT), 0x02 reads it back (IN),
// 0x03 is always refused, 0x04 answers only once `ready` is set (deferred reply).
class EchoBoard : public Model {
public:
    using Model::Model;
    // Atomic because the test thread sets it without taking mutex_, while a request may be reading
    // it.
    std::atomic<bool> ready{false};

    std::vector<std::uint8_t> Registers() {
        std::lock_guard lock(mutex_);
        return registers_;
    }
    // Requests can arrive on another thread than the one that calls Registers(), hence the lock.
    // 0x01 and 0x02 also check the direction and stall when it is the wrong one.
    Reply OnVendorRequest(const Setup& s, std::span<std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        switch (s.bRequest) {
            case 0x01:
                if (s.IsIn()) return Reply::Stall();
                registers_.assign(data.begin(), data.end());
                return Reply::Ack(data.size());
            case 0x02: {
                if (!s.IsIn()) return Reply::Stall();
                // The reply is limited by what the host asked for and by what was stored: after a
                // write of 1024 bytes, a read of 4 gives 4.
                const std::size_t n = std::min(data.size(), registers_.size());
                std::copy_n(registers_.begin(), n, data.begin());
                return Reply::Ack(n);
            }
            case 0x04:
                // The Nak leaves the request pending. Setting ready is not enough to finish it:
                // the test must also call Wake(0) so that the request is tried again.
                if (!ready) return Reply::Nak();
                if (!data.empty()) data[0] = 0x5A;
                return Reply::Ack(data.empty() ? 0 : 1);
            default: return Reply::Stall();
        }
    }

private:
    // Separate from the mutex_ of Model, which guards the sources, the sinks and the link to the
    // device.
    std::mutex mutex_;
    std::vector<std::uint8_t> registers_;
};

class EmulatorTest : public BusTest {};

// Data-path tests run in direct and in copy mode.
class DataPathTest : public BusTest, public ::testing::WithParamInterface<bool> {
protected:
    BusOptions Options() const override {
        BusOptions o;
        o.copy_mode = GetParam();
        return o;
    }
};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow memory handed over through umockdev's socket in direct mode.
INSTANTIATE_TEST_SUITE_P(Modes, DataPathTest, ::testing::Values(true),
                         [](const auto& info) { return info.param ? "Copy" : "Direct"; });
#else
// Runs every TEST_P of DataPathTest twice, with names that end in /Direct and /Copy. The parameter
// becomes copy_mode in Options(), so both runs must give the same results.
INSTANTIATE_TEST_SUITE_P(Modes, DataPathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Copy" : "Direct"; });
#endif

// --- Enumeration, descriptors, strings ---

TEST_F(EmulatorTest, EnumeratesBoardsAndOtherDevicesWithTheirPlaces) {
    DeviceSpec other;
    other.vendor_id = 0x1234;
    other.product_id = 0x5678;
    // This board asks for a fixed place and the other takes what the bus gives. Bus 3 and address
    // 14 appear in the node path with three digits each. The other gets address 2, the usual first
    // one, because address 1 of a Linux bus belongs to its root hub.
    auto board = PlugBoard(DeviceSpec{}, {.bus_number = 3, .port = 2, .address = 14});
    auto foreign = PlugBoard(other);
    EXPECT_EQ(board->NodePath(), "/dev/bus/usb/003/014");
    EXPECT_EQ(foreign->Address(), 2);

    Libusb usb;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(usb.ctx(), &list);
    // Exactly 2 also means that real USB devices of the machine do not show up in the list.
    ASSERT_EQ(n, 2);
    int boards = 0, others = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        if (d.idVendor == 0x1209 && d.idProduct == 0xAD0E) {
            ++boards;
            EXPECT_EQ(libusb_get_bus_number(list[i]), 3);
            EXPECT_EQ(libusb_get_port_number(list[i]), 2);
            EXPECT_EQ(libusb_get_device_address(list[i]), 14);
        } else if (d.idVendor == 0x1234 && d.idProduct == 0x5678) {
            ++others;
        }
    }
    // The 1 also drops the list's references to the devices, so its entries must not be used after
    // this.
    libusb_free_device_list(list, 1);
    EXPECT_EQ(boards, 1);
    EXPECT_EQ(others, 1);
}

TEST_F(EmulatorTest, DescribesStringsReleaseAndEndpoints) {
    DeviceSpec spec;
    spec.serial = "AB123456";
    spec.bcd_device = 0x0383;
    spec.manufacturer = "";  // no string: index 0
    auto dev = PlugBoard(spec);
    Libusb usb;
    libusb_device_handle* h = usb.Open();
    ASSERT_NE(h, nullptr);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &d), 0);
    EXPECT_EQ(d.bcdDevice, 0x0383);
    EXPECT_EQ(d.iManufacturer, 0);
    EXPECT_EQ(Ascii(h, d.iProduct), spec.product);
    EXPECT_EQ(Ascii(h, d.iSerialNumber), "AB123456");

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &config), 0);
    EXPECT_EQ(Ascii(h, config->iConfiguration), spec.configuration_name);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    ASSERT_EQ(alt.bNumEndpoints, 3);
    EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x81);
    // The low two bits of bmAttributes hold the transfer type.
    EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x82);
    EXPECT_EQ(alt.endpoint[1].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
    EXPECT_EQ(alt.endpoint[2].bEndpointAddress, 0x01);
    EXPECT_EQ(alt.endpoint[2].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    libusb_free_config_descriptor(config);

    // Every string read is a control request in the journal: the language list, then the text.
    const auto strings = dev->GetJournal().Entries([](const JournalEntry& e) {
        return e.kind == EventKind::Control && e.setup.bRequest == 0x06 && (e.setup.wValue >> 8) == 0x03;
    });
    // Three calls of Ascii make two requests each. In wValue the high byte is the descriptor type,
    // 3 for a string, and the low byte is the index: 0x0300 asks for the language list, and 0x0300
    // | iProduct for the product text. wIndex 0x0409 is the language, US English.
    ASSERT_EQ(strings.size(), 6u);
    EXPECT_EQ(strings[0].setup.wValue, 0x0300);
    EXPECT_EQ(strings[1].setup.wValue, 0x0300 | d.iProduct);
    EXPECT_EQ(strings[1].setup.wIndex, 0x0409);
    EXPECT_EQ(strings[1].status, 0);
}

TEST_F(EmulatorTest, AlternateSettingsAndAnIsochronousEndpoint) {
    DeviceSpec spec;
    InterfaceSpec alt1 = DeviceSpec::DefaultInterface();
    alt1.alternate = 1;
    alt1.name = "With isochronous";
    alt1.endpoints.push_back({0x83, TransferType::Isochronous, 0, 1, 0});
    spec.interfaces.push_back(alt1);
    auto dev = PlugBoard(spec);
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &config), 0);
    ASSERT_EQ(config->interface[0].num_altsetting, 2);
    const libusb_interface_descriptor& a1 = config->interface[0].altsetting[1];
    // The three default endpoints plus the isochronous one, which was appended last and so has
    // index 3.
    ASSERT_EQ(a1.bNumEndpoints, 4);
    EXPECT_EQ(a1.endpoint[3].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS);
    EXPECT_EQ(Ascii(h, a1.iInterface), "With isochronous");
    libusb_free_config_descriptor(config);

    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), 0);
    EXPECT_EQ(dev->AlternateSetting(0), 1);
    // There is no setting 2: the ioctl fails with EINVAL, which libusb reports as NOT_FOUND.
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 2), LIBUSB_ERROR_NOT_FOUND);
    // Isochronous transfers are not emulated: the submission is refused.
    libusb_transfer* t = libusb_alloc_transfer(1);
    unsigned char buf[1024];
    libusb_fill_iso_transfer(
        t, h, 0x83, buf, sizeof buf, 1, [](libusb_transfer*) {}, nullptr, 100);
    libusb_set_iso_packet_lengths(t, sizeof buf);
    EXPECT_NE(libusb_submit_transfer(t), 0);
    libusb_free_transfer(t);
    EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 0), 0);
    const auto sets =
        dev->GetJournal().Entries([](const JournalEntry& e) { return e.kind == EventKind::SetInterface; });
    // The refused change is journaled too, so there are entries for the settings 1, 2 and 0, the
    // middle one with a negative errno as its status.
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].alternate, 1);
    EXPECT_EQ(sets[1].status, -EINVAL);
}

struct SpeedCase {
    Speed speed;
    std::uint16_t bcd_usb;
    // The raw bMaxPacketSize0 byte. At SuperSpeed it is an exponent: 9 stands for 2^9 = 512 bytes,
    // the value that MaxPacketSize0 gives at the end of the test.
    std::uint8_t max_packet0_field;
    std::uint16_t bulk_size;
    int libusb_speed;
};

TEST_F(EmulatorTest, HighSpeedAndSuperSpeedDescriptors) {
    const SpeedCase cases[] = {
        {Speed::High, 0x0200, 64, 512, LIBUSB_SPEED_HIGH},
        {Speed::Super, 0x0300, 9, 1024, LIBUSB_SPEED_SUPER},
    };
    for (const auto& c : cases) {
        // Both rounds run the same lines, so the trace tells which speed a failure belongs to.
        SCOPED_TRACE(static_cast<int>(c.speed));
        DeviceSpec spec;
        spec.speed = c.speed;
        auto dev = PlugBoard(spec);
        {
            // This block closes the handle and the context before the board is unplugged. The next
            // round plugs a board with the same ids, and Open must not find two of them.
            Libusb usb;
            libusb_device_handle* h = usb.Open();
            ASSERT_NE(h, nullptr);
            libusb_device* d = libusb_get_device(h);
            libusb_device_descriptor desc{};
            ASSERT_EQ(libusb_get_device_descriptor(d, &desc), 0);
            EXPECT_EQ(desc.bcdUSB, c.bcd_usb);
            EXPECT_EQ(desc.bMaxPacketSize0, c.max_packet0_field);
            EXPECT_EQ(libusb_get_device_speed(d), c.libusb_speed);
            EXPECT_EQ(libusb_get_max_packet_size(d, 0x81), c.bulk_size);
            libusb_config_descriptor* config = nullptr;
            ASSERT_EQ(libusb_get_active_config_descriptor(d, &config), 0);
            const libusb_endpoint_descriptor& ep = config->interface[0].altsetting[0].endpoint[0];
            libusb_ss_endpoint_companion_descriptor* companion = nullptr;
            const int r = libusb_get_ss_endpoint_companion_descriptor(usb.ctx(), &ep, &companion);
            // Only SuperSpeed endpoints have a companion descriptor, so the call has to succeed in
            // exactly that case; otherwise companion stays null and there is nothing to free.
            EXPECT_EQ(r == 0, c.speed == Speed::Super);
            if (companion) libusb_free_ss_endpoint_companion_descriptor(companion);
            libusb_free_config_descriptor(config);
            // A 4 KiB control reply travels whole at either speed.
            std::vector<unsigned char> buf(4096);
            EXPECT_EQ(libusb_control_transfer(h, 0x80, 0x06, 0x0100, 0, buf.data(), 18, kTransferBound), 18);
        }
        dev->Unplug();
    }
    EXPECT_EQ(MaxPacketSize0(DeviceSpec::SuperSpeed()), 512);
}

// --- Control requests ---

TEST_P(DataPathTest, VendorRequestsCarryPayloadAndStall) {
    auto board = std::make_shared<EchoBoard>();
    auto dev = PlugModel(board);
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);

    std::vector<unsigned char> out(1024);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(i * 7);
    // Request type 0x40 is a vendor request from host to device, 0xC0 one from device to host. The
    // result counts the payload bytes without the setup packet.
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0x01, 0x1234, 0x5678, out.data(), 1024, kTransferBound), 1024);
    EXPECT_EQ(board->Registers(), std::vector<std::uint8_t>(out.begin(), out.end()));

    std::vector<unsigned char> in(1024);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x02, 0, 0, in.data(), 1024, kTransferBound), 1024);
    EXPECT_EQ(in, out);

    unsigned char four[4] = {};
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x03, 0, 0, four, 4, kTransferBound), LIBUSB_ERROR_PIPE);
    // A stall on endpoint 0 does not halt it.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x02, 0, 0, four, 4, kTransferBound), 4);

    // The mask 0x60 selects the type bits, and 0x40 there means vendor. Standard requests are left
    // out, so they cannot shift the indices used below.
    const auto controls = dev->GetJournal().Entries([](const JournalEntry& e) {
        return e.kind == EventKind::Control && (e.setup.bmRequestType & 0x60) == 0x40;
    });
    ASSERT_EQ(controls.size(), 4u);
    // The entries follow the order of the calls: write, full read, refused request, short read.
    // The journal keeps a negative errno, so what libusb reports as a PIPE error is -EPIPE here.
    EXPECT_EQ(controls[0].setup, (velk::emu::Setup{0x40, 0x01, 0x1234, 0x5678, 1024}));
    EXPECT_EQ(controls[0].data, board->Registers());
    EXPECT_EQ(controls[0].done, 1024u);
    EXPECT_EQ(controls[1].data.size(), 1024u);
    EXPECT_EQ(controls[2].status, -EPIPE);
    EXPECT_TRUE(controls[3].completed);
}

TEST_F(EmulatorTest, DeferredControlReplyAnswersAfterWake) {
    auto board = std::make_shared<EchoBoard>();
    auto dev = PlugModel(board);
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);
    // The request stays open while this thread goes on to set ready, so a second thread has to
    // handle its completion.
    usb.StartEvents();
    libusb_transfer* t = libusb_alloc_transfer(0);
    // The buffer of an asynchronous control transfer starts with the 8-byte setup packet and the
    // data follows it. That is why the answer is later read at LIBUSB_CONTROL_SETUP_SIZE and not
    // at 0.
    std::vector<unsigned char> buf(LIBUSB_CONTROL_SETUP_SIZE + 1);
    libusb_fill_control_setup(buf.data(), 0xC0, 0x04, 0, 0, 1);
    std::atomic<int> status{-1};
    libusb_fill_control_transfer(
        t, h, buf.data(), [](libusb_transfer* tr) { static_cast<std::atomic<int>*>(tr->user_data)->store(tr->status); },
        &status, kTransferBound);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Waits until the device has the request while ready is still false. If ready were set
    // earlier, the first attempt would be answered and the deferred path would go untested.
    ASSERT_TRUE(dev->GetJournal().WaitUntil([](const auto& e) { return !e.empty() && e.back().setup.bRequest == 0x04; },
                                            velk::testing::kWaitBound));
    EXPECT_EQ(dev->PendingTransfers(0), 1u);
    // Set before the wake: in the other order the new attempt could still see false, answer Nak
    // again and then wait for a wake that nobody sends.
    board->ready = true;
    board->Wake(0);
    EXPECT_TRUE(velk::testing::WaitFor([&] { return status.load() >= 0; }));
    EXPECT_EQ(status.load(), LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(buf[LIBUSB_CONTROL_SETUP_SIZE], 0x5A);
    usb.StopEvents();
    libusb_free_transfer(t);
}

// --- Streams ---

TEST_P(DataPathTest, BulkInSixteenMebibyteTransfersInFlight) {
    constexpr int kInFlight = 16;
    constexpr int kTotal = 48;
    // 48 transfers of 1 MiB pass through 16 transfer objects, each of which is submitted again
    // from its callback.
    constexpr std::size_t kSize = 1 << 20;
    auto dev = PlugBoard();
    auto source = std::make_shared<PatternSource>();
    dev->GetModel()->SetInSource(0x81, source);
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);

    struct Stream {
        std::mutex mutex;
        int submitted = 0;
        int completed = 0;
        int failures = 0;
        // Relies on completions arriving in the order of submission: each buffer is compared with
        // the pattern at this running offset, so the third one must start at 2 MiB. A swapped or
        // lost transfer makes Verify fail.
        std::uint64_t offset = 0;  // expected stream offset of the next completion
    } s;
    std::vector<std::unique_ptr<Async>> slots;
    // Captures nothing, because only then does a lambda convert to the plain function pointer
    // libusb wants; the shared state travels in user_data.
    auto callback = [](libusb_transfer* t) {
        auto* st = static_cast<Stream*>(t->user_data);
        std::lock_guard lock(st->mutex);
        ++st->completed;
        if (t->status != LIBUSB_TRANSFER_COMPLETED || t->actual_length != t->length ||
            !PatternSource::Verify(std::span(t->buffer, static_cast<std::size_t>(t->actual_length)), st->offset))
            ++st->failures;
        st->offset += static_cast<std::uint64_t>(t->actual_length);
        // submitted starts at 16, so the first 32 completions put their transfer back in flight
        // and the last 16 let theirs rest.
        if (st->submitted < kTotal && libusb_submit_transfer(t) == 0) ++st->submitted;
    };
    for (int i = 0; i < kInFlight; ++i) {
        auto a = std::make_unique<Async>();
        a->buffer.resize(kSize);
        libusb_fill_bulk_transfer(a->t, h, 0x81, a->buffer.data(), kSize, callback, &s, 5000);
        slots.push_back(std::move(a));
    }
    {
        std::lock_guard lock(s.mutex);
        for (auto& a : slots) {
            ASSERT_EQ(libusb_submit_transfer(a->t), 0);
            ++s.submitted;
        }
    }
    // There is no event thread here: the callbacks run on this thread inside PumpUntil, and the
    // condition takes the mutex only between two rounds of events.
    ASSERT_TRUE(usb.PumpUntil(
        [&] {
            std::lock_guard lock(s.mutex);
            return s.completed == kTotal;
        },
        velk::testing::kWaitBound));
    EXPECT_EQ(s.failures, 0);
    EXPECT_EQ(source->BytesDelivered(), kTotal * kSize);
    // One entry for each submission means that every 1 MiB transfer reached the device whole;
    // transfers split into smaller requests would give more entries.
    EXPECT_EQ(dev->GetJournal().Transfers(0x81).size(), static_cast<std::size_t>(kTotal));
}

TEST_P(DataPathTest, BulkOutGoesIntoTheSinkAndInterruptInDeliversFrames) {
    auto dev = PlugBoard();
    auto sink = std::make_shared<RecordingSink>();
    auto frames = std::make_shared<QueueSource>();
    // Wakers are bound by these two calls, so a later Push on frames reaches the device without
    // the test calling Wake.
    dev->GetModel()->SetOutSink(0x01, sink);
    dev->GetModel()->SetInSource(0x82, frames);
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);

    std::vector<unsigned char> data(65536);
    // The low byte of i is mixed with its high byte, so each of the 256 blocks of 256 bytes has
    // different content and exchanged blocks would be noticed.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i ^ (i >> 8));
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, data.data(), static_cast<int>(data.size()), &done, kTransferBound), 0);
    EXPECT_EQ(done, 65536);
    EXPECT_EQ(sink->Data(), std::vector<std::uint8_t>(data.begin(), data.end()));

    // Each pushed frame completes one interrupt transfer, a short one as a short packet.
    frames->Push(std::vector<std::uint8_t>(20, 0xAB));
    frames->Push(std::vector<std::uint8_t>(64, 0xCD));
    unsigned char buf[64] = {};
    ASSERT_EQ(libusb_interrupt_transfer(h, 0x82, buf, 64, &done, kTransferBound), 0);
    EXPECT_EQ(done, 20);
    EXPECT_EQ(buf[19], 0xAB);
    ASSERT_EQ(libusb_interrupt_transfer(h, 0x82, buf, 64, &done, kTransferBound), 0);
    EXPECT_EQ(done, 64);
    EXPECT_EQ(buf[63], 0xCD);

    // A frame pushed from another thread while the transfer waits completes it.
    usb.StartEvents();
    Async pending;
    libusb_fill_interrupt_transfer(pending.t, h, 0x82, buf, 64, Async::Callback, &pending, kTransferBound);
    ASSERT_EQ(libusb_submit_transfer(pending.t), 0);
    // The two reads above emptied the queue and the transfer is submitted before the push, so its
    // data can only come from this frame, through the waker that Push calls.
    std::thread producer([&] { frames->Push(std::vector<std::uint8_t>(30, 0x11)); });
    producer.join();
    ASSERT_TRUE(pending.Wait());
    EXPECT_EQ(pending.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(pending.actual, 30);
    usb.StopEvents();
}

TEST_P(DataPathTest, CancelAndTimeOut) {
    auto dev = PlugBoard();  // no source: bulk IN never has data
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);
    unsigned char buf[512];
    int done = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, 512, &done, 50), LIBUSB_ERROR_TIMEOUT);
    // The time-out passed without a byte, so the count is 0 and no longer the -1 from the start.
    EXPECT_EQ(done, 0);

    usb.StartEvents();
    Async a;
    ASSERT_EQ(a.SubmitBulk(h, 0x81, 512), 0);
    ASSERT_TRUE(dev->GetJournal().WaitUntil([](const auto& e) { return e.size() >= 2 && e.back().endpoint == 0x81; },
                                            velk::testing::kWaitBound));
    EXPECT_EQ(libusb_cancel_transfer(a.t), 0);
    ASSERT_TRUE(a.Wait());
    EXPECT_EQ(a.status, LIBUSB_TRANSFER_CANCELLED);
    usb.StopEvents();
    const auto transfers = dev->GetJournal().Transfers(0x81);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_TRUE(transfers[0].cancelled);  // the time-out is libusb cancelling the URB
    EXPECT_TRUE(transfers[1].cancelled);
    // A URB discarded by its owner ends with -ENOENT, as in the Linux kernel. libusb reports it as
    // cancelled, or as timed out when its own timer did the cancelling.
    EXPECT_EQ(transfers[1].status, -ENOENT);
    EXPECT_EQ(dev->PendingTransfers(0x81), 0u);
}

// --- Hot-plug ---

struct HotplugLog {
    std::mutex mutex;
    std::vector<std::pair<libusb_hotplug_event, int>> events;  // event, address
    // Grows together with events under the same lock, so equal indices belong to the same event.
    std::vector<std::uint16_t> products;

    static int LIBUSB_CALL Callback(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user) {
        auto* self = static_cast<HotplugLog*>(user);
        libusb_device_descriptor d{};
        // libusb keeps this descriptor in memory, so it can be read for a device that has already
        // left.
        libusb_get_device_descriptor(dev, &d);
        std::lock_guard lock(self->mutex);
        self->events.emplace_back(event, libusb_get_device_address(dev));
        self->products.push_back(d.idProduct);
        // 0 keeps the callback registered; 1 would make libusb remove it after this event.
        return 0;
    }
    std::size_t Size() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

TEST_F(EmulatorTest, HotplugArrivedLeftAndReenumerationAtNewAddress) {
    Libusb usb;
    HotplugLog log;
    libusb_hotplug_callback_handle cb = 0;
    // Registered before any board exists, so the first event is a real arrival and the flag that
    // reports devices already present is not needed. The cast is there because or-ing two
    // enumerators gives an int, which C++ does not turn back into the enum by itself.
    ASSERT_EQ(libusb_hotplug_register_callback(usb.ctx(),
                                               static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                                                 LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                                               LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, HotplugLog::Callback,
                                               &log, &cb),
              0);
    auto dev = PlugBoard();
    ASSERT_TRUE(usb.PumpUntil([&] { return log.Size() == 1; }));
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);

    // The board comes back as another device at a new address; the old handle is dead.
    DeviceSpec app;
    app.product_id = 0xAD0F;
    // Returns a new Device and leaves dev behind as the unplugged one. The successor keeps the
    // port, as a board does that resets in its socket, but gets the next address.
    auto next = dev->Reenumerate(std::make_shared<Model>(app));
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(dev->IsPlugged());
    EXPECT_EQ(next->Address(), dev->Address() + 1);
    EXPECT_EQ(next->Port(), dev->Port());
    // Three events in all: the first arrival, the departure at address 2 and the second arrival at
    // address 3.
    ASSERT_TRUE(usb.PumpUntil([&] { return log.Size() == 3; }));
    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.events[0], std::make_pair(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 2));
        EXPECT_EQ(log.events[1], std::make_pair(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 2));
        EXPECT_EQ(log.events[2], std::make_pair(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 3));
        EXPECT_EQ(log.products[2], 0xAD0F);
    }
    unsigned char buf[18];
    EXPECT_EQ(libusb_control_transfer(h, 0x80, 0x06, 0x0100, 0, buf, 18, kTransferBound), LIBUSB_ERROR_NO_DEVICE);
    // The successor has another product id, so the default ids of Open would not find it.
    libusb_device_handle* h2 = usb.Open(0x1209, 0xAD0F);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(libusb_control_transfer(h2, 0x80, 0x06, 0x0100, 0, buf, 18, kTransferBound), 18);
    // log was declared after usb and is destroyed before it, so the callback that points to log
    // has to be gone by then.
    libusb_hotplug_deregister_callback(usb.ctx(), cb);
}

TEST_P(DataPathTest, SurpriseRemovalEndsPendingTransfersWithNoDevice) {
    auto dev = PlugBoard();
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);
    usb.StartEvents();
    Async a, b;
    // The board has no source for 0x81, so both reads stay pending until the unplug ends them.
    ASSERT_EQ(a.SubmitBulk(h, 0x81, 4096), 0);
    ASSERT_EQ(b.SubmitBulk(h, 0x81, 4096), 0);
    ASSERT_TRUE(dev->GetJournal().WaitUntil([](const auto& e) { return e.size() >= 2 && e.back().endpoint == 0x81; },
                                            velk::testing::kWaitBound));
    dev->Unplug();
    ASSERT_TRUE(a.Wait());
    ASSERT_TRUE(b.Wait());
    EXPECT_EQ(a.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(b.status, LIBUSB_TRANSFER_NO_DEVICE);
    usb.StopEvents();
    unsigned char buf[64];
    int done = 0;
    // After the removal nothing new is accepted: both the blocking call and a bare submission
    // report the missing device.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, 64, &done, 100), LIBUSB_ERROR_NO_DEVICE);
    Async c;
    EXPECT_EQ(c.SubmitBulk(h, 0x81, 64), LIBUSB_ERROR_NO_DEVICE);
    // The journal has the kernel's code for a URB whose device was removed, -ESHUTDOWN; libusb
    // turns it into NO_DEVICE.
    EXPECT_EQ(dev->GetJournal().Transfers(0x81)[0].status, -ESHUTDOWN);
}

TEST_F(EmulatorTest, IdleOpenDeviceCostsNoCpu) {
    auto dev = PlugBoard();
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);
    usb.StartEvents();
    // Gives the work of opening and of starting the thread time to end, so that it is not counted
    // in the measurement.
    std::this_thread::sleep_for(50ms);
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(300ms);
    const double used = ProcessCpuSeconds() - before;
    usb.StopEvents();
    // A spinning event loop would burn most of the 300 ms.
    EXPECT_LT(used, 0.1);
}

// --- Faults ---

TEST_P(DataPathTest, ControlRequestFaults) {
    auto board = std::make_shared<EchoBoard>();
    auto dev = PlugModel(board);
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);
    // Writes 16 bytes once, so an undisturbed read returns 16. The expected results below are
    // measured against that.
    std::vector<unsigned char> regs(16, 0x77);
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0x01, 0, 0, regs.data(), 16, kTransferBound), 16);
    // The faults apply to this read only and leave the write of the registers and standard
    // requests alone.
    const RequestMatch read{.bmRequestType = 0xC0, .bRequest = 0x02};
    unsigned char buf[16];

    struct Case {
        const char* name;
        Fault fault;
        // Positive values are byte counts, negative ones libusb error codes.
        int expected;  // libusb_control_transfer's result
    } cases[] = {
        {"stall", Fault::Stall(), LIBUSB_ERROR_PIPE},
        {"short reply", Fault::ShortReply(5), 5},
        {"time-out", Fault::Timeout(), LIBUSB_ERROR_TIMEOUT},
        {"error status", Fault::ErrorStatus(-EPROTO), LIBUSB_ERROR_IO},
        {"overflow", Fault::ErrorStatus(-EOVERFLOW), LIBUSB_ERROR_OVERFLOW},
        {"delay", Fault::Delay(2ms), 16},
        {"long delay", Fault::Delay(10s), LIBUSB_ERROR_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy to build the fault on: c is const, and its kind is compared with the journal
        // further down.
        Fault f = c.fault;
        const FaultId id = dev->AddFault(f.OnRequest(read).Once());
        // Requests expected to time out get a short time-out; the others a generous one.
        const unsigned timeout = c.expected == LIBUSB_ERROR_TIMEOUT ? 30 : kTransferBound;
        // A delay of 2 ms does not show in the result, while one of 10 s lies beyond the 30 ms
        // time-out and has to look like a silent device.
        EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x02, 0, 0, buf, 16, timeout), c.expected);
        EXPECT_EQ(dev->FaultHits(id), 1u);
        // Once: the next request is answered normally.
        EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x02, 0, 0, buf, 16, kTransferBound), 16);
        // The undisturbed request came last, so the one with the fault is second to last.
        const auto controls = dev->GetJournal().Controls();
        EXPECT_EQ(controls[controls.size() - 2].fault, c.fault.kind);
    }
    // A request that times out after part of its data arrived delivers that part.
    dev->AddFault(Fault::Timeout(6).OnRequest(read));
    // The blocking call returns either a count or an error. Only an asynchronous transfer shows
    // both, here the time-out together with the 6 bytes that had arrived.
    usb.StartEvents();
    Async a;
    a.buffer.assign(LIBUSB_CONTROL_SETUP_SIZE + 16, 0);
    libusb_fill_control_setup(a.buffer.data(), 0xC0, 0x02, 0, 0, 16);
    libusb_fill_control_transfer(a.t, h, a.buffer.data(), Async::Callback, &a, 30);
    ASSERT_EQ(libusb_submit_transfer(a.t), 0);
    ASSERT_TRUE(a.Wait());
    EXPECT_EQ(a.status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(a.actual, 6);
    // Index 5 is the last of the 6 bytes delivered.
    EXPECT_EQ(a.buffer[LIBUSB_CONTROL_SETUP_SIZE + 5], 0x77);
    usb.StopEvents();
    // Skip(n) lets n matches pass; Always keeps going.
    dev->ClearFaults();
    dev->AddFault(Fault::Stall().OnRequest(read).Skip(2).Always());
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x02, 0, 0, buf, 16, kTransferBound), 16);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x02, 0, 0, buf, 16, kTransferBound), 16);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x02, 0, 0, buf, 16, kTransferBound), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x02, 0, 0, buf, 16, kTransferBound), LIBUSB_ERROR_PIPE);
}

TEST_P(DataPathTest, EndpointFaultsAndHalt) {
    auto dev = PlugBoard();
    auto source = std::make_shared<PatternSource>();
    dev->GetModel()->SetInSource(0x81, source);
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);
    std::vector<unsigned char> buf(4096);
    int done = -1;
    // Resets done before each read, so a count left over from the read before cannot satisfy a
    // check.
    auto read = [&](unsigned timeout = kTransferBound) {
        done = -1;
        return libusb_bulk_transfer(h, 0x81, buf.data(), 4096, &done, timeout);
    };
    // Asks the device itself with GET_STATUS: 0x82 addresses an endpoint, wIndex names it, and bit
    // 0 of the first byte is the halt flag. status starts as 0xFF, so an answer that was not
    // written would read as halted.
    auto halted = [&] {
        unsigned char status[2] = {0xFF, 0xFF};
        EXPECT_EQ(libusb_control_transfer(h, 0x82, 0x00, 0, 0x81, status, 2, kTransferBound), 2);
        return status[0] & 1;
    };

    // No Once() is given in this test, and the normal reads that follow show that a fault is used
    // up by one match unless Always() is set.
    dev->AddFault(Fault::Stall().OnEndpoint(0x81));
    EXPECT_EQ(read(), LIBUSB_ERROR_PIPE);
    // On a bulk endpoint a stall lasts, unlike on endpoint 0: it stays halted until the host
    // clears it.
    EXPECT_TRUE(dev->IsHalted(0x81));
    EXPECT_EQ(halted(), 1);
    EXPECT_EQ(libusb_clear_halt(h, 0x81), 0);
    EXPECT_EQ(halted(), 0);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(done, 4096);

    dev->AddFault(Fault::ShortReply(100).OnEndpoint(0x81));
    EXPECT_EQ(read(), 0);
    // A short packet ends a bulk transfer normally, so the result is 0 and only the count tells
    // that 100 of 4096 bytes came.
    EXPECT_EQ(done, 100);

    dev->AddFault(Fault::ErrorStatus(-EPROTO).OnEndpoint(0x81));
    EXPECT_EQ(read(), LIBUSB_ERROR_IO);

    dev->AddFault(Fault::Timeout(1000).OnEndpoint(0x81));
    EXPECT_EQ(read(50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(done, 1000);  // what arrived before the device went silent

    dev->AddFault(Fault::Delay(1ms).OnEndpoint(0x81));
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(done, 4096);

    // The firmware halts the endpoint: the next transfer stalls.
    dev->Halt(0x81);
    EXPECT_EQ(read(), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_clear_halt(h, 0x81), 0);
    EXPECT_EQ(read(), 0);

    // Refused submission.
    dev->AddFault(Fault::IoctlError(ENOMEM).OnEndpoint(0x81));
    EXPECT_EQ(read(), LIBUSB_ERROR_NO_MEM);
    // A submission refused by the ioctl still leaves an entry, with the negative errno and the
    // kind of the fault.
    const auto transfers = dev->GetJournal().Transfers(0x81);
    EXPECT_EQ(transfers.back().status, -ENOMEM);
    EXPECT_EQ(transfers.back().fault, FaultKind::IoctlError);
}

TEST_F(EmulatorTest, UnplugFaultAndIoctlFaults) {
    auto dev = PlugBoard();
    Libusb usb;
    libusb_device_handle* h = usb.Open();
    ASSERT_NE(h, nullptr);
    // An ioctl fault makes the system call itself fail with the given errno, and libusb translates
    // it: EBUSY becomes BUSY here, and EINVAL from setting a configuration becomes NOT_FOUND
    // below.
    const FaultId claim = dev->AddFault(Fault::IoctlError(EBUSY).OnIoctl(USBDEVFS_CLAIMINTERFACE));
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(dev->FaultHits(claim), 1u);
    // The fault was used up by the first claim, so the second one goes through.
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_TRUE(dev->IsClaimed(0));
    dev->AddFault(Fault::IoctlError(EINVAL).OnIoctl(USBDEVFS_SETCONFIGURATION));
    EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_NOT_FOUND);

    // The device goes away while a vendor request is pending.
    dev->AddFault(Fault::Unplug(1ms).OnRequest({.bRequest = 0x10}));
    unsigned char buf[4];
    // The 60 s bound is far longer than the 1 ms until the unplug, so the error has to come from
    // the removal.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x10, 0, 0, buf, 4, kTransferBound), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(dev->IsPlugged());
    const auto controls = dev->GetJournal().Controls();
    EXPECT_EQ(controls.back().status, -ESHUTDOWN);
}

// A udev-style listener of the testbed's uevents (umockdev turns the netlink socket into its own).
class UeventListener {
public:
    UeventListener() {
        // Non-blocking, so that Actions() can empty the queue and return.
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        EXPECT_GE(fd_, 0);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        // Group 1 is the multicast group on which the kernel sends its uevents.
        sa.nl_groups = 1;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    ~UeventListener() { ::close(fd_); }
    // The ACTION of every uevent received so far.
    std::vector<std::string> Actions() {
        std::vector<std::string> actions;
        char buf[8192];
        ssize_t n;
        // Ends when the queue is empty, because recv then fails instead of waiting. The messages
        // are consumed, so each call reports only what came since the one before.
        while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            const std::string message(buf, static_cast<std::size_t>(n));
            const auto at = message.find("ACTION=");
            // A uevent is a run of NUL-terminated KEY=value strings. Skipping the 7 characters of
            // "ACTION=" and copying up to the next NUL turns "ACTION=remove" into "remove".
            if (at != std::string::npos) actions.emplace_back(message.c_str() + at + 7);
        }
        return actions;
    }

private:
    int fd_ = -1;
};

// When a host learns from a transfer that its device has gone, the bus has already announced
// the removal (and, on re-enumeration, the successor): a host that then closes its udev monitor
// never finds umockdev still sending to it.
TEST_F(EmulatorTest, RemovalIsAnnouncedBeforeTransfersFail) {
    auto dev = PlugBoard();
    // Made after the plug, so the arrival of the first board is not among its events.
    UeventListener events;
    Libusb usb;
    libusb_device_handle* h = usb.OpenClaimed();
    ASSERT_NE(h, nullptr);
    dev->AddFault(Fault::Unplug(1ms).OnRequest({.bRequest = 0x10}));
    unsigned char buf[64];
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x10, 0, 0, buf, 4, kTransferBound), LIBUSB_ERROR_NO_DEVICE);
    // Read directly after the failed transfer, without waiting: a removal announced later than the
    // failure would leave this list empty.
    EXPECT_EQ(events.Actions(), std::vector<std::string>{"remove"});

    auto next = PlugBoard();
    libusb_device_handle* h2 = usb.OpenClaimed();
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(events.Actions(), std::vector<std::string>{"add"});  // one per plug
    // Takes place about 5 ms later, normally while the read below is waiting. The test sets no
    // source, so the read has no data that could complete it first.
    next->RequestReenumerate(nullptr, 5ms);
    int got = 0;
    EXPECT_EQ(libusb_bulk_transfer(h2, 0x81, buf, sizeof buf, &got, kTransferBound), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(events.Actions(), (std::vector<std::string>{"remove", "add"}));
}

// --- Device state, raw usbfs ---

TEST_F(EmulatorTest, OpenSequenceStateAndRawUsbfs) {
    auto dev = PlugBoard(DeviceSpec::SuperSpeed());
    EXPECT_EQ(dev->ActiveConfiguration(), 1);
    {
        Libusb usb;
        libusb_device_handle* h = usb.Open();
        ASSERT_NE(h, nullptr);
        // The SDK's open sequence.
        EXPECT_EQ(libusb_set_configuration(h, -1), 0);
        EXPECT_EQ(dev->ActiveConfiguration(), 0);
        libusb_config_descriptor* config = nullptr;
        EXPECT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &config), LIBUSB_ERROR_NOT_FOUND);
        EXPECT_EQ(libusb_set_configuration(h, 1), 0);
        EXPECT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), 0);
        EXPECT_EQ(libusb_claim_interface(h, 0), 0);
        ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &config), 0);
        libusb_free_config_descriptor(config);
        EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_BUSY);  // interface claimed
        EXPECT_EQ(libusb_release_interface(h, 0), 0);
        EXPECT_FALSE(dev->IsClaimed(0));
        const auto kinds = dev->GetJournal().Entries([](const JournalEntry& e) { return !e.IsTransfer(); });
        ASSERT_GE(kinds.size(), 4u);
        EXPECT_EQ(kinds[0].kind, EventKind::SetConfiguration);
        // The journal keeps the argument as it was passed, -1, and not the resulting state 0.
        EXPECT_EQ(kinds[0].value, -1);
        EXPECT_EQ(kinds[1].kind, EventKind::SetConfiguration);
        EXPECT_EQ(kinds[1].value, 1);
        EXPECT_EQ(kinds[2].kind, EventKind::ClaimInterface);
    }
    // usbfs directly: the synchronous control ioctl and the speed.
    const int fd = ::open(dev->NodePath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, USBDEVFS_GET_SPEED), 5);  // USB_SPEED_SUPER
    unsigned char desc[18] = {};
    // This ioctl blocks and returns the number of data bytes. The fields ask for the device
    // descriptor: wValue 0x0100 is type 1 and index 0, and the descriptor is 18 bytes long.
    usbdevfs_ctrltransfer ctrl{};
    ctrl.bRequestType = 0x80;
    ctrl.bRequest = 0x06;
    ctrl.wValue = 0x0100;
    ctrl.wLength = 18;
    ctrl.timeout = kTransferBound;
    ctrl.data = desc;
    EXPECT_EQ(::ioctl(fd, USBDEVFS_CONTROL, &ctrl), 18);
    // bcdUSB is stored low byte first at offsets 2 and 3, so 0x00 and 0x03 give 0x0300; << binds
    // tighter than |. Byte 7 is the packet size exponent, 9 for 512 bytes.
    EXPECT_EQ(desc[2] | desc[3] << 8, 0x0300);
    EXPECT_EQ(desc[7], 9);
    ctrl.bRequestType = 0xC0;
    ctrl.bRequest = 0x33;  // unknown vendor request: stall
    EXPECT_EQ(::ioctl(fd, USBDEVFS_CONTROL, &ctrl), -1);
    EXPECT_EQ(errno, EPIPE);
    // A pending transfer of a handle that goes away is dropped with it.
    usbdevfs_urb urb{};
    unsigned char data[64];
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = 0x81;
    urb.buffer = data;
    urb.buffer_length = sizeof data;
    // Without a source the read stays pending. urb and data live until the end of the test, so
    // they outlast the pending transfer that refers to them.
    EXPECT_EQ(::ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0);
    EXPECT_EQ(dev->PendingTransfers(0x81), 1u);
    ::close(fd);
    // Polled, because the count may drop a little after close() has returned.
    EXPECT_TRUE(velk::testing::WaitFor([&] { return dev->OpenHandles() == 0; }));
    EXPECT_EQ(dev->OpenHandles(), 0u);
    EXPECT_EQ(dev->PendingTransfers(0x81), 0u);
    // Linux usbfs claims an interface by itself when a transfer first uses one of its endpoints;
    // no claim may remain once the handle is closed.
    EXPECT_FALSE(dev->IsClaimed(0));
}

TEST_F(EmulatorTest, OneBusAtATime) {
    // The fixture already holds a bus, and a process may have only one, so the constructor has to
    // throw.
    EXPECT_THROW(Bus second, std::logic_error);
    EXPECT_TRUE(Bus::PreloadActive());
}

// A session leader without a controlling terminal must survive the hang-up of an open emulated
// node (libusb opens nodes without O_NOCTTY).
TEST(SessionLeaderClient, SurvivesUnplugOfAnOpenDevice) {
    // Skipped in a normal run. The SessionLeader test below starts this binary with the variable
    // set and in a new session, and only there does the test do its work.
    if (!std::getenv("VELK_EMU_SESSION_CHILD")) GTEST_SKIP() << "runs in a new session only";
    // A process leads its session when the session id equals its own pid. Without that, the unplug
    // below would prove nothing.
    ASSERT_EQ(::getsid(0), ::getpid());
    Bus bus;
    auto dev = bus.Plug(std::make_shared<Model>());
    {
        Libusb usb;
        libusb_device_handle* h = usb.OpenClaimed();
        ASSERT_NE(h, nullptr);
        dev->Unplug();
        unsigned char buf[18];
        // Getting this far is half of the check: a SIGHUP from the hang-up would by default have
        // ended the process, and the parent would see a death by signal.
        EXPECT_EQ(libusb_control_transfer(h, 0x80, 0x06, 0x0100, 0, buf, 18, kTransferBound), LIBUSB_ERROR_NO_DEVICE);
    }
}

TEST(SessionLeader, SurvivesUnplugOfAnOpenDevice) {
    // Keeps a child from starting children of its own.
    if (std::getenv("VELK_EMU_SESSION_CHILD")) GTEST_SKIP() << "already the child";
    char self[4096] = {};
    // readlink does not add a terminating NUL. The array is zeroed and its last byte is left out
    // of the size, so self is a proper string even for a long path.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The marker is added to a copy of the whole environment, so the child runs under the same
    // conditions as this process, including any LD_PRELOAD.
    std::vector<std::string> env_storage = {"VELK_EMU_SESSION_CHILD=1"};
    for (char** e = environ; *e; ++e)
        env_storage.emplace_back(*e);
    // The pointers are taken only when env_storage is complete: a growing vector moves its
    // strings, which would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SessionLeaderClient.*";
    char* argv[] = {self, filter.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Drops the child's test report on stdout, so that it does not mix with this one; stderr stays
    // visible.
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Starts the child in a new session, which makes it a session leader without a controlling
    // terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self, &files, &attr, argv, envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked on its own because death by a signal is the failure this test is about. The exit
    // code below covers the child's ordinary test failures.
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- Launcher ---

#ifdef VELK_EMU_RUN_PATH
// The program velk-emu-run starts: this binary again, in client mode.
TEST(LauncherClient, FindsTheHostedBoard) {
    // The variable both marks the process as the client and carries the serial number it has to
    // find.
    const char* expected = std::getenv("VELK_EMU_CLIENT_SERIAL");
    if (!expected) GTEST_SKIP() << "runs only under velk-emu-run";
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0xAD0E);
    ASSERT_NE(h, nullptr);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &d), 0);
    EXPECT_EQ(Ascii(h, d.iSerialNumber), expected);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    std::vector<unsigned char> buf(1 << 16);
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, buf.data(), static_cast<int>(buf.size()), &done, kTransferBound), 0);
    EXPECT_EQ(done, static_cast<int>(buf.size()));
    // This is the first read from the endpoint, so the pattern has to start at offset 0.
    EXPECT_TRUE(PatternSource::Verify(std::span(buf.data(), buf.size()), 0));
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
}

TEST(Launcher, RunsAProgramAgainstAnEmulatedBoard) {
    if (std::getenv("VELK_EMU_CLIENT_SERIAL")) GTEST_SKIP() << "already the client";
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The assignment in front holds for this command alone and reaches the client because child
    // processes inherit it. The quotes keep paths with spaces in one shell word.
    const std::string command = std::string("VELK_EMU_CLIENT_SERIAL=LAUNCH01 '") + VELK_EMU_RUN_PATH +
                                "' --serial LAUNCH01 --pattern -- '" + self +
                                "' --gtest_filter=LauncherClient.* --gtest_brief=1 > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // The launcher hands on the exit code of the program it ran, so 0 means that the client's
    // checks passed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs velk-emu-run with `arguments` (shell words): its wait status and what it wrote to stderr.
std::pair<int, std::string> RunLauncher(const std::string& arguments) {
    // The order of the redirections matters: 2>&1 first points stderr at the pipe, and only then
    // does stdout go to /dev/null. The other way round, both would be discarded.
    const std::string command = std::string("'") + VELK_EMU_RUN_PATH + "' " + arguments + " 2>&1 > /dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    // -1 does not count as a normal exit, so the callers' WIFEXITED check fails and prints this
    // text.
    if (!pipe) return {-1, "popen failed"};
    std::string error;
    char buf[512];
    // Reads up to the end of the output before pclose closes the pipe; a launcher that was still
    // writing would otherwise get SIGPIPE.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        error.append(buf, n);
    return {::pclose(pipe), error};
}

// umockdev's preload keeps at most 50 emulated device nodes open per process, and the launcher
// holds one per board: more boards are refused before any is plugged.
TEST(Launcher, RefusesMoreBoardsThanTheBusHolds) {
    if (std::getenv("VELK_EMU_CLIENT_SERIAL")) GTEST_SKIP() << "already the client";
    struct Case {
        const char* boards;
        int exit_code;  // 7: the program ran
    };
    // 50 is the last count accepted and 51 the first one refused. The program ends with 7, a code
    // that differs from the refusal's 2, so 7 shows both that it ran and that its code was handed
    // on.
    for (const Case& c : {Case{"50", 7}, Case{"51", 2}, Case{"64", 2}, Case{"1000", 2}}) {
        SCOPED_TRACE(std::string("--boards ") + c.boards);
        const auto [status, error] = RunLauncher(std::string("--boards ") + c.boards + " -- sh -c 'exit 7'");
        ASSERT_TRUE(WIFEXITED(status)) << error;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << error;
        // A board line on stderr shows that plugging had begun, which may happen only in the case
        // where the program ran.
        const bool plugged = error.find("velk-emu-run: board ") != std::string::npos;
        EXPECT_EQ(plugged, c.exit_code == 7) << error;
        if (c.exit_code != 7) {
            EXPECT_NE(error.find("from 1 to 50"), std::string::npos) << error;
        }
    }
}

// --hit-map: a picture that cannot be one, or no chip to draw the hits for, is refused before any
// board is plugged and the program never runs; a good picture is announced and the program runs.
TEST(Launcher, HitMapIsCheckedBeforeAnyBoardIsPlugged) {
    if (std::getenv("VELK_EMU_CLIENT_SERIAL")) GTEST_SKIP() << "already the client";
    const std::string dir = ::testing::TempDir();
    const std::string good = dir + "velk-launcher-good.pgm", small = dir + "velk-launcher-small.pgm";
    // A dark picture of 256 x 256 pixels in which a single one is lit: index 1000 is row 3, column
    // 232, as 3 * 256 + 232 = 1000. That is the one lit pixel the first case expects to be
    // reported.
    std::string lit(256 * 256, '\0');
    lit[1000] = '\x7F';
    // A binary PGM is a text header followed by one byte per pixel. The stream is a temporary, so
    // the file is flushed and closed at the end of the statement, before the launcher opens it.
    std::ofstream(good, std::ios::binary) << "P5 256 256 255\n" << lit;
    std::ofstream(small, std::ios::binary) << "P5 16 16 255\n" << std::string(256, '\x7F');
    struct Case {
        std::string arguments;
        int exit_code;  // 7: the program ran
        // Must occur in stderr in each case, also when the picture is accepted.
        const char* text;
    };
    const std::vector<Case> cases = {
        {"--board vorn --hit-map " + good, 7, "(1 lit pixels)"},
        {"--board halvex-tpx3 --hit-map " + small, 2, "has 16 x 16 pixels; the chip has 256 x 256"},
        {"--board vorn --hit-map " + dir + "velk-launcher-missing.pgm", 2, "cannot open"},
        {"--hit-map " + good, 2, "--hit-map needs --board"},
        {"--board vorn --hit-map", 2, "cannot open '--'"},  // the value is the next argument
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto [status, error] = RunLauncher(c.arguments + " -- sh -c 'exit 7'");
        ASSERT_TRUE(WIFEXITED(status)) << error;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << error;
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        // A plugged board is reported with its serial number, so a refused picture must leave no
        // such text behind.
        const bool plugged = error.find(" serial EMU00001") != std::string::npos;
        EXPECT_EQ(plugged, c.exit_code == 7) << error;
    }
    std::remove(good.c_str());
    std::remove(small.c_str());
}
#endif

// A device hosted for long (a board under the launcher, a host that starts and stops readouts
// over and over) keeps a journal of bounded size: the newest entries stay, their seq numbers go
// on counting, and the entries of pending transfers that were dropped are no longer updated.
TEST(JournalLimit, KeepsTheNewestEntriesWithinItsLimit) {
    Journal journal;
    EXPECT_EQ(journal.Limit(), Journal::kDefaultLimit);
    // Enough additions to trim more than once. With a limit of 10, for example, 35 additions would
    // trim at the 11th, 17th, 23rd, 29th and 35th, each time down to 5.
    const std::size_t total = 3 * Journal::kDefaultLimit + 5;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < total; ++i) {
        JournalEntry e;
        e.kind = EventKind::Bulk;
        e.endpoint = 0x81;
        journal.Add(std::move(e));
        // Taken after every addition, because the size goes up and down and the final one would
        // not show an overshoot.
        largest = std::max(largest, journal.Size());
    }
    EXPECT_LE(largest, Journal::kDefaultLimit);
    const std::vector<JournalEntry> kept = journal.Entries();
    ASSERT_GE(kept.size(), Journal::kDefaultLimit / 2);
    // Numbering starts at 1, so the last of total entries has the number total, however many were
    // dropped before it.
    EXPECT_EQ(kept.back().seq, total);
    for (std::size_t i = 1; i < kept.size(); ++i)
        ASSERT_EQ(kept[i].seq, kept[i - 1].seq + 1);

    // A lower limit takes effect at once: if more than 10 entries were held, 5 remain.
    journal.SetLimit(10);
    EXPECT_LE(journal.Size(), 10u);
    journal.Update(total, [](JournalEntry& e) { e.completed = true; });
    journal.Update(kept.front().seq, [](JournalEntry& e) { e.completed = true; });  // dropped: ignored
    const std::vector<JournalEntry> small = journal.Entries();
    ASSERT_FALSE(small.empty());
    EXPECT_TRUE(small.back().completed);
    // Neither update may have touched these: a position worked out wrongly from the dropped number
    // would have marked one of them.
    for (std::size_t i = 0; i + 1 < small.size(); ++i)
        EXPECT_FALSE(small[i].completed) << small[i].seq;
    const std::uint64_t next = journal.Add(JournalEntry{});
    EXPECT_EQ(next, total + 1);
}

}  // namespace
}  // namespace velk::emu
