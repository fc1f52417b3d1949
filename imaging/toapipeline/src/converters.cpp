#include "tpx3_pipeline/converters.hpp"

#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "tpx3_pipeline/detail/convert_kernels.hpp"
#include "velk/log.hpp"

namespace tpx3_pipeline::raw_pkt_converter {

namespace dp = peripherals::timepix3::data_packet;

namespace {

constexpr const char* kTooShort = "Timepix3 buffer is too short to contain a single packet";

std::size_t WholePackets(const std::byte* first, const std::byte* last) {
    const std::size_t length = static_cast<std::size_t>(last - first);
    if (length % dp::kPacketSize != 0) VELK_LOG_ERROR("Data block not divisible by packet size");
    return length / dp::kPacketSize;
}

[[noreturn]] void ThrowUnsupported(dp::PacketType type) {
    if (type == dp::PacketType::Configuration)
        throw std::runtime_error("Encountered Timepix3 packet with unsupported header CFG");
    throw std::runtime_error("Encountered Timepix3 packet with unsupported header UNKNOWN");
}

// What the kernels carry along: the last extended ToA (coarse ticks) and the TDC lists.
struct ScalarState {
    std::uint64_t last;
    dd_toa_tot::Metadata* metadata;
};

// Converts packets [i, end) one by one; returns the number of packets written at out.
inline std::size_t ConvertScalar(const std::byte* in, std::size_t i, std::size_t end, dd_toa_tot::Packet* out,
                                 ScalarState& st) {
    using dd_toa_tot::intrinsics::ExtendPixel;
    std::size_t written = 0;
    std::uint64_t l = st.last;
    for (; i < end; ++i) {
        const std::uint64_t v = dp::Read(in + i * dp::kPacketSize);
        const dp::PacketType type = dp::TypeOf(v);
        if (type == dp::PacketType::Pixel) [[likely]] {
            l = ExtendPixel(l, dp::CoarseToa(v));
            out[written++] = dd_toa_tot::Packet(dp::Address(v), dp::Tot(v), (l << 4) | dp::FineToa(v));
        } else if (type == dp::PacketType::Control) {
            l = dd_toa_tot::intrinsics::Extend(HeaderMask{0x00}, v, dd_toa_tot::intrinsics::LastToa{l}, *st.metadata)
                    .get();
        } else {
            ThrowUnsupported(type);
        }
    }
    st.last = l;
    return written;
}

// GCC 12 warns inside its own AVX-512 headers (undefined vectors used as pass-through operands).
// Clang has no such warning (nor the option).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Eight packets at a time with AVX-512 on the scheme of the AVX2 kernel below (which explains
// it), the byte shuffles crossing the whole vector. A group reads 48 bytes.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) std::size_t ConvertAvx512(
    const std::byte* in, std::size_t n, dd_toa_tot::Packet* out, ScalarState& st) {
    using dd_toa_tot::intrinsics::ExtendPixel;
    // Qword k: bytes 6k+3..6k+5 (address at bit 6), then 6k+2..6k+3 (tot at bit 4); the time
    // shuffle takes bytes 6k..6k+2. Bytes outside the masks are zero.
    alignas(64) static constexpr std::uint8_t kRecord[64] = {3,  4,  5,  0, 2,  3,  0, 0, 9,  10, 11, 0, 8,  9,  0, 0,
                                                             15, 16, 17, 0, 14, 15, 0, 0, 21, 22, 23, 0, 20, 21, 0, 0,
                                                             27, 28, 29, 0, 26, 27, 0, 0, 33, 34, 35, 0, 32, 33, 0, 0,
                                                             39, 40, 41, 0, 38, 39, 0, 0, 45, 46, 47, 0, 44, 45, 0, 0};
    alignas(64) static constexpr std::uint8_t kTime[64] = {0,  1,  2,  0, 0, 0, 0, 0, 6,  7,  8,  0, 0, 0, 0, 0,
                                                           12, 13, 14, 0, 0, 0, 0, 0, 18, 19, 20, 0, 0, 0, 0, 0,
                                                           24, 25, 26, 0, 0, 0, 0, 0, 30, 31, 32, 0, 0, 0, 0, 0,
                                                           36, 37, 38, 0, 0, 0, 0, 0, 42, 43, 44, 0, 0, 0, 0, 0};
    const __m512i record_bytes = _mm512_load_si512(kRecord);
    const __m512i time_bytes = _mm512_load_si512(kTime);
    const __mmask64 record_mask = 0x3737373737373737ull;
    const __mmask64 time_mask = 0x0707070707070707ull;
    const __m512i counts = _mm512_set1_epi64(0x0000000400000006);
    const __m512i fields = _mm512_set1_epi64(0x000003FF0000FFFF);
    const __m512i m20 = _mm512_set1_epi64(0xFFFFF);
    const __m512i sign20 = _mm512_set1_epi64(0x80000);
    const __m512i near = _mm512_set1_epi64(0x40000);
    const __m512i far = _mm512_set1_epi64(~std::int64_t{0x7FFFF});
    const __m512i type_bits = _mm512_set1_epi64(0x00C00000);
    const __m512i lo_idx = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
    const __m512i hi_idx = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);

