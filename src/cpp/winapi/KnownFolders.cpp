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

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  const int written = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
  result.resize(written > 0 ? static_cast<std::size_t>(written) - 1 : 0);
  return result;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size) - 1);
  return result;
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

}  // namespace

HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& folderId, DWORD flags, HANDLE token,
                             wchar_t** path) {
  if (path == nullptr) return kInvalidArgument;
  *path = nullptr;
  if (token != nullptr) return kInvalidArgument;
  std::wstring folder;
  const char* homeChild = nullptr;
  bool creatable = false;
  {
    std::lock_guard<std::mutex> hold(foldersMutex());
    const Folder* known = findFolder(folderId);
    if (known == nullptr) return kInvalidArgument;
    if (known->failure != S_OK) return known->failure;
    folder = known->overridePath;
    homeChild = known->homeChild;
    creatable = known->creatable;
    if (folder.empty() && known->fixedPath != nullptr) folder = widen(known->fixedPath);
  }
  if (folder.empty()) {
    const std::string home = userHome();
    if (home.empty()) return kFileNotFound;
    folder = widen(*homeChild == '\0' ? home : home + "/" + homeChild);
  }
  const std::string narrowFolder = narrow(folder);
  struct stat st {};
  if (::stat(narrowFolder.c_str(), &st) != 0) {
    if ((flags & KF_FLAG_CREATE) != 0 && !creatable) {
      return kFileNotFound;
    } else if ((flags & KF_FLAG_CREATE) != 0) {
      std::error_code error;
      std::filesystem::create_directories(narrowFolder, error);
      if (error) return error.value() == EACCES ? kAccessDenied : kFileNotFound;
    } else if ((flags & KF_FLAG_DONT_VERIFY) == 0) {
      return kFileNotFound;
    }
  }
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
