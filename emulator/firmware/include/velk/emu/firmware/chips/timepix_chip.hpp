#pragma once

// Emulated Timepix chips behind a board: the chip's named items (DAC states with their limits and
// defaults, the DAC_OUT pin, operation mode, polarity, identity, chip information), its pixel
// matrix and the read-back of that matrix on bulk IN 0x81.
//
// A board composes a chip model into its firmware with MountChip (chip_mount.hpp): the model adds
// its items to the board's NamedItems and owns the source it attaches to bulk IN 0x81 (and, for
// Timepix2, the sink of bulk OUT 0x01), see Attach. A command the board lists already is served by
// the chip's handler; a state the board lists already stays the board's. A Timepix2 chip collects
// the matrix after the configuration-matrix request (BeginMatrixWrite), which the mount wires.
//
//   Timepix2   pixel matrix written as 65536 bytes on bulk OUT 0x01 after the back-end's
//              configuration-matrix request (BeginMatrixWrite) and committed by TPX_WRITE_MATRIX
//              {3}; TPX_READ_MATRIX {1 | 2} sends the CONF or TRIM plane (32768 bytes, two 4-bit
//              pixels a byte, each 32-bit word byte-reversed). The chip keeps bits 0-6 of a pixel.
//   Timepix3   TPX_LOAD_PXCONF with 4 zero bytes resets the column index, with 384 bytes appends
//              one chunk of the load stream; the 128th chunk commits the matrix. TPX_READ_PXCONF
//              sends 65536 six-byte configuration packets. The chip keeps six bits a pixel.
//
// Timepix2 frames on bulk IN 0x81: PIPELINE_BPP {1 | 2 | 3} sets the depth (8, 10, 14 bits; 0, the
// 4-bit depth, has no frames here). TPX_SHUT_EXT {0 | 1} selects the internal or the external
// shutter; TPX_TRIG_SINGLE runs one frame of TPX_SHUT_DUR ticks, TPX_TRIG_CONT starts frames that
// elapse as the test runs them (RunContinuousFrames) until TPX_TRIG_ABORT; FireExternalTrigger
// runs one frame on the external shutter. A frame is one streamgen Timepix2 frame; each of its
// planes (one, two at 14 bits) goes out as one transfer.
//
// Timepix3 data stream on bulk IN 0x81 (see data_source.hpp for how it is cut into transfers):
// the byte of TPX_OPMODE picks it (1 data-driven, 0 frame-based ToA/ToT, 2 frame-based
// iToT/EvCount; none or another byte: a shutter yields no data). TPX_SHUT_IMM opens the internal
// shutter for TPX_SHUT_DUR ticks of 25 ns; TPX_SHUT_EXT selects the external shutter, which a test
// opens with FireExternalTrigger; TPX_SHUT_STOP closes an open shutter early (a data-driven one
// then loses what it has not sent yet and still ends with its short transfer; a frame goes out
// whole) and drops those queued behind it (they send nothing). Each shutter's timestamps start at
// the device clock, which moves on by the shutter's duration and a dead time; TPX_T0_SYNC resets
// it to 0. A data-driven shutter is one DdStream shutter of imaging/streamgen (opening timestamp,
// pixels at the hit rate, TDCs at the TDC rate, disorder); a frame-based shutter is one FbStream
// frame (at most 65536 hits). Each unit is kept with its ground truth (StreamUnits) as its
// shutter is asked for, before its first byte goes out.
//
// Shutters take their time. A shutter opens when it is asked for, or, when one is still open or
// in its dead time, after it; it stays open for its duration of emulated time. While it is open a
// data-driven stream sends each packet once its time has come (a pixel no earlier than its hit,
// packets in stream order) in full transfers, and ends with the short transfer as it closes; a
// frame (Timepix3 frame-based, Timepix2) goes out when its shutter closes. Emulated time runs at
// real speed unless a test speeds it up (SetTimeScale) or holds it and moves it itself
// (AdvanceTime); AwaitShutters waits for the shutters asked for so far.
//
// The DAC_OUT state ("TPX_DAC_OUT") reads the IEEE bit pattern of DacOutVolts(value, max) of the
// selected DAC (0.0 for none or an unmeasurable one).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velk/emu/firmware/chips/data_source.hpp"
#include "velk/emu/firmware/chips/hit_map.hpp"
#include "velk/emu/firmware/controllers.hpp"
#include "velk/emu/firmware/items.hpp"
#include "velk/emu/firmware/peripherals.hpp"
#include "velk/emu/firmware/vendor_firmware.hpp"
#include "velk/emu/model.hpp"
#include "velk/emu/stream.hpp"
#include "velk/streamgen/tpx2.hpp"
#include "velk/streamgen/tpx3_dd.hpp"
#include "velk/streamgen/tpx3_fb.hpp"