    std::size_t written = 0;
    std::size_t i = 0;
    std::uint64_t l = st.last;
    while (i + 8 <= n) {
        const std::byte* p = in + i * dp::kPacketSize;
        std::uint32_t c0;
        std::uint32_t c7;
        std::memcpy(&c0, p, 4);
        std::memcpy(&c7, p + 7 * dp::kPacketSize, 4);
        c0 = (c0 >> 4) & 0xFFFF;
        c7 = (c7 >> 4) & 0xFFFF;
        const std::uint64_t e0 = ExtendPixel(l, c0);
        const __m512i raw = _mm512_maskz_loadu_epi8(0xFFFFFFFFFFFFull, p);
        const __m512i types = _mm512_maskz_permutexvar_epi8(record_mask, record_bytes, raw);
        const __m512i t = _mm512_maskz_permutexvar_epi8(time_mask, time_bytes, raw);
        const __m512i x0 = _mm512_set1_epi64(static_cast<std::int64_t>(c0) << 4);
        const __m512i time = _mm512_xor_si512(_mm512_and_si512(_mm512_sub_epi64(t, x0), m20), sign20);
        if (_mm512_test_epi64_mask(types, type_bits) != 0 ||
            _mm512_test_epi64_mask(_mm512_sub_epi64(time, near), far) != 0 || e0 < 0x40000) [[unlikely]] {
            st.last = l;
            written += ConvertScalar(in, i, i + 8, out + written, st);
            l = st.last;
            i += 8;
            continue;
        }
        const __m512i record = _mm512_and_si512(_mm512_srlv_epi32(types, counts), fields);
        const __m512i toa = _mm512_add_epi64(time, _mm512_set1_epi64(static_cast<std::int64_t>((e0 << 4) - 0x80000)));
        auto* o = reinterpret_cast<char*>(out + written);
        _mm512_storeu_si512(o, _mm512_permutex2var_epi64(record, lo_idx, toa));
        _mm512_storeu_si512(o + 64, _mm512_permutex2var_epi64(record, hi_idx, toa));
        l = e0 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(c7 - c0)));
        written += 8;
        i += 8;
    }
    st.last = l;
    return written + ConvertScalar(in, i, n, out + written, st);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#define VELK_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Four packets at p (24 bytes, 28 readable): each 128-bit lane takes two packets.
VELK_AVX2 __m256i Load4Avx2(const std::byte* p) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    return _mm256_set_m128i(hi, lo);
}

// What the AVX2 kernel needs of four packets (64-bit lane k: packet k).
struct Fields4 {
    __m256i record;  // address | tot << 32: the first half of a packet record
    __m256i time;    // ((the 20 low bits - x0) mod 2^20) ^ 0x80000, x0 = c[0] * 16: against the group's first
    __m256i types;   // the type bits at bits 22 and 23
};

VELK_AVX2 Fields4 Fields4Avx2(__m256i raw, __m256i x0) {
    // Per packet: dword 0 takes bytes 3..5 (address at bit 6), dword 1 bytes 2..3 (tot at bit 4);
    // the other shuffle takes bytes 0..2 (coarse and fine time in the low 20 bits).
    const __m256i record_bytes = _mm256_setr_epi8(3, 4, 5, -128, 2, 3, -128, -128, 9, 10, 11, -128, 8, 9, -128, -128, 3,
                                                  4, 5, -128, 2, 3, -128, -128, 9, 10, 11, -128, 8, 9, -128, -128);
    const __m256i time_bytes = _mm256_setr_epi8(0, 1, 2, -128, -128, -128, -128, -128, 6, 7, 8, -128, -128, -128, -128,
                                                -128, 0, 1, 2, -128, -128, -128, -128, -128, 6, 7, 8, -128, -128, -128,
                                                -128, -128);
    Fields4 f;
    f.types = _mm256_shuffle_epi8(raw, record_bytes);
    f.record = _mm256_and_si256(_mm256_srlv_epi32(f.types, _mm256_set1_epi64x(0x0000000400000006)),
                                _mm256_set1_epi64x(0x000003FF0000FFFF));
    const __m256i t =
        _mm256_and_si256(_mm256_sub_epi64(_mm256_shuffle_epi8(raw, time_bytes), x0), _mm256_set1_epi64x(0xFFFFF));
    f.time = _mm256_xor_si256(t, _mm256_set1_epi64x(0x80000));
    return f;
}

