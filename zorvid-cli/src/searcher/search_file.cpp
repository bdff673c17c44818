#include "searcher/search_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sys/mem.h"

namespace zorvid::search {

namespace {

using zorvid_core::LossyFixups;

// Reads `fd` to its end into `buffer`; returns the byte count or minus the errno. `expected`
// is the size fstat reported (0: unknown). A regular file's read returns less than asked for
// only at its end, so a first read that brings exactly the expected size into a larger buffer
// ends the file without a second call; a file that grows meanwhile is read as it was.
std::int64_t read_all(int fd, ReadBuffer& buffer, std::size_t expected) {
  std::size_t used = 0;
  // One byte beyond the expected size, so that the end is seen without regrowing.
  buffer.grow(expected > 0 ? expected + 1 : 65536, 0);
  while (true) {
    if (used == buffer.capacity()) buffer.grow(buffer.capacity() * 2, used);
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.capacity() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -static_cast<std::int64_t>(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (expected > 0 && used == expected) break;
  }
  return static_cast<std::int64_t>(used);
}

// The length of the ASCII prefix of `bytes`, and the offset of the first NUL byte within it
// (or npos). Source files are mostly ASCII: 64 bytes at a time this is several times faster
// than the UTF-8 automaton, which then only runs from the first byte above 0x7F on.
std::size_t ascii_prefix(std::string_view bytes, std::size_t& nul) {
  nul = std::string_view::npos;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    if (_mm_movemask_epi8(any) != 0) break;
    if (nul == std::string_view::npos) {
      const __m128i zeros =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)),
                       _mm_or_si128(_mm_cmpeq_epi8(c, zero), _mm_cmpeq_epi8(d, zero)));
      if (_mm_movemask_epi8(zeros) != 0) {
        nul = i + static_cast<std::size_t>(static_cast<const char*>(std::memchr(p + i, 0, 64)) -
                                           (p + i));
      }
    }
  }
#endif
  for (; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(p[i]);
    if (byte >= 0x80) break;
    if (byte == 0 && nul == std::string_view::npos) nul = i;
  }
  return i;
}

// validate_utf8 with the ASCII prefix skipped; also the first NUL byte (npos for none).
std::optional<zorvid_core::Utf8Error> validate_noting_nul(std::string_view bytes,
                                                          std::size_t& nul) {
  const std::size_t ascii = ascii_prefix(bytes, nul);
  if (ascii == bytes.size()) return std::nullopt;
  std::optional<zorvid_core::Utf8Error> error = zorvid_core::validate_utf8(bytes.substr(ascii));
  const std::size_t valid = error ? ascii + error->valid_up_to : bytes.size();
  if (nul == std::string_view::npos) {
    if (const void* at = std::memchr(bytes.data() + ascii, 0, valid - ascii)) {
      nul = static_cast<std::size_t>(static_cast<const char*>(at) - bytes.data());
    }
  }
  if (error) error->valid_up_to += ascii;
  return error;
}

