// winapi/SystemInfo.hpp: host and user facts of the Windows-API layer, implemented on Linux: the
// host name, the terminal test, process tokens with their elevation and group membership, the
// version test and UUIDs. Thread-safe; the test switches are process-wide.
//
// Tokens: OpenProcessToken gives a pseudo-token of this process (close it with CloseHandle). Its
// elevation type is "full" (2) for root and "default" (1) otherwise; "limited" (3), with a linked
// token whose administrator membership the test decides, exists only when a test sets it. The
// version test sees an emulated Windows 10.0 with service pack 0.
#pragma once

#include <cstdint>

#include "winapi/Base.hpp"
#include "winapi/KnownFolders.hpp"

using UUID = GUID;
using RPC_STATUS = long;
using RPC_CSTR = unsigned char*;
using PSID = void*;
using ULONGLONG = std::uint64_t;
using DWORDLONG = std::uint64_t;

inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;

inline constexpr DWORD TOKEN_QUERY = 0x0008;
enum TOKEN_INFORMATION_CLASS { TokenElevationType = 18, TokenLinkedToken = 19 };
enum TOKEN_ELEVATION_TYPE {
  TokenElevationTypeDefault = 1,
  TokenElevationTypeFull = 2,
  TokenElevationTypeLimited = 3,
};
struct TOKEN_LINKED_TOKEN {
  HANDLE LinkedToken;
};
enum WELL_KNOWN_SID_TYPE { WinBuiltinAdministratorsSid = 26 };
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  wchar_t szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
inline constexpr DWORD VER_MINORVERSION = 0x01;
inline constexpr DWORD VER_MAJORVERSION = 0x02;
inline constexpr DWORD VER_BUILDNUMBER = 0x04;
inline constexpr DWORD VER_PLATFORMID = 0x08;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x10;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x20;
inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;

// Non-zero when the descriptor is a terminal.
int _isatty(int fd);  // NOLINT(bugprone-reserved-identifier)

// The calling process's token (`process` must be GetCurrentProcess()); FALSE with 6 otherwise.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// TokenElevationType (a TOKEN_ELEVATION_TYPE, 4 bytes) or TokenLinkedToken (a TOKEN_LINKED_TOKEN
// whose handle the caller closes; FALSE with 1312 unless the token is limited). A short buffer
// fails with 122 and the size needed in `returnLength`.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, void* information,
                         DWORD length, DWORD* returnLength);
// Writes the 16 bytes of S-1-5-32-544 (the built-in Administrators group).
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size);
// Whether the token holds the group. A null token means the caller's process token.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember);
// The shell's administrator test: non-zero for the root user.
BOOL IsUserAnAdmin();

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
// TRUE when the emulated version meets every condition; FALSE with 1150 otherwise. Major, minor
// and service-pack numbers compare as one version, as Windows does.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* versionInfo, DWORD typeMask, DWORDLONG conditionMask);

// A new random UUID (version 4) from the system's random source.
RPC_STATUS UuidCreate(UUID* uuid);
// The 36-character lower-case text with four dashes, to release with RpcStringFreeA.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);

namespace winapi {

// The host name as the sockets library gives it: 0, or -1 when it fails (the test switch).
int gethostname(char* name, int length);

// True when `handle` is a token of this file; closes it and sets `result` (CloseHandle).
bool closeTokenObject(HANDLE handle, BOOL* result);

}  // namespace winapi

namespace winapi::testing {

// How many times winapi::gethostname was called, in this process.
unsigned hostnameCalls() noexcept;
// Makes winapi::gethostname fail (true) or work again (false).
void setHostnameFailure(bool fail);

struct TokenSettings {
  bool failOpen = false;            // OpenProcessToken fails with 5
  bool failInformation = false;     // GetTokenInformation fails with 5
  bool failMembership = false;      // CheckTokenMembership fails with 5
  bool limited = false;             // the token is limited and has a linked token
  bool linkedTokenIsAdmin = false;  // the linked token holds the Administrators group
};
void setTokenSettings(const TokenSettings& settings);
// Tokens open now (not yet closed).
int openTokens() noexcept;

}  // namespace winapi::testing