// Writes the four packets: records and times (64-bit lane k: packet k).
VELK_AVX2 void Store4Avx2(char* o, __m256i record, __m256i toa) {
    const __m256i a = _mm256_unpacklo_epi64(record, toa);  // packets 0, 2
    const __m256i b = _mm256_unpackhi_epi64(record, toa);  // packets 1, 3
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(a, b, 0x31));
}

// Eight packets at a time with AVX2. While the coarse times of a group lie within 0x4000 of the
// first one's, c[0] (a[i] = c[i] - c[0], sign-extended from 16 bits, in -0x4000 ... 0x3FFF), the
// packet-by-packet extension gives E[i] = E[0] + a[i]: each step a[i] - a[i-1] is below 0x8000
// in size, so it is what the window of the previous time gives. The time in ToA units is then
// E[0] * 16 + (the 20 low bits - c[0] * 16, sign-extended from 20 bits). Groups with other packet
// types, with times further apart, or whose first time is within 8 windows of zero take the
// scalar path. A group reads 58 bytes, so groups run while 10 packets remain.
__attribute__((target("avx2"))) std::size_t ConvertAvx2(const std::byte* in, std::size_t n, dd_toa_tot::Packet* out,
                                                        ScalarState& st) {
    using dd_toa_tot::intrinsics::ExtendPixel;
    const __m256i type_bits = _mm256_set1_epi64x(0x00C00000);
    const __m256i near = _mm256_set1_epi64x(0x40000);
    const __m256i far = _mm256_set1_epi64x(~std::int64_t{0x7FFFF});

    std::size_t written = 0;
    std::size_t i = 0;
    std::uint64_t l = st.last;
    while (i + 10 <= n) {
        const std::byte* p = in + i * dp::kPacketSize;
        std::uint32_t c0;
        std::uint32_t c7;
        std::memcpy(&c0, p, 4);
        std::memcpy(&c7, p + 7 * dp::kPacketSize, 4);
        c0 = (c0 >> 4) & 0xFFFF;
        c7 = (c7 >> 4) & 0xFFFF;
        const std::uint64_t e0 = ExtendPixel(l, c0);
        const __m256i x0 = _mm256_set1_epi64x(static_cast<std::int64_t>(c0) << 4);
        const Fields4 f0 = Fields4Avx2(Load4Avx2(p), x0);
        const Fields4 f1 = Fields4Avx2(Load4Avx2(p + 24), x0);
        const __m256i apart = _mm256_or_si256(_mm256_sub_epi64(f0.time, near), _mm256_sub_epi64(f1.time, near));
        if (!_mm256_testz_si256(_mm256_or_si256(f0.types, f1.types), type_bits) || !_mm256_testz_si256(apart, far) ||
            e0 < 0x40000) [[unlikely]] {
            st.last = l;
            written += ConvertScalar(in, i, i + 8, out + written, st);
            l = st.last;
            i += 8;
            continue;
        }
        const __m256i base = _mm256_set1_epi64x(static_cast<std::int64_t>((e0 << 4) - 0x80000));
        auto* o = reinterpret_cast<char*>(out + written);
        Store4Avx2(o, f0.record, _mm256_add_epi64(f0.time, base));
        Store4Avx2(o + 64, f1.record, _mm256_add_epi64(f1.time, base));
        // E[7] = E[0] + a[7].
        l = e0 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(c7 - c0)));
        written += 8;
        i += 8;
    }
    st.last = l;
    return written + ConvertScalar(in, i, n, out + written, st);
}

#undef VELK_AVX2

bool CpuHasAvx512() noexcept {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    return has;
}

bool CpuHasAvx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Set by tests and benchmarks between runs, read by the conversion step on a pipeline thread.
std::atomic<detail::ConvertKernel> g_forced{detail::ConvertKernel::Auto};

// The forced kernel when the processor runs it, otherwise the fastest one it runs.
detail::ConvertKernel SelectedKernel() noexcept {
    using detail::ConvertKernel;
    const ConvertKernel forced = g_forced.load(std::memory_order_relaxed);
    if (forced != ConvertKernel::Auto && detail::KernelAvailable(forced)) return forced;
    if (CpuHasAvx512()) return ConvertKernel::Avx512;
    if (CpuHasAvx2()) return ConvertKernel::Avx2;
    return ConvertKernel::Scalar;
}

}  // namespace

}  // namespace tpx3_pipeline::raw_pkt_converter

