// The legacy acquisition functions: channels by name, one record per context that the data
// callback reads, and its getters.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "legacy_context.hpp"
#include "velk/sdk/acquisition/mode_kinds.hpp"

namespace velk::legacy {

// Runs named-channel acquisitions on top of the velksdk_acq calls. velk_acq_begin copies the
// context's callback, user pointer and chip mode into a heap record, publishes it in ctx->acq and
// passes it to the start as user pointer. ReadBuffer then fills that record for a data unit, calls
// the host's callback and empties it again, so the getters have unit data to read during the
// callback. Callback, mode and parameters must therefore be set before the begin. The record is
// freed by velk_acq_end or by the next successful begin.
void FreeAcqData(velk_acq_data* data) noexcept {
    if (data == nullptr) return;
    std::free(data->raw_data);
    std::free(data->frames);
    std::free(data);
}

namespace {

// "raw": raw buffers only; "1": raw buffers and processed data; 0 for another name.
uint32_t ChannelFlags(const char* channel) {
    // The match is exact and case-sensitive. The callback setter, the end and the abort turn a
    // result of 0 into kBadArgument.
    if (std::strcmp(channel, "raw") == 0) return VELKSDK_ACQ_MODE_RAW;
    if (std::strcmp(channel, "1") == 0) return VELKSDK_ACQ_MODE_RAW | VELKSDK_ACQ_MODE_PROCESSED;
    return 0;
}

// Joins the unit's buffers into one block, in two passes: the first sums the lengths, the second
// copies. Lengths 3, 0 and 5 give a block of 8 bytes with copies at offsets 0 and 3. On an early
// return raw_data stays null and raw_size 0.
void CopyRaw(velksdk_dev_ctx* handle, velk_acq_data* data) {
    const velksdk_acq_raw_data* buffers = nullptr;
    uint64_t count = 0;
    if (velksdk_acq_get_raw_data(handle, &buffers, &count) != VELKSDK_SUCCESS || buffers == nullptr) return;
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i)
        total += buffers[i].length;
    // Keeps malloc from being asked for zero bytes, where it may return either null or a pointer.
    if (total == 0) return;
    auto* copy = static_cast<uint8_t*>(std::malloc(total));
    if (copy == nullptr) return;  // the unit goes without its raw copy
    uint64_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // memcpy needs valid pointers even for a length of 0, and an empty buffer need not have
        // one.
        if (buffers[i].length == 0) continue;
        std::memcpy(copy + at, buffers[i].data, buffers[i].length);
        at += buffers[i].length;
    }
    // The record owns the block from here on; ResetRecord frees it after the callback.
    data->raw_data = copy;
    data->raw_size = total;
}

using velk::sdk::acquisition::DataKind;