namespace velk::emu::firmware::chips {

inline constexpr std::uint8_t kDataInEndpoint = 0x81;
inline constexpr std::uint8_t kDataOutEndpoint = 0x01;
inline constexpr std::size_t kPixels = 65536;
inline constexpr std::size_t kTpx2PlaneSize = 32768;
inline constexpr std::size_t kTpx3ChunkSize = 384;
inline constexpr std::size_t kTpx3ChunkCount = 128;
inline constexpr std::size_t kTpx3ReadBackSize = kPixels * 6;
inline constexpr double kShutterTicksPerSecond = 4e7;

struct DacSpec {
    std::string state;  // device state name
    int default_value = 0;
    Limits<int> limits;
    bool measurable = true;
};

// The voltage DAC_OUT shows for a DAC at `value` whose maximum is `max`.
float DacOutVolts(int value, int max);

// The 8-byte record of TPX_CHIP_INFO.
struct ChipInfoRecord {
    std::uint8_t chip_type = 0;
    std::uint8_t material = 1;  // 1 Si, 2 CdTe
    std::uint16_t thickness = 300;
    std::int16_t rec_bias = 100;
};

// How the next read-backs come back (tests of failing reads).
enum class ReadBackFault {
    None,
    Silent,  // nothing is sent: the host's wait times out
    Short,   // only half of the data is sent, as a short transfer
    Stall,   // the transfer stalls
};

// How the Timepix3 chip fills its shutters.
struct Tpx3StreamSettings {
    std::uint64_t seed = 1;                   // unit i uses seed + i
    double hit_rate = 1e6;                    // hits per second of open shutter (frames: at most 65536)
    double tdc_rate = 0;                      // TDC events per second of open shutter (data-driven)
    std::uint64_t max_disorder = 0;           // ToA units a pixel packet may lag (data-driven)
    std::uint32_t frame_control_packets = 0;  // control packets among a frame's pixels
    std::uint32_t dead_time_ticks = 40;       // clock ticks from a shutter's end to the next start
    // Nonzero (a multiple of 6): each unit is filled up with no-op words (0xFFFFFFFFFFFF, which
    // the converters skip) to a multiple of this many bytes, e.g. to end it at an arena's end.
    std::size_t pad_to = 0;
    // Nonzero: the device's buffer in bytes. A shutter's data that does not fit next to what the
    // host has not read yet is lost (cut to whole packets; the shutter still ends with its short
    // transfer), as when a slow host cannot keep up with a device that keeps sending.
    std::uint64_t device_buffer_bytes = 0;
    // Set: where the hits land (hit_map.hpp); null: uniformly over the matrix. Not owned: it stays
    // valid while the chip has shutters to fill (a plain pointer keeps these settings a literal type).
    const HitMap* hit_map = nullptr;
};

enum class Tpx3StreamKind : std::uint8_t { DataDriven, FrameToaTot, FrameItotEvent };

// One shutter of the stream with its ground truth.
struct Tpx3StreamUnit {
    Tpx3StreamKind kind = Tpx3StreamKind::DataDriven;
    std::uint64_t start_ticks = 0;  // device clock at the opening
    std::uint64_t duration_ticks = 0;
    bool external = false;            // opened by the external trigger
    std::vector<std::uint8_t> bytes;  // what the device sends for it (padding included)
    std::size_t dropped_bytes = 0;    // lost at the end for want of room in the device's buffer
    bool stopped = false;             // TPX_SHUT_STOP closed it early: `bytes` is what went out
    streamgen::tpx3::DdStream dd;     // DataDriven: one shutter
    streamgen::tpx3::FbStream fb;     // frame-based: one frame
    std::string error;                // the generator refused the shutter: nothing was sent
};

// How the Timepix2 chip fills its frames.
struct Tpx2StreamSettings {
    std::uint64_t seed = 1;                   // frame i uses seed + i
    std::uint32_t occupancy_permille = 1000;  // share of pixels with a count
    std::uint32_t dead_time_ticks = 40;       // clock ticks from a frame's end to the next start
    // Set: a pixel keeps its count with the probability of its grey value (hit_map.hpp). Not
    // owned, as in Tpx3StreamSettings.
    const HitMap* hit_map = nullptr;
};

// One Timepix2 frame with its ground truth.
struct Tpx2StreamUnit {
    std::uint64_t start_ticks = 0;
    std::uint64_t duration_ticks = 0;
    bool external = false;                             // opened by the external trigger
    bool continuous = false;                           // a frame of the continuous trigger
    unsigned bits = 0;                                 // pixel depth (8, 10, 14; 0 for 4 bits)
    std::vector<std::vector<std::uint8_t>> transfers;  // as sent: one plane a transfer
    streamgen::tpx2::Frame frame;                      // the pixel values they carry
    std::string error;                                 // refused: nothing was sent
};

class TimepixChip {
public:
    virtual ~TimepixChip() = default;
    TimepixChip(const TimepixChip&) = delete;
    TimepixChip& operator=(const TimepixChip&) = delete;