namespace tpx3_pipeline::detail {

bool KernelAvailable(ConvertKernel kernel) noexcept {
    switch (kernel) {
        case ConvertKernel::Auto:
        case ConvertKernel::Scalar: return true;
        case ConvertKernel::Avx2: return raw_pkt_converter::CpuHasAvx2();
        case ConvertKernel::Avx512: return raw_pkt_converter::CpuHasAvx512();
    }
    return false;
}

const char* KernelName(ConvertKernel kernel) noexcept {
    switch (kernel) {
        case ConvertKernel::Auto: return "auto";
        case ConvertKernel::Scalar: return "scalar";
        case ConvertKernel::Avx2: return "avx2";
        case ConvertKernel::Avx512: return "avx512";
    }
    return "unknown";
}

ConvertKernel ActiveKernel() noexcept { return raw_pkt_converter::SelectedKernel(); }

void ForceKernel(ConvertKernel kernel) noexcept {
    raw_pkt_converter::g_forced.store(kernel, std::memory_order_relaxed);
}

}  // namespace tpx3_pipeline::detail

namespace tpx3_pipeline::raw_pkt_converter {

namespace dd_toa_tot {

bool Logic<PacketPolicy>::BeginsWithCtrlPkt(std::span<const std::uint8_t> data) const {
    if (data.size() < dp::kPacketSize) throw std::invalid_argument(kTooShort);
    return data[5] >= 0xC0;
}

std::uint64_t Logic<PacketPolicy>::ExtractShutterStart(std::span<const std::uint8_t> data) const {
    if (data.size() < dp::kPacketSize) throw std::invalid_argument(kTooShort);
    return intrinsics::ShutterStartOf(last_toa_.get(), dp::Read(data.data()));
}

PacketView Logic<PacketPolicy>::ProcessTpx3Packets(const std::byte* first, const std::byte* last) {
    const std::size_t n = WholePackets(first, last);
    std::uint64_t l = last_toa_.get();
    std::uint64_t shutter_start = shutter_start_;
    bool need = need_shutter_start_;

    if (need && n != 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(first);
        const std::size_t length = static_cast<std::size_t>(last - first);
        // The all-ones word has the control type bits but is no control packet: it is skipped.
        std::size_t at = 0;
        while (!BeginsWithCtrlPkt(std::span(bytes + at, length - at)) || dp::Read(bytes + at) == dp::kPacketBits)
            at += dp::kPacketSize;
        shutter_start = ExtractShutterStart(std::span(bytes + at, length - at));
        need = false;
        // A new stream has no earlier time: its first pixels extend relative to the shutter start.
        if (l == 0) l = shutter_start >> 4;
    }

    PacketPolicy policy(n);
    policy.Meta().shutter_start = shutter_start;
    ScalarState st{l, &policy.Meta()};
    std::size_t count = 0;
    switch (SelectedKernel()) {
        case detail::ConvertKernel::Avx512: count = ConvertAvx512(first, n, policy.Data(), st); break;
        case detail::ConvertKernel::Avx2: count = ConvertAvx2(first, n, policy.Data(), st); break;
        default: count = ConvertScalar(first, 0, n, policy.Data(), st); break;
    }
    policy.SetCount(count);

    last_toa_ = LastToa{st.last};
    shutter_start_ = shutter_start;
    need_shutter_start_ = need;
    return policy.CreateView();
}

}  // namespace dd_toa_tot

namespace {

// The frame-based modes: pixel packets become records, control packets are skipped.
template <typename Packets, typename MakeRecord>
Packets ConvertFrameBased(const std::byte* first, const std::byte* last, MakeRecord make_record) {
    const std::size_t n = WholePackets(first, last);
    Packets result;
    result.records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t v = dp::Read(first + i * dp::kPacketSize);
        switch (dp::TypeOf(v)) {
            case dp::PacketType::Pixel: result.records.push_back(make_record(v)); break;
            case dp::PacketType::Control: break;
            default: throw std::domain_error("Header mask contains unsupported packet type!");
        }
    }
    result.count = result.records.size();
    return result;
}

}  // namespace

namespace seq_toa_tot {

Packets Logic<PacketPolicy>::ProcessTpx3Packets(const std::byte* first, const std::byte* last) const {
    return ConvertFrameBased<Packets>(first, last, [](std::uint64_t v) {
        return Packet(dp::Address(v), dp::Tot(v), dp::FrameToa(v));
    });
}

}  // namespace seq_toa_tot

namespace seq_itot_event {

Packets Logic<PacketPolicy>::ProcessTpx3Packets(const std::byte* first, const std::byte* last) const {
    return ConvertFrameBased<Packets>(first, last, [](std::uint64_t v) {
        return Packet(dp::Address(v), dp::Itot(v), dp::EventCount(v));
    });
}

}  // namespace seq_itot_event

}  // namespace tpx3_pipeline::raw_pkt_converter
