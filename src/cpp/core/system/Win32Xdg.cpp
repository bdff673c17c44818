// The known-folder candidate of the XDG directories over the system's known-folder query.
#include <fmt/format.h>

#include "core/SafeConvert.hpp"
#include "core/system/Xdg.hpp"
#include "shared_core/Logger.hpp"
#include "winapi/KnownFolders.hpp"
#include "winapi/Messages.hpp"

namespace brenlo::core::system::xdg::detail {

namespace {

// Asks the system for a known folder and, when the query fails, logs a warning and falls back to a
// default path resolved against the home. folderId supplies the system identifier for the query,
// and ProgramData leaves the switch to share the final return.
const KNOWNFOLDERID& folderId(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData:
      return FOLDERID_RoamingAppData;
    case KnownFolder::LocalAppData:
      return FOLDERID_LocalAppData;
    case KnownFolder::InternetCache:
      return FOLDERID_InternetCache;
    case KnownFolder::ProgramData:
      break;
  }
  return FOLDERID_ProgramData;
}

}  // namespace

FilePath knownFolderOrDefault(KnownFolder folder, const std::string& folderName,
                              const FilePath& home, const std::string& defaultPath) {
  wchar_t* text = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(folderId(folder), 0, nullptr, &text);
  if (result == S_OK) {
    // The path takes its own copy of the text, which must happen before the buffer is freed.
    const FilePath path{std::wstring(text)};
    ::CoTaskMemFree(text);
    return path;
  }
  ::CoTaskMemFree(text);
  log::logWarningMessage(fmt::format("Error {} computing SHGetKnownFolderPath({}): {}",
                                     safe_convert::numberToHexString(result, true), folderName,
                                     winapi::comErrorMessage(result)));
  // A default below the home ("~/.config") has no place without one.
  if (home.isEmpty() && FilePath::isAliasedPath(defaultPath)) return FilePath();
  // "~/.config" with the home "/u" gives "/u/.config"; a default such as "/etc" needs no home and
  // so gets here even when it is empty.
  return FilePath::resolveAliasedPath(defaultPath, home);
}

}  // namespace brenlo::core::system::xdg::detail