    // Adds the chip's items to `items` and attaches the data endpoints to `model`.
    virtual void Attach(NamedItems& items, Model& model) = 0;

    // DAC values (by device state name).
    std::optional<int> Dac(const std::string& state) const;
    int SelectedDac() const;  // id routed to DAC_OUT (0: none)
    void SelectDac(int id);   // routes a DAC as the select request would
    float DacOut() const;

    // Identity and information.
    void SetChipId(std::uint32_t efuses);
    void SetChipInfo(ChipInfoRecord record);

    // The last TPX_OPMODE byte (none before the first).
    std::optional<std::uint8_t> OpModeByte() const;
    std::uint64_t Resets() const;  // TPX_INIT invocations

    // The pixel matrix in the user form, as far as the chip keeps it.
    std::vector<std::uint8_t> Matrix() const;
    std::uint64_t MatrixLoads() const;

    // Read-back faults: user pixels whose read-back value has `flip` XORed in (bits the chip keeps),
    // and the fault of the next read-backs.
    void CorruptPixels(std::vector<std::uint32_t> pixels, std::uint8_t flip);
    void SetReadBackFault(ReadBackFault fault);

    // Faults of the data stream on 0x81 (data_source.hpp).
    void WithholdStream(bool hold);
    void SetStreamFault(std::optional<StreamFault> fault);
    std::uint64_t StreamBytesSent() const;

    // Emulated time of the shutters (see the top of this file). It runs `scale` times as fast as
    // real time (default 1); a scale of 0 holds it, and then only AdvanceTime moves it.
    void SetTimeScale(double scale);
    // Moves held time on by `ticks` and returns once the shutters have done what falls into it;
    // does nothing while time runs.
    void AdvanceTime(std::uint64_t ticks);
    // True while a shutter is open.
    bool ShutterOpen() const;
    // Waits, at most `timeout`, until every shutter asked for so far has closed and its data is
    // on the device; false on the time-out.
    bool AwaitShutters(std::chrono::duration<double> timeout = std::chrono::seconds(20)) const;

protected:
    TimepixChip(std::vector<DacSpec> dacs, std::uint8_t default_pixel, std::uint8_t kept_bits);

