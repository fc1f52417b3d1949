#include "tpx3_pipeline/converters.hpp"

#include <immintrin.h>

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

// Eight packets at a time with AVX-512. Pixel extension uses differences of consecutive coarse
// times: inside a group, E[i] = E[0] + sum of the sign-extended 16-bit differences c[k] - c[k-1]
// (k = 1..i), which equals the packet-by-packet extension while no value comes near zero.
// Groups holding other packet types, and groups whose first time is within 8 windows of zero,
// take the scalar path.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) std::size_t ConvertAvx512(
    const std::byte* in, std::size_t n, dd_toa_tot::Packet* out, ScalarState& st) {
    using dd_toa_tot::intrinsics::ExtendPixel;
    // Byte j of qword k takes input byte 6k + j for j < 6.
    alignas(64) static constexpr std::uint8_t kSpread[64] = {0,  1,  2,  3,  4,  5,  0,  0,  6,  7,  8,  9,  10,
                                                             11, 0,  0,  12, 13, 14, 15, 16, 17, 0,  0,  18, 19,
                                                             20, 21, 22, 23, 0,  0,  24, 25, 26, 27, 28, 29, 0,
                                                             0,  30, 31, 32, 33, 34, 35, 0,  0,  36, 37, 38, 39,
                                                             40, 41, 0,  0,  42, 43, 44, 45, 46, 47, 0,  0};
    const __m512i spread = _mm512_load_si512(kSpread);
    const __mmask64 low6 = 0x3F3F3F3F3F3F3F3Full;
    const __m512i type_bits = _mm512_set1_epi64(std::int64_t{3} << 46);
    const __m512i m16 = _mm512_set1_epi64(0xFFFF);
    const __m512i m10 = _mm512_set1_epi64(0x3FF);
    const __m512i m4 = _mm512_set1_epi64(0xF);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i lo_idx = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
    const __m512i hi_idx = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);

    std::size_t written = 0;
    std::size_t i = 0;
    std::uint64_t l = st.last;
    while (i + 8 <= n) {
        const std::byte* p = in + i * dp::kPacketSize;
        const __m512i raw = _mm512_maskz_loadu_epi8(0xFFFFFFFFFFFFull, p);
        const __m512i v = _mm512_maskz_permutexvar_epi8(low6, spread, raw);
        std::uint32_t c0;
        std::memcpy(&c0, p, 4);
        c0 = (c0 >> 4) & 0xFFFF;
        const std::uint64_t e0 = ExtendPixel(l, c0);
        if (_mm512_test_epi64_mask(v, type_bits) != 0 || e0 < 0x40000) [[unlikely]] {
            st.last = l;
            written += ConvertScalar(in, i, i + 8, out + written, st);
            l = st.last;
            i += 8;
            continue;
        }
        const __m512i c = _mm512_and_si512(_mm512_srli_epi64(v, 4), m16);
        const __m512i cprev = _mm512_alignr_epi64(c, c, 7);  // lane k: c[k-1]; lane 0 unused
        __m512i d = _mm512_srai_epi64(_mm512_slli_epi64(_mm512_sub_epi64(c, cprev), 48), 48);
        d = _mm512_mask_blend_epi64(0x01, d, zero);
        d = _mm512_add_epi64(d, _mm512_alignr_epi64(d, zero, 7));
        d = _mm512_add_epi64(d, _mm512_alignr_epi64(d, zero, 6));
        d = _mm512_add_epi64(d, _mm512_alignr_epi64(d, zero, 4));
        const __m512i e = _mm512_add_epi64(d, _mm512_set1_epi64(static_cast<std::int64_t>(e0)));
        const __m512i toa = _mm512_or_si512(_mm512_slli_epi64(e, 4), _mm512_and_si512(v, m4));
        const __m512i addr = _mm512_and_si512(_mm512_srli_epi64(v, 30), m16);
        const __m512i tot = _mm512_slli_epi64(_mm512_and_si512(_mm512_srli_epi64(v, 20), m10), 32);
        const __m512i lo = _mm512_or_si512(addr, tot);
        auto* o = reinterpret_cast<char*>(out + written);
        _mm512_storeu_si512(o, _mm512_permutex2var_epi64(lo, lo_idx, toa));
        _mm512_storeu_si512(o + 64, _mm512_permutex2var_epi64(lo, hi_idx, toa));
        l = e0 + static_cast<std::uint64_t>(_mm_extract_epi64(_mm512_extracti32x4_epi32(d, 3), 1));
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

// Four packets (24 bytes, 28 readable) as 64-bit lanes: each 128-bit lane takes two packets.
VELK_AVX2 __m256i Load4Avx2(const std::byte* p) {
    // Per lane: qword 0 takes bytes 0..5, qword 1 bytes 6..11 (-128: zero).
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, -128, -128, 6, 7, 8, 9, 10, 11, -128, -128, 0, 1, 2, 3,
                                            4, 5, -128, -128, 6, 7, 8, 9, 10, 11, -128, -128);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    return _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
}

// Lane k: lane k - 1 of v; lane 0: lane 3 of before.
VELK_AVX2 __m256i PreviousAvx2(__m256i v, __m256i before) {
    return _mm256_blend_epi32(_mm256_permute4x64_epi64(v, 0x90), _mm256_permute4x64_epi64(before, 0xFF), 0x03);
}

