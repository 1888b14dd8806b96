#include "module/result_memory.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zemo::module {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
namespace {

constexpr std::uintptr_t huge_page_size = std::uintptr_t{2} << 20;

// Below this a result is served from memory the allocator already holds (glibc hands out
// blocks under its mmap threshold from the heap), and the system call would only cost time.
constexpr std::size_t bulk_threshold = std::size_t{4} << 20;

}  // namespace
#endif

void prepare_for_bulk_write([[maybe_unused]] void* data,
                            [[maybe_unused]] std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < bulk_threshold) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + huge_page_size - 1) & ~(huge_page_size - 1);
  const std::uintptr_t end = (start + size) & ~(huge_page_size - 1);
  // Advice only: where huge pages are disabled or the call is refused, nothing changes.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace zemo::module
