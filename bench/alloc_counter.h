// Counts the heap blocks, and their bytes, the calling thread allocates and frees
// while counting is on (block sizes as the allocator hands them out), so a
// benchmark can report what a structure holds whatever allocator serves it.
#pragma once

#include <cstdint>

namespace bench {

class HeldBytes {
 public:
  HeldBytes();
  ~HeldBytes();
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Bytes allocated minus bytes freed since construction, on this thread.
  int64_t held() const;
  // Blocks allocated since construction, on this thread.
  int64_t allocations() const;
};

}  // namespace bench
