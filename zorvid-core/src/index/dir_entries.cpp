#include "index/dir_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/mapped_file.h"
#include "index/evidence.h"
#include "index/meta.h"
#include "index/ondisk.h"
#include "index/path_index.h"

namespace zorvid_core {

namespace fs = std::filesystem;

namespace {

// Lookup entries read from the front of lookup.bin to see that it is laid out as one: a user's
// file fails within the first few, and the bound keeps the check cheap for a large index.
constexpr std::size_t kLookupEntriesChecked = 4096;

// The index files whose contents can be read for what they are, and the locks and backup
// directory that only an index's writers leave behind.
constexpr const char* kIndexFiles[] = {"meta.json", "files.bin",       "lookup.bin",
                                       "index.bin", "files-extra.bin", "filestamps.json"};
constexpr const char* kWriterMarks[] = {"build.lock", "serve.lock", ".retired"};

enum class Kind { File, Directory };

// The names an index directory holds, and what each must be.
std::optional<Kind> own_kind(const std::string& name) {
  static const std::set<std::string> kFiles = {"lookup.bin",      "index.bin",  "files.bin",
                                               "files-extra.bin", "meta.json",  "filestamps.json",
                                               "build.lock",      "serve.lock", kServerRecordFile};
  static const std::set<std::string> kDirectories = {
      ".reload-build", ".filename-index-staging", ".stale-delta", ".stale-merge", ".flush-staging",
      ".retired",      kIndexBuildStaging};
  if (kFiles.count(name) != 0) return Kind::File;
  if (kDirectories.count(name) != 0) return Kind::Directory;
  if (name.starts_with("spill-") && name.ends_with(".tmp")) return Kind::Directory;
  return std::nullopt;
}

std::string unlike(const std::string& name, const std::string& why) {
  return "which does not read as an index's " + name + " (" + why + ")";
}

// Reads exactly `size` bytes at `offset`; false when the file holds fewer.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Opened {
  ScopedFd fd;
  std::uint64_t size = 0;
};

Expected<Opened, std::string> open_file(const fs::path& path) {
  auto fd = ScopedFd::open_read(path);
  if (!fd) return unexpected(fd.error().payload());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return unexpected(os_error_text(errno));
  return Opened{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

// lookup.bin: whole 16-byte entries; the first run starts at offset 0, the runs follow one
// another in strictly ascending trigram order, each with at least one posting. Returns where
// the last run ends, which is the size of its index.bin.
Expected<std::uint64_t, std::string> lookup_end(const fs::path& path) {
  auto file = open_file(path);
  if (!file) return unexpected(file.error());
  if (file->size % kLookupEntrySize != 0) {
    return unexpected("its size " + std::to_string(file->size) + " is not a multiple of " +
                      std::to_string(kLookupEntrySize));
  }
  const std::uint64_t entries = file->size / kLookupEntrySize;
  if (entries == 0) return std::uint64_t{0};
  auto check = [](const LookupEntry& e) { return e.trigram <= 0xFFFFFF && e.count != 0; };
  const auto front =
      static_cast<std::size_t>(std::min<std::uint64_t>(entries, kLookupEntriesChecked));
  std::vector<std::uint8_t> bytes(front * kLookupEntrySize);
  if (!read_at(file->fd.get(), 0, bytes.data(), bytes.size()))
    return unexpected(std::string("short read"));
  std::uint64_t next_offset = 0;
  std::optional<std::uint32_t> previous;
  for (std::size_t i = 0; i < front; ++i) {
    const LookupEntry e = ondisk::decode_lookup_entry(bytes.data() + i * kLookupEntrySize);
    if (!check(e) || e.offset != next_offset || (previous && e.trigram <= *previous)) {
      return unexpected("entry " + std::to_string(i) + " is not a run of postings");
    }
    previous = e.trigram;
    next_offset = e.offset + std::uint64_t{e.count} * kPostingSize;
  }
  if (entries == front) return next_offset;
  std::array<std::uint8_t, kLookupEntrySize> last_bytes{};
  if (!read_at(file->fd.get(), file->size - kLookupEntrySize, last_bytes.data(),
               last_bytes.size())) {
    return unexpected(std::string("short read"));
  }
  const LookupEntry last = ondisk::decode_lookup_entry(last_bytes.data());
  if (!check(last) || last.trigram <= *previous || last.offset < next_offset) {
    return unexpected(std::string("its last entry is not a run of postings"));
  }
  return last.offset + std::uint64_t{last.count} * kPostingSize;
}

std::optional<std::string> check_lookup(const fs::path& dir) {
  auto end = lookup_end(dir / "lookup.bin");
  if (!end) return unlike("lookup.bin", end.error());
  return std::nullopt;
}

// index.bin: exactly as long as the runs of the lookup.bin beside it say. Without a lookup.bin
// nothing ties it to an index, so only an empty one counts.
std::optional<std::string> check_postings(const fs::path& dir) {
  auto file = open_file(dir / "index.bin");
  if (!file) return unlike("index.bin", file.error());
  struct stat st {};
  if (::lstat((dir / "lookup.bin").c_str(), &st) != 0) {
    if (file->size == 0) return std::nullopt;
    return unlike("index.bin", "there is no lookup.bin beside it");
  }
  auto end = lookup_end(dir / "lookup.bin");
  if (!end) return std::nullopt;  // lookup.bin is refused on its own
  if (*end != file->size) {
    return unlike("index.bin", "its size " + std::to_string(file->size) +
                                   " is not where the runs of lookup.bin end, " +
                                   std::to_string(*end));
  }
  return std::nullopt;
}

// files.bin: empty (the server's empty index), the header of the current layout, or the older
// headerless layout read whole: entries that end with the file, ids exactly 0 .. n-1.
std::optional<std::string> check_file_table(const fs::path& dir) {
  auto file = open_file(dir / "files.bin");
  if (!file) return unlike("files.bin", file.error());
  if (file->size == 0) return std::nullopt;
  std::array<std::uint8_t, kFileTableHeaderSize> head{};
  const std::size_t head_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file->size, head.size()));
  if (!read_at(file->fd.get(), 0, head.data(), head_size)) return unlike("files.bin", "short read");
  auto body = ondisk::file_table_body(std::span<const std::uint8_t>(head.data(), head_size));
  if (!body) return unlike("files.bin", body.error().display());
  if (head_size == kFileTableHeaderSize && body->size() == 0) return std::nullopt;  // the header
  auto bytes = read_whole_file(dir / "files.bin");
  if (!bytes) return unlike("files.bin", bytes.error().payload());
  const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                          bytes->size());
  std::vector<bool> seen;
  std::uint64_t count = 0;
  auto walked =
      ondisk::for_each_file_entry(all, [&](std::uint32_t id, std::string_view raw) -> Result<void> {
        // Each entry takes at least 7 bytes, so no id of a table reaches the file's size.
        if (raw.empty() || id >= all.size()) return unexpected(Error::index_corrupted("bad entry"));
        if (seen.size() <= id) seen.resize(id + 1, false);
        if (seen[id]) return unexpected(Error::index_corrupted("repeated file id"));
        seen[id] = true;
        ++count;
        return {};
      });
  if (!walked || count != seen.size()) {
    return unlike("files.bin", "no header, and its entries are not a file table");
  }
  return std::nullopt;
}