// Reads up to `n` bytes at `offset`, fewer only at the end of the file; the byte count or
// minus the errno.
std::int64_t read_at(int fd, char* to, std::size_t n, std::uint64_t offset) {
  std::size_t used = 0;
  while (used < n) {
    const ssize_t got = ::pread(fd, to + used, n - used, static_cast<off_t>(offset + used));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -static_cast<std::int64_t>(errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(used);
}

// What one read of a large file, window by window, found: its length, and the first NUL.
struct WindowCheck {
  std::uint64_t length = 0;
  bool has_nul = false;
  std::uint64_t nul_offset = 0;
  std::uint64_t longest_line = 0;  // with its newline; exact only above the window size
};

// Reads the file to its end in windows and checks that its bytes are the text (valid UTF-8
// that `encoding` takes as it is): nothing when they are not, the operating system's error
// when a read fails.
AppResult<std::optional<WindowCheck>> check_windows(int fd, zorvid_core::EncodingMode encoding) {
  ReadBuffer buffer;
  buffer.grow(kWindowSize, 0);
  WindowCheck check;
  std::uint64_t pos = 0;
  std::uint64_t since_newline = 0;
  while (true) {
    const std::int64_t got = read_at(fd, buffer.data(), kWindowSize, pos);
    if (got < 0) return unexpected(AppError::os(static_cast<int>(-got)));
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    const bool last = piece.size() < kWindowSize;
    if (pos == 0 && !zorvid_core::borrows_whole_input(piece, encoding)) return std::nullopt;
    std::size_t valid = piece.size();
    std::size_t nul = std::string_view::npos;
    if (const auto error = validate_noting_nul(piece, nul)) {
      // Only a character cut by the window's end may continue in the next window.
      if (error->error_len != 0 || last || error->valid_up_to == 0) return std::nullopt;
      valid = error->valid_up_to;
    }
    if (!check.has_nul && nul != std::string_view::npos && nul < valid) {
      check.has_nul = true;
      check.nul_offset = pos + nul;
    }
    // Lines within one window are shorter than it; only a line across windows can be longer.
    const void* first = std::memchr(piece.data(), '\n', valid);
    if (first == nullptr) {
      since_newline += valid;
    } else {
      const auto first_at = static_cast<std::size_t>(static_cast<const char*>(first) - piece.data());
      check.longest_line = std::max(check.longest_line, since_newline + first_at + 1);
      const std::size_t last_at = piece.substr(0, valid).rfind('\n');
      since_newline = valid - (last_at + 1);
    }
    pos += valid;
    if (last) break;
  }
  check.longest_line = std::max(check.longest_line, since_newline);
  check.length = pos;
  return std::optional<WindowCheck>(check);
}

std::uint64_t saturating_add(std::uint64_t value, std::int64_t delta) {
  if (delta >= 0) {
    const auto d = static_cast<std::uint64_t>(delta);
    return value > std::numeric_limits<std::uint64_t>::max() - d
               ? std::numeric_limits<std::uint64_t>::max()
               : value + d;
  }
  // -(delta + 1) + 1 avoids negating the smallest value.
  const std::uint64_t d = static_cast<std::uint64_t>(-(delta + 1)) + 1;
  return value < d ? 0 : value - d;
}

std::uint64_t to_source(const LossyFixups& fixups, std::uint64_t offset) {
  return fixups.to_source_offset(static_cast<std::size_t>(offset));
}

}  // namespace

namespace {

using mem::kHugePage;

// `size` bytes (a multiple of kHugePage) of anonymous memory aligned on a huge page, which the
// kernel is asked to back with huge pages; nullptr when there is no such memory.
char* map_huge(std::size_t size) {
  char* aligned = mem::map_huge_aligned(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  if (aligned == nullptr) return nullptr;
  // Only a hint: without huge pages the memory is as good.
  (void)::madvise(aligned, size, MADV_HUGEPAGE);
  return aligned;
}

}  // namespace

void ReadBufferRelease::operator()(char* p) const noexcept {
  if (mapped > 0) {
    ::munmap(p, mapped);
  } else {
    delete[] p;
  }
}

void ReadBuffer::grow(std::size_t n, std::size_t keep) {
  if (n <= capacity_) return;
  std::unique_ptr<char[], ReadBufferRelease> bigger;
  if (n >= kHugePage) {
    const std::size_t size = (n + kHugePage - 1) / kHugePage * kHugePage;
    char* mapped = map_huge(size);
    if (mapped == nullptr) throw std::bad_alloc();
    bigger = std::unique_ptr<char[], ReadBufferRelease>(mapped, ReadBufferRelease{size});
    n = size;
  } else {
    bigger = std::unique_ptr<char[], ReadBufferRelease>(new char[n], ReadBufferRelease{});
  }
  if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
  data_ = std::move(bigger);
  capacity_ = n;
}

AppResult<OpenedFile> open_for_search(const fs::path& path) {
  return open_for_search(AT_FDCWD, path.c_str());
}

AppResult<OpenedFile> open_for_search(int dir_fd, const char* path) {
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unexpected(AppError::os(errno));
  OpenedFile file;
  file.fd = zorvid_core::ScopedFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.size_known = true;
  }
  return file;
}

namespace {

constexpr int kBeneathFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

bool quietly_skipped(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR; }

// Whether openat2 may resolve whole paths; cleared once the kernel turns it down.
std::atomic<bool> whole_path_open{true};

// `fd` (or the failure in errno) as open_beneath answers: the file when it is regular.
AppResult<std::optional<OpenedFile>> opened_beneath(int fd) {
  if (fd < 0) {
    if (quietly_skipped(errno)) return std::optional<OpenedFile>();
    return unexpected(AppError::os(errno));
  }
  OpenedFile file;
  file.fd = zorvid_core::ScopedFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(AppError::os(errno));
  if (!S_ISREG(st.st_mode)) return std::optional<OpenedFile>();
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.size_known = true;
  return std::optional<OpenedFile>(std::move(file));
}

}  // namespace

AppResult<std::optional<OpenedFile>> open_beneath(int root_fd, std::string_view rel) {
  // One call resolves the whole path where the kernel can refuse every link on the way;
  // otherwise each directory is opened in turn, through no link.
  if (whole_path_open.load(std::memory_order_relaxed)) {
    const std::string path(rel);
    open_how how{};
    how.flags = kBeneathFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG &&
                    errno != EAGAIN && errno != EXDEV)) {
      return opened_beneath(fd);
    }
    if (errno != EAGAIN && errno != EXDEV) whole_path_open.store(false, std::memory_order_relaxed);
  }
  zorvid_core::ScopedFd dir;
  int at = root_fd;
  while (true) {
    const std::size_t slash = rel.find('/');
    const std::string part(rel.substr(0, slash));
    if (slash == std::string_view::npos) {
      return opened_beneath(::openat(at, part.c_str(), kBeneathFlags));
    }
    const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (next < 0) {
      if (quietly_skipped(errno)) return std::optional<OpenedFile>();
      return unexpected(AppError::os(errno));
    }
    dir = zorvid_core::ScopedFd(next);
    at = next;
    rel.remove_prefix(slash + 1);
  }
}

