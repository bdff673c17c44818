/*
 * Answers Windows host, token, version and UUID queries with Linux calls, constants and
 * process-wide switches. A token handle is the address of a heap object recorded in one live set:
 * queries look the handle up there before reading the object, and closeTokenObject takes it out
 * and deletes it. One mutex guards both the set and the token settings, while the host-name
 * switches are atomics. The BOOL functions report failure as 0 plus a last error; the UUID
 * functions return a status instead.
 */
#include "winapi/SystemInfo.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "winapi/Process.hpp"

namespace {

constexpr DWORD kErrorNoSuchLogonSession = 1312;
constexpr DWORD kEmulatedMajor = 10;
constexpr DWORD kEmulatedMinor = 0;
constexpr WORD kEmulatedServicePack = 0;

// S-1-5-32-544: revision 1, two sub-authorities, authority 5 (NT), then 32 and 544 little-endian.
constexpr BYTE kAdministratorsSid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};

std::atomic<unsigned> g_hostnameCalls{0};
std::atomic<bool> g_hostnameFails{false};

// Holds only what differs between tokens; elevation and membership are worked out at each query
// from the settings and the effective user.
struct Token {
  bool linked = false;  // the linked token of a limited one
};

std::mutex& tokensMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by tokensMutex().
std::set<Token*>& tokens() {
  static auto* live = new std::set<Token*>();  // outlives static destruction
  return *live;
}
// Returns a bare reference, so the caller must hold tokensMutex() while using it.
winapi::testing::TokenSettings& tokenSettings() {
  static winapi::testing::TokenSettings settings;
  return settings;
}

// Returns a copy and releases the lock, so callers can go on to findToken or newToken, which take
// the same non-recursive mutex.
winapi::testing::TokenSettings currentSettings() {
  std::lock_guard<std::mutex> hold(tokensMutex());
  return tokenSettings();
}

HANDLE newToken(bool linked) {
  auto* token = new Token{linked};
  std::lock_guard<std::mutex> hold(tokensMutex());
  tokens().insert(token);
  return token;
}

// The token behind a handle, or nullptr (last error 6).
const Token* findToken(HANDLE handle) {
  std::lock_guard<std::mutex> hold(tokensMutex());
  // The handle may be stale or foreign, so its address is only compared with the set's entries and
  // not dereferenced here.
  auto* token = static_cast<Token*>(handle);
  if (tokens().count(token) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return token;
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// `actual` is the left operand: 10 against a wanted 6 passes VER_GREATER_EQUAL. A condition of 0,
// meaning none was set for that type, fails.
bool compare(DWORDLONG actual, DWORDLONG wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL:
      return actual == wanted;
    case VER_GREATER:
      return actual > wanted;
    case VER_GREATER_EQUAL:
      return actual >= wanted;
    case VER_LESS:
      return actual < wanted;
    case VER_LESS_EQUAL:
      return actual <= wanted;
    default:
      return false;
  }
}

// The 3-bit condition of one type bit in a condition mask.
BYTE conditionOf(DWORDLONG mask, DWORD typeBit) {
  // `typeBit` must be non-zero, or the loop finds no bit to stop at. VER_SERVICEPACKMAJOR (0x20)
  // gives index 5, so its condition sits in bits 15 to 17.
  int index = 0;
  while (((typeBit >> index) & 1U) == 0) ++index;
  return static_cast<BYTE>((mask >> (3 * index)) & 0x7U);
}

}  // namespace

int _isatty(int fd) { return ::isatty(fd); }  // NOLINT(bugprone-reserved-identifier)

