/*
 * Turns kernel random bytes into hex identifiers and runs a seeded generator for cheap random
 * numbers. Each identifier draws 16 fresh bytes through RandomBytes and is formatted by Hex16. The
 * free number functions go through ThreadRand, whose generator is seeded on a thread's first use,
 * so they share no state and take no lock.
 */
#include "platform/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 16 bytes as lower-case hex, in 8-4-4-4-12 groups when `groups` is set.
std::string Hex16(const unsigned char (&b)[16], bool groups) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (groups && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// k must lie in 1 to 63: at 0 the right shift by 64 would be undefined.
uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

Rand& ThreadRand() {
  thread_local Rand rand;
  return rand;
}

}  // namespace

void RandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may return fewer bytes than asked, so the loop goes on behind them.
    p += n;
    size -= static_cast<size_t>(n);
  }
}

std::string NewUUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // Keeps the low four random bits: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Hex16(b, true);
}

std::string NewLayerKey() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  return Hex16(b, true);
}

std::string NewSessionID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  return Hex16(b, false);
}

Rand::Rand() {
  uint64_t seed;
  RandomBytes(&seed, sizeof seed);
  *this = Rand(seed);
}

Rand::Rand(uint64_t seed) {
  // Each call advances `seed`, and distinct states give distinct words, so the four are never all
  // zero, a state Uint64 could not leave.
  for (uint64_t& s : s_) s = SplitMix64(seed);
}

// xoshiro256**.
uint64_t Rand::Uint64() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

int64_t Rand::IntN(int64_t n) {
  const uint64_t bound = static_cast<uint64_t>(n);
  // Rejects the top partial range so every result is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t x;
  do {
    x = Uint64();
  } while (x >= limit);
  return static_cast<int64_t>(x % bound);
}

// The top 53 bits fit a double exactly; the largest result is 1 - 2^-53.
double Rand::Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

int64_t RandIntN(int64_t n) { return ThreadRand().IntN(n); }
double RandFloat64() { return ThreadRand().Float64(); }
bool RandBool() { return ThreadRand().Bool(); }

}  // namespace platform