void set_whole_path_open(bool on) { whole_path_open.store(on, std::memory_order_relaxed); }

namespace {

// Bytes asked at a time by pieces_rule_out: few enough to stay in the processor's cache.
constexpr std::size_t kPiece = std::size_t{256} << 10;

// Whether the first `size` bytes of `fd` hold no match by `matcher`'s may_match_bytes, read
// piece by piece into `buffer` (each piece with the tail of the one before, so no literal
// and no context of one is cut). A large file read like this is searched from the cache;
// read whole, its bytes would come from memory once more. False when the encoding must decode
// them, when a piece may match, or when the file ends early.
AppResult<bool> pieces_rule_out(int fd, std::uint64_t size, zorvid_core::EncodingMode encoding,
                                const matching::SearchMatcher& matcher, ReadBuffer& buffer) {
  // Word-boundary context of a literal: a code point on either side, at most 4 bytes each.
  const std::size_t keep = matcher.may_match_reach() + 8;
  buffer.grow(kPiece + keep, 0);
  std::size_t held = 0;
  std::uint64_t offset = 0;
  while (offset < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - offset));
    const ssize_t n = ::pread(fd, buffer.data() + held, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(AppError::os(errno));
    }
    if (n == 0) return false;
    const std::string_view bytes(buffer.data(), held + static_cast<std::size_t>(n));
    if (offset == 0 && !zorvid_core::borrows_whole_input(bytes, encoding)) return false;
    if (matcher.may_match_bytes(bytes)) return false;
    offset += static_cast<std::uint64_t>(n);
    held = std::min(keep, bytes.size());
    std::memmove(buffer.data(), bytes.data() + bytes.size() - held, held);
  }
  return true;
}

