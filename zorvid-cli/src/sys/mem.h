// mem.h: the process's own memory figures from Linux's /proc files, and the memory texts and
// budgets built on them. The index command runs a PrivatePeakSampler around its build and prints
// format_peak_memory(); the dispatcher takes default_memory_cap_bytes() as the server's cap when
// none is given; the server's background build samples and compares budgeted_memory_bytes().
//
// Nothing here reports an error: a figure that cannot be read is absent. Every function is safe
// from any thread; the process-wide private peak is one atomic that only grows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sys/app_error.h"

namespace zorvid::mem {

// Fixes the allocator's thresholds for the rest of the process's life: blocks up to 32 MiB
// come from the threads' arenas, and what lies free above the first MiB at the top of an arena
// is given back. By default the allocator raises both as large blocks are freed (the size from
// which it maps blocks of their own to that of the largest freed, up to 32 MiB, and what it
// keeps at the top of each arena to twice that, which malloc_trim does not give back: it trims
// only the main arena's top). Until it has raised them, every block of 128 KiB or more is
// mapped for itself and unmapped when freed, and each unmapping stops every thread of the
// process to flush its view of the memory. The server, whose answers spread their rows over a
// score of arenas, kept tens of MiB it no longer used; a search, whose threads hand their rows
// to the printing thread in blocks of any size, spent a fifth of its time mapping them.
void fix_allocator_thresholds();

// The count of kibibytes on the first line of /proc/self/status that begins with `key` (which
// includes its colon: "RssAnon:", "VmHWM:"); absent when the file, the line or a "kB" value is
// missing or malformed.
std::optional<std::uint64_t> proc_status_kb(std::string_view key);

// The same over the text of a status or meminfo file.
std::optional<std::uint64_t> status_text_kb(std::string_view text, std::string_view key);

// "1023 B", "1.5 KiB", "1024.0 MiB", "1.00 GiB": binary units, ties rounded to even.
std::string format_bytes(std::uint64_t bytes);

// The high-water mark of private (anonymous resident) memory seen since the process started,
// in bytes. Never reset, so a second build in one process reports at least the first's peak.
std::uint64_t private_hwm();
// Raises the high-water mark to at least `bytes` (an atomic maximum).
void raise_private_hwm(std::uint64_t bytes);

// A background thread that samples RssAnon every 50 ms into the private high-water mark while a
// build runs. Destroying it stops and joins the thread (at most about one period later).
class PrivatePeakSampler {
 public:
  // Starts the thread. Fails with "failed to spawn thread: {system error}" when the thread
  // cannot be started.
  static AppResult<PrivatePeakSampler> start();

  PrivatePeakSampler(PrivatePeakSampler&&) noexcept = default;
  PrivatePeakSampler& operator=(PrivatePeakSampler&&) = delete;
  PrivatePeakSampler(const PrivatePeakSampler&) = delete;
  PrivatePeakSampler& operator=(const PrivatePeakSampler&) = delete;
  ~PrivatePeakSampler();

 private:
  PrivatePeakSampler(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}

  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// The peak text after a build: the private peak alone, or "{} private, {} working set incl.
// memory-mapped files" when the working-set peak (VmHWM) exceeds it by more than 64 MiB and by
// more than a quarter. Without RssAnon the VmHWM figure alone; without both, absent.
std::optional<std::string> format_peak_memory();

// The pure rule of format_peak_memory: `peak` is the private peak in bytes (absent without
// RssAnon), `working_set` the VmHWM bytes.
std::optional<std::string> peak_memory_text(std::optional<std::uint64_t> peak,
                                            std::optional<std::uint64_t> working_set);

// The current memory figure a memory cap is compared with: RssAnon in bytes (raising the private
// peak), else resident pages × page size from /proc/self/statm, else absent.
std::optional<std::uint64_t> budgeted_memory_bytes();

// Half of MemTotal, clamped to 512 MiB .. 16 GiB; 4 GiB when /proc/meminfo cannot tell.
std::uint64_t default_memory_cap_bytes();

// The same rule over the text of a meminfo file (absent text: unreadable).
std::uint64_t memory_cap_from_meminfo(std::optional<std::string_view> meminfo);

// Threads for the server's index builds: ceil(processors × percent / 100) with the percentage
// taken as 1 to 100 (default 50), capped at `processors`, at least 1.
unsigned index_threads(unsigned processors, std::optional<std::uint8_t> max_cpu_percent);

// The size of a huge page, the alignment map_huge_aligned gives.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// An anonymous mapping of `size` bytes (a multiple of kHugePage) that starts on a huge-page
// boundary, made with mmap's `prot` and `flags` (MAP_PRIVATE | MAP_ANONYMOUS and any others):
// a larger range is mapped and its ends are unmapped. The caller unmaps exactly `size` bytes;
// nullptr when mmap fails.
char* map_huge_aligned(std::size_t size, int prot, int flags);

}  // namespace zorvid::mem
