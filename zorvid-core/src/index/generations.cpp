/*
 * Hands out backup directories for replaced index files and later deletes the ones that were
 * committed. An id built from the process id and a counter ties each generation directory to its
 * marker file, and a caller runs create first and commit second. cleanup_retired then lists the
 * names, reads the id out of each marker, deletes the generation with that id and removes the
 * marker last, so the next run can pick up a cleanup that stopped halfway. Apart from the counter,
 * all state lives on disk.
 */
#include "index/generations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/messages.h"

namespace zorvid_core::index_cleanup {

namespace {

// Shared by all threads; fetch_add gives each caller its own number. It restarts at 0 in every
// process, so a reused process id can meet old names, which create steps over.
std::atomic<std::uint64_t> g_next_generation{0};

constexpr const char* kGenerationFiles[] = {"index.bin",       "lookup.bin",      "files.bin",
                                            "files-extra.bin", "filestamps.json", "meta.json"};

// One or more ASCII digits after at most one "+", within `max`.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit can't pass max or wrap. With max 4294967295
    // and value 429496729, digit 5 passes (4294967290 / 10 = 429496729), but digit 6 gives
    // 429496728 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The id of a marker name "committed-A-B" (A u32, B u64), else none.
std::optional<std::string> marker_id(std::string_view name) {
  constexpr std::string_view prefix = "committed-";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view id = name.substr(prefix.size());
  // Splits at the first dash: "12-3" gives "12" and "3". In "12-3-4" the second part is "3-4",
  // which read_decimal refuses because of the dash.
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!read_decimal(id.substr(0, dash), 0xffffffffu) ||
      !read_decimal(id.substr(dash + 1), UINT64_MAX)) {
    return std::nullopt;
  }
  // Returned as spelled, not rebuilt from the numbers, because the generation's name must match it
  // character for character.
  return std::string(id);
}

std::string text_of(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::error_code os_code(int code) { return std::error_code(code, std::system_category()); }

}  // namespace

Expected<BackupDir, std::error_code> BackupDir::create(const fs::path& index_dir) {
  const fs::path retired = index_dir / kRetiredDir;
  std::error_code ec;
  fs::create_directories(retired, ec);
  if (ec) return unexpected(ec);
  // create_directories accepts a link that leads to a directory, so the entry itself is checked
  // with lstat.
  struct stat retired_st {};
  if (::lstat(retired.c_str(), &retired_st) != 0) return unexpected(os_code(errno));
  if (!S_ISDIR(retired_st.st_mode)) return unexpected(os_code(ENOTDIR));
  for (;;) {
    const std::string id =
        std::to_string(::getpid()) + "-" + std::to_string(g_next_generation.fetch_add(1));
    BackupDir out{retired / ("generation-" + id), retired / ("committed-" + id)};
    struct stat st {};
    // A leftover marker rules the id out even when its directory is gone; otherwise the new
    // generation would count as committed from the start and the next cleanup would delete it.
    if (::lstat(out.marker.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return unexpected(std::error_code(errno, std::system_category()));
    if (::mkdir(out.dir.c_str(), 0777) == 0) return out;
    if (errno == EEXIST) continue;
    return unexpected(std::error_code(errno, std::system_category()));
  }
}

Expected<void, std::error_code> BackupDir::commit() const {
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));
  ::close(fd);
  return {};
}

Expected<std::vector<std::string>, std::error_code> list_retired(const fs::path& index_dir) {
  const fs::path retired = index_dir / kRetiredDir;
  const int fd = ::open(retired.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(os_code(errno == ELOOP ? ENOTDIR : errno));
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // Saved first because close may overwrite errno. Once fdopendir succeeds, the descriptor
    // belongs to the listing and closedir releases it.
    const int code = errno;
    ::close(fd);
    return unexpected(os_code(code));
  }
  std::vector<std::string> names;
  int code = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      code = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  if (code != 0) return unexpected(os_code(code));
  return names;
}

Expected<void, std::error_code> remove_generation(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return unexpected(std::error_code(errno, std::system_category()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  for (const char* name : kGenerationFiles) {
    // A missing file is passed over, so a generation that holds only some of the files, or was
    // partly deleted earlier, can still be finished.
    if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT) {
      return unexpected(std::error_code(errno, std::system_category()));
    }
  }
  if (::rmdir(dir.c_str()) != 0) {
    return unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

void cleanup_retired(const fs::path& index_dir) {
  const fs::path retired = index_dir / kRetiredDir;
  auto names = list_retired(index_dir);
  if (!names) {
    if (names.error() != std::errc::no_such_file_or_directory) {
      write_trace("[trace] warning: could not list retired indexes in " + retired.string() + ": " +
                  text_of(names.error()) + "\n");
    }
    return;
  }
  for (const std::string& name : *names) {
    const auto id = marker_id(name);
    if (!id) continue;
    const fs::path marker = retired / name;
    std::error_code type_ec;
    const fs::file_status status = fs::symlink_status(marker, type_ec);
    if (type_ec) {
      write_trace("[trace] warning: could not clean retired indexes in " + retired.string() + ": " +
                  text_of(type_ec) + "\n");
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    const fs::path generation = retired / ("generation-" + *id);
    auto removed = remove_generation(generation);
    // The marker goes only once the generation is gone. In the reverse order, a stop in between
    // would leave a generation without a marker, which no later cleanup would touch.
    if (removed || removed.error() == std::errc::no_such_file_or_directory) {
      if (::unlink(marker.c_str()) != 0) {
        write_trace("[trace] warning: could not clean retired indexes in " + retired.string() +
                    ": " + text_of(os_code(errno)) + "\n");
      }
      continue;
    }
    std::string why = text_of(removed.error());
    if (removed.error() == std::errc::invalid_argument) {
      why = "not an index backup directory: " + generation.string();
    }
    write_trace("[trace] retired index cleanup deferred for " + generation.string() + ": " + why +
                "\n");
  }
}

void cleanup_staging(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    write_trace("[trace] warning: index staging cleanup deferred for " + dir.string() + ": " +
                text_of(ec) + "\n");
  }
}

}  // namespace zorvid_core::index_cleanup