AppResult<FileRead> read_opened_whole(OpenedFile file, zorvid_core::EncodingMode encoding,
                                      ReadBuffer* scratch, bool windowed,
                                      const matching::SearchMatcher* unmatchable) {
  FileRead read;
  // Bytes that hold no match need no check: their text, repaired or not, holds none either.
  auto rules_out = [&](std::string_view bytes) {
    return unmatchable != nullptr && zorvid_core::borrows_whole_input(bytes, encoding) &&
           !unmatchable->may_match_bytes(bytes);
  };
  // A large file is asked in pieces first: most hold no match and are then done with.
  if (unmatchable != nullptr && scratch != nullptr && file.size_known &&
      file.size >= kLargeFile && unmatchable->may_match_reach() > 0) {
    auto ruled_out = pieces_rule_out(file.fd.get(), file.size, encoding, *unmatchable, *scratch);
    if (!ruled_out) return unexpected(std::move(ruled_out).error());
    if (*ruled_out) {
      read.storage = FileRead::Storage::Scratch;
      read.unmatchable = true;
      return read;
    }
  }
  if (windowed && file.size_known && file.size >= kWindowedThreshold) {
    auto checked = check_windows(file.fd.get(), encoding);
    if (!checked) return unexpected(std::move(checked).error());
    if (*checked) {
      read.storage = FileRead::Storage::Windowed;
      read.fd = std::move(file.fd);
      read.size = (*checked)->length;
      read.is_binary = (*checked)->has_nul;
      read.nul_offset = (*checked)->nul_offset;
      if ((*checked)->longest_line >= kWindowSize) {
        if ((*checked)->longest_line >= std::numeric_limits<std::size_t>::max() / 2) {
          return unexpected(AppError::os(ENOMEM));
        }
        read.window = static_cast<std::size_t>((*checked)->longest_line) + 1;
      }
      read.window_buffer.grow(read.window, 0);
      return read;
    }
    // Text that needs decoding is decoded whole, as below.
  }
  // The bytes go into the caller's scratch buffer, or (without one, or for a file too large to
  // keep it in) into a buffer that the read then owns. They are read, never mapped: a file
  // truncated while it is searched then only ends early.
  const bool into_scratch =
      scratch != nullptr && !(file.size_known && file.size >= kScratchReadLimit);
  ReadBuffer& buffer = into_scratch ? *scratch : read.bytes;
  const std::int64_t got = read_all(file.fd.get(), buffer, static_cast<std::size_t>(file.size));
  if (got < 0) return unexpected(AppError::os(static_cast<int>(-got)));
  const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
  if (rules_out(bytes)) {
    read.storage = FileRead::Storage::Scratch;
    read.scratch = bytes;
    read.unmatchable = true;
    return read;
  }
  std::size_t nul = std::string_view::npos;
  if (zorvid_core::borrows_whole_input(bytes, encoding) && !validate_noting_nul(bytes, nul)) {
    read.storage = FileRead::Storage::Scratch;
    read.scratch = bytes;
    read.is_binary = nul != std::string_view::npos;
    read.nul_offset = read.is_binary ? nul : 0;
    return read;
  }
  zorvid_core::DecodedText decoded =
      zorvid_core::decode_owned_with_fixups(std::string(bytes), encoding);
  read.owned = std::move(decoded.text);
  read.fixups = std::move(decoded.fixups);
  if (const void* at = std::memchr(read.owned.data(), 0, read.owned.size())) {
    read.is_binary = true;
    read.nul_offset = static_cast<std::uint64_t>(static_cast<const char*>(at) - read.owned.data());
  }
  return read;
}

}  // namespace

bool can_search_in_windows(const matching::MatchOptions& match) {
  return !match.multiline && match.before_context == 0 && match.after_context == 0 &&
         !match.passthru && !match.stop_on_nonmatch;
}

AppResult<FileRead> read_opened(OpenedFile file, zorvid_core::EncodingMode encoding,
                                ReadBuffer* scratch, bool windowed,
                                const matching::SearchMatcher* unmatchable) {
  // A file larger than the memory (or address space) the process may have fails alone, as an
  // unreadable file does, and the other files are still searched.
  try {
    return read_opened_whole(std::move(file), encoding, scratch, windowed, unmatchable);
  } catch (const std::bad_alloc&) {
    return unexpected(AppError::os(ENOMEM));
  }
}

AppResult<FileRead> read_text_lossy(const fs::path& path, zorvid_core::EncodingMode encoding,
                                    bool windowed) {
  auto opened = open_for_search(path);
  if (!opened) return unexpected(std::move(opened).error());
  return read_opened(std::move(*opened), encoding, nullptr, windowed);
}

bool exceeds_max_filesize(const fs::path& path, const SearchOptions& options, bool explicit_file) {
  if (!options.max_filesize) return false;
  if (explicit_file && !options.max_filesize_explicit) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) > *options.max_filesize;
}

void WriterOutput::count_search(std::uint64_t file_bytes) {
  output::RunCounters& c = writer_.counters();
  c.file_bytes = file_bytes;
  c.bytes_searched += file_bytes;
  c.searches += 1;
}

void WriterOutput::count_matches(std::uint64_t matches, std::uint64_t matched_lines) {
  output::RunCounters& c = writer_.counters();
  c.matches += matches;
  c.matched_lines += matched_lines;
}

RowRenderer::RowRenderer(output::OutputConfig settled)
    : writer_(std::move(settled), output::WriterIo{std::make_unique<output::StringSink>(&bytes_),
                                                   false, nullptr, {}}) {}

std::string RowRenderer::take() {
  static_cast<void>(writer_.flush());  // into memory, which cannot fail
  std::string bytes(bytes_);
  bytes_.clear();
  return bytes;
}

void RowRenderer::discard() {
  static_cast<void>(writer_.flush());
  bytes_.clear();
}