    // One shutter as the device runs it.
    struct ShutterRun {
        std::uint64_t ticks = 0;       // open for this long
        std::uint64_t dead_ticks = 0;  // then the device waits this long before the next opens
        // Sent while open, as one unit: the bytes of `stream` up to release[k].second are out
        // once release[k].first ticks have passed since the opening (both never decrease); the
        // rest when it closes. Empty: nothing streams.
        std::vector<std::uint8_t> stream;
        std::vector<std::pair<std::uint64_t, std::size_t>> release;
        bool streams = false;
        bool zero_length_end = true;
        // Units sent when it closes (a frame), in order.
        std::vector<std::vector<std::uint8_t>> at_close;
        // What does not fit the device's buffer is lost, cut to whole packets of this size
        // (0: no limit applies).
        std::size_t packet = 0;
        // Told the bytes kept of the unit (`stream` or the first of `at_close`) when the rest is
        // lost: for want of room, or because the shutter was stopped (`stopped`).
        std::function<void(std::size_t kept, bool stopped)> on_cut;

        bool opened = false;
        bool stopped = false;
        bool cut = false;
        std::uint64_t queued_at = 0;  // emulated time of the command
        std::uint64_t begin = 0;      // emulated time of the opening
        std::size_t next = 0;         // next entry of `release`
        std::size_t sent = 0;         // bytes of `stream` sent
    };
    // Queues a shutter and runs what is due. Called with no lock held that the emulator's thread
    // may wait for; the caller wakes the data source afterwards.
    void StartShutter(ShutterRun run);
    // The open shutter closes now (what it has not sent by now is lost); queued ones never open.
    void StopShutters();
    // Ends the thread that runs time; the derived chip's destructor calls it first.
    void EndShutterTime();

    // The common items: DAC states, DAC_OUT, chip id and info, TPX_INIT, TPX_DEFAULT_DAC,
    // TPX_OPMODE, TPX_SHUT_DUR.
    void AttachCommon(NamedItems& items, Model& model);
    void LoadDefaultDacs();
    // Sends `data` (or its fault) on bulk IN 0x81.
    void SendReadBack(std::vector<std::uint8_t> data);
    // The user-form matrix with the configured corruption applied.
    std::vector<std::uint8_t> ReadBackMatrix() const;
    void StoreMatrix(std::vector<std::uint8_t> user);

    mutable std::mutex mutex_;
    NamedItems* items_ = nullptr;
    std::vector<DacSpec> dacs_;
    std::shared_ptr<ChipDataSource> in_source_ = std::make_shared<ChipDataSource>();
    std::uint32_t chip_id_ = 0;
    ChipInfoRecord info_;
    std::optional<std::uint8_t> opmode_;
    std::uint64_t resets_ = 0;
    std::vector<std::uint8_t> matrix_;
    std::uint64_t loads_ = 0;
    std::uint8_t kept_bits_;
    std::map<std::uint32_t, std::uint8_t> corrupt_;
    ReadBackFault fault_ = ReadBackFault::None;
    int selected_ = 0;

private:
    using Clock = std::chrono::steady_clock;
    std::uint64_t Now() const;  // run_mutex_ held
    bool Progress();            // run_mutex_ held; true when data went to the source
    bool SendStream(ShutterRun& run, std::size_t end);
    void RunTime();

