// winapi/Clipboard.hpp: enhanced metafiles and the clipboard of the Windows-API layer, implemented
// on Linux in this process. A metafile handle holds the bytes of a file whose first record is an
// enhanced-metafile header (record type 1 with the " EMF" signature). The clipboard is one record
// of the process, open to one thread at a time; data set on it belongs to it from then on, and a
// metafile it holds is deleted when the clipboard is emptied. Thread-safe; test switches are
// process-wide.
#pragma once

#include <string>

#include "winapi/Base.hpp"

struct HENHMETAFILE__;
using HENHMETAFILE = HENHMETAFILE__*;
using HWND = void*;
using UINT = unsigned int;

inline constexpr UINT CF_ENHMETAFILE = 14;

// Loads the metafile at `path`: nullptr with 2 or 3 when it is missing, 5 when it cannot be read,
// 13 (ERROR_INVALID_DATA) when it is not an enhanced metafile.
HENHMETAFILE GetEnhMetaFileW(const wchar_t* path);
// Frees a metafile handle; FALSE with 6 for a handle that is not live.
BOOL DeleteEnhMetaFile(HENHMETAFILE metafile);

// Opens the clipboard for the calling thread (`owner` is ignored); FALSE with 5 while another
// thread has it open.
BOOL OpenClipboard(HWND owner);
// Clears the clipboard (deleting the metafile it holds); FALSE with 1418 unless this thread opened
// it.
BOOL EmptyClipboard();
// Puts data on the clipboard, which owns it from then on; for CF_ENHMETAFILE `data` must be a live
// metafile handle (87 otherwise). Answers the data, or nullptr with 1418 unless this thread opened
// the clipboard.
HANDLE SetClipboardData(UINT format, HANDLE data);
// Closes the clipboard; FALSE with 1418 unless this thread opened it.
BOOL CloseClipboard();

namespace winapi::testing {

struct ClipboardFailures {
  bool open = false;            // OpenClipboard fails with 5
  bool empty = false;           // EmptyClipboard fails with 5
  bool setData = false;         // SetClipboardData fails with 5
  bool close = false;           // CloseClipboard fails with 5 (and stays open)
  bool deleteMetafile = false;  // DeleteEnhMetaFile fails with 6 (and frees nothing)
};
void setClipboardFailures(const ClipboardFailures& failures);

// Metafile handles alive now (loaded and not deleted), the clipboard's included.
int liveMetafiles() noexcept;
// The metafile the clipboard holds, or nullptr.
HENHMETAFILE clipboardMetafile() noexcept;
// Whether some thread has the clipboard open.
bool clipboardIsOpen() noexcept;
// Empties and closes the clipboard, whoever opened it, and clears the failure switches.
void resetClipboard();

}  // namespace winapi::testing
