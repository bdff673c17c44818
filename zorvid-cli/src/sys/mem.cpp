/*
 * Turns the kernel's text files into byte counts, and builds the peak text and the default memory
 * cap on them. A figure goes from read_text through status_text_kb, which finds its line and
 * parses it, and then through saturating_kib into bytes. The RssAnon readings of the sampler
 * thread, format_peak_memory and budgeted_memory_bytes meet in g_private_hwm, so the printed peak
 * covers them all. The parsing and the rules take plain text or numbers, apart from the reading,
 * so they can be run on made-up input.
 */
#include "sys/mem.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/mapped_file.h"

namespace zorvid::mem {

// Setting either threshold by hand also switches off glibc's own adjusting of them, so both values
// stay put whatever blocks are freed later.
void fix_allocator_thresholds() {
  constexpr int kMapAbove = 32 << 20;
  constexpr int kKeepAtTop = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMapAbove);
  ::mallopt(M_TRIM_THRESHOLD, kKeepAtTop);
}

namespace {

std::atomic<std::uint64_t> g_private_hwm{0};

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// A /proc or /sys file (they report no size) read whole; nothing when it cannot be read.
std::optional<std::string> read_text(const char* path) {
  auto text = zorvid_core::read_whole_file(path, zorvid_core::kMaxWholeFileSize,
                                           zorvid_core::FinalLink::Follow);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned decimal with an optional leading "+"; nothing else, and no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap. At the limit a value of
    // 1844674407370955161 still takes the digit 5 but not 6, for which the bound drops to
    // 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_kib(std::uint64_t kb) {
  return kb > std::numeric_limits<std::uint64_t>::max() / kKiB
             ? std::numeric_limits<std::uint64_t>::max()
             : kb * kKiB;
}

}  // namespace

std::optional<std::uint64_t> status_text_kb(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // substr clamps its count, so a line shorter than the key just compares unequal. The first
    // match settles the answer: a malformed value there gives nothing, and later lines are not
    // tried.
    if (line.substr(0, key.size()) == key) {
      std::string_view rest = trim(line.substr(key.size()));
      if (rest.size() < 2 || rest.substr(rest.size() - 2) != "kB") return std::nullopt;
      // From "1234 kB" this cuts the unit and then the blank before it, leaving "1234". A bare
      // "kB" leaves an empty string, which parse_unsigned refuses.
      return parse_unsigned(trim(rest.substr(0, rest.size() - 2)));
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> proc_status_kb(std::string_view key) {
  auto text = read_text("/proc/self/status");
  if (!text) return std::nullopt;
  return status_text_kb(*text, key);
}

std::string format_bytes(std::uint64_t bytes) {
  char buf[64];
  // The reciprocals are exact powers of two, so the quotient is the exactly rounded double and
  // printf rounds its exact value, a tie going to even.
  if (bytes < kKiB) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < kMiB) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) * (1.0 / 1024.0));
  } else if (bytes < kGiB) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) * (1.0 / 1048576.0));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) * (1.0 / 1073741824.0));
  }
  return buf;
}

std::uint64_t private_hwm() { return g_private_hwm.load(std::memory_order_relaxed); }

void raise_private_hwm(std::uint64_t bytes) {
  std::uint64_t old = g_private_hwm.load(std::memory_order_relaxed);
  // A failed exchange, spurious or not, reloads `old`, so the loop ends either with `bytes` stored
  // or once another thread has put the mark at or above it.
  while (old < bytes &&
         !g_private_hwm.compare_exchange_weak(old, bytes, std::memory_order_relaxed)) {
  }
}

