// winapi/KnownFolders.hpp: the known folders of the Windows-API layer, implemented on Linux.
//
// Each folder maps to a directory: Documents to "$HOME/Documents" unless a test set another
// directory with winapi::setKnownFolderPath. SHGetKnownFolderPath answers exactly S_OK with a text
// the caller frees with CoTaskMemFree, or a negative HRESULT with no text: 0x80070002 for a folder
// that does not exist (unless KF_FLAG_DONT_VERIFY), 0x80070057 for a folder the layer does not
// know. KF_FLAG_CREATE creates a missing folder with its parents. Thread-safe.
#pragma once

#include <string>

#include "winapi/Base.hpp"

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using KNOWNFOLDERID = GUID;

// {FDD39AD0-238F-46AF-ADB4-6C85480369C7}
inline constexpr KNOWNFOLDERID FOLDERID_Documents = {
    0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};

inline constexpr DWORD KF_FLAG_DEFAULT_PATH = 0x00000400;
inline constexpr DWORD KF_FLAG_DONT_VERIFY = 0x00004000;
inline constexpr DWORD KF_FLAG_CREATE = 0x00008000;

inline constexpr HRESULT S_OK = 0;

HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& folderId, DWORD flags, HANDLE token,
                             wchar_t** path);

void CoTaskMemFree(void* memory);

namespace winapi {

// Sets the directory of a known folder (tests); an empty text returns it to its default.
void setKnownFolderPath(const KNOWNFOLDERID& folderId, const std::wstring& path);

}  // namespace winapi
