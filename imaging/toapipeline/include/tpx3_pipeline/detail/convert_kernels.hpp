#pragma once

// Choice of the data-driven conversion kernel, for benchmarks and tests. The default picks the
// fastest kernel the processor supports; all kernels give identical results.

namespace tpx3_pipeline::detail {

enum class ConvertKernel { Auto, Scalar, Avx512, Avx2 };

bool KernelAvailable(ConvertKernel kernel) noexcept;
const char* KernelName(ConvertKernel kernel) noexcept;
// The kernel conversions use now.
ConvertKernel ActiveKernel() noexcept;
// Process-wide; not for use while conversions run on other threads.
void ForceKernel(ConvertKernel kernel) noexcept;

}  // namespace tpx3_pipeline::detail