AppResult<PrivatePeakSampler> PrivatePeakSampler::start() {
  // The thread shares ownership of the flag and holds no pointer to the sampler, which moves into
  // the result and may move again while the thread runs.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([stop] {
      while (!stop->load(std::memory_order_relaxed)) {
        // A failed read is skipped and the loop goes on. A peak that rises and falls between two
        // samples goes unseen.
        if (auto kb = proc_status_kb("RssAnon:")) raise_private_hwm(saturating_kib(*kb));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    return PrivatePeakSampler(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    return unexpected(AppError("failed to spawn thread: " + e.code().message()));
  }
}

PrivatePeakSampler::~PrivatePeakSampler() {
  // A moved-from sampler has a null flag and no thread, so nothing happens. In a live one the flag
  // must be set before the join, which would otherwise never return.
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> peak_memory_text(std::optional<std::uint64_t> peak,
                                            std::optional<std::uint64_t> working_set) {
  if (!peak) {
    if (working_set) return format_bytes(*working_set);
    return std::nullopt;
  }
  // The larger margin rules: 64 MiB up to a peak of 256 MiB, a quarter of the peak beyond it. A
  // saturated threshold cannot be exceeded, so the peak then stands alone.
  const std::uint64_t threshold =
      std::max(saturating_add(*peak, 64 * kMiB), saturating_add(*peak, *peak / 4));
  if (working_set && *working_set > threshold) {
    return format_bytes(*peak) + " private, " + format_bytes(*working_set) +
           " working set incl. memory-mapped files";
  }
  return format_bytes(*peak);
}

std::optional<std::string> format_peak_memory() {
  std::optional<std::uint64_t> peak;
  if (auto kb = proc_status_kb("RssAnon:")) {
    const std::uint64_t current = saturating_kib(*kb);
    // Adds a reading of its own, so there is a peak even when no sampler ran.
    raise_private_hwm(current);
    peak = std::max(private_hwm(), current);
  }
  std::optional<std::uint64_t> working_set;
  if (auto kb = proc_status_kb("VmHWM:")) working_set = saturating_kib(*kb);
  return peak_memory_text(peak, working_set);
}

std::optional<std::uint64_t> budgeted_memory_bytes() {
  if (auto kb = proc_status_kb("RssAnon:")) {
    const std::uint64_t bytes = saturating_kib(*kb);
    raise_private_hwm(bytes);
    return bytes;
  }
  // The second field of statm is the resident size in pages. It counts file-backed pages too, so
  // it is not fed into the private peak.
  auto statm = read_text("/proc/self/statm");
  if (!statm) return std::nullopt;
  std::istringstream fields(*statm);
  std::string size_field, resident_field;
  if (!(fields >> size_field >> resident_field)) return std::nullopt;
  auto pages = parse_unsigned(resident_field);
  if (!pages) return std::nullopt;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return std::nullopt;
  return *pages * static_cast<std::uint64_t>(page_size);
}

std::uint64_t memory_cap_from_meminfo(std::optional<std::string_view> meminfo) {
  constexpr std::uint64_t kFallback = 4 * kGiB;
  if (!meminfo) return kFallback;
  auto kb = status_text_kb(*meminfo, "MemTotal:");
  if (!kb) return kFallback;
  return std::clamp(saturating_kib(*kb) / 2, 512 * kMiB, 16 * kGiB);
}

std::uint64_t default_memory_cap_bytes() {
  auto text = read_text("/proc/meminfo");
  if (!text) return memory_cap_from_meminfo(std::nullopt);
  return memory_cap_from_meminfo(std::string_view(*text));
}

unsigned index_threads(unsigned processors, std::optional<std::uint8_t> max_cpu_percent) {
  unsigned percent = max_cpu_percent.value_or(50);
  percent = std::clamp(percent, 1u, 100u);
  // 64 bits keep the product from wrapping. 7 processors at 30 percent give 210, which is 2 with a
  // remainder, hence 3 threads.
  const std::uint64_t product = std::uint64_t{processors} * percent;
  std::uint64_t threads = product / 100 + (product % 100 != 0 ? 1 : 0);
  threads = std::min<std::uint64_t>(threads, processors);
  return static_cast<unsigned>(std::max<std::uint64_t>(threads, 1));
}

char* map_huge_aligned(std::size_t size, int prot, int flags) {
  // The extra huge page guarantees an aligned block of `size` bytes inside the range, wherever the
  // kernel places it.
  void* raw = ::mmap(nullptr, size + kHugePage, prot, flags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  // Rounds up with a mask, which needs kHugePage to be a power of two. A start of 0x201000 gives
  // 0x400000, so 0x1ff000 bytes go at the front and 0x1000 at the end; an aligned start loses the
  // full 2 MiB at the end.
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::size_t tail = kHugePage - (aligned - start);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace zorvid::mem
