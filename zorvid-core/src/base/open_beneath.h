// open_beneath.h: opening a file of a tree from the tree's open root without ever leaving the
// tree: no symbolic link is followed, as the last component or on the way, and nothing but plain
// names is resolved, so a link put inside the tree cannot lead a read to a file outside it. One
// openat2 call (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS) where the kernel
// offers it; elsewhere (older kernels, sandboxes that refuse the call) each directory on the way
// is opened in turn with O_NOFOLLOW, needing search permission only. The index builds read the
// files of their walks through it. No state but whether the kernel takes openat2; safe from any
// thread.
#pragma once

#include <string_view>

#include "base/expected.h"
#include "base/mapped_file.h"

namespace zorvid_core {

// Opens `relative`, a path below the directory open as `root_fd` (a path-only descriptor will
// do), with `flags` and O_NOFOLLOW. `relative` is plain names joined by single "/": an empty
// path or component, ".", ".." or a NUL is refused with EINVAL before anything is opened. The
// descriptor, or the open's error number: ELOOP for a link as the last component, ELOOP or
// ENOTDIR for a link or a file on the way, ENOENT, EACCES, ...
Expected<ScopedFd, int> open_beneath(int root_fd, std::string_view relative, int flags);

// For tests only: whether open_beneath may use openat2 (true, the default, while the kernel
// takes it), or always opens component by component (false).
void allow_openat2_for_tests(bool allowed);

}  // namespace zorvid_core
