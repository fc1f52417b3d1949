// Starting, awaiting and aborting acquisitions, and the readers of a data unit's results, which
// the host calls from inside its acquisition callback.

#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "api_acquisition.hpp"
#include "api_utils.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velksdk/acquisition.h"

namespace velk::sdk {

namespace {

using acquisition::AbortType;
using acquisition::AcquisitionDataView;
using acquisition::DataKind;
using acquisition::Flags;
using acquisition::IAcquisition;
using acquisition::ReadoutParams;
using OpMode = ITimepixChip::OpMode;

// The context whose end-of-unit function runs on this thread, and the module that called it.
thread_local const Context* tls_unit_context = nullptr;
// Set and restored together with tls_unit_context by UnitScope. The Timepix3 readers take their
// data from this pointer, so they read the module that is handing over the unit, whatever mode the
// chip reports by then.
thread_local IAcquisition* tls_unit_module = nullptr;

// Shared by ReadTpx3 and GetTpx2Frames, so a host sees the same text for both chip families when
// it reads outside the callback.
constexpr const char* kNoData = "There are no acquisition data.";

// One average Gregorian year: the wait for a trigger that has no end of its own.
constexpr double kEndlessTimeout = 31556952.0;

// Marks the thread as running the end-of-unit function of a context for its lifetime.
class UnitScope {
public:
    // The previous pair is saved before it is overwritten, so a scope opened inside another one on
    // the same thread gives the outer unit back when it ends.
    UnitScope(const Context* context, IAcquisition* module) noexcept
        : context_(tls_unit_context), module_(tls_unit_module) {
        tls_unit_context = context;
        tls_unit_module = module;
    }
    ~UnitScope() {
        // Puts back the saved values instead of null. This also runs when the host's callback
        // throws, so the thread does not stay marked as being inside a unit.
        tls_unit_context = context_;
        tls_unit_module = module_;
    }
    // A copy would restore the saved pair a second time, possibly after another scope had begun.
    UnitScope(const UnitScope&) = delete;
    UnitScope& operator=(const UnitScope&) = delete;

private:
    const Context* context_;
    IAcquisition* module_;
};

// On a thread that runs no unit the thread-local pointer is null. Without the null test, a null
// context would compare equal to it and count as being inside the callback.
bool InUnitOf(const Context* context) noexcept { return context != nullptr && tls_unit_context == context; }

// The text goes through "%s", so a percent sign in it is not read as a format. The fixed return
// value lets callers log and leave in one statement; cases that need another code log for
// themselves.
velksdk_err_code Fail(const char* what) {
    VELK_LOG_ERROR("%s", what);
    return VELKSDK_ERR_EFAULT;
}

// The end-of-unit function: publishes the unit's descriptors in the context, calls the host and
// withdraws them again. Nothing is thrown out of it: it runs on the module's thread.
IAcquisition::DataCallback ForwardAcquisitionEnd(velksdk_dev_ctx* handle, velksdk_acq_callback callback, void* user) {
    // The captures are copies, because the function is called after Start has returned and its
    // parameters are gone. The handle is looked up again at each unit, so it has to stay valid for
    // as long as the module can still deliver one.
    return [handle, callback, user](IAcquisition& module) {
        Context* context = ContextIn(handle);
        try {
            // The scope lives inside the try block, so the thread's mark is withdrawn before a
            // catch handler runs and before the descriptors are cleared below. No reader on this
            // thread can pass its check while they are being torn down.
            UnitScope scope(context, &module);
            auto raw = std::make_unique<std::vector<velksdk_acq_raw_data>>();
            for (const std::span<std::byte>& span : module.RawData())
                raw->push_back({reinterpret_cast<const std::uint8_t*>(span.data()), span.size()});
            // The list is filled completely before it replaces the context's one. It holds
            // pointers and lengths into the module's buffers; the bytes themselves are not copied.
            context->raw_data = std::move(raw);
            const AcquisitionDataView view = module.Data();
            // Just the Timepix2 frames are stored in the context. Every other kind leaves the slot
            // at monostate, and ReadTpx3 fetches it from the module when the host asks. The second
            // test covers a view of the right kind whose pointer is null.
            if (const auto* frames = std::get_if<const acquisition::Tpx2Frames*>(&view); frames && *frames) {
                std::vector<velksdk_acq_tpx2_frame> copy;
                copy.reserve((*frames)->size());
                for (const acquisition::Tpx2Frame& f : **frames)
                    copy.push_back({f.pixels, f.count});
                // This copies the frame descriptors, not the pixels: each entry still points into
                // the module's memory, which is why it is withdrawn after the callback.
                context->acquisition_results = std::move(copy);
            }
            // A null callback is accepted: the unit is published and withdrawn without a reader.
            // The host reads its results during this call, on this thread.
            if (callback != nullptr) callback(handle, user);
        } catch (const std::exception& e) {
            VELK_LOG_ERROR("The acquisition's end-of-unit function failed: %s.", e.what());
        } catch (...) {
            VELK_LOG_ERROR("The acquisition's end-of-unit function failed with an unknown exception.");
        }
        // The unit's buffers go back to the module: nothing of it stays readable.
        context->acquisition_results = std::monostate{};
        // The vector object stays and is just emptied, so a non-null raw_data does not mean that a
        // unit is open. GetRawData therefore tests InUnitOf first.
        if (context->raw_data) context->raw_data->clear();
    };
}

// Checks everything that can be checked before StartReadout, so a refused start has not begun a
// readout. The answers differ by cause: ENODEV without a device, EINVAL for an empty mode, EBUSY
// while a readout runs, and EFAULT for the rest.
velksdk_err_code Start(Context* context, velksdk_dev_ctx* handle, velksdk_acq_callback callback, int mode,
                       const velksdk_acq_params* params, void* user) {
    IAcquisition::DataCallback on_data = ForwardAcquisitionEnd(handle, callback, user);
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (mode == 0) {
        VELK_LOG_ERROR("No mode (acquisition channels) has been set for acquisition module.");
        return VELKSDK_ERR_EINVAL;
    }
    ITimepixChip* chip = device->FirstModule<ITimepixChip>();
    if (chip == nullptr) return Fail("Missing required chip module.");
    IFrontend* frontend = device->FirstModule<IFrontend>();
    if (frontend == nullptr) return Fail("Missing required frontend module.");
    // The operation mode is read once and used for both the choice of module and the parameters,
    // so the two cannot disagree.
    const OpMode op_mode = chip->GetOpMode();
    IAcquisition* selected = GetAcquisitionModule(*device, op_mode);
    if (selected == nullptr)
        return Fail("Missing acquisition module for selected mode. Is chip mode selected correctly?");
    // All acquisition modules are asked, not just the selected one: the chip's mode may have been
    // changed since the last start, and the readout still running then belongs to another module.
    for (IAcquisition* module : device->ModulesOfType<IAcquisition>()) {
        if (module != nullptr && module->IsRunning()) {
            VELK_LOG_ERROR("Failed to start %s, because %s is already running.", selected->Name(), module->Name());
            return VELKSDK_ERR_EBUSY;
        }
    }
    // A trigger that was never configured is the monostate alternative. AwaitTimeout could compute
    // no waiting time for it, and Abort would find nothing to stop.
    if (!chip->IsOpModeSet() || std::holds_alternative<std::monostate>(frontend->GetTrigger()))
        return Fail("Chip mode and/or trigger not configured.");
    const std::optional<ITimepixChip::ChipInfo> info = chip->Info();
    if (!info) return Fail("Cannot start acquisition because readout of chip info failed.");
    // Unusable scan parameters do not end the start here. BuildAcqParams logs them and yields the
    // empty alternative, which is handed to the module as it is.
    const ReadoutParams readout_params = BuildAcqParams(op_mode, params);
    if (const std::error_code ec = selected->StartReadout(*info, MakeFlags(mode), readout_params, std::move(on_data))) {
        VELK_LOG_ERROR("Failed to start the acquisition - %s: %s", Category(ec), ec.message().c_str());
        // A start that failed after the readout began (its clock synchronisation) leaves it
        // running: end it, or every later start would be refused.
        if (selected->IsRunning()) {
            (void)selected->AbortReadout(AbortType::Immediate);
            (void)selected->AwaitReadoutEnd(std::chrono::duration<double>(kEndlessTimeout));
        }
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// The wait for the configured trigger: its shutter and 0.1 s, or a year for the triggers without
// an end of their own; none when there is no trigger or no usable duration.
std::optional<double> AwaitTimeout(const TriggerRef& configured) {
    // Stays empty when the variant is monostate or holds a null trigger pointer, which the test
    // after the two branches turns into the answer "no timeout".
    std::optional<trigger::Type> type;
    double duration = 0.0;
    if (const auto* internal = std::get_if<trigger::InternalTrigger*>(&configured); internal && *internal) {
        type = (*internal)->kind;
        duration = (*internal)->shutter_duration;
    } else if (const auto* external = std::get_if<trigger::ExternalTrigger*>(&configured); external && *external) {
        type = (*external)->kind;
        duration = (*external)->shutter_duration;
    }
    if (!type) {
        VELK_LOG_ERROR("No trigger configured, cannot compute the time to wait for the acquisition.");
        return std::nullopt;
    }
    switch (*type) {
        // These three kinds do not use the shutter duration, so a zero or stale value in that
        // field does no harm: the wait is the fixed year.
        case trigger::Type::InternalStartContinuous:
        case trigger::Type::ExternalStartExternalStopLevel:
        case trigger::Type::ExternalStartExternalStopEdge: return kEndlessTimeout;
        case trigger::Type::InternalStartShutterDuration:
        case trigger::Type::ExternalStartShutterDuration:
            // Zero, negative, infinite and NaN durations are refused, since none of them gives a
            // usable wait. A shutter of 2.5 s gives (2500 + 100) / 1000 = 2.6 s; a very long one
            // is cut to the year that the open-ended triggers get.
            if (std::isfinite(duration) && duration > 0.0)
                return std::min((duration * 1000.0 + 100.0) / 1000.0, kEndlessTimeout);
            VELK_LOG_ERROR("The trigger's shutter duration (%g s) gives no time to wait for the acquisition.",
                           duration);
            return std::nullopt;
        case trigger::Type::Invalid: break;
    }
    // Reached for Invalid and for a value outside the enumeration, because the switch has no
    // default.
    VELK_LOG_ERROR("No trigger configured, cannot compute the time to wait for the acquisition.");
    return std::nullopt;
}

// Blocks the calling thread until the module reports its end or the timeout passes. The module and
// the timeout are both worked out from the present chip mode and trigger, so changing either
// between start and await would wait for another module or for another time.
velksdk_err_code AwaitEnd(Context* context) {
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    // The callback runs on the module's own thread. Waiting there would hold up the thread whose
    // work must finish before the wait can end. The test concerns this context alone, so a
    // callback may still await the acquisition of a different context.
    if (InUnitOf(context)) {
        VELK_LOG_ERROR("Cannot await the end of the acquisition from inside its callback.");
        return VELKSDK_ERR_BAD_STATE;
    }
    VELK_LOG_INFO("Waiting for acquisition termination...");
    ITimepixChip* chip = device->FirstModule<ITimepixChip>();
    if (chip == nullptr) return Fail("No chip present, nothing to await.");
    IAcquisition* module = GetAcquisitionModule(*device, chip->GetOpMode());
    if (module == nullptr) return Fail("No acquisition available, nothing to await.");
    IFrontend* frontend = device->FirstModule<IFrontend>();
    if (frontend == nullptr) return Fail("No frontend available for timeout calculation.");
    const std::optional<double> timeout = AwaitTimeout(frontend->GetTrigger());
    if (!timeout) return VELKSDK_ERR_EFAULT;
    // A timeout and a readout failure both arrive as an error code here and both become EFAULT;
    // the log line is what tells them apart.
    if (const std::error_code ec = module->AwaitReadoutEnd(std::chrono::duration<double>(*timeout))) {
        VELK_LOG_ERROR("%s reported error - %s: %s.", module->Name(), Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// Stops the trigger first and the readouts second, so that no new exposure is triggered while they
// are being ended. Unlike AwaitEnd it does not refuse a call from inside the callback, and it
// makes no AwaitReadoutEnd call of its own.
velksdk_err_code Abort(Context* context) {
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    const std::vector<IAcquisition*> modules = device->ModulesOfType<IAcquisition>();
    IFrontend* frontend = device->FirstModule<IFrontend>();
    if (frontend == nullptr) {
        VELK_LOG_ERROR("Device doesn't have front-end module.");
        return VELKSDK_ERR_ENODEV;
    }
    VELK_LOG_INFO("Stopping trigger for %s.", frontend->BoardName().c_str());
    // The variant holds pointers, so Stop acts on the frontend's own trigger object and not on a
    // copy. With no trigger set, the function returns before it touches a readout.
    const TriggerRef configured = frontend->GetTrigger();
    std::error_code stopped;
    if (const auto* internal = std::get_if<trigger::InternalTrigger*>(&configured); internal && *internal) {
        stopped = (*internal)->Stop();
    } else if (const auto* external = std::get_if<trigger::ExternalTrigger*>(&configured); external && *external) {
        stopped = (*external)->Stop();
    } else {
        return Fail("Trigger not configured, nothing to abort.");
    }
    // Any failure is the answer, also when a later step succeeds.
    bool failed = false;
    // A trigger that could not be stopped does not end the function: the running readouts are
    // still aborted, and the failure is kept for the return value.
    if (stopped) {
        VELK_LOG_ERROR("Failed to disable the trigger - %s: %s.", Category(stopped), stopped.message().c_str());
        failed = true;
    }
    // Goes through all modules, not just the one for the chip's present mode, so a readout started
    // before a mode change is ended too. Idle modules are skipped, and one failure does not keep
    // the next module from being aborted.
    for (IAcquisition* module : modules) {
        if (module == nullptr || !module->IsRunning()) continue;
        if (const std::error_code ec = module->AbortReadout(AbortType::WaitForData)) {
            VELK_LOG_ERROR("Failed to abort data readout - %s: %s.", Category(ec), ec.message().c_str());
            failed = true;
        }
    }
    return failed ? VELKSDK_ERR_EINVAL : VELKSDK_SUCCESS;
}

// The Timepix3 result of the unit the calling thread hands over, or an error (logged) after the
// output was cleared by `clear`.
template <typename Record>
velksdk_err_code ReadTpx3(const Context* context, DataKind kind, const std::function<void()>& clear,
                          const std::function<void(const Record*)>& copy) {
    // Every failing path calls clear before it returns, so a host that ignores the error code
    // finds zeros and not stale pointers. Callers name Record explicitly, because it cannot be
    // deduced from a lambda passed as a std::function.
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) {
        clear();
        return VELKSDK_ERR_ENODEV;
    }
    ITimepixChip* chip = device->FirstModule<ITimepixChip>();
    if (chip == nullptr) {
        clear();
        return Fail("Missing chip module, cannot read data.");
    }
    // The chip and the module found here serve the error messages: they tell a missing device part
    // from missing data. The data themselves come from tls_unit_module below.
    if (GetAcquisitionModule(*device, chip->GetOpMode()) == nullptr) {
        clear();
        return Fail("Missing acquisition module, cannot read data.");
    }
    // Outside the callback the module's buffers belong to the next unit, or are gone.
    if (!InUnitOf(context) || tls_unit_module == nullptr) {
        clear();
        return Fail(kNoData);
    }
    const AcquisitionDataView view = tls_unit_module->Data();
    // Compared before std::get, which would throw std::bad_variant_access on another alternative.
    // An example is a host that asks for ToA and ToT packets while the unit holds binned counts.
    if (KindOf(view) != kind) {
        clear();
        return Fail("Mismatch data reading.");
    }
    // The pointer inside the view may be null. Each copy function handles that itself by leaving
    // the output empty, and the call still succeeds.
    copy(std::get<const Record*>(view));
    return VELKSDK_SUCCESS;
}

// T is deduced from the pointer, so the size is that of the whole C record, padding included. It
// is meant for plain C structs, for which all-zero bytes mean null pointers and zero counts.
template <typename T>
void Zero(T* out) noexcept {
    std::memset(out, 0, sizeof *out);
}

// The readers below hand out the modules' records as the public C records: same size, same
// alignment, and the fields a host reads at the same offsets with the same sizes.
template <typename Cpp, typename C>
constexpr bool SameLayout() noexcept {
    // Compares the types as wholes. Two records with swapped fields of equal size would still
    // pass, which is why the field checks and packet checks below are needed as well.
    return sizeof(Cpp) == sizeof(C) && alignof(Cpp) == alignof(C) && std::is_standard_layout_v<Cpp> &&
           std::is_trivially_copyable_v<Cpp>;
}
// The two field names are separate arguments because some differ between the C++ and the C record,
// such as count and pixel_count. The size is compared along with the offset, so a narrowed field
// is caught even when padding hides the change.
#define VELK_SAME_FIELD(cpp, c, cpp_field, c_field)                                                                 \
    static_assert(offsetof(cpp, cpp_field) == offsetof(c, c_field) && sizeof(cpp::cpp_field) == sizeof(c::c_field), \
                  #cpp "::" #cpp_field " and " #c "::" #c_field " differ in offset or size")

// Packets keep their fields private: a packet of known values read as the C record instead.
using TessivPacket = tpx3_pipeline::raw_pkt_converter::dd_toa_tot::Packet;
static_assert(SameLayout<TessivPacket, velksdk_acq_tessiv_packet>());
// Three different values are used so that swapped fields show up: with tot and toa exchanged, tot
// would read 3 instead of 2. Since offsetof cannot reach private members, this takes the place of
// the field macro.
static_assert(std::bit_cast<velksdk_acq_tessiv_packet>(TessivPacket(1, 2, 3)).address == 1 &&
              std::bit_cast<velksdk_acq_tessiv_packet>(TessivPacket(1, 2, 3)).tot == 2 &&
              std::bit_cast<velksdk_acq_tessiv_packet>(TessivPacket(1, 2, 3)).toa == 3);
// The tdcs array is handed out by a pointer cast, so its element type needs the same guarantee as
// the packets.
static_assert(SameLayout<acquisition::TdcTimestamps, velksdk_acq_tpx3_tdc_toa>());
VELK_SAME_FIELD(acquisition::TdcTimestamps, velksdk_acq_tpx3_tdc_toa, timestamps, timestamps);
VELK_SAME_FIELD(acquisition::TdcTimestamps, velksdk_acq_tpx3_tdc_toa, count, count);

// The record receives pointers into the module's buffers, with no copy of the packets. They are
// good until the host's callback returns, so a host that needs the data longer must copy them.
velksdk_err_code GetTessivPackets(const Context* context, velksdk_acq_tpx3_acq_toa_tot* buffer) {
    // Tested before ReadTpx3, whose clear function writes through this pointer.
    if (IsNullParameter(buffer, "buffer")) return VELKSDK_ERR_EINVAL;
    return ReadTpx3<acquisition::ToaTotData>(
        context, DataKind::ToaTot, [&] { Zero(buffer); },
        [&](const acquisition::ToaTotData* data) {
            // Cleared before the null test, so a unit without data gives a zeroed record and
            // success.
            Zero(buffer);
            if (data == nullptr) return;
            buffer->packets = reinterpret_cast<const velksdk_acq_tessiv_packet*>(data->packets);
            buffer->packet_count = data->packet_count;
            buffer->shutter_time = data->shutter_time;
            buffer->tdcs = reinterpret_cast<velksdk_acq_tpx3_tdc_toa*>(data->tdcs);
            buffer->tdc_count = data->tdc_count;
        });
}

using PelloryPacket = tpx3_pipeline::raw_pkt_converter::seq_itot_event::Packet;
static_assert(SameLayout<PelloryPacket, velksdk_acq_pellory>());
// The argument order is address, itot, evcount. A change of order in the packet class stops the
// build here instead of giving the host exchanged columns.
static_assert(std::bit_cast<velksdk_acq_pellory>(PelloryPacket(1, 2, 3)).address == 1 &&
              std::bit_cast<velksdk_acq_pellory>(PelloryPacket(1, 2, 3)).itot == 2 &&
              std::bit_cast<velksdk_acq_pellory>(PelloryPacket(1, 2, 3)).evcount == 3);

// Hands out a pointer and a count in place of a record, so clearing means writing both. They are
// written together on every path into ReadTpx3, which keeps a null pointer paired with a zero
// count.
velksdk_err_code GetPelloryPackets(const Context* context, const velksdk_acq_pellory** buffer, std::uint64_t* count) {
    if (IsNullParameter(buffer, "buffer") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    return ReadTpx3<acquisition::ItotEvCountData>(
        context, DataKind::ItotEvCount,
        [&] {
            *buffer = nullptr;
            *count = 0;
        },
        [&](const acquisition::ItotEvCountData* data) {
            *buffer = nullptr;
            *count = 0;
            // An empty unit gives a null pointer and a zero count, even if the module has a
            // buffer, and still returns success. Hosts should go by the count.
            if (data == nullptr || data->count == 0) return;
            *buffer = reinterpret_cast<const velksdk_acq_pellory*>(data->packets);
            *count = data->count;
        });
}

// Bins are handed out by a pointer cast as well, and each bin points to its pixels. Both levels
// need the check, because the host follows the inner pointer as C records too.
static_assert(SameLayout<acquisition::Bin, velksdk_acq_tpx3_bin>());
VELK_SAME_FIELD(acquisition::Bin, velksdk_acq_tpx3_bin, packets, packets);
VELK_SAME_FIELD(acquisition::Bin, velksdk_acq_tpx3_bin, count, count);
static_assert(SameLayout<acquisition::BinPixel, velksdk_acq_tpx3_bin_packet>());
VELK_SAME_FIELD(acquisition::BinPixel, velksdk_acq_tpx3_bin_packet, address, address);
VELK_SAME_FIELD(acquisition::BinPixel, velksdk_acq_tpx3_bin_packet, count, count);
VELK_SAME_FIELD(acquisition::BinPixel, velksdk_acq_tpx3_bin_packet, itot, itot);

// The records the readers copy field by field mirror theirs as well, as acquisition.hpp states.
static_assert(SameLayout<acquisition::Tpx2Frame, velksdk_acq_tpx2_frame>());
VELK_SAME_FIELD(acquisition::Tpx2Frame, velksdk_acq_tpx2_frame, pixels, pixels);
// The names differ, the place and the size do not. ForwardAcquisitionEnd fills this pair by
// position.
VELK_SAME_FIELD(acquisition::Tpx2Frame, velksdk_acq_tpx2_frame, count, pixel_count);
static_assert(SameLayout<acquisition::ToaTotData, velksdk_acq_tpx3_acq_toa_tot>());
VELK_SAME_FIELD(acquisition::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, packets, packets);
VELK_SAME_FIELD(acquisition::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, packet_count, packet_count);
VELK_SAME_FIELD(acquisition::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, shutter_time, shutter_time);
VELK_SAME_FIELD(acquisition::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, tdcs, tdcs);
VELK_SAME_FIELD(acquisition::ToaTotData, velksdk_acq_tpx3_acq_toa_tot, tdc_count, tdc_count);
static_assert(SameLayout<acquisition::ItotFragment, velksdk_acq_tpx3_itot_fragment>());
VELK_SAME_FIELD(acquisition::ItotFragment, velksdk_acq_tpx3_itot_fragment, values, binned_itots);
VELK_SAME_FIELD(acquisition::ItotFragment, velksdk_acq_tpx3_itot_fragment, count, count);
static_assert(SameLayout<acquisition::EvCountFragment, velksdk_acq_tpx3_evcount_fragment>());
VELK_SAME_FIELD(acquisition::EvCountFragment, velksdk_acq_tpx3_evcount_fragment, values, binned_evcounts);
VELK_SAME_FIELD(acquisition::EvCountFragment, velksdk_acq_tpx3_evcount_fragment, count, count);
static_assert(SameLayout<acquisition::BinnedItotEvCountData, velksdk_tpx3_acq_itot_evcount_bins>());
// The nested fragments are compared as whole members here; their inner fields are covered by the
// fragment checks just above.
VELK_SAME_FIELD(acquisition::BinnedItotEvCountData, velksdk_tpx3_acq_itot_evcount_bins, itot_fragment, itot_fragment);
VELK_SAME_FIELD(acquisition::BinnedItotEvCountData, velksdk_tpx3_acq_itot_evcount_bins, evcount_fragment,
                evcount_fragment);
VELK_SAME_FIELD(acquisition::BinnedItotEvCountData, velksdk_tpx3_acq_itot_evcount_bins, bins, bins);
VELK_SAME_FIELD(acquisition::BinnedItotEvCountData, velksdk_tpx3_acq_itot_evcount_bins, bin_count, bin_count);
#undef VELK_SAME_FIELD

// Delivers both fragments and the bins in one record, so all of them belong to the same unit. As
// with the other readers, the pointers lead into the module's memory and end with the callback.
velksdk_err_code GetPelloryBins(const Context* context, velksdk_tpx3_acq_itot_evcount_bins* buffer) {
    if (IsNullParameter(buffer, "buffer")) return VELKSDK_ERR_EINVAL;
    return ReadTpx3<acquisition::BinnedItotEvCountData>(
        context, DataKind::BinnedItotEvCount, [&] { Zero(buffer); },
        [&](const acquisition::BinnedItotEvCountData* data) {
            Zero(buffer);
            if (data == nullptr) return;
            // The braces fill the C record by position, pointer first and count second. The cast
            // below relies on the layout checks for Bin and BinPixel.
            buffer->itot_fragment = {data->itot_fragment.values, data->itot_fragment.count};
            buffer->evcount_fragment = {data->evcount_fragment.values, data->evcount_fragment.count};
            buffer->bins = reinterpret_cast<const velksdk_acq_tpx3_bin*>(data->bins);
            buffer->bin_count = data->bin_count;
        });
}

// Matches a unit that consists of the iToT fragment alone. For a unit that carries both fragments
// and bins this returns a mismatch, and GetPelloryBins is the reader to use.
velksdk_err_code GetItotFragment(const Context* context, velksdk_acq_tpx3_itot_fragment* buffer) {
    if (IsNullParameter(buffer, "buffer")) return VELKSDK_ERR_EINVAL;
    return ReadTpx3<acquisition::ItotFragment>(
        context, DataKind::ItotFragment, [&] { Zero(buffer); },
        [&](const acquisition::ItotFragment* data) {
            Zero(buffer);
            // A null pointer from the module leaves the zeroed record in place and still counts as
            // success.
            if (data != nullptr) *buffer = {data->values, data->count};
        });
}

// The event-count twin of GetItotFragment, with the same rules for a null buffer, a null record
// and the lifetime of the pointer.
velksdk_err_code GetEvcountFragment(const Context* context, velksdk_acq_tpx3_evcount_fragment* buffer) {
    if (IsNullParameter(buffer, "buffer")) return VELKSDK_ERR_EINVAL;
    return ReadTpx3<acquisition::EvCountFragment>(
        context, DataKind::EvCountFragment, [&] { Zero(buffer); },
        [&](const acquisition::EvCountFragment* data) {
            Zero(buffer);
            if (data != nullptr) *buffer = {data->values, data->count};
        });
}

// Reads the descriptors stored in the context, not the module. On failure the two outputs keep
// their old values, unlike in the Timepix3 readers, so the host must check the return code before
// using them.
velksdk_err_code GetTpx2Frames(const Context* context, const velksdk_acq_tpx2_frame** buffer, std::uint64_t* count) {
    if (IsNullParameter(buffer, "buffer") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    // The thread's own flag first: outside the callback the module's thread may be writing the slot.
    if (!InUnitOf(context) || std::holds_alternative<std::monostate>(context->acquisition_results))
        return Fail(kNoData);
    // Monostate has been ruled out above, so another alternative here means that the slot was
    // filled with something this reader does not know.
    const auto* frames = std::get_if<std::vector<velksdk_acq_tpx2_frame>>(&context->acquisition_results);
    if (frames == nullptr) return Fail("BUG: Invalid acquisition data variant.");
    *buffer = frames->data();
    *count = frames->size();
    return VELKSDK_SUCCESS;
}

// Works for both chip families, as the raw spans are published for every unit. A unit without raw
// spans succeeds with a count of zero. The outputs are untouched on failure.
velksdk_err_code GetRawData(const Context* context, const velksdk_acq_raw_data** buffer, std::uint64_t* count) {
    if (IsNullParameter(buffer, "buffer") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    // Outside the callback the raw bytes are gone: the descriptors are only shown inside it.
    if (!InUnitOf(context) || !context->raw_data) return Fail("There are no raw acquisition data.");
    *buffer = context->raw_data->data();
    *count = context->raw_data->size();
    return VELKSDK_SUCCESS;
}

}  // namespace

// Gives the thread's mark to code outside this file, which cannot see the thread-local variables.
bool InAcquisitionCallback(const Context* context) noexcept { return InUnitOf(context); }

// The first module that lists the mode wins, so the device's module order decides if several
// support it. Start, AwaitEnd and ReadTpx3 all choose through this function and so agree for the
// same mode.
IAcquisition* GetAcquisitionModule(const SdkDevice& device, OpMode mode) {
    for (IAcquisition* module : device.ModulesOfType<IAcquisition>())
        if (module != nullptr && module->SupportedModes().contains(mode)) return module;
    return nullptr;
}

// Without a default label, a compiler can warn about an enumerator that has no name yet. A value
// outside the enumeration falls through to the last return, so the result can be printed in any
// case.
const char* OpModeName(OpMode mode) noexcept {
    switch (mode) {
        case OpMode::Unknown: return "Unknown";
        case OpMode::EvCount8Bit: return "EvCount8Bit";
        case OpMode::EvCount10Bit: return "EvCount10Bit";
        case OpMode::EvCount14Bit: return "EvCount14Bit";
        case OpMode::IToT8Bit: return "IToT8Bit";
        case OpMode::IToT10Bit: return "IToT10Bit";
        case OpMode::IToT14Bit: return "IToT14Bit";
        case OpMode::ToAToTDD: return "ToAToTDD";
        case OpMode::ToAToTFBZS: return "ToAToTFBZS";
        case OpMode::IToTEvCountZS: return "IToTEvCountZS";
        case OpMode::ToAToTS: return "ToAToTS";
        case OpMode::IToTEvCountBin: return "IToTEvCountBin";
        case OpMode::EvCountImg: return "EvCountImg";
        case OpMode::IToTImg: return "IToTImg";
    }
    return "<UNKNOWN>";
}

// One tick is 25/16 = 1.5625 ns, and the result is rounded down. For 40 ns: 40 / 25 * 16 = 16, the
// remainder 15 gives 15 * 16 / 25 = 9, together 25, the same as 640 / 25 rounded down. 1 ns gives
// 0.
std::uint64_t DwellTicks(std::uint64_t dwell_ns) noexcept {
    // dwell × 16 / 25 without overflow: the quotient and the remainder apart.
    return dwell_ns / 25 * 16 + dwell_ns % 25 * 16 / 25;
}

// Returns real parameters for the binned modes alone. The empty alternative stands for both "not
// needed" and "not usable"; the log level tells which, debug for the first and error for the
// second.
ReadoutParams BuildAcqParams(OpMode mode, const velksdk_acq_params* params) {
    const DataKind kind = acquisition::KindOfMode(mode);
    if (kind == DataKind::None) return std::monostate{};
    if (!acquisition::IsBinned(kind)) {
        VELK_LOG_DEBUG("Acquisition parameters are ignored for %s mode.", OpModeName(mode));
        return std::monostate{};
    }
    // A null pointer is an error just for binned modes; the other modes have returned by now and
    // ignore the argument.
    if (params == nullptr) {
        VELK_LOG_ERROR("No scan parameters provided.");
        return std::monostate{};
    }
    const velksdk_acq_halbrin_params& p = params->halbrin;
    // The dwell time is converted before it is tested, so the test sees what the binning will use.
    // 1 ns becomes 0 ticks and is refused, while 2 ns becomes 32 / 25 = 1 tick and is accepted.
    const std::uint64_t ticks = DwellTicks(p.dwell_time);
    // A dwell below one tick is as unusable as none.
    if (p.width == 0 || p.height == 0 || ticks == 0) {
        VELK_LOG_ERROR("One or more of the scan parameters is missing/set to zero.");
        return std::monostate{};
    }
    return tpx3_pipeline::binning::ScanParameters{.dwell = ticks, .width = p.width, .height = p.height};
}

// MakeFlags turns the C bits into the C++ type with a plain cast, which holds as long as these
// values agree.
static_assert(static_cast<int>(Flags::Raw) == VELKSDK_ACQ_MODE_RAW);
static_assert(static_cast<int>(Flags::Processed) == VELKSDK_ACQ_MODE_PROCESSED);

// Bits other than the two known channels are dropped here, so the modules do not see them.
Flags MakeFlags(int mode) noexcept {
    return static_cast<Flags>(static_cast<unsigned>(mode) & (VELKSDK_ACQ_MODE_RAW | VELKSDK_ACQ_MODE_PROCESSED));
}

}  // namespace velk::sdk

using velk::sdk::ApiCall;

extern "C" {

// The handle is captured because the worker is called with the context, while the host's callback
// must later receive the handle it knows.
velksdk_err_code velksdk_acq_start(velksdk_dev_ctx* handle, velksdk_acq_callback callback, velksdk_acq_mode_flag mode,
                                   const velksdk_acq_params* params, void* user) {
    auto worker = [handle](velk::sdk::Context* context, velksdk_acq_callback cb, int m, const velksdk_acq_params* p,
                           void* u) { return velk::sdk::Start(context, handle, cb, m, p, u); };
    // A C host may pass any combination of bits, which C++ must not read as the enumeration.
    static_assert(sizeof mode == sizeof(int));
    int bits = 0;
    // Copies the bytes of the argument without reading it as an enumeration value; from here on
    // the mode travels as an int.
    std::memcpy(&bits, &mode, sizeof bits);
    return ApiCall<true>(handle, worker, velk::sdk::SourceLocation::current(), callback, bits, params, user);
}

// May block for as long as AwaitTimeout allows, up to a year for triggers without an end of their
// own. Another thread can end such a wait by aborting the acquisition.
velksdk_err_code velksdk_acq_await_end(velksdk_dev_ctx* handle) {
    return ApiCall<true>(handle, velk::sdk::AwaitEnd, velk::sdk::SourceLocation::current());
}

// Asks the readouts to end. A host that needs to know when they have ended calls
// velksdk_acq_await_end afterwards.
velksdk_err_code velksdk_acq_abort(velksdk_dev_ctx* handle) {
    return ApiCall<true>(handle, velk::sdk::Abort, velk::sdk::SourceLocation::current());
}

// For use inside the acquisition callback, on the thread that runs it. The mark is per thread, so
// a helper thread started by the callback gets the error for missing data.
velksdk_err_code velksdk_acq_get_tpx2_frames(velksdk_dev_ctx* handle, const velksdk_acq_tpx2_frame** buffer,
                                             uint64_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetTpx2Frames, velk::sdk::SourceLocation::current(), buffer, count);
}

velksdk_err_code velksdk_acq_get_raw_data(velksdk_dev_ctx* handle, const velksdk_acq_raw_data** buffer,
                                          uint64_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetRawData, velk::sdk::SourceLocation::current(), buffer, count);
}

velksdk_err_code velksdk_acq_get_tessiv_packets(velksdk_dev_ctx* handle, velksdk_acq_tpx3_acq_toa_tot* buffer) {
    return ApiCall<true>(handle, velk::sdk::GetTessivPackets, velk::sdk::SourceLocation::current(), buffer);
}

velksdk_err_code velksdk_acq_get_pellory_packets(velksdk_dev_ctx* handle, const velksdk_acq_pellory** buffer,
                                                 uint64_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetPelloryPackets, velk::sdk::SourceLocation::current(), buffer, count);
}

velksdk_err_code velksdk_acq_get_pellory_bins(velksdk_dev_ctx* handle, velksdk_tpx3_acq_itot_evcount_bins* buffer) {
    return ApiCall<true>(handle, velk::sdk::GetPelloryBins, velk::sdk::SourceLocation::current(), buffer);
}

velksdk_err_code velksdk_acq_get_tpx3_itot_fragment(velksdk_dev_ctx* handle, velksdk_acq_tpx3_itot_fragment* buffer) {
    return ApiCall<true>(handle, velk::sdk::GetItotFragment, velk::sdk::SourceLocation::current(), buffer);
}

velksdk_err_code velksdk_acq_get_tpx3_evcount_fragment(velksdk_dev_ctx* handle,
                                                       velksdk_acq_tpx3_evcount_fragment* buffer) {
    return ApiCall<true>(handle, velk::sdk::GetEvcountFragment, velk::sdk::SourceLocation::current(), buffer);
}

}  // extern "C"