void RecordedOutput::render_with(RowRenderer& renderer) { renderer_ = &renderer; }

void RecordedOutput::seal() {
  if (renderer_ == nullptr) return;
  if (full_) {
    renderer_->discard();
  } else {
    rendered_ = renderer_->take();
  }
  renderer_ = nullptr;
}

AppResult<void> RecordedOutput::check_rendered(AppResult<void> written) {
  if (!written) return written;
  if (renderer_->taken_size() > limit_) {
    full_ = true;
    return unexpected(AppError("the recorded rows of one file passed their limit"));
  }
  return {};
}

std::size_t RecordedOutput::intern_path(std::string_view path) {
  if (paths_.empty() || paths_.back() != path) {
    paths_.emplace_back(path);
    recorded_ += path.size();
  }
  return paths_.size() - 1;
}

std::size_t RecordedOutput::add_text(std::string_view text) {
  const std::size_t begin = texts_.size();
  texts_.append(text);
  recorded_ += text.size();
  return begin;
}

AppResult<void> RecordedOutput::push(const Op& op) {
  ops_.push_back(op);
  recorded_ += sizeof(Op) + op.columns_size * sizeof(std::uint64_t) +
               op.spans_size * sizeof(output::Span);
  if (recorded_ > limit_) {
    full_ = true;
    return unexpected(AppError("the recorded rows of one file passed their limit"));
  }
  return {};
}

void RecordedOutput::count_search(std::uint64_t file_bytes) {
  searched_ = true;
  file_bytes_ = file_bytes;
}

void RecordedOutput::count_matches(std::uint64_t matches, std::uint64_t matched_lines) {
  matches_ += matches;
  matched_lines_ += matched_lines;
}

AppResult<void> RecordedOutput::write_file(std::string_view path) {
  if (renderer_ != nullptr) return check_rendered(renderer_->writer_.write_file(path));
  return push(Op{.kind = Kind::File, .path = intern_path(path)});
}

AppResult<void> RecordedOutput::write_count(std::string_view path, std::uint64_t count) {
  if (renderer_ != nullptr) return check_rendered(renderer_->writer_.write_count(path, count));
  return push(Op{.kind = Kind::Count, .a = count, .path = intern_path(path)});
}

AppResult<void> RecordedOutput::write_match(const output::Match& row) {
  if (renderer_ != nullptr) return check_rendered(renderer_->writer_.write_match(row));
  Op op{.kind = Kind::Match,
        .a = row.line_number,
        .b = row.absolute_offset,
        .term = row.term,
        .path = intern_path(row.path)};
  op.text_begin = add_text(row.text);
  op.text_size = row.text.size();
  op.columns_begin = columns_.size();
  op.columns_size = row.columns.size();
  columns_.insert(columns_.end(), row.columns.begin(), row.columns.end());
  op.spans_begin = spans_.size();
  op.spans_size = row.spans.size();
  spans_.insert(spans_.end(), row.spans.begin(), row.spans.end());
  return push(op);
}

AppResult<void> RecordedOutput::write_context_line(const output::ContextLine& row) {
  if (renderer_ != nullptr) return check_rendered(renderer_->writer_.write_context_line(row));
  Op op{.kind = Kind::Context,
        .a = row.line_number,
        .b = row.absolute_offset,
        .term = row.term,
        .path = intern_path(row.path)};
  op.text_begin = add_text(row.text);
  op.text_size = row.text.size();
  return push(op);
}

AppResult<void> RecordedOutput::write_context_separator(std::string_view path,
                                                        std::uint64_t line_number) {
  if (renderer_ != nullptr) {
    return check_rendered(renderer_->writer_.write_context_separator(path, line_number));
  }
  return push(Op{.kind = Kind::Separator, .a = line_number, .path = intern_path(path)});
}

AppResult<void> RecordedOutput::write_binary_note(std::string_view path, std::uint64_t offset) {
  if (renderer_ != nullptr) {
    return check_rendered(renderer_->writer_.write_binary_note(path, offset));
  }
  return push(Op{.kind = Kind::BinaryNote, .a = offset, .path = intern_path(path)});
}

std::size_t RecordedOutput::held_bytes() const {
  std::size_t paths = 0;
  for (const std::string& p : paths_) paths += p.capacity();
  return ops_.capacity() * sizeof(Op) + texts_.capacity() + paths +
         columns_.capacity() * sizeof(std::uint64_t) + spans_.capacity() * sizeof(output::Span) +
         (rendered_.empty() ? 0 : rendered_.capacity());
}