std::optional<std::string> check_meta(const fs::path& dir) {
  auto meta = IndexMeta::load(dir);
  if (!meta) return unlike("meta.json", meta.error().display());
  return std::nullopt;
}

std::optional<std::string> check_extra_paths(const fs::path& dir) {
  auto extra = read_filename_index(dir);
  if (!extra) return unlike("files-extra.bin", extra.error().display());
  return std::nullopt;
}

// serve.json: what a server writes and nothing else, an object of exactly its process id and
// its port. A record is a few dozen bytes; a larger file was not written by a server.
std::optional<std::string> check_server_record(const fs::path& dir) {
  constexpr std::uint64_t kMaxRecordBytes = 4096;
  auto text = read_whole_file(dir / kServerRecordFile, kMaxRecordBytes);
  if (!text) return unlike(kServerRecordFile, text.error().payload());
  const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
  if (record.is_discarded()) return unlike(kServerRecordFile, "not JSON");
  const auto member_within = [&record](const char* name, std::uint64_t max) {
    const auto it = record.find(name);
    return it != record.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= max;
  };
  if (!record.is_object() || record.size() != 2 ||
      !member_within("pid", std::numeric_limits<std::uint32_t>::max()) ||
      !member_within("port", std::numeric_limits<std::uint16_t>::max())) {
    return unlike(kServerRecordFile, "not a server's record of its pid and port");
  }
  return std::nullopt;
}

