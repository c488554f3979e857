// How the process's allocator treats large blocks.
//
// glibc maps a large block on its own and unmaps it when freed, but after
// the first such free it raises that size to the block's own, up to 32 MB:
// from then on the answers of a long conversation (megabytes each, a little
// larger every turn) come from the heap, and what they leave behind stays
// resident. Over a thousand turns that kept about 20 MB.
#pragma once

#include <cstddef>

namespace allocator {

/// Blocks of at least this size are always mapped apart.
inline constexpr size_t kMappedBlockBytes = size_t{1} << 20;

/// Fixes that size at kMappedBlockBytes. Called once, first thing in main;
/// an allocator that ignores the setting (the sanitizers') changes nothing.
void map_large_blocks_apart();

}  // namespace allocator
