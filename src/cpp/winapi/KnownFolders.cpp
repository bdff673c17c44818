#include "winapi/KnownFolders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include "winapi/CodePages.hpp"

namespace {

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);

struct Folder {
  const KNOWNFOLDERID* id;
  const char* homeChild;  // the default below the home ("" for the home itself), or nullptr
  const char* fixedPath;  // the default outside the home, or nullptr
  bool creatable;         // whether KF_FLAG_CREATE may create it
  std::wstring overridePath;
  HRESULT failure = S_OK;
};

bool sameId(const KNOWNFOLDERID& a, const KNOWNFOLDERID& b) {
  return std::memcmp(&a, &b, sizeof(KNOWNFOLDERID)) == 0;
}

std::mutex& foldersMutex() {
  static std::mutex mutex;
  return mutex;
}

// The folders the layer knows; guarded by foldersMutex().
Folder* findFolder(const KNOWNFOLDERID& id) {
  static Folder folders[] = {
      {&FOLDERID_Documents, "", nullptr, false, {}},
      {&FOLDERID_RoamingAppData, ".config", nullptr, true, {}},
      {&FOLDERID_LocalAppData, ".local/share", nullptr, true, {}},
      {&FOLDERID_InternetCache, ".cache", nullptr, true, {}},
      {&FOLDERID_ProgramData, nullptr, "/etc", true, {}},
  };
  for (Folder& folder : folders) {
    if (sameId(*folder.id, id)) return &folder;
  }
  return nullptr;
}

// The user's home: $HOME, else the home directory the password database gives the user; "" when
// neither names one.
std::string userHome() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::string();
  return found->pw_dir;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The directory of a folder, and the home when it is a folder of the user's profile (a default
// below the home, or the home itself for Documents). On Windows the profile holds its folders from
// the account's start; a Linux home gets its .config, .local/share and .cache only when a program
// first writes there. So a profile's folder counts as there whenever its home is, and its answer
// does not change when the directory appears. Without any home there is no directory: the empty
// text.
struct FolderPlace {
  std::string directory;
  std::string home;  // the home the folder lies in; empty for another folder
};

FolderPlace placeOf(const std::wstring& overridePath, const char* homeChild,
                    const char* fixedPath) {
  if (!overridePath.empty()) return {winapi::pathToNarrow(overridePath), std::string()};
  if (fixedPath != nullptr) return {fixedPath, std::string()};
  const std::string home = userHome();
  if (home.empty()) return {};
  if (*homeChild == '\0') return {home, home};
  // The home and the folder join as paths: the home "/" gives "/.config", not "//.config", which
  // is the network root of that name.
  const std::size_t last = home.find_last_not_of('/');
  const std::string base = last == std::string::npos ? std::string() : home.substr(0, last + 1);
  return {base + "/" + homeChild, home};
}

// The answer for a folder that does not exist (yet): S_OK when it counts as there or was made.
HRESULT missingFolderResult(const FolderPlace& place, DWORD flags, bool creatable) {
  const bool inExistingHome = !place.home.empty() && entryExists(place.home);
  if ((flags & KF_FLAG_CREATE) != 0) {
    // The home itself is never made: a folder of a profile that is not there is not found.
    if (!creatable || (!place.home.empty() && !inExistingHome)) return kFileNotFound;
    std::error_code error;
    std::filesystem::create_directories(place.directory, error);
    if (error) return error.value() == EACCES ? kAccessDenied : kFileNotFound;
    return S_OK;
  }
  if ((flags & KF_FLAG_DONT_VERIFY) != 0 || inExistingHome) return S_OK;
  return kFileNotFound;
}

}  // namespace

HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& folderId, DWORD flags, HANDLE token,
                             wchar_t** path) {
  if (path == nullptr) return kInvalidArgument;
  *path = nullptr;
  if (token != nullptr) return kInvalidArgument;
  FolderPlace place;
  bool creatable = false;
  {
    std::lock_guard<std::mutex> hold(foldersMutex());
    const Folder* known = findFolder(folderId);
    if (known == nullptr) return kInvalidArgument;
    if (known->failure != S_OK) return known->failure;
    creatable = known->creatable;
    place = placeOf(known->overridePath, known->homeChild, known->fixedPath);
  }
  if (place.directory.empty()) return kFileNotFound;
  if (!entryExists(place.directory)) {
    const HRESULT result = missingFolderResult(place, flags, creatable);
    if (result != S_OK) return result;
  }
  // The folder's bytes, kept exactly as file names are (a home need not be UTF-8).
  const std::wstring folder = winapi::pathToWide(place.directory);
  auto* text = static_cast<wchar_t*>(std::malloc((folder.size() + 1) * sizeof(wchar_t)));
  if (text == nullptr) return static_cast<HRESULT>(0x8007000Eu);  // E_OUTOFMEMORY
  std::wmemcpy(text, folder.c_str(), folder.size() + 1);
  *path = text;
  return S_OK;
}

void CoTaskMemFree(void* memory) { std::free(memory); }

namespace winapi {

void setKnownFolderPath(const KNOWNFOLDERID& folderId, const std::wstring& path) {
  std::lock_guard<std::mutex> hold(foldersMutex());
  if (Folder* folder = findFolder(folderId)) folder->overridePath = path;
}

void setKnownFolderFailure(const KNOWNFOLDERID& folderId, HRESULT result) {
  std::lock_guard<std::mutex> hold(foldersMutex());
  if (Folder* folder = findFolder(folderId)) folder->failure = result < 0 ? result : S_OK;
}

}  // namespace winapi
