#include "winapi/KnownFolders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "winapi/CodePages.hpp"

namespace {

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);

bool sameId(const KNOWNFOLDERID& a, const KNOWNFOLDERID& b) {
  return std::memcmp(&a, &b, sizeof(KNOWNFOLDERID)) == 0;
}

std::mutex& overridesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::wstring& documentsOverride() {
  static std::wstring path;
  return path;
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

}  // namespace

HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& folderId, DWORD flags, HANDLE token,
                             wchar_t** path) {
  if (path == nullptr) return kInvalidArgument;
  *path = nullptr;
  if (token != nullptr || !sameId(folderId, FOLDERID_Documents)) return kInvalidArgument;
  std::wstring folder;
  {
    std::lock_guard<std::mutex> hold(overridesMutex());
    folder = documentsOverride();
  }
  if (folder.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return kFileNotFound;
    folder = widen(std::string(home) + "/Documents");
  }
  const std::string narrowFolder = narrow(folder);
  struct stat st {};
  if (::stat(narrowFolder.c_str(), &st) != 0) {
    if ((flags & KF_FLAG_CREATE) != 0) {
      std::error_code error;
      std::filesystem::create_directories(narrowFolder, error);
      if (error) return error.value() == EACCES ? kAccessDenied : kFileNotFound;
    } else if ((flags & KF_FLAG_DONT_VERIFY) == 0) {
      return kFileNotFound;
    }
  }
  auto* text = static_cast<wchar_t*>(std::malloc((folder.size() + 1) * sizeof(wchar_t)));
  if (text == nullptr) return kInvalidArgument;
  std::wmemcpy(text, folder.c_str(), folder.size() + 1);
  *path = text;
  return S_OK;
}

void CoTaskMemFree(void* memory) { std::free(memory); }

namespace winapi {

void setKnownFolderPath(const KNOWNFOLDERID& folderId, const std::wstring& path) {
  if (!sameId(folderId, FOLDERID_Documents)) return;
  std::lock_guard<std::mutex> hold(overridesMutex());
  documentsOverride() = path;
}

}  // namespace winapi