std::optional<std::string> check_evidence(const fs::path& dir) {
  auto evidence = read_file_evidence(dir);
  if (!evidence) return unlike("filestamps.json", evidence.error().display());
  return std::nullopt;
}

// Nothing when the index file `name` of `dir` reads as that file, else why not.
std::optional<std::string> check_contents(const fs::path& dir, const std::string& name) {
  if (name == "meta.json") return check_meta(dir);
  if (name == "files.bin") return check_file_table(dir);
  if (name == "lookup.bin") return check_lookup(dir);
  if (name == "index.bin") return check_postings(dir);
  if (name == "files-extra.bin") return check_extra_paths(dir);
  if (name == "filestamps.json") return check_evidence(dir);
  if (name == kServerRecordFile) return check_server_record(dir);
  return std::nullopt;  // the locks: regular files
}

// The entry's lstat, or nothing when it is not there (or cannot be examined).
std::optional<struct stat> entry_stat(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Whether `name` is one the program gives what it writes inside its own directories: index files
// and locks, spill directories, a spill directory's segments "seg-{n}.bin", and the backups,
// commit markers and journals of ".retired".
bool written_inside(const std::string& name) {
  if (own_kind(name)) return true;
  if (name.starts_with("seg-") && name.ends_with(".bin")) return true;
  return name.starts_with("generation-") || name.starts_with("committed-") ||
         name.starts_with("publishing-");
}

// How deep below one of its directories the program writes: a staging directory holds spill
// directories, ".retired" holds generation directories, and these hold files.
constexpr int kWrittenDepth = 2;

// What a directory holds that the program does not write there: the first such entry, as a
// path below the directory, or the error that kept it from being listed.
struct Stranger {
  std::string entry;
  int error = 0;
};

// The first entry below `dir` (examined without following links) that the program would not
// have written there, looking `depth` directories deep.
std::optional<Stranger> stranger_below(const fs::path& dir, int depth) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!written_inside(name)) return Stranger{name};
    const std::optional<struct stat> st = entry_stat(it->path());
    if (!st || !S_ISDIR(st->st_mode)) continue;
    if (depth == 0) return Stranger{name};
    if (std::optional<Stranger> deeper = stranger_below(it->path(), depth - 1)) {
      if (deeper->error == 0) deeper->entry = name + "/" + deeper->entry;
      return deeper;
    }
  }
  if (ec) return Stranger{{}, ec.value()};
  return std::nullopt;
}

// A directory with one of the program's names is its own when all it holds is what the program
// writes there (an empty one included): a user's directory that happens to bear the name of a
// staging, backup or spill directory is never removed with what it holds.
std::optional<std::string> check_written_directory(const fs::path& dir, const std::string& name) {
  const std::optional<Stranger> stranger = stranger_below(dir / name, kWrittenDepth);
  if (!stranger) return std::nullopt;
  if (stranger->error != 0) return unlike(name, os_error_text(stranger->error));
  return unlike(name, "it holds \"" + stranger->entry + "\"");
}

}  // namespace

bool index_entry_name(const std::string& name) { return own_kind(name).has_value(); }

bool shows_an_index(const fs::path& index_dir) {
  for (const char* name : kWriterMarks) {
    if (entry_stat(index_dir / name) &&
        !foreign_index_entry(index_dir, name, IndexFileCheck::Contents)) {
      return true;
    }
  }
  for (const char* name : kIndexFiles) {
    // An empty file says nothing of who wrote it.
    const auto st = entry_stat(index_dir / name);
    if (st && S_ISREG(st->st_mode) && st->st_size > 0 && !check_contents(index_dir, name)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> foreign_index_entry(const fs::path& index_dir, const std::string& name,
                                               IndexFileCheck check) {
  const std::optional<Kind> kind = own_kind(name);
  if (!kind) return "which is not part of an index";
  struct stat st {};
  if (::lstat((index_dir / name).c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;  // gone since the directory was listed
    return unlike(name, os_error_text(errno));
  }
  if (*kind == Kind::Directory) {
    if (!S_ISDIR(st.st_mode)) return unlike(name, "not a directory");
    if (check == IndexFileCheck::Contents) return check_written_directory(index_dir, name);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return unlike(name, "not a regular file");
  if (check == IndexFileCheck::Contents) return check_contents(index_dir, name);
  return std::nullopt;
}

}  // namespace zorvid_core
