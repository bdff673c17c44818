// winapi/KnownFolders.hpp: the known folders of the Windows-API layer, implemented on Linux.
//
// There is no shell behind them: each folder the layer knows maps to a directory, by default
//   Documents       the user's home itself, HOME
//   RoamingAppData  HOME/.config
//   LocalAppData    HOME/.local/share
//   InternetCache   HOME/.cache
//   ProgramData     "/etc"
// where HOME is the value of $HOME (its bytes as they are, UTF-8 or not, carried as path texts are:
// winapi/CodePages.hpp), or the home directory of the password database when $HOME is unset or
// empty; unless winapi::setKnownFolderPath gave the folder another directory (tests point the
// folders into their own trees, so that KF_FLAG_CREATE never creates under "/etc" or the real
// home). A Linux user's home holds no documents folder of that kind: the home lookup of the core
// library, which takes the Documents folder on Windows, gets the home here. The Documents folder
// is therefore never created, not even with KF_FLAG_CREATE.
// The folders below the home are the user's profile: on Windows they exist from the account's
// start, while a Linux home gets them only when some program first writes there. So each counts
// as there whenever the home exists, and is answered without being made: its answer is the same
// before and after the directory appears. Nothing ever makes the home itself.
// SHGetKnownFolderPath answers exactly S_OK with a text the caller frees with CoTaskMemFree, or a
// negative HRESULT with no text: 0x80070002 for a folder that does not exist (unless
// KF_FLAG_DONT_VERIFY, or a folder of an existing home; always for a missing Documents folder that
// KF_FLAG_CREATE asked for, and for a folder below a home that does not exist) or a default
// without any home, 0x80070057 for a folder the layer does not know, or the failure a test
// injected for that folder. KF_FLAG_CREATE creates any other missing folder with its parents.
// Thread-safe.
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
// {3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
// {F1B32785-6FBA-4FCF-9D55-7B8E7F157091}
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
// {352481E8-33BE-4251-BA85-6007CAEDCF9D}
inline constexpr KNOWNFOLDERID FOLDERID_InternetCache = {
    0x352481E8, 0x33BE, 0x4251, {0xBA, 0x85, 0x60, 0x07, 0xCA, 0xED, 0xCF, 0x9D}};
// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

inline constexpr DWORD KF_FLAG_DEFAULT_PATH = 0x00000400;
inline constexpr DWORD KF_FLAG_DONT_VERIFY = 0x00004000;
inline constexpr DWORD KF_FLAG_CREATE = 0x00008000;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& folderId, DWORD flags, HANDLE token,
                             wchar_t** path);

void CoTaskMemFree(void* memory);

namespace winapi {

// Sets the directory of a known folder (tests); an empty text returns it to its default.
void setKnownFolderPath(const KNOWNFOLDERID& folderId, const std::wstring& path);

// Makes every query of the folder fail with `result` (a negative HRESULT) until it is cleared
// with S_OK (tests). Process-wide.
void setKnownFolderFailure(const KNOWNFOLDERID& folderId, HRESULT result);

}  // namespace winapi
