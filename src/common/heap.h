// How the process's heap is tuned and handed back to the system, and how a
// block is backed with memory ahead of its writing. heap_posix.cc and
// heap_win.cc implement it; the build picks one. Only a program's main tunes
// the heap, never a library (tests run the libraries in-process).
#pragma once

#include <cstddef>

namespace klimora::common {

// Lets every thread of the process allocate from one heap, so that what one
// thread frees is reused by another (a run that parses on one thread and
// plans on another would otherwise hold both heaps' peaks). Call it before
// starting a thread.
void share_one_heap();
// Backs the heap with the system's large pages where it offers them on
// request (Linux's transparent huge pages), and keeps freed blocks in the
// heap. A run that reads and plans tens of megabytes once spends a fifth of
// its time in page faults otherwise. For short runs only: memory freed is not
// given back to the system before the process ends. Call it first in main's
// run, before any thread starts.
void heap_in_large_pages();
// Gives the heap's free memory back to the system where the heap keeps it
// (after a request that took tens of megabytes); best effort.
void release_free_memory();
// Has the system back the whole pages of [p, p + n) with memory now, in one
// call, for a block about to be written whole (a file read into memory):
// otherwise each page costs a fault of its own when the writing first
// reaches it. Never changes what the block holds; best effort, nothing where
// the system offers no such call. Any code may call it for a block it owns.
void populate_for_writing(void* p, size_t n);

}  // namespace klimora::common
