// The heap on Windows: the process heap is already one heap for every thread.
#include <malloc.h>

#include "common/heap.h"

namespace klimora::common {

void share_one_heap() {}

void heap_in_large_pages() {}

void release_free_memory() { _heapmin(); }

void populate_for_writing(void*, size_t) {}

}  // namespace klimora::common
