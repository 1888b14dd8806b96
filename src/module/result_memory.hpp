// Preparing the memory of a large result before it is written for the first time.
#pragma once

#include <cstddef>

namespace zemo::module {

// A hint to the operating system that `size` bytes at `data`, fresh memory about to be written
// from start to end, are best backed by huge pages. A large result is usually a new mapping,
// and on Linux taking a fault for every 4 KiB page of it costs more than decrypting into it;
// 2 MiB pages cut the faults 512-fold. Only whole huge pages inside the buffer are advised, so
// no memory beyond the buffer is committed. Elsewhere, and for small buffers, it does nothing.
void prepare_for_bulk_write(void* data, std::size_t size) noexcept;

}  // namespace zemo::module
