/*
 * Keeps metafile handles and a clipboard for this process in one record, which a single mutex
 * guards. GetEnhMetaFileW reads a file, checks its header and enters the new handle in the set of
 * live handles; the other calls look a handle up there before they touch it. A thread opens the
 * clipboard, empties it or sets data, and closes it, and the thread id stored at opening decides
 * who may do so. The functions in winapi::testing read the same record or make chosen calls fail.
 */
#include "winapi/Clipboard.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "winapi/CodePages.hpp"

struct HENHMETAFILE__ {
  std::vector<char> bytes;
};

namespace {

constexpr std::uint32_t kHeaderRecord = 1;           // EMR_HEADER
constexpr std::uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr std::size_t kSignatureOffset = 40;
constexpr std::size_t kMinimumHeaderSize = 88;

// The content, when not null, is also a member of `metafiles`; whoever deletes a metafile must
// take it out of both.
struct ClipboardState {
  std::set<HENHMETAFILE> metafiles;  // live handles
  std::optional<std::thread::id> openBy;
  HENHMETAFILE content = nullptr;
  winapi::testing::ClipboardFailures failures;
};

// A local static is initialised on first use, once even when several threads arrive together.
std::mutex& stateMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by stateMutex(); outlives static destruction.
ClipboardState& state() {
  static auto* clipboard = new ClipboardState();
  return *clipboard;
}

// Bytes of a file name that are not UTF-8 stand in the wide text as U+DC80-U+DCFF and come back as
// they were: U+DCE9 gives the byte 0xE9. `text` must not be null.
std::string narrow(const wchar_t* text) { return winapi::pathToNarrow(text); }

// The bytes 20 45 4D 46 give 0x464D4520. The caller makes sure that `offset` + 4 lies within
// `bytes`.
std::uint32_t readLittleEndian32(const std::vector<char>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Going through unsigned char keeps a byte from 0x80 up from being sign-extended over the
    // higher bits.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

bool isEnhancedMetafile(const std::vector<char>& bytes) {
  // Must come first: the reads below reach up to byte 43.
  if (bytes.size() < kMinimumHeaderSize) return false;
  const std::uint32_t type = readLittleEndian32(bytes, 0);
  const std::uint32_t size = readLittleEndian32(bytes, 4);
  // The record's own size has to cover the smallest header and fit in the file: a file of 100
  // bytes whose header claims 108 is refused.
  return type == kHeaderRecord && size >= kMinimumHeaderSize && size <= bytes.size() &&
         readLittleEndian32(bytes, kSignatureOffset) == kEmfSignature;
}

// Call with the mutex held, as for dropContent().
bool openedByThisThread(const ClipboardState& clipboard) {
  return clipboard.openBy && *clipboard.openBy == std::this_thread::get_id();
}

// Takes the handle out of the live set before freeing it, so a later DeleteEnhMetaFile on it fails
// and does not free it twice.
void dropContent(ClipboardState& clipboard) {
  if (clipboard.content != nullptr) {
    clipboard.metafiles.erase(clipboard.content);
    delete clipboard.content;
    clipboard.content = nullptr;
  }
}

template <typename T>
T fail(DWORD code, T answer) {
  SetLastError(code);
  return answer;
}

}  // namespace

HENHMETAFILE GetEnhMetaFileW(const wchar_t* path) {
  if (path == nullptr) return fail<HENHMETAFILE>(ERROR_INVALID_PARAMETER, nullptr);
  const std::string name = narrow(path);
  // The stream reports no cause of its own, so errno is cleared first; if it is still 0 after a
  // failed open, the file counts as missing.
  errno = 0;
  std::ifstream stream(name, std::ios::binary);
  if (!stream) {
    const int error = errno == 0 ? ENOENT : errno;
    winapi::setLastErrorFromErrno(error, name.c_str());
    return nullptr;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(stream)),
                          std::istreambuf_iterator<char>());
  if (stream.bad()) return fail<HENHMETAFILE>(ERROR_ACCESS_DENIED, nullptr);
  if (!isEnhancedMetafile(bytes)) return fail<HENHMETAFILE>(ERROR_INVALID_DATA, nullptr);
  auto* metafile = new HENHMETAFILE__{std::move(bytes)};
  // Locked only now, so that reading a large file does not hold up other threads.
  std::lock_guard<std::mutex> hold(stateMutex());
  state().metafiles.insert(metafile);
  return metafile;
}

