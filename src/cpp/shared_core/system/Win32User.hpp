// system/Win32User.hpp: the user's home directory.
//
// getUserHomePath tries, in order, the environment variables named in `environmentOverride` (a
// "|"-separated list, may be empty), the Documents known folder (current, then default path),
// "USERPROFILE", "HOMEDRIVE" + "HOMEPATH", and "HOMEDRIVE" alone ("C:" when unset), and returns
// the first that names an existing path. Skipped candidates are logged as WARNING records, the
// choice as a DEBUG record; the empty path and an ERROR record when none exists. Any thread.
// On Linux the Windows-API layer answers the Documents folder with the user's home ($HOME, else
// the password database's home) and never creates it, so the home is found but never made.
#pragma once

#include <string>

#include "shared_core/FilePath.hpp"

namespace brenlo::core::system {

FilePath getUserHomePath(const std::string& environmentOverride);

}  // namespace brenlo::core::system
