/*
 * Replaces the global operator new and delete with malloc and free plus tallies kept separately
 * for each thread. Constructing HeldBytes zeroes the calling thread's tallies and starts counting;
 * destroying it stops counting. Both operators measure a block with malloc_usable_size, so freeing
 * a counted block takes off exactly what allocating it added.
 */
#include "alloc_counter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace bench {
namespace {
thread_local bool counting = false;
thread_local int64_t held_bytes = 0;
thread_local int64_t allocated_blocks = 0;
}  // namespace

HeldBytes::HeldBytes() {
  held_bytes = 0;
  allocated_blocks = 0;
  counting = true;
}

HeldBytes::~HeldBytes() { counting = false; }

int64_t HeldBytes::held() const { return held_bytes; }

int64_t HeldBytes::allocations() const { return allocated_blocks; }

}  // namespace bench

// Every other form of new and delete (arrays, nothrow) ends in these.
void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (bench::counting) {
    bench::held_bytes += static_cast<int64_t>(malloc_usable_size(p));
    ++bench::allocated_blocks;
  }
  return p;
}

void operator delete(void* p) noexcept {
  // The size must be read before free, while the block is still valid.
  if (p != nullptr && bench::counting) bench::held_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
