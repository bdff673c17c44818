// converted_names.h: finding the files behind names the index keeps converted. The index holds
// every path as UTF-8 text with "/" separators, so a name that is not UTF-8 or that holds "\"
// is kept as text that opens nothing (or opens another file, or is shared by several names).
// The directory entries whose names convert to that text are the files it stands for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvid::search {

// Appends to `found` (each after `prefix`) the byte paths of the regular files beneath the
// directory `dir_fd` whose relative paths the index keeps as `text`. Symbolic links are never
// followed, neither at the end nor on the way; entries that cannot be inspected are passed
// over. `found` is in no particular order. Returns 0, or the error (EMFILE, ENFILE, ENOMEM,
// ENOBUFS) of a directory that could not be opened or listed for want of descriptors or memory:
// `found` may then lack files.
int find_converted_names(int dir_fd, std::string_view text, const std::string& prefix,
                         std::vector<std::string>& found);

}  // namespace zorvid::search