AppResult<void> RecordedOutput::replay(output::OutputWriter& writer) const {
  WriterOutput out(writer);
  if (searched_) out.count_search(file_bytes_);
  if (matches_ != 0 || matched_lines_ != 0) out.count_matches(matches_, matched_lines_);
  if (!rendered_.empty()) {
    if (auto written = writer.write_rendered(rendered_); !written) return written;
  }
  for (const Op& op : ops_) {
    const std::string_view path = paths_.empty() ? std::string_view() : paths_[op.path];
    const std::string_view text(texts_.data() + op.text_begin, op.text_size);
    AppResult<void> done;
    switch (op.kind) {
      case Kind::File:
        done = writer.write_file(path);
        break;
      case Kind::Count:
        done = writer.write_count(path, op.a);
        break;
      case Kind::Match: {
        output::Match row;
        row.path = path;
        row.text = text;
        row.columns =
            std::span<const std::uint64_t>(columns_.data() + op.columns_begin, op.columns_size);
        row.spans = std::span<const output::Span>(spans_.data() + op.spans_begin, op.spans_size);
        row.line_number = op.a;
        row.absolute_offset = op.b;
        row.term = op.term;
        done = writer.write_match(row);
        break;
      }
      case Kind::Context: {
        output::ContextLine row;
        row.path = path;
        row.text = text;
        row.line_number = op.a;
        row.absolute_offset = op.b;
        row.term = op.term;
        done = writer.write_context_line(row);
        break;
      }
      case Kind::Separator:
        done = writer.write_context_separator(path, op.a);
        break;
      case Kind::BinaryNote:
        done = writer.write_binary_note(path, op.a);
        break;
    }
    if (!done) return done;
  }
  return {};
}

SourcePositions to_source_positions(std::span<const std::uint64_t> columns,
                                    std::span<const std::int64_t> column_adjustments,
                                    std::uint64_t offset, std::int64_t offset_adjustment,
                                    std::uint64_t line_start, const LossyFixups& fixups) {
  SourcePositions result;
  result.columns.reserve(columns.size());
  if (fixups.empty()) {
    result.columns.assign(columns.begin(), columns.end());
  } else {
    const std::uint64_t source_start = to_source(fixups, line_start);
    for (const std::uint64_t c : columns) {
      // Column 0 never occurs; treat it as the line start rather than wrapping around.
      const std::uint64_t at = line_start + (c == 0 ? 0 : c - 1);
      result.columns.push_back(to_source(fixups, at) - source_start + 1);
    }
  }
  const std::size_t n = std::min(result.columns.size(), column_adjustments.size());
  for (std::size_t i = 0; i < n; ++i) {
    result.columns[i] =
        std::max<std::uint64_t>(1, saturating_add(result.columns[i], column_adjustments[i]));
  }
  result.offset = saturating_add(to_source(fixups, offset), offset_adjustment);
  return result;
}

