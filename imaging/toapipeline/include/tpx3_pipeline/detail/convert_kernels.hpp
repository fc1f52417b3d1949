#pragma once

// Choice of the data-driven conversion kernel, for benchmarks and tests. The default picks the
// fastest kernel the processor supports; all kernels give identical results.

namespace tpx3_pipeline::detail {

enum class ConvertKernel { Auto, Scalar, Avx512 };

bool KernelAvailable(ConvertKernel kernel) noexcept;
// Process-wide; not for use while conversions run on other threads.
void ForceKernel(ConvertKernel kernel) noexcept;

}  // namespace tpx3_pipeline::detail