    mutable std::mutex run_mutex_;  // taken after a chip's shutter lock, before mutex_
    mutable std::condition_variable run_cv_;
    std::deque<ShutterRun> runs_;
    double scale_ = 1.0;
    std::uint64_t held_ = 0;  // emulated time while held
    Clock::time_point origin_ = Clock::now();
    std::uint64_t origin_ticks_ = 0;  // emulated time at origin_
    std::uint64_t free_at_ = 0;       // emulated time the next shutter may open
    bool ending_ = false;
    std::thread runner_;
};

class Timepix2Chip : public TimepixChip {
public:
    Timepix2Chip();
    ~Timepix2Chip() override;
    static std::vector<DacSpec> DefaultDacs();

    void Attach(NamedItems& items, Model& model) override;
    // The back-end announced a matrix write: the bulk OUT data that follows is collected.
    void BeginMatrixWrite();
    bool PrcBypass() const;
    std::uint64_t BytesReceived() const;

    void SetStreamSettings(const Tpx2StreamSettings& settings);
    // Every frame so far, in order, with its truth.
    std::vector<Tpx2StreamUnit> StreamUnits() const;
    // The last PIPELINE_BPP byte (none before the first).
    std::optional<std::uint8_t> PipelineDepth() const;
    // An external trigger: with the external shutter selected, one frame of the programmed
    // TPX_SHUT_DUR and true; otherwise nothing happens.
    bool FireExternalTrigger();
    // While the continuous trigger runs, `frames` more of its frames elapse; returns the frames
    // that ran (0 when it does not run).
    std::size_t RunContinuousFrames(std::size_t frames);

private:
    std::uint32_t ShutterDuration() const;
    void RunFrame(bool external, bool continuous);
    void QueueFrame(bool external, bool continuous);

    std::shared_ptr<OutSink> out_sink_;
    std::vector<std::uint8_t> pending_;
    bool collecting_ = false;
    bool prc_bypass_ = false;
    std::uint64_t received_ = 0;
    std::mutex shutter_mutex_;  // taken before mutex_
    Tpx2StreamSettings settings_;
    std::vector<Tpx2StreamUnit> units_;
    std::optional<std::uint8_t> depth_;
    std::uint64_t clock_ = 0;
    bool external_ = false;
    bool continuous_ = false;
};

class Timepix3Chip : public TimepixChip {
public:
    Timepix3Chip();
    ~Timepix3Chip() override;
    static std::vector<DacSpec> DefaultDacs();

    void Attach(NamedItems& items, Model& model) override;
    int Polarity() const;  // TPX_CHIP_POLARITY

    void SetStreamSettings(const Tpx3StreamSettings& settings);
    // Every shutter so far, in order, with its truth.
    std::vector<Tpx3StreamUnit> StreamUnits() const;
    std::uint64_t ClockTicks() const;
    // An external trigger: with the external shutter selected, runs a shutter of `ticks` (0: the
    // programmed TPX_SHUT_DUR) and returns true; otherwise nothing happens.
    bool FireExternalTrigger(std::uint32_t ticks = 0);

private:
    std::uint32_t ShutterDuration() const;
    void RunShutter(std::uint64_t ticks, bool external);
    void QueueShutter(std::uint64_t ticks, bool external);

    std::mutex shutter_mutex_;  // taken before mutex_
    Tpx3StreamSettings settings_;
    std::vector<Tpx3StreamUnit> units_;
    std::uint64_t clock_ = 0;
    bool external_ = false;
    std::vector<std::uint8_t> stream_;
    std::size_t chunks_ = 0;
};

// A board for chip tests: the vendor-command firmware with named items, AXI registers and the
// Vorn back-end, and one chip mounted on them.
class ChipBoard : public VendorFirmware {
public:
    explicit ChipBoard(std::shared_ptr<TimepixChip> chip);

    const std::shared_ptr<NamedItems> items = std::make_shared<NamedItems>();
    const std::shared_ptr<AxiRegisters> axi = std::make_shared<AxiRegisters>();
    const std::shared_ptr<VornBackend> vorn = std::make_shared<VornBackend>();
    const std::shared_ptr<TimepixChip> chip;
};

}  // namespace velk::emu::firmware::chips