BOOL OpenProcessToken(HANDLE process, DWORD /*access*/, HANDLE* token) {
  if (token == nullptr || process != GetCurrentProcess()) return fail(ERROR_INVALID_HANDLE);
  if (currentSettings().failOpen) return fail(ERROR_ACCESS_DENIED);
  *token = newToken(false);
  return 1;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, void* information,
                         DWORD length, DWORD* returnLength) {
  // findToken has already set the last error when it returns null, so a plain 0 is enough.
  const Token* object = findToken(token);
  if (object == nullptr) return 0;
  const winapi::testing::TokenSettings settings = currentSettings();
  if (settings.failInformation) return fail(ERROR_ACCESS_DENIED);
  if (informationClass == TokenElevationType) {
    // The size is stored before the buffer is checked, so a call with a null buffer can ask for
    // it.
    if (returnLength != nullptr) *returnLength = sizeof(DWORD);
    if (information == nullptr || length < sizeof(DWORD)) return fail(ERROR_INSUFFICIENT_BUFFER);
    TOKEN_ELEVATION_TYPE type =
        ::geteuid() == 0 ? TokenElevationTypeFull : TokenElevationTypeDefault;
    // The limited setting overrides even root, but a linked token keeps the type derived from the
    // effective user.
    if (settings.limited && !object->linked) type = TokenElevationTypeLimited;
    const auto value = static_cast<DWORD>(type);
    std::memcpy(information, &value, sizeof(value));
    return 1;
  }
  if (informationClass == TokenLinkedToken) {
    if (returnLength != nullptr) *returnLength = sizeof(TOKEN_LINKED_TOKEN);
    if (information == nullptr || length < sizeof(TOKEN_LINKED_TOKEN)) {
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // A linked token has no linked token of its own, so the chain ends after one step.
    if (!settings.limited || object->linked) return fail(kErrorNoSuchLogonSession);
    // Each successful query creates another token, which stays in the live set until it is closed.
    static_cast<TOKEN_LINKED_TOKEN*>(information)->LinkedToken = newToken(true);
    return 1;
  }
  return fail(ERROR_INVALID_PARAMETER);
}

// `size` works both ways: the buffer's capacity going in, 16 coming out. It is also set when `sid`
// is null or too small, so a first call can ask for the length.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size) {
  if (type != WinBuiltinAdministratorsSid || domain != nullptr || size == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (sid == nullptr || *size < sizeof(kAdministratorsSid)) {
    *size = sizeof(kAdministratorsSid);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, kAdministratorsSid, sizeof(kAdministratorsSid));
  *size = sizeof(kAdministratorsSid);
  return 1;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) {
  if (sid == nullptr || isMember == nullptr) return fail(ERROR_INVALID_PARAMETER);
  bool linked = false;
  if (token != nullptr) {
    const Token* object = findToken(token);
    if (object == nullptr) return 0;
    linked = object->linked;
  }
  const winapi::testing::TokenSettings settings = currentSettings();
  if (settings.failMembership) return fail(ERROR_ACCESS_DENIED);
  // Compares 16 bytes whatever the SID's own length, so `sid` must have that many readable.
  // Another group is no error: the call succeeds with *isMember 0.
  const bool administrators = std::memcmp(sid, kAdministratorsSid, sizeof(kAdministratorsSid)) == 0;
  // For a linked token the setting alone decides, even when the process runs as root.
  const bool admin = linked ? settings.linkedTokenIsAdmin : ::geteuid() == 0;
  *isMember = administrators && admin ? 1 : 0;
  return 1;
}

BOOL IsUserAnAdmin() { return ::geteuid() == 0 ? 1 : 0; }

// Each type bit owns a 3-bit field at three times its index. The field is cleared first, so a
// repeated call replaces the condition instead of mixing the two. VER_MAJORVERSION (0x02) with
// condition 3 gives 3 << 3 = 0x18; adding VER_MINORVERSION with 3 gives 0x1B.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
  for (int index = 0; index < 8; ++index) {
    if (((typeMask >> index) & 1U) == 0) continue;
    const unsigned shift = static_cast<unsigned>(3 * index);
    conditionMask &= ~(ULONGLONG{0x7} << shift);
    conditionMask |= ULONGLONG{condition & 0x7U} << shift;
  }
  return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW) || typeMask == 0 ||
      conditionMask == 0) {
    return fail(ERROR_BAD_ARGUMENTS);
  }
  // Major, minor and service-pack numbers form one version, compared with the condition of the
  // highest of them in the mask.
  const DWORD versionBits = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR;
  if ((typeMask & versionBits) != 0) {
    // The order is spelled out because the bit values do not follow rank: minor is 0x01 and major
    // 0x02.
    const DWORD highest = (typeMask & VER_MAJORVERSION) != 0   ? VER_MAJORVERSION
                          : (typeMask & VER_MINORVERSION) != 0 ? VER_MINORVERSION
                                                               : VER_SERVICEPACKMAJOR;
    // Both sides are packed alike, leaving out numbers absent from the mask, so one integer
    // comparison ranks them. With all three, 10.0 sp0 becomes 0xA00000000 and 6.1 sp0 becomes
    // 0x600010000, so the major number decides. Minor must stay below 65536 to keep out of the
    // major field.
    auto pack = [&](DWORD major, DWORD minor, DWORD servicePack) {
      DWORDLONG value = 0;
      if ((typeMask & VER_MAJORVERSION) != 0) value = major;
      if ((typeMask & VER_MINORVERSION) != 0) value = (value << 16) | minor;
      if ((typeMask & VER_SERVICEPACKMAJOR) != 0) value = (value << 16) | servicePack;
      return value;
    };
    if (!compare(pack(kEmulatedMajor, kEmulatedMinor, kEmulatedServicePack),
                 pack(info->dwMajorVersion, info->dwMinorVersion, info->wServicePackMajor),
                 conditionOf(conditionMask, highest))) {
      return fail(ERROR_OLD_WIN_VERSION);
    }
  }
  // The minor service-pack number is tested apart from the packed version, against 0 and with its
  // own condition.
  if ((typeMask & VER_SERVICEPACKMINOR) != 0 &&
      !compare(0, info->wServicePackMinor, conditionOf(conditionMask, VER_SERVICEPACKMINOR))) {
    return fail(ERROR_OLD_WIN_VERSION);
  }
  return 1;
}

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return RPC_S_OUT_OF_MEMORY;
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop keeps
  // what it has and asks for the rest.
  while (filled < sizeof(bytes)) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return RPC_S_OUT_OF_MEMORY;
    }
    filled += static_cast<std::size_t>(got);
  }
  std::memcpy(&uuid->Data1, bytes, 4);
  std::memcpy(&uuid->Data2, bytes + 4, 2);
  std::memcpy(&uuid->Data3, bytes + 6, 2);
  std::memcpy(uuid->Data4, bytes + 8, 8);
  // The top four bits become version 4 and the other twelve stay random: 0xABCD turns into 0x4BCD.
  uuid->Data3 = static_cast<std::uint16_t>((uuid->Data3 & 0x0FFFU) | 0x4000U);
  // The top two bits become the variant 10, so this byte lies between 0x80 and 0xBF.
  uuid->Data4[0] = static_cast<std::uint8_t>((uuid->Data4[0] & 0x3FU) | 0x80U);
  return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text) {
  if (uuid == nullptr || text == nullptr) return RPC_S_OUT_OF_MEMORY;
  // 32 digits, four dashes and the terminator. It must come from malloc, as RpcStringFreeA
  // releases it with free.
  auto* out = static_cast<char*>(std::malloc(37));
  if (out == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::snprintf(out, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->Data1,
                uuid->Data2, uuid->Data3, uuid->Data4[0], uuid->Data4[1], uuid->Data4[2],
                uuid->Data4[3], uuid->Data4[4], uuid->Data4[5], uuid->Data4[6], uuid->Data4[7]);
  *text = reinterpret_cast<RPC_CSTR>(out);  // NOLINT: RPC strings are unsigned char
  return RPC_S_OK;
}

// Clearing the caller's pointer makes a second call harmless, since free accepts null.
RPC_STATUS RpcStringFreeA(RPC_CSTR* text) {
  if (text != nullptr) {
    std::free(*text);
    *text = nullptr;
  }
  return RPC_S_OK;
}

namespace winapi {

int gethostname(char* name, int length) {
  // Counted before any check, so failed calls are included.
  g_hostnameCalls.fetch_add(1);
  if (g_hostnameFails.load() || name == nullptr || length <= 0) {
    SetLastError(WSANOTINITIALISED);
    return -1;
  }
  // The leading :: is needed: inside this namespace the plain name would find this function
  // itself.
  if (::gethostname(name, static_cast<std::size_t>(length)) != 0) {
    setLastErrorFromErrno(errno);
    return -1;
  }
  // POSIX leaves it open whether a name cut to fit is terminated, so the last byte is forced to
  // zero.
  name[length - 1] = '\0';
  return 0;
}

// Lookup and removal are one locked step, so of two threads closing the same handle only one
// deletes it. On false, `result` is left untouched.
bool closeTokenObject(HANDLE handle, BOOL* result) {
  auto* token = static_cast<Token*>(handle);
  {
    std::lock_guard<std::mutex> hold(tokensMutex());
    if (tokens().erase(token) == 0) return false;
  }
  delete token;
  *result = 1;
  return true;
}

}  // namespace winapi

namespace winapi::testing {

unsigned hostnameCalls() noexcept { return g_hostnameCalls.load(); }

void setHostnameFailure(bool fail) { g_hostnameFails.store(fail); }

// Replaces all switches at once. Tokens already open follow the new values too, because queries
// read the settings afresh.
void setTokenSettings(const TokenSettings& settings) {
  std::lock_guard<std::mutex> hold(tokensMutex());
  tokenSettings() = settings;
}

int openTokens() noexcept {
  std::lock_guard<std::mutex> hold(tokensMutex());
  return static_cast<int>(tokens().size());
}

}  // namespace winapi::testing
