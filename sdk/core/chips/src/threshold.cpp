/*
 * Converts a threshold between keV, one raw number and the pair of coarse and fine DAC values, for
 * both chips. A keV value is checked against the range that Info derives from the DAC limits and
 * the calibration, turned into a raw value, checked again, and split over the two DACs; reading
 * joins the DAC values and runs the calibration backwards. The range helpers are shared, while the
 * split is specific to each chip. Thresholds are not cached: a read asks the DACs. The DAC module
 * is held by pointer and must outlive its controller.
 */
#include "velk/sdk/modules/threshold.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "velk/log.hpp"
#include "velk/module_errors.hpp"

namespace velk::sdk {

namespace {

using velk::configuration::ConfigData;
using velk::configuration::ConfigValue;

// The stored type must match T exactly: an integer where a double is expected counts as not
// available, so the value keeps its default and a warning is logged.
template <typename T>
void MaybeOverride(const ConfigData& config, const std::string& chip_id, const char* key, T& value) {
    const ConfigValue& v = config.GetChipValue(chip_id, key);
    if (const T* found = std::get_if<T>(&v))
        value = *found;
    else
        VELK_LOG_WARN("Threshold calibration value '%s' not available, using default value.", key);
}

// A calibration gives thresholds only with a finite, nonzero slope and a finite offset.
bool Usable(const CalibValues& c) { return std::isfinite(c.coeff_a) && std::isfinite(c.coeff_b) && c.coeff_a != 0.0; }

// Logs and returns the error in one step, so that callers can return its result directly.
std::error_code Unusable(const CalibValues& c) {
    VELK_LOG_ERROR("Threshold calibration (A = %f, B = %f) cannot give a threshold in keV.", c.coeff_a, c.coeff_b);
    return Errc(std::errc::argument_out_of_domain);
}

// The result points into the caller's list. As ITimepixDacs::Info returns that list by value,
// callers keep it in a local for as long as they use the pointer.
const ITimepixDacs::DacInfo* FindDac(const std::vector<ITimepixDacs::DacInfo>& list, std::uint8_t id) {
    const auto it = std::find_if(list.begin(), list.end(), [id](const auto& d) { return d.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// The raw range and the calibration's part of the record; false when the keV range cannot be
// derived from the calibration.
bool FillRecord(ThresholdInfo& info, const CalibValues& c, const ITimepixDacs::DacInfo& coarse,
                const ITimepixDacs::DacInfo& fine) {
    // Computed in 64 bits so that a large step from the configuration does not overflow. With a
    // step of 160, coarse limits 0 to 15 and fine limits 0 to 511, the range is 0 to 15 * 160 +
    // 511 = 2911.
    const std::int64_t lo = std::int64_t{c.coarse_step} * coarse.limits.Min() + fine.limits.Min();
    const std::int64_t hi = std::int64_t{c.coarse_step} * coarse.limits.Max() + fine.limits.Max();
    info.raw_min = static_cast<std::uint32_t>(lo);
    info.raw_max = static_cast<std::uint32_t>(hi);
    info.min_threshold = static_cast<float>(c.min_threshold);
    // True when the calibration differs from the identity A = 1, B = 0, whether or not a
    // configuration was given.
    info.calibrated = std::fabs(c.coeff_a - 1.0) > 1e-9 || std::fabs(c.coeff_b) > 1e-9;
    // The raw range is already filled in at this point, so callers that work with raw values can
    // ignore a false result. The NaN limits make KevInRange refuse any keV value.
    if (!Usable(c)) {
        info.kev_min = info.kev_max = std::nanf("");
        return false;
    }
    // The lowest usable raw value is the larger of the DAC range's bottom and MinThreshold.
    const double raw_lo = std::max(static_cast<double>(info.raw_min), c.min_threshold);
    const double raw_hi = static_cast<double>(info.raw_max);
    const double a = (raw_lo - c.coeff_b) / c.coeff_a;
    const double b = (raw_hi - c.coeff_b) / c.coeff_a;
    // A negative slope swaps the ends. For raw 0 to 2911 with A = -10 and B = 3000, a is 300 and b
    // is 8.9, so the range is 8.9 to 300 keV.
    info.kev_min = static_cast<float>(std::min(a, b));
    info.kev_max = static_cast<float>(std::max(a, b));
    return true;
}

bool KevInRange(float kev, const ThresholdInfo& info) {
    if (kev >= info.kev_min && kev <= info.kev_max) return true;  // NaN fails both
    VELK_LOG_ERROR("Input threshold: %.3f keV is outside the valid range [%.3f, %.3f] keV.", kev, info.kev_min,
                   info.kev_max);
    return false;
}

// Both ends are valid values. The limits come from FillRecord, which must have run first.
bool RawInRange(std::uint32_t raw, const ThresholdInfo& info) {
    if (raw >= info.raw_min && raw <= info.raw_max) return true;
    VELK_LOG_ERROR("Raw threshold input value: %u is outside the valid range [%u, %u].", raw, info.raw_min,
                   info.raw_max);
    return false;
}

}  // namespace

// --- Timepix2 ---

namespace {
// The two chips number these DACs differently: coarse is 7 and fine 8 on Timepix2, but coarse is 7
// and fine 6 on Timepix3.
constexpr std::uint8_t kTpx2Coarse = Tpx2Dacs::THLCoarse;
constexpr std::uint8_t kTpx2Fine = Tpx2Dacs::THLFine;
constexpr std::uint8_t kTpx3Coarse = Tpx3Dacs::THLCoarse;
constexpr std::uint8_t kTpx3Fine = Tpx3Dacs::THLFine;
}  // namespace

// Starts from the identity calibration and a coarse step of 163; values found in the configuration
// replace them one by one. Unlike on Timepix3, the step can be configured too.
Tpx2ThresholdCtlr::Tpx2ThresholdCtlr(Tpx2Dacs& dacs, std::optional<ConfigData> config, const std::string& chip_id)
    : dacs_(&dacs), calib_{1.0, 0.0, 0.0, 163} {
    const std::optional<ConfigData> taken = std::move(config);
    if (!taken) return;
    MaybeOverride<double>(*taken, chip_id, "ThresholdCalibCoeffA", calib_.coeff_a);
    MaybeOverride<double>(*taken, chip_id, "ThresholdCalibCoeffB", calib_.coeff_b);
    MaybeOverride<double>(*taken, chip_id, "MinThreshold", calib_.min_threshold);
    MaybeOverride<std::int32_t>(*taken, chip_id, "ThresholdCoarseStep", calib_.coarse_step);
}

// Rounds to the nearest raw value, halves away from zero. With A = 40 and B = 100, 5 keV gives
// 300.
long Tpx2ThresholdCtlr::KevToRaw(float kev) const {
    return std::lround(static_cast<double>(kev) * calib_.coeff_a + calib_.coeff_b);
}

// Divides by the slope, so the calibration must have passed Usable; GetValue checks that first.
float Tpx2ThresholdCtlr::RawToKev(std::uint32_t raw) const {
    return static_cast<float>((static_cast<double>(raw) - calib_.coeff_b) / calib_.coeff_a);
}

// Picks one of four coarse settings and lets fine cover the rest, so that GetValueRaw gives the
// same number back. With a step of 163, raw 500 becomes {2, 265}, and 265 + (2 - 7) * 163 + 1050
// is 500 again. The step is widened to 64 bits for the products.
std::pair<int, int> Tpx2ThresholdCtlr::RawToDacs(int raw) const {
    const std::int64_t s = calib_.coarse_step;
    const std::int64_t r = raw;
    // The lower end is clamped: with a step of 163, raw 100 writes {2, 0}, which reads back as
    // 235.
    if (r <= 1050 - 5 * s) return {2, 0};
    if (r <= 1050) return {2, static_cast<int>(r + 5 * s - 1050)};
    // Coarse 7 is the reference point of the formula, so the step plays no part here: raw 1051 to
    // 2073 maps to fine 1 to 1023.
    if (r <= 2073) return {7, static_cast<int>(r - 1050)};
    // Five steps above the reference. With a step of 163 this covers raw 2074 to 2888, as fine 209
    // to 1023.
    if (r <= 2073 + 5 * s) return {12, static_cast<int>(r - 5 * s - 1050)};
    if (r <= 2073 + 8 * s) return {15, static_cast<int>(r - 8 * s - 1050)};
    // Higher values saturate at the top of both DACs, which with a step of 163 begins above raw
    // 3377.
    return {15, 1023};
}

std::error_code Tpx2ThresholdCtlr::Info(ThresholdInfo& info) {
    const auto list = dacs_->Info();
    const auto* coarse = FindDac(list, kTpx2Coarse);
    const auto* fine = FindDac(list, kTpx2Fine);
    if (!coarse || !fine) {
        VELK_LOG_ERROR("DAC required for threshold configuration is unavailable (VthCoarse/VthFine).");
        return Errc(std::errc::invalid_argument);
    }
    // Filled in a local first, so the caller's record stays as it was when the calibration is
    // refused.
    ThresholdInfo out;
    if (!FillRecord(out, calib_, *coarse, *fine)) return Unusable(calib_);
    info = out;
    return {};
}

std::error_code Tpx2ThresholdCtlr::GetValueRaw(std::uint32_t& raw) {
    int coarse = 0, fine = 0;
    if (const std::error_code ec = dacs_->ReadDac(kTpx2Coarse, coarse)) {
        LogFailure("Failed to read value of VthCoarse", ec);
        return ec;
    }
    if (const std::error_code ec = dacs_->ReadDac(kTpx2Fine, fine)) {
        LogFailure("Failed to read value of VthFine", ec);
        return ec;
    }
    // Unsigned arithmetic wraps, so a coarse value below 7 still gives the right sum: coarse 2 and
    // fine 265 with a step of 163 give 500.
    raw = static_cast<std::uint32_t>(fine) +
          (static_cast<std::uint32_t>(coarse) - 7u) * static_cast<std::uint32_t>(calib_.coarse_step) + 1050u;
    return {};
}

std::error_code Tpx2ThresholdCtlr::GetValue(float& kev) {
    // Checked before the DACs are read, so a calibration that cannot give keV costs no device
    // access. On failure kev is left untouched.
    if (!Usable(calib_)) return Unusable(calib_);
    std::uint32_t raw = 0;
    if (const std::error_code ec = GetValueRaw(raw)) return ec;
    kev = RawToKev(raw);
    return {};
}

std::error_code Tpx2ThresholdCtlr::SetValueRaw(std::uint32_t raw) {
    // Only the raw range is needed here: a calibration without keV range does not stop raw values.
    const auto list = dacs_->Info();
    const auto* coarse_dac = FindDac(list, kTpx2Coarse);
    const auto* fine_dac = FindDac(list, kTpx2Fine);
    if (!coarse_dac || !fine_dac) {
        VELK_LOG_ERROR("DAC required for threshold configuration is unavailable (VthCoarse/VthFine).");
        const std::error_code ec = Errc(std::errc::invalid_argument);
        LogFailure("Failed to obtain threshold info", ec);
        return ec;
    }
    ThresholdInfo info;
    // The result is ignored on purpose: it reports on the keV range, while the raw limits used
    // next are set either way.
    FillRecord(info, calib_, *coarse_dac, *fine_dac);
    if (!RawInRange(raw, info)) return Errc(std::errc::invalid_argument);
    const auto [coarse, fine] = RawToDacs(static_cast<int>(raw));
    // Coarse is written first. If the fine write then fails, the coarse DAC already holds its new
    // value and the error is returned without a rollback.
    if (const std::error_code ec = dacs_->WriteDac(kTpx2Coarse, coarse)) {
        LogFailure("Failed to configure threshold, unable to configure VthCoarse", ec);
        return ec;
    }
    if (const std::error_code ec = dacs_->WriteDac(kTpx2Fine, fine)) {
        LogFailure("Failed to configure threshold, unable to configure VthFine", ec);
        return ec;
    }
    return {};
}

std::error_code Tpx2ThresholdCtlr::SetValue(float kev) {
    ThresholdInfo info;
    // Info also refuses an unusable calibration, so KevToRaw below works with a finite, nonzero
    // slope.
    if (const std::error_code ec = Info(info)) {
        LogFailure("Failed to obtain threshold info", ec);
        return ec;
    }
    if (!KevInRange(kev, info)) return Errc(std::errc::invalid_argument);
    const long raw = KevToRaw(kev);
    // Inside the keV range the rounded value stays within 32 bits; anything else is refused.
    if (raw < 0 || raw > static_cast<long>(UINT32_MAX)) {
        // Called for its log line; the result is not needed, as the value is refused in any case.
        RawInRange(UINT32_MAX, info);
        return Errc(std::errc::invalid_argument);
    }
    // Goes through the raw setter, which checks the rounded value against the raw range once more
    // and does the split.
    return SetValueRaw(static_cast<std::uint32_t>(raw));
}

// --- Timepix3 ---

Tpx3ThresholdCtlr::Tpx3ThresholdCtlr(Tpx3Dacs& dacs, std::optional<ConfigData> config, const std::string& chip_id)
    : dacs_(&dacs), calib_(DEFAULT_CALIB_VALUES) {
    // The coarse step stays at 160: this constructor does not look for one in the configuration,
    // and the split and the read use 160 directly.
    const std::optional<ConfigData> taken = std::move(config);
    if (!taken) return;
    const ConfigValue& a = taken->GetChipValue(chip_id, "ThresholdCalibCoeffA");
    if (const double* v = std::get_if<double>(&a))
        calib_.coeff_a = *v;
    else
        VELK_LOG_WARN("Threshold calibration coefficient A not available, using default value of %f.",
                      DEFAULT_CALIB_VALUES.coeff_a);
    const ConfigValue& b = taken->GetChipValue(chip_id, "ThresholdCalibCoeffB");
    if (const double* v = std::get_if<double>(&b))
        calib_.coeff_b = *v;
    else
        VELK_LOG_WARN("Threshold calibration coefficient B not available, using default value of %f.",
                      DEFAULT_CALIB_VALUES.coeff_b);
    const ConfigValue& m = taken->GetChipValue(chip_id, "MinThreshold");
    if (const double* v = std::get_if<double>(&m))
        calib_.min_threshold = *v;
    else
        VELK_LOG_WARN("Threshold configuration value 'MinThreshold' is missing, using default value of %f.",
                      DEFAULT_CALIB_VALUES.min_threshold);
}

std::error_code Tpx3ThresholdCtlr::Info(ThresholdInfo& info) {
    const auto list = dacs_->Info();
    const auto* coarse = FindDac(list, kTpx3Coarse);
    // Coarse and fine are checked apart so that the log names the missing DAC. The error is
    // bad_address here, where Timepix2 returns invalid_argument.
    if (!coarse) {
        VELK_LOG_ERROR("DAC required for threshold configuration is unavailable (ThlCoarse).");
        return Errc(std::errc::bad_address);
    }
    const auto* fine = FindDac(list, kTpx3Fine);
    if (!fine) {
        VELK_LOG_ERROR("DAC required for threshold configuration is unavailable (ThlFine).");
        return Errc(std::errc::bad_address);
    }
    ThresholdInfo out;
    if (!FillRecord(out, calib_, *coarse, *fine)) return Unusable(calib_);
    info = out;
    return {};
}

std::error_code Tpx3ThresholdCtlr::ReadRaw(int& raw) {
    int coarse = 0, fine = 0;
    if (const std::error_code ec = dacs_->ReadDac(kTpx3Coarse, coarse)) {
        VELK_LOG_ERROR("Failed to read value of DAC %s - %s: %s.", "THLCoarse", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    if (const std::error_code ec = dacs_->ReadDac(kTpx3Fine, fine)) {
        VELK_LOG_ERROR("Failed to read value of DAC %s - %s: %s.", "THLFine", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    // Joins the pair as coarse * 160 + fine: coarse 4 and fine 360 give 1000. Several pairs can
    // give the same raw value, so a read returns the sum and not how it was split.
    raw = static_cast<int>(static_cast<unsigned>(coarse) * 160u + static_cast<unsigned>(fine));
    return {};
}

std::error_code Tpx3ThresholdCtlr::GetValueRaw(std::uint32_t& raw) {
    int value = 0;
    if (const std::error_code ec = ReadRaw(value)) return ec;
    raw = static_cast<std::uint32_t>(value);
    return {};
}

std::error_code Tpx3ThresholdCtlr::GetValue(float& kev) {
    // As on Timepix2, the calibration is checked before the DACs are read.
    if (!Usable(calib_)) return Unusable(calib_);
    int raw = 0;
    if (const std::error_code ec = ReadRaw(raw)) return ec;
    const float r = static_cast<float>(raw);
    kev = static_cast<float>((static_cast<double>(r) - calib_.coeff_b) / calib_.coeff_a);
    return {};
}

// Splits a raw value that the caller has already checked against the DAC range; there is no range
// check in here. Both callers have also found the fine DAC by then.
std::error_code Tpx3ThresholdCtlr::WriteSplit(float t) {
    const auto list = dacs_->Info();
    const auto* fine_dac = FindDac(list, kTpx3Fine);
    const float fmax = fine_dac ? static_cast<float>(fine_dac->limits.Max()) : 0.0f;
    int coarse = 0, fine = 0;
    // Up to the fine DAC's maximum, coarse stays 0 and fine carries the whole value; the cast
    // drops a fraction.
    if (t <= fmax) {
        fine = static_cast<int>(t);
    } else {
        // Rounding up takes the fewest coarse steps that bring the rest within the fine range.
        // With a fine maximum of 511, 1000 gives 489 / 160 = 3.06, so coarse is 4 and fine is 1000
        // - 640 = 360.
        const float c = std::ceil((1.0f / 160.0f) * (t - fmax));
        fine = static_cast<int>(t - 160.0f * c);
        coarse = static_cast<int>(c);
    }
    if (const std::error_code ec = dacs_->WriteDac(kTpx3Coarse, coarse)) {
        VELK_LOG_ERROR("Failed to configure threshold, unable to configure DAC '%s' - %s: %s.", "THLCoarse",
                       ec.category().name(), ec.message().c_str());
        return ec;
    }
    // Reached only when the coarse write succeeded; a failure here leaves the new coarse value in
    // place.
    if (const std::error_code ec = dacs_->WriteDac(kTpx3Fine, fine)) {
        VELK_LOG_ERROR("Failed to configure threshold, unable to configure DAC '%s' - %s: %s.", "THLFine",
                       ec.category().name(), ec.message().c_str());
        return ec;
    }
    return {};
}

std::error_code Tpx3ThresholdCtlr::SetValueRaw(std::uint32_t raw) {
    const auto list = dacs_->Info();
    const auto* coarse = FindDac(list, kTpx3Coarse);
    const auto* fine = FindDac(list, kTpx3Fine);
    if (!coarse || !fine) {
        // If both DACs are missing, the coarse one is named.
        VELK_LOG_ERROR("DAC required for threshold configuration is unavailable (%s).",
                       coarse ? "ThlFine" : "ThlCoarse");
        const std::error_code ec = Errc(std::errc::bad_address);
        VELK_LOG_ERROR("Failed to get threshold info: - %s: %s.", ec.category().name(), ec.message().c_str());
        return ec;
    }
    ThresholdInfo info;
    // The result is ignored, as in the Timepix2 setter: raw values work without a usable keV
    // calibration.
    FillRecord(info, calib_, *coarse, *fine);
    if (!RawInRange(raw, info)) return Errc(std::errc::invalid_argument);
    return WriteSplit(static_cast<float>(raw));
}

std::error_code Tpx3ThresholdCtlr::SetValue(float kev) {
    ThresholdInfo info;
    if (const std::error_code ec = Info(info)) {
        VELK_LOG_ERROR("Failed to get threshold info: - %s: %s.", ec.category().name(), ec.message().c_str());
        return ec;
    }
    if (!KevInRange(kev, info)) return Errc(std::errc::invalid_argument);
    // Not rounded, unlike on Timepix2: the fraction is kept and dropped later in WriteSplit, so
    // 300.7 becomes 300 here and 301 there. The check that follows is a negated condition, so a
    // NaN would be refused too.
    const float t = static_cast<float>(static_cast<double>(kev) * calib_.coeff_a + calib_.coeff_b);
    // The split truncates; a value past either end of the DAC range would wrap into the DACs.
    if (!(t >= static_cast<float>(info.raw_min) && t < static_cast<float>(info.raw_max) + 1.0f)) {
        VELK_LOG_ERROR("Raw threshold input value: %.0f is outside the valid range [%u, %u].", static_cast<double>(t),
                       info.raw_min, info.raw_max);
        return Errc(std::errc::invalid_argument);
    }
    return WriteSplit(t);
}

}  // namespace velk::sdk
