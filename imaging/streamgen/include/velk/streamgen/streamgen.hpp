#pragma once

// Synthetic bulk streams in the wire formats of the read-outs, with their ground truth, for
// tests, benchmarks and the device emulator. Deterministic: the same configuration and seed
// give the same bytes. Generate once into memory and reuse; slicing does not copy. A run too
// long to hold comes unit by unit from DdGenerator (shutters) or FbGenerator (frames), which
// yield the same bytes and truth as GenerateDd and GenerateFb.
//
// - tpx3_packets.hpp: single Timepix3 packets (encode, store, load).
// - tpx3_dd.hpp: data-driven Timepix3 streams (pixels, timestamps, TDCs, shutters, disorder)
//   and the truth of binned scan lines.
// - tpx3_fb.hpp: frame-based Timepix3 streams (modes 8 and 9).
// - tpx2.hpp: Timepix2 frames in 8, 10 and 14 bits.
// - slicing.hpp: cutting a stream into provider slices.

#include "velk/streamgen/random.hpp"
#include "velk/streamgen/slicing.hpp"
#include "velk/streamgen/tpx2.hpp"
#include "velk/streamgen/tpx3_dd.hpp"
#include "velk/streamgen/tpx3_fb.hpp"
#include "velk/streamgen/tpx3_packets.hpp"