BOOL DeleteEnhMetaFile(HENHMETAFILE metafile) {
  std::lock_guard<std::mutex> hold(stateMutex());
  ClipboardState& clipboard = state();
  // The switch is tested before the erase, so a forced failure leaves the handle live. The set
  // compares only the pointer value, so null or an already deleted handle is refused without being
  // read.
  if (clipboard.failures.deleteMetafile || clipboard.metafiles.erase(metafile) == 0) {
    return fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  // Otherwise dropContent() would later free the same metafile again.
  if (clipboard.content == metafile) clipboard.content = nullptr;
  delete metafile;
  return 1;
}

BOOL OpenClipboard(HWND /*owner*/) {
  std::lock_guard<std::mutex> hold(stateMutex());
  ClipboardState& clipboard = state();
  if (clipboard.failures.open) return fail<BOOL>(ERROR_ACCESS_DENIED, 0);
  // The thread that has it open may open it again. No count is kept, so a single CloseClipboard
  // then closes it.
  if (clipboard.openBy && !openedByThisThread(clipboard)) {
    return fail<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  clipboard.openBy = std::this_thread::get_id();
  return 1;
}

BOOL EmptyClipboard() {
  std::lock_guard<std::mutex> hold(stateMutex());
  ClipboardState& clipboard = state();
  // Tested before the failure switch: a thread that has not opened the clipboard gets 1418 even
  // when a failure is set.
  if (!openedByThisThread(clipboard)) return fail<BOOL>(ERROR_CLIPBOARD_NOT_OPEN, 0);
  if (clipboard.failures.empty) return fail<BOOL>(ERROR_ACCESS_DENIED, 0);
  dropContent(clipboard);
  return 1;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
  std::lock_guard<std::mutex> hold(stateMutex());
  ClipboardState& clipboard = state();
  if (!openedByThisThread(clipboard)) return fail<HANDLE>(ERROR_CLIPBOARD_NOT_OPEN, nullptr);
  if (clipboard.failures.setData) return fail<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  auto* metafile = static_cast<HENHMETAFILE>(data);
  // Null is never in the live set, so it is refused here too. After a failure the handle still
  // belongs to the caller.
  if (format != CF_ENHMETAFILE || clipboard.metafiles.count(metafile) == 0) {
    return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  }
  // Setting the metafile that is already there must not free it.
  if (clipboard.content != metafile) dropContent(clipboard);
  clipboard.content = metafile;
  return data;
}

BOOL CloseClipboard() {
  std::lock_guard<std::mutex> hold(stateMutex());
  ClipboardState& clipboard = state();
  if (!openedByThisThread(clipboard)) return fail<BOOL>(ERROR_CLIPBOARD_NOT_OPEN, 0);
  if (clipboard.failures.close) return fail<BOOL>(ERROR_ACCESS_DENIED, 0);
  // The content stays for whoever opens the clipboard next.
  clipboard.openBy.reset();
  return 1;
}

namespace winapi::testing {

void setClipboardFailures(const ClipboardFailures& failures) {
  std::lock_guard<std::mutex> hold(stateMutex());
  // Replaces all switches at once; one left at its default is turned off.
  state().failures = failures;
}

int liveMetafiles() noexcept {
  std::lock_guard<std::mutex> hold(stateMutex());
  return static_cast<int>(state().metafiles.size());
}

// The lock ends with the call, so the handle is good only until some thread empties, replaces or
// deletes it.
HENHMETAFILE clipboardMetafile() noexcept {
  std::lock_guard<std::mutex> hold(stateMutex());
  return state().content;
}

bool clipboardIsOpen() noexcept {
  std::lock_guard<std::mutex> hold(stateMutex());
  return state().openBy.has_value();
}

// Loaded metafiles that were not put on the clipboard stay live and still count in
// liveMetafiles().
void resetClipboard() {
  std::lock_guard<std::mutex> hold(stateMutex());
  ClipboardState& clipboard = state();
  dropContent(clipboard);
  clipboard.openBy.reset();
  clipboard.failures = {};
}

}  // namespace winapi::testing
