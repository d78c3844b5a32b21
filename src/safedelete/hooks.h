// The replacements of the process's deletions, with the signatures and
// results of the C library calls they replace. They never delete an item
// for good unless the rules say it is not to be kept (temporary paths,
// the trash itself, calls from a signal handler, the layer inactive).
#pragma once

namespace klimora::safedelete {

// unlink(2) and remove(3): the file rule (remove takes an empty directory
// by the directory rule).
int hook_unlink(const char* path);
int hook_remove(const char* path);
// rmdir(2): the directory rule.
int hook_rmdir(const char* path);
// unlinkat(2): the file rule, or the directory rule with AT_REMOVEDIR, for
// the full path: a relative path under a real directory handle is taken
// below the folder of that handle.
int hook_unlinkat(int dirfd, const char* path, int flags);

}  // namespace klimora::safedelete