// Reads the processed result of the record's mode; true when the unit has one to deliver.
bool ReadProcessed(velksdk_dev_ctx* handle, velk_acq_data* data) {
    // Uses the mode copied at the begin, not the context's current one. A unit fills the fields of
    // one kind and the rest stay zero, which is how the getters tell the kinds apart. Apart from
    // the copied Tpx2 frames, the pointers stored here are borrowed from the library and hold
    // during the data callback only.
    switch (velk::sdk::acquisition::KindOfModeNumber(data->chip_mode)) {
        case DataKind::ToaTot: {
            velksdk_acq_tpx3_acq_toa_tot result{};
            if (velksdk_acq_get_tessiv_packets(handle, &result) != VELKSDK_SUCCESS || result.packets == nullptr)
                return false;
            // The struct also carries the TDC list and the shutter time, which the velk_acq_meta
            // getters read later.
            data->toa_tot = result;
            data->count = result.packet_count;
            return true;
        }
        case DataKind::ItotEvCount: {
            const velksdk_acq_pellory* packets = nullptr;
            uint64_t count = 0;
            if (velksdk_acq_get_pellory_packets(handle, &packets, &count) != VELKSDK_SUCCESS || packets == nullptr)
                return false;
            data->pellory = packets;
            data->count = count;
            return true;
        }
        case DataKind::BinnedItotEvCount: {
            velksdk_tpx3_acq_itot_evcount_bins bins{};
            if (velksdk_acq_get_pellory_bins(handle, &bins) != VELKSDK_SUCCESS || bins.bins == nullptr) return false;
            data->bins = bins;
            return true;
        }
        case DataKind::EvCountFragment: {
            velksdk_acq_tpx3_evcount_fragment fragment{};
            if (velksdk_acq_get_tpx3_evcount_fragment(handle, &fragment) != VELKSDK_SUCCESS ||
                fragment.binned_evcounts == nullptr)
                return false;
            data->evcount_fragment = fragment;
            return true;
        }
        case DataKind::ItotFragment: {
            velksdk_acq_tpx3_itot_fragment fragment{};
            if (velksdk_acq_get_tpx3_itot_fragment(handle, &fragment) != VELKSDK_SUCCESS ||
                fragment.binned_itots == nullptr)
                return false;
            data->itot_fragment = fragment;
            return true;
        }
        case DataKind::Tpx2Frames: {
            const velksdk_acq_tpx2_frame* frames = nullptr;
            uint64_t count = 0;
            if (velksdk_acq_get_tpx2_frames(handle, &frames, &count) != VELKSDK_SUCCESS || frames == nullptr)
                return false;
            // The frames are flattened into one array without gaps. Two frames of 65536 pixels
            // need 131072 values, or 262144 bytes, and the second starts at element 65536.
            uint64_t pixels = 0;
            for (uint64_t i = 0; i < count; ++i)
                pixels += frames[i].pixel_count;
            // A unit without pixels is still delivered, with frames null and count 0.
            if (pixels != 0) {
                auto* copy = static_cast<uint16_t*>(std::malloc(pixels * sizeof(uint16_t)));
                if (copy == nullptr) return false;  // not delivered without its frames
                uint64_t at = 0;
                for (uint64_t i = 0; i < count; ++i) {
                    if (frames[i].pixel_count == 0) continue;
                    std::memcpy(copy + at, frames[i].pixels, frames[i].pixel_count * sizeof(uint16_t));
                    at += frames[i].pixel_count;
                }
                data->frames = copy;
                data->count = count;
            }
            return true;
        }
        case DataKind::None: return false;
    }
    return false;
}

// Clears what belongs to one unit and keeps callback, user, chip_mode and flags for the next. The
// owned pointers must become null after the free, because FreeAcqData frees them again when the
// record goes.
void ResetRecord(velk_acq_data* data) {
    std::free(data->raw_data);
    data->raw_data = nullptr;
    data->raw_size = 0;
    std::free(data->frames);
    data->frames = nullptr;
    data->count = 0;
    data->toa_tot = {};
    data->pellory = nullptr;
    data->bins = {};
    data->itot_fragment = {};
    data->evcount_fragment = {};
}

// The record whose data callback runs on this thread, and the handle of its context.
thread_local const velksdk_dev_ctx* tls_handle = nullptr;
// Set and restored together with tls_handle; outside a data callback both are null.
thread_local const velk_acq_data* tls_record = nullptr;

// Marks the thread as running the data callback of `data` for its lifetime.
class RecordScope {
public:
    // Remembers the previous pair so that nested scopes on one thread unwind correctly.
    RecordScope(const velksdk_dev_ctx* handle, const velk_acq_data* data) noexcept
        : handle_(tls_handle), record_(tls_record) {
        tls_handle = handle;
        tls_record = data;
    }
    ~RecordScope() {
        tls_handle = handle_;
        tls_record = record_;
    }
    // A copy would restore the saved pair a second time, at the wrong moment.
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;

private:
    const velksdk_dev_ctx* handle_;
    const velk_acq_data* record_;
};

// The context's record: written by the host's thread, read by the acquisition's.
velk_acq_data* LoadRecord(velk_ctx* ctx) noexcept {
    // The field is a plain pointer, so atomic access goes through atomic_ref. The acquire pairs
    // with the release in StoreRecord: a thread that sees the pointer also sees the fields written
    // before it was stored.
    return std::atomic_ref<velk_acq_data*>(ctx->acq).load(std::memory_order_acquire);
}
void StoreRecord(velk_ctx* ctx, velk_acq_data* data) noexcept {
    std::atomic_ref<velk_acq_data*>(ctx->acq).store(data, std::memory_order_release);
}

