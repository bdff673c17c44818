// The user's home directory: six candidates in a fixed order, the first that exists wins.
#include "shared_core/system/Win32User.hpp"

#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <cctype>
#include <functional>
#include <vector>

#include "core/SafeConvert.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/system/EnvironmentLock.hpp"
#include "shared_core/system/Win32StringUtils.hpp"
#include "winapi/Environment.hpp"
#include "winapi/KnownFolders.hpp"

namespace brenlo::core::system {

std::mutex& environmentLock() {
  // Built on the first call, which C++ makes thread-safe, so the lock also works for code that
  // runs during static initialisation.
  static std::mutex mutex;
  return mutex;
}

namespace {

constexpr DWORD kFirstBufferSize = 256;

// The value of an environment variable, "" when unset or unreadable. The name is widened byte by
// byte (names are ASCII); the value keeps its bytes, as a file name does, UTF-8 or not.
std::string environmentValue(const std::string& name) {
  // Held across both reads, so no change made under this lock can come between the size and the
  // value. The mutex is not recursive: a caller must not hold it already.
  std::lock_guard<std::mutex> hold(environmentLock());
  const std::wstring wideName(name.begin(), name.end());
  std::vector<wchar_t> buffer(kFirstBufferSize, L'\0');
  DWORD result = ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(), kFirstBufferSize);
  if (result == 0) return std::string();
  // On success the result is the length without the terminator; when the buffer is too small it is
  // the size needed with it. A value of 300 characters gives 301 here and is read again.
  if (result > kFirstBufferSize) {
    buffer.assign(result, L'\0');
    const DWORD size = result;
    result = ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(), size);
    // Code that does not take the lock may have removed or lengthened the variable since the first
    // read; it then counts as unset.
    if (result == 0 || result > size) return std::string();
  }
  return string_utils::wideToPathText(std::wstring(buffer.data()));
}

FilePath firstExistingVariable(const std::string& names) {
  std::vector<std::string> list;
  brenlo_boost::algorithm::split(list, names, [](char c) { return c == '|'; });
  for (const std::string& name : list) {
    // Splitting an empty list gives one empty name, so an empty override yields no candidate.
    if (name.empty()) continue;
    const std::string value = environmentValue(name);
    if (!value.empty() && FilePath(value).exists()) return FilePath(value);
  }
  return FilePath();
}

FilePath documentsFolder(DWORD flags) {
  wchar_t* path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_Documents, flags, nullptr, &path);
  if (result == S_OK && path != nullptr) {
    // The text is copied before the platform's buffer is freed; both paths free it, and
    // CoTaskMemFree accepts null.
    FilePath folder{std::wstring(path)};
    ::CoTaskMemFree(path);
    return folder;
  }
  ::CoTaskMemFree(path);
  log::logWarningMessage("Unable to retrieve user home path. HRESULT:  " +
                         safe_convert::numberToHexString(result, true));
  return FilePath();
}

}  // namespace

FilePath getUserHomePath(const std::string& environmentOverride) {
  // Each path is a function, so a candidate is worked out only when the ones before it have
  // failed. This matters for SHGFP_TYPE_DEFAULT, whose KF_FLAG_CREATE may create the folder.
  struct Candidate {
    const char* label;
    std::function<FilePath()> path;
  };
  const Candidate candidates[] = {
      {"R_USER|HOME", [&] { return firstExistingVariable(environmentOverride); }},
      {"SHGFP_TYPE_CURRENT", [] { return documentsFolder(KF_FLAG_DONT_VERIFY); }},
      {"SHGFP_TYPE_DEFAULT", [] { return documentsFolder(KF_FLAG_CREATE | KF_FLAG_DEFAULT_PATH); }},
      {"USERPROFILE", [] { return firstExistingVariable("USERPROFILE"); }},
      {"HOMEPATH",
       [] {
         // The two are halves of one path, such as "C:" and "\Users\me", so neither is used here
         // without the other.
         const std::string drive = environmentValue("HOMEDRIVE");
         const std::string path = environmentValue("HOMEPATH");
         if (drive.empty() || path.empty()) return FilePath();
         // A drive of "/" and the path "/home/me" join as a path, not as "//home/me".
         return FilePath(path[0] == '/' ? withoutTrailingSeparators(drive) + path : drive + path);
       }},
      {"HOMEDRIVE",
       [] {
         const std::string drive = environmentValue("HOMEDRIVE");
         return FilePath(drive.empty() ? std::string("C:") : drive);
       }},
  };
  for (const Candidate& candidate : candidates) {
    FilePath path = candidate.path();
    // Empty means that the candidate had nothing to offer and is passed over without a record of
    // its own; a path that does not exist is logged below.
    if (path.isEmpty()) continue;
    if (!path.exists()) {
      log::logWarningMessage(std::string("Home path returned by ") + candidate.label + " (" +
                             path.getAbsolutePath() + ") does not exist.");
      continue;
    }
    std::string text = path.getAbsolutePath();
    // Gives a drive letter one spelling: "c:/Users/me" becomes "C:/Users/me". The cast to unsigned
    // char is needed because toupper is undefined for negative values.
    if (text.size() >= 2 && text[1] == ':') {
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      path = FilePath(text);
    }
    log::logDebugMessage(
        (brenlo_boost::format("Using home directory %1% (from %2%)") % text % candidate.label)
            .str());
    return path;
  }
  // Callers must test the result with isEmpty, since failure is reported only by the log and an
  // empty path.
  log::logErrorMessage("No valid home path found for user");
  return FilePath();
}

}  // namespace brenlo::core::system
