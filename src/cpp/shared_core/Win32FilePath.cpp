// The platform side of FilePath: path-library failures brought to the platform's error numbers.
//
// The path library on Linux reports errno values in its "system" category; the core library speaks
// Windows error numbers with their texts everywhere else, so the values are mapped at this border
// the way the Windows-API layer maps errno for its own calls.
#include <boost/system/error_code.hpp>

#include "shared_core/FilePathImpl.hpp"
#include "winapi/Base.hpp"

namespace brenlo::core {

Error filesystemError(const brenlo_boost::system::error_code& code, const fs::path& path,
                      const ErrorLocation& location) {
  if (code.category() == brenlo_boost::system::system_category() ||
      code.category() == brenlo_boost::system::generic_category()) {
    const auto windowsCode = winapi::errnoToError(code.value(), path.c_str());
    return systemError(static_cast<int>(windowsCode), location);
  }
  return Error(code, location);
}

}  // namespace brenlo::core