// On the acquisition's thread, once per data unit.
void ReadBuffer(velksdk_dev_ctx* handle, void* user) {
    // The user pointer is the record from velk_acq_begin. Without a host callback the unit is
    // dropped before anything is copied.
    auto* data = static_cast<velk_acq_data*>(user);
    if (data == nullptr || data->callback == nullptr) return;
    // Starts as true so that a raw-only unit reaches the host even when its copy failed. With
    // processed data requested, ReadProcessed decides, and a unit without a result is skipped
    // although its raw bytes were copied.
    bool deliver = true;
    if ((data->flags & VELKSDK_ACQ_MODE_RAW) != 0) CopyRaw(handle, data);
    if ((data->flags & VELKSDK_ACQ_MODE_PROCESSED) != 0) deliver = ReadProcessed(handle, data);
    if (deliver) {
        // The inner block ends the scope before the record is emptied.
        RecordScope scope(handle, data);
        data->callback(data, data->user);
    }
    // Runs for skipped units too, since they may hold a raw copy. Pointers the host got from the
    // getters end here.
    ResetRecord(data);
}

// A null argument is reported before the missing support; the output is left untouched.
int Unsupported(const void* data, const void* out) {
    return data == nullptr || out == nullptr ? kInvalid : kNotSupported;
}

}  // namespace
}  // namespace velk::legacy

using namespace velk::legacy;

