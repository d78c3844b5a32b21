// The heap on Linux (glibc); nothing to tune on other POSIX systems.
#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>

#include "common/heap.h"

namespace klimora::common {

void share_one_heap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void heap_in_large_pages() {
#if defined(__linux__) && defined(__GLIBC__)
  constexpr size_t kLarge = size_t{2} << 20;     // the processor's large page
  constexpr size_t kReserve = size_t{64} << 20;  // address space, not memory
  // Every block comes from the one heap and stays there when freed: a block
  // mapped on its own would be unmapped when freed and faulted in again,
  // page by page, at its next use.
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1 || mallopt(M_TRIM_THRESHOLD, 256 << 20) != 1 ||
      mallopt(M_TOP_PAD, static_cast<int>(kReserve)) != 1)
    return;
  // A block larger than what the heap has free grows it by the pad. Nothing of that space is
  // touched, so it costs no memory until it is used; marked for large pages,
  // each fault there brings 2 MiB at once instead of 4 KiB.
  void* probe = malloc(kLarge);
  if (!probe) return;
  const auto low = reinterpret_cast<uintptr_t>(probe);
  const auto high = reinterpret_cast<uintptr_t>(sbrk(0));
  free(probe);
  const uintptr_t from = (low + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t to = high & ~(kLarge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

void populate_for_writing(void* p, size_t n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Only the pages wholly inside the block: the call is made for memory the
  // caller owns. Kernels before 5.14 refuse it, and the pages fault as usual.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (at + page - 1) & ~(page - 1);
  const uintptr_t to = (at + n) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace klimora::common