namespace {

// The 1-based byte columns of a match row's matches, into `columns`.
void row_columns(const matching::LineRow& row, std::vector<std::uint64_t>& columns) {
  columns.clear();
  for (std::size_t i = 0; i < row.column_count(); ++i) columns.push_back(row.column(i));
}

// search_file over a Windowed file: the windows are whole lines, searched one after another
// with the line numbers and offsets of the lines before them; the rows, counts and decisions
// are those of the whole text, which the windows make up. Only searches that look at one line
// at a time come here (can_search_in_windows), so no row depends on a line of another window.
AppResult<bool> search_windowed(const FileRead& file, const PreparedSearch& search,
                                std::string_view display_path, FileOutput& out,
                                bool explicit_file) {
  const SearchOptions& options = search.options();
  const matching::SearchMatcher& matcher = *search.matcher();
  const bool binary = file.is_binary && !options.text;
  if (binary && !explicit_file && !options.binary) return false;
  out.count_search(binary ? file.nul_offset : file.size);

  const matching::MatchOptions& match = search.match();
  matching::MatchOptions window_match = match;
  const bool counting = options.count || options.count_matches;
  // Whether the hits become rows, as search_file below decides once it has them all.
  const bool rows = !options.quiet && !options.files_without_match && !options.files_only &&
                    !counting && (!binary || options.json);
  // Whether the first hit settles the file's output.
  const bool first_hit_settles =
      !options.stats && (options.quiet || options.files_without_match || options.files_only ||
                         (binary && !options.json && !counting));
  std::uint64_t hits = 0, spans_counted = 0, matches = 0, matched_lines = 0;
  bool noted = false;
  const LossyFixups none;
  std::vector<output::Span> spans;
  std::vector<std::uint64_t> columns;
  std::uint64_t window_start = 0, lines_before = 0;
  ReadBuffer& buffer = file.window_buffer;
  std::size_t window = std::max<std::size_t>(file.window, 1);
  while (window_start < file.size) {
    if (match.max_count) {
      if (hits >= *match.max_count) break;
      window_match.max_count = *match.max_count - hits;
    }
    // The window: whole lines from window_start, or the rest of the text.
    std::string_view piece;
    while (true) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(window, file.size - window_start));
      buffer.grow(want, 0);
      const std::int64_t got = read_at(file.fd.get(), buffer.data(), want, window_start);
      if (got < 0) return unexpected(AppError::of_one_file(zorvid_core::os_error_text(
                                         static_cast<int>(-got))));
      if (static_cast<std::size_t>(got) < want) {
        return unexpected(AppError::of_one_file("the file shrank while it was searched"));
      }
      piece = std::string_view(buffer.data(), want);
      if (window_start + want == file.size) break;
      const std::size_t last_newline = piece.rfind('\n');
      if (last_newline != std::string_view::npos) {
        piece = piece.substr(0, last_newline + 1);
        break;
      }
      window *= 2;  // one line longer than the window
    }

    auto found = matching::FileMatches::find(piece, matcher, window_match);
    if (!found) return unexpected(AppError::of_one_file(found.error().message()));
    const matching::FileMatches& matches_here = *found;
    matches += matches_here.match_count;
    matched_lines += matches_here.matched_lines;
    hits += matches_here.hits.size();
    for (const matching::LineHit& hit : matches_here.hits) {
      spans_counted += hit.span_count == 0 ? 1 : hit.span_count;
    }
    if (rows && !matches_here.hits.empty()) {
      if (binary && !noted) {
        if (auto w = out.write_binary_note(display_path, file.nul_offset); !w) {
          return unexpected(std::move(w).error());
        }
        noted = true;
      }
      auto row_writer = [&](const matching::LineRow& row) -> AppResult<void> {
        const std::uint64_t line_number = lines_before + row.line_number;
        if (auto w = out.write_context_separator(display_path, line_number); !w) return w;
        spans.clear();
        for (const matching::Span& sp : row.spans) spans.push_back({sp.start, sp.end});
        row_columns(row, columns);
        output::Match m;
        m.path = display_path;
        m.text = row.text;
        m.spans = spans;
        m.line_number = line_number;
        m.term = row.term_len;
        if (row.column_shifts.empty() && row.offset_shift == 0) {
          m.columns = columns;
          m.absolute_offset = window_start + row.offset;
          return out.write_match(m);
        }
        const SourcePositions source = to_source_positions(
            columns, row.column_shifts, row.offset, row.offset_shift, row.line_offset, none);
        m.columns = source.columns;
        m.absolute_offset = window_start + source.offset;
        return out.write_match(m);
      };
      if (auto walked = matches_here.for_each(window_match, matcher, row_writer); !walked) {
        return unexpected(std::move(walked).error());
      }
    }
    if (hits > 0 && first_hit_settles) break;
    lines_before += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
    window_start += piece.size();
    window = std::max<std::size_t>(file.window, 1);
  }
  if (options.stats) out.count_matches(matches, matched_lines);

  if (hits == 0) {
    if (options.include_zero && counting && !options.quiet) {
      if (auto w = out.write_count(display_path, 0); !w) return unexpected(std::move(w).error());
    }
    if (options.files_without_match) {
      if (!options.quiet) {
        if (auto w = out.write_file(display_path); !w) return unexpected(std::move(w).error());
      }
      return true;
    }
    return false;
  }
  if (options.quiet) return !options.files_without_match;
  if (options.files_without_match) return false;
  if (options.files_only) {
    if (auto w = out.write_file(display_path); !w) return unexpected(std::move(w).error());
    return true;
  }
  if (counting) {
    if (auto w = out.write_count(display_path, options.count_matches ? spans_counted : hits); !w) {
      return unexpected(std::move(w).error());
    }
    return true;
  }
  if (binary && !noted) {
    if (auto w = out.write_binary_note(display_path, file.nul_offset); !w) {
      return unexpected(std::move(w).error());
    }
  }
  return true;
}

}  // namespace

