/*
 * Compares the layouts the C compiler reports through velk_c_layout with those the C++ compiler
 * computes here, and pins the numeric values of the public enumerators.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "c_headers_check.h"
#include "velksdk/acquisition.h"
#include "velksdk/context.h"
#include "velksdk/error.h"
#include "velksdk/log.h"

namespace {

// Must mirror velk_c_wrapper member by member, since the offsets of the two handles are compared.
struct Wrapper {
    std::uint32_t magic;
    velksdk_dev_ctx handle;
};

// The C and the C++ compiler lay the public types out alike.
TEST(CHeaders, CAndCxxAgreeOnLayouts) {
    // Same order as the values in velk_c_layout. The last two are no sizes: 1 is the true result
    // of the error code comparison, 9 the debug severity.
    const std::vector<std::size_t> cxx = {
        sizeof(velksdk_dev_ctx),
        alignof(velksdk_dev_ctx),
        sizeof(velksdk_err_code),
        sizeof(velksdk_log_fmt),
        sizeof(velksdk_acq_params),
        sizeof(velksdk_acq_tpx3_acq_toa_tot),
        sizeof(velksdk_acq_tpx3_bin_packet),
        sizeof(velksdk_tpx3_acq_itot_evcount_bins),
        offsetof(Wrapper, handle),
        1,
        9,
    };
    // One spare element lets the returned count exceed the expected one without a value being cut
    // off; it is removed before the comparison.
    std::vector<std::size_t> c(cxx.size() + 1, 0);
    ASSERT_EQ(velk_c_layout(c.data(), c.size()), cxx.size());
    c.resize(cxx.size());
    EXPECT_EQ(c, cxx);
    EXPECT_EQ(sizeof(velksdk_dev_ctx), 1024u);
    EXPECT_EQ(alignof(velksdk_dev_ctx), 16u);
    EXPECT_EQ(offsetof(Wrapper, handle), 16u);
}

TEST(CHeaders, EnumeratorValues) {
    EXPECT_EQ(VELKSDK_SUCCESS, 0);
    EXPECT_EQ(VELKSDK_ERR_ENOMEM, -12);
    EXPECT_EQ(VELKSDK_ERR_EFAULT, -14);
    EXPECT_EQ(VELKSDK_ERR_EBUSY, -16);
    EXPECT_EQ(VELKSDK_ERR_ENODEV, -19);
    EXPECT_EQ(VELKSDK_ERR_EINVAL, -22);
    EXPECT_EQ(VELKSDK_ERR_BAD_STATE, -5001);
    EXPECT_EQ(VELKSDK_LOG_CRITICAL, -3);
    EXPECT_EQ(VELKSDK_LOG_ERROR, -2);
    EXPECT_EQ(VELKSDK_LOG_WARNING, -1);
    EXPECT_EQ(VELKSDK_LOG_INFO, 0);
    EXPECT_EQ(VELKSDK_LOG_DEBUG, 9);
    EXPECT_EQ(VELKSDK_ACQ_MODE_RAW, 1);
    EXPECT_EQ(VELKSDK_ACQ_MODE_PROCESSED, 2);
}

}  // namespace