// Inclusive running sum over the four lanes.
VELK_AVX2 __m256i RunningSumAvx2(__m256i d) {
    const __m256i zero = _mm256_setzero_si256();
    d = _mm256_add_epi64(d, _mm256_blend_epi32(_mm256_permute4x64_epi64(d, 0x90), zero, 0x03));
    return _mm256_add_epi64(d, _mm256_blend_epi32(_mm256_permute4x64_epi64(d, 0x40), zero, 0x0F));
}

// The low 16 bits of each lane, sign-extended.
VELK_AVX2 __m256i SignExtend16Avx2(__m256i x) {
    const __m256i sign = _mm256_set1_epi64x(0x8000);
    return _mm256_sub_epi64(_mm256_xor_si256(_mm256_and_si256(x, _mm256_set1_epi64x(0xFFFF)), sign), sign);
}

// Writes the four packets of v with the extended coarse times e.
VELK_AVX2 void Store4Avx2(char* o, __m256i v, __m256i e) {
    const __m256i toa = _mm256_or_si256(_mm256_slli_epi64(e, 4), _mm256_and_si256(v, _mm256_set1_epi64x(0xF)));
    const __m256i addr = _mm256_and_si256(_mm256_srli_epi64(v, 30), _mm256_set1_epi64x(0xFFFF));
    const __m256i tot = _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(v, 20), _mm256_set1_epi64x(0x3FF)), 32);
    const __m256i lo = _mm256_or_si256(addr, tot);
    const __m256i a = _mm256_unpacklo_epi64(lo, toa);  // packets 0, 2
    const __m256i b = _mm256_unpackhi_epi64(lo, toa);  // packets 1, 3
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(a, b, 0x31));
}

// Eight packets at a time with AVX2, as two vectors of four, on the scheme of the AVX-512
// kernel: inside a group E[i] = E[0] + the running sum of the sign-extended 16-bit differences of
// consecutive coarse times. A group reads 52 bytes, so groups run while 9 packets remain; the
// rest, and the groups the AVX-512 kernel leaves to the scalar path, go the scalar way.
__attribute__((target("avx2"))) std::size_t ConvertAvx2(const std::byte* in, std::size_t n, dd_toa_tot::Packet* out,
                                                        ScalarState& st) {
    using dd_toa_tot::intrinsics::ExtendPixel;
    const __m256i type_bits = _mm256_set1_epi64x(std::int64_t{3} << 46);
    const __m256i m16 = _mm256_set1_epi64x(0xFFFF);

    std::size_t written = 0;
    std::size_t i = 0;
    std::uint64_t l = st.last;
    while (i + 9 <= n) {
        const std::byte* p = in + i * dp::kPacketSize;
        const __m256i v0 = Load4Avx2(p);
        const __m256i v1 = Load4Avx2(p + 24);
        std::uint32_t c0;
        std::memcpy(&c0, p, 4);
        c0 = (c0 >> 4) & 0xFFFF;
        const std::uint64_t e0 = ExtendPixel(l, c0);
        if (!_mm256_testz_si256(_mm256_or_si256(v0, v1), type_bits) || e0 < 0x40000) [[unlikely]] {
            st.last = l;
            written += ConvertScalar(in, i, i + 8, out + written, st);
            l = st.last;
            i += 8;
            continue;
        }
        const __m256i c_0 = _mm256_and_si256(_mm256_srli_epi64(v0, 4), m16);
        const __m256i c_1 = _mm256_and_si256(_mm256_srli_epi64(v1, 4), m16);
        // Differences to the previous packet (none for the group's first: c[0] - c[0]).
        const __m256i d0 = RunningSumAvx2(SignExtend16Avx2(_mm256_sub_epi64(c_0, _mm256_permute4x64_epi64(c_0, 0x90))));
        __m256i d1 = RunningSumAvx2(SignExtend16Avx2(_mm256_sub_epi64(c_1, PreviousAvx2(c_1, c_0))));
        d1 = _mm256_add_epi64(d1, _mm256_permute4x64_epi64(d0, 0xFF));
        const __m256i base = _mm256_set1_epi64x(static_cast<std::int64_t>(e0));
        auto* o = reinterpret_cast<char*>(out + written);
        Store4Avx2(o, v0, _mm256_add_epi64(d0, base));
        Store4Avx2(o + 64, v1, _mm256_add_epi64(d1, base));
        l = e0 + static_cast<std::uint64_t>(_mm256_extract_epi64(d1, 3));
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

detail::ConvertKernel g_forced = detail::ConvertKernel::Auto;

// The forced kernel when the processor runs it, otherwise the fastest one it runs.
detail::ConvertKernel SelectedKernel() noexcept {
    using detail::ConvertKernel;
    if (g_forced != ConvertKernel::Auto && detail::KernelAvailable(g_forced))
        return g_forced;
    if (CpuHasAvx512())
        return ConvertKernel::Avx512;
    if (CpuHasAvx2())
        return ConvertKernel::Avx2;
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

void ForceKernel(ConvertKernel kernel) noexcept { raw_pkt_converter::g_forced = kernel; }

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
