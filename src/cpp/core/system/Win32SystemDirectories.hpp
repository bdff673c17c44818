// system/Win32SystemDirectories.hpp: the system and Windows directories, shared by the Win32System
// sources. Includes no system header.
#pragma once

#include "shared_core/FilePath.hpp"

namespace brenlo::core::system::detail {

// A function of the shape of GetSystemDirectoryW: fills a buffer of `size` characters and answers
// the length, the size needed, or 0 on failure.
using DirectoryFunction = unsigned (*)(wchar_t* buffer, unsigned size);

// The directory the function names; a failure or a text longer than 32767 characters is logged
// and gives the empty path.
FilePath win32Directory(DirectoryFunction function);

}  // namespace brenlo::core::system::detail
