// Random identifiers and random numbers.
//
// Identifiers take their bytes from the kernel's cryptographic random source
// (getrandom). Making one cannot fail as far as callers are concerned: when
// the source itself fails the process aborts with a message, since no
// operation could go on without its identifiers.
//
// Everything here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Fills `size` bytes at `out` from the kernel's random source.
void RandomBytes(void* out, size_t size);

// A random version-4 UUID as 36 lower-case characters
// ("1b4e28ba-2fa1-4d2b-883f-0016d3cca427"): record identifiers and codes.
std::string NewUUID();

// 16 random bytes as lower-case hex in 8-4-4-4-12 groups, without the
// version and variant bits of a UUID: holder keys of formula layers and
// condition groups.
std::string NewLayerKey();

// 16 random bytes as 32 lower-case hex characters: step-run session IDs.
std::string NewSessionID();

// A fast pseudo-random source for sample data and the like: NOT for secrets.
// One object must not be used by two threads at once; the free functions
// below use one source per thread.
class Rand {
 public:
  // Seeded from the kernel's random source.
  Rand();
  // A reproducible sequence.
  explicit Rand(uint64_t seed);

  uint64_t Uint64();
  // Uniform in [0, n). REQUIRES: n > 0.
  int64_t IntN(int64_t n);
  // Uniform in [0, 1).
  double Float64();
  bool Bool() { return (Uint64() >> 63) != 0; }

 private:
  uint64_t s_[4];
};

// The calling thread's pseudo-random source.
int64_t RandIntN(int64_t n);
double RandFloat64();
bool RandBool();

}  // namespace platform