AppResult<bool> search_file(const FileRead& file, const PreparedSearch& search,
                            std::string_view display_path, FileOutput& out, bool explicit_file) {
  if (file.unmatchable) return false;
  if (file.storage == FileRead::Storage::Windowed) {
    // Only a line longer than read_opened found can outgrow the window's buffer.
    try {
      return search_windowed(file, search, display_path, out, explicit_file);
    } catch (const std::bad_alloc&) {
      return unexpected(AppError::of_one_file(zorvid_core::os_error_text(ENOMEM)));
    }
  }
  const SearchOptions& options = search.options();
  const matching::SearchMatcher& matcher = *search.matcher();
  const std::string_view text = file.text();
  const LossyFixups& fixups = file.fixups;
  const bool binary = file.is_binary && !options.text;
  std::uint64_t nul_source = 0;
  if (binary) {
    nul_source = to_source(fixups, file.nul_offset);
    // A binary file met in a walk is passed over and counted nowhere.
    if (!explicit_file && !options.binary) return false;
  }
  out.count_search(binary ? nul_source : to_source(fixups, text.size()));

  const matching::MatchOptions& match = search.match();
  auto found = matching::FileMatches::find(text, matcher, match);
  if (!found) {
    // Nothing of this file was written yet: the others are still searched.
    return unexpected(AppError::of_one_file(found.error().message()));
  }
  const matching::FileMatches& matches = *found;
  if (options.stats) out.count_matches(matches.match_count, matches.matched_lines);

  const bool no_hits = matches.hits.empty();
  if (no_hits) {
    if (options.include_zero && (options.count || options.count_matches) && !options.quiet) {
      if (auto w = out.write_count(display_path, 0); !w) return unexpected(std::move(w).error());
    }
  }
  if (!no_hits || (match.passthru && !binary)) {
    if (options.quiet) return !options.files_without_match;
    if (options.files_without_match) return false;
    if (options.files_only) {
      if (auto w = out.write_file(display_path); !w) return unexpected(std::move(w).error());
      return true;
    }
    if (options.count || options.count_matches) {
      std::uint64_t count = matches.hits.size();
      if (options.count_matches) {
        count = 0;
        for (const matching::LineHit& hit : matches.hits) {
          count += hit.span_count == 0 ? 1 : hit.span_count;
        }
      }
      if (auto w = out.write_count(display_path, count); !w) {
        return unexpected(std::move(w).error());
      }
      return true;
    }
    if (binary) {
      if (auto w = out.write_binary_note(display_path, nul_source); !w) {
        return unexpected(std::move(w).error());
      }
      if (!options.json) return true;
    }
    std::vector<output::Span> spans;
    std::vector<std::uint64_t> columns;
    auto row_writer = [&](const matching::LineRow& row) -> AppResult<void> {
      if (auto w = out.write_context_separator(display_path, row.line_number); !w) return w;
      if (row.kind == matching::LineRow::Kind::Context) {
        output::ContextLine line;
        line.path = display_path;
        line.text = row.text;
        line.line_number = row.line_number;
        line.absolute_offset = to_source(fixups, row.line_offset);
        line.term = row.term_len;
        return out.write_context_line(line);
      }
      spans.clear();
      for (const matching::Span& s : row.spans) spans.push_back({s.start, s.end});
      row_columns(row, columns);
      output::Match m;
      m.path = display_path;
      m.text = row.text;
      m.spans = spans;
      m.line_number = row.line_number;
      m.term = row.term_len;
      if (fixups.empty() && row.column_shifts.empty() && row.offset_shift == 0) {
        // The decoded text is the file's bytes: nothing to map.
        m.columns = columns;
        m.absolute_offset = row.offset;
        return out.write_match(m);
      }
      const SourcePositions source = to_source_positions(columns, row.column_shifts, row.offset,
                                                         row.offset_shift, row.line_offset, fixups);
      m.columns = source.columns;
      m.absolute_offset = source.offset;
      return out.write_match(m);
    };
    if (auto walked = matches.for_each(match, matcher, row_writer); !walked) {
      return unexpected(std::move(walked).error());
    }
    return !no_hits;
  }
  if (options.files_without_match) {
    if (!options.quiet) {
      if (auto w = out.write_file(display_path); !w) return unexpected(std::move(w).error());
    }
    return true;
  }
  return false;
}

}  // namespace zorvid::search
