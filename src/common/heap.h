// How the process's heap is tuned and handed back to the system. heap_posix.cc
// and heap_win.cc implement it; the build picks one. Only a program's main
// tunes the heap, never a library (tests run the libraries in-process).
#pragma once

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

}  // namespace klimora::common
