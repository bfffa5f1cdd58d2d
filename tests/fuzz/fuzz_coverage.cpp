// Edge coverage for g++'s -fsanitize-coverage=trace-pc, handed to libFuzzer
// as 8-bit counters (libFuzzer no longer reads trace-pc itself). Every
// instrumented block calls __sanitizer_cov_trace_pc; the edge (previous
// block, this block) is hashed into one counter. This file itself is built
// without coverage.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kBits = 18;
constexpr size_t kCounters = size_t{1} << kBits;
alignas(64) uint8_t g_counters[kCounters];
// One (pc, flags) pair per counter; the "pc" is the counter's number + 1.
uintptr_t g_pcs[2 * kCounters];
thread_local uintptr_t g_previous = 0;
}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* beg, const uintptr_t* end);

__attribute__((constructor(101))) static void InitCoverage() {
  for (size_t i = 0; i < kCounters; ++i) {
    g_pcs[2 * i] = i + 1;
    g_pcs[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
  __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * kCounters);
}

// Addresses are taken relative to the executable's start, so that every
// process (the jobs of fork mode included, under address randomisation)
// maps an edge to the same counter.
extern "C" char __executable_start;

extern "C" __attribute__((no_sanitize_address, no_sanitize("undefined"), used)) void __sanitizer_cov_trace_pc() {
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) -
                       reinterpret_cast<uintptr_t>(&__executable_start);
  uintptr_t block = (pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull;
  block >>= (64 - kBits);
  uint8_t& c = g_counters[(block ^ g_previous) & (kCounters - 1)];
  c = static_cast<uint8_t>(c + 1);
  g_previous = block >> 1;
}

// g++ also reports floating-point comparisons, which libFuzzer has no hooks
// for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
