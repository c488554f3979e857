// Fixing the allocator's threshold for mapping blocks apart.
#include "platform/allocator.h"

#include <malloc.h>

namespace allocator {

void map_large_blocks_apart() {
  // Setting the threshold also ends glibc's moving of it (and of the
  // heap's trim threshold) for the rest of the process.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
}

}  // namespace allocator