extern "C" {

// One callback serves both channels. It is copied into the record at the next begin, so a running
// acquisition keeps the one it started with. A null fn is accepted, and units are then dropped.
VELKSDK_API int velk_acq_set_data_callback(velk_ctx* ctx, const char* channel, velk_data_callback fn, void* user) {
    if (!IsCtxValid(ctx) || channel == nullptr) return kInvalid;
    if (ChannelFlags(channel) == 0) return kBadArgument;
    ctx->data_fn = fn;
    ctx->data_user = user;
    return kOk;
}

VELKSDK_API int velk_acq_begin(velk_ctx* ctx, const char* channel) {
    if (!IsCtxValid(ctx) || channel == nullptr) return kInvalid;
    // A fresh record: the one a running acquisition reads is never rewritten.
    auto* data = static_cast<velk_acq_data*>(std::calloc(1, sizeof(velk_acq_data)));
    if (data == nullptr) return kNoMemory;
    // These copies keep later setter calls or mode changes away from the running acquisition. The
    // fields not set here are zero from calloc, which the getters read as "no data".
    data->callback = ctx->data_fn;
    data->user = ctx->data_user;
    data->chip_mode = ctx->chip_mode;
    data->flags = ChannelFlags(channel);
    // In place before the start: the first unit may come before the start returns.
    velk_acq_data* const old = LoadRecord(ctx);
    StoreRecord(ctx, data);
    const int code = velksdk_acq_start(&ctx->handle, &ReadBuffer, static_cast<velksdk_acq_mode_flag>(data->flags),
                                       &ctx->acq_params, data);
    if (code != VELKSDK_SUCCESS) {
        // A refused start leaves the old record; a start that failed after it began has been
        // ended by the start, so nothing reads the new one any more.
        StoreRecord(ctx, old);
        // Freed only after the old record is back in the context, so ctx->acq does not point at
        // freed memory.
        FreeAcqData(data);
        return ConvertErrCode(code);
    }
    // The acquisition that had the old record has ended: a start succeeds only then.
    FreeAcqData(old);
    return kOk;
}

// Waits first and aborts only if that wait fails. The first wait's code is returned even when the
// abort and second wait succeed, so an error here can still mean that the acquisition has ended
// and its record is gone. The channel name is checked but not compared with the one begun.
VELKSDK_API int velk_acq_end(velk_ctx* ctx, const char* channel) {
    if (!IsCtxValid(ctx)) return kInvalid;
    if (channel == nullptr || ChannelFlags(channel) == 0) return kBadArgument;
    const int code = velksdk_acq_await_end(&ctx->handle);
    if (code != VELKSDK_SUCCESS) {
        // Still running (or the wait failed): stop it before its record goes.
        (void)velksdk_acq_abort(&ctx->handle);
        // The acquisition's thread may still use the record, so it stays for a later end or a
        // successful begin to free.
        if (velksdk_acq_await_end(&ctx->handle) != VELKSDK_SUCCESS) return ConvertErrCode(code);  // record kept
    }
    FreeAcqData(LoadRecord(ctx));
    StoreRecord(ctx, nullptr);
    return ConvertErrCode(code);
}

// Leaves the record in place; velk_acq_end is still needed to wait for the thread and free it.
VELKSDK_API int velk_acq_abort(velk_ctx* ctx, const char* channel) {
    if (!IsCtxValid(ctx) || channel == nullptr) return kInvalid;
    if (ChannelFlags(channel) == 0) return kBadArgument;
    return ConvertErrCode(velksdk_acq_abort(&ctx->handle));
}

// Takes the context instead of a record, hence the thread-local lookup. During a begin that will
// be refused, ctx->acq briefly holds the new, empty record, while a callback still gets its own.
VELKSDK_API int velk_acq_meta_get_tdc_info(velk_ctx* ctx, uint32_t* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    // Inside a data callback: the record of that callback's acquisition.
    const velk_acq_data* const record = tls_handle == &ctx->handle ? tls_record : LoadRecord(ctx);
    if (record == nullptr) return kInvalid;
    // A count beyond 32 bits is capped: 4294967296 is reported as 4294967295 instead of wrapping
    // to 0.
    const uint64_t n = record->toa_tot.tdc_count;
    *count = n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
    return kOk;
}

// Returns kOk with null and 0 when the unit has no raw copy, so the host must check the size.
VELKSDK_API int velk_acq_raw_get_data(const velk_acq_data* data, const uint8_t** bytes, uint64_t* size) {
    if (data == nullptr || bytes == nullptr || size == nullptr) return kInvalid;
    *bytes = data->raw_data;
    *size = data->raw_size;
    return kOk;
}

// Reads the count shared by frames and packets, so it tells frames only in a Tpx2 mode.
VELKSDK_API int velk_acq_tpx2_get_frame_count(const velk_acq_data* data, uint64_t* count) {
    if (data == nullptr || count == nullptr) return kInvalid;
    *count = data->count;
    return kOk;
}

// Gives one array with the frames back to back, or null with kOk when the unit has none.
VELKSDK_API int velk_acq_tpx2_get_event_frames(const velk_acq_data* data, const uint16_t** frames) {
    if (data == nullptr || frames == nullptr) return kInvalid;
    *frames = data->frames;
    return kOk;
}

// Event and ToT frames share one buffer; the chip mode decides which of them it holds.
VELKSDK_API int velk_acq_tpx2_get_tot_frames(const velk_acq_data* data, const uint16_t** frames) {
    return velk_acq_tpx2_get_event_frames(data, frames);
}

// Counts ToA/ToT or pellory packets; it stays 0 for bins and fragments.
VELKSDK_API int velk_acq_tpx3_get_packet_count(const velk_acq_data* data, uint64_t* count) {
    if (data == nullptr || count == nullptr) return kInvalid;
    *count = data->count;
    return kOk;
}

// The element type depends on the chip mode, hence the void pointer. At most one of the two
// sources is set for a unit, so the order of the tests does not matter.
VELKSDK_API int velk_acq_tpx3_get_packets(const velk_acq_data* data, const void** packets) {
    if (data == nullptr || packets == nullptr) return kInvalid;
    if (data->toa_tot.packets != nullptr) {
        *packets = data->toa_tot.packets;
        return kOk;
    }
    if (data->pellory != nullptr) {
        *packets = data->pellory;
        return kOk;
    }
    return kNotSupported;
}

// The non-null array marks a unit of this kind; another kind gives kNotSupported, not a count of
// 0.
VELKSDK_API int velk_acq_tpx3_get_binned_hitcounters_count(const velk_acq_data* data, uint64_t* count) {
    if (data == nullptr || count == nullptr) return kInvalid;
    if (data->evcount_fragment.binned_evcounts == nullptr) return kNotSupported;
    *count = data->evcount_fragment.count;
    return kOk;
}

VELKSDK_API int velk_acq_tpx3_get_binned_hitcounters(const velk_acq_data* data, const uint64_t** values) {
    if (data == nullptr || values == nullptr) return kInvalid;
    if (data->evcount_fragment.binned_evcounts == nullptr) return kNotSupported;
    *values = data->evcount_fragment.binned_evcounts;
    return kOk;
}

VELKSDK_API int velk_acq_tpx3_get_binned_itots_count(const velk_acq_data* data, uint64_t* count) {
    if (data == nullptr || count == nullptr) return kInvalid;
    if (data->itot_fragment.binned_itots == nullptr) return kNotSupported;
    *count = data->itot_fragment.count;
    return kOk;
}

VELKSDK_API int velk_acq_tpx3_get_binned_itots(const velk_acq_data* data, const uint64_t** values) {
    if (data == nullptr || values == nullptr) return kInvalid;
    if (data->itot_fragment.binned_itots == nullptr) return kNotSupported;
    *values = data->itot_fragment.binned_itots;
    return kOk;
}

// Gives 0 with kOk for a unit that is not of the ToA/ToT kind.
VELKSDK_API int velk_acq_meta_get_shutter_rising_time_ticks(const velk_acq_data* data, uint64_t* ticks) {
    if (data == nullptr || ticks == nullptr) return kInvalid;
    *ticks = data->toa_tot.shutter_time;
    return kOk;
}

// The missing list is tested before the range: without TDCs index 0 gives kNotSupported, while
// with two TDCs index 2 gives kInvalid. The negative test must come before the cast, which would
// make -1 a huge number.
VELKSDK_API int velk_acq_meta_get_tdc_toas(const velk_acq_data* data, int index, const uint64_t** toas) {
    if (data == nullptr || toas == nullptr || index < 0) return kInvalid;
    if (data->toa_tot.tdcs == nullptr || data->toa_tot.tdc_count == 0) return kNotSupported;
    if (static_cast<uint64_t>(index) >= data->toa_tot.tdc_count) return kInvalid;
    *toas = data->toa_tot.tdcs[index].timestamps;
    return kOk;
}

VELKSDK_API int velk_acq_meta_get_tdc_toas_count(const velk_acq_data* data, int index, uint64_t* count) {
    if (data == nullptr || count == nullptr || index < 0) return kInvalid;
    if (data->toa_tot.tdcs == nullptr || data->toa_tot.tdc_count == 0) return kNotSupported;
    if (static_cast<uint64_t>(index) >= data->toa_tot.tdc_count) return kInvalid;
    *count = data->toa_tot.tdcs[index].count;
    return kOk;
}

// From here on the functions keep the interface complete: valid arguments get kNotSupported and no
// output is written.
VELKSDK_API int velk_acq_tpx_get_frame_count(const velk_acq_data* data, uint64_t* count) {
    return Unsupported(data, count);
}
VELKSDK_API int velk_acq_tpx_get_frames(const velk_acq_data* data, const uint16_t** frames) {
    return Unsupported(data, frames);
}
VELKSDK_API int velk_acq_tpx2_get_toa_frames(const velk_acq_data* data, const uint16_t** frames) {
    return Unsupported(data, frames);
}
VELKSDK_API int velk_acq_tpx3_get_vec_length(const velk_acq_data* data, uint64_t* length) {
    return Unsupported(data, length);
}
VELKSDK_API int velk_acq_tpx3_get_toa_vec(const velk_acq_data* data, const uint64_t** values) {
    return Unsupported(data, values);
}
VELKSDK_API int velk_acq_tpx3_get_tot_vec(const velk_acq_data* data, const uint32_t** values) {
    return Unsupported(data, values);
}
VELKSDK_API int velk_acq_tpx3_get_itot_vec(const velk_acq_data* data, const uint32_t** values) {
    return Unsupported(data, values);
}
VELKSDK_API int velk_acq_tpx3_get_event_vec(const velk_acq_data* data, const uint64_t** values) {
    return Unsupported(data, values);
}
VELKSDK_API int velk_acq_tpx3_get_pixel_address_vec(const velk_acq_data* data, const uint32_t** values) {
    return Unsupported(data, values);
}
VELKSDK_API int velk_acq_get_last_error(velk_ctx* ctx, const char** text) { return Unsupported(ctx, text); }

}  // extern "C"
