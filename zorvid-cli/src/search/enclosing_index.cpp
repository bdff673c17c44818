/*
 * Climbs from a directory through its ancestors to the nearest one with an acceptable index, then
 * turns what that index holds of the directory into text for the user. Each message function
 * starts with find_enclosing_index, and enclosing_coverage decides between a message and silence.
 * The message functions return their text rather than print it, and an empty optional means there
 * is nothing to say. No state is kept between calls, so each one looks at the file system afresh.
 */
#include "search/enclosing_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/mapped_file.h"
#include "index/meta.h"
#include "rpc/serve_info.h"
#include "search/search_paths.h"
#include "text/encoding.h"

namespace zorvid::search {

namespace {

// With these flags a link is described as itself, so it fails the S_ISDIR and S_ISREG tests below
// whatever it points to.
constexpr int kLookOnly = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

// For message text only: the file system calls here take the path itself, not this converted form.
std::string shown(const fs::path& path) {
  return strip_verbatim_prefix(zorvid_core::lossy_utf8_into(path.native(), nullptr));
}

// Strictly later, so equal times give false. Nanoseconds count only within the same second: {5 s,
// 900 ns} is not later than {6 s, 100 ns}.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The index in `holder`'s ".zorvid", when that is a directory of the user or of `holder`'s
// owner with a regular lookup.bin. Most directories have no ".zorvid": one stat finds that.
std::optional<EnclosingIndex> index_in(const fs::path& holder, uid_t user) {
  const fs::path index_dir = holder / ".zorvid";
  struct stat seen {};
  if (::fstatat(AT_FDCWD, index_dir.c_str(), &seen, kLookOnly) != 0 || !S_ISDIR(seen.st_mode)) {
    return std::nullopt;
  }
  // Looked at again through descriptors, so that what is checked is what was found.
  const zorvid_core::ScopedFd holder_fd(
      ::open(holder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!holder_fd.valid()) return std::nullopt;
  // Opened relative to holder_fd, so the two owners compared below belong to a directory and its
  // own entry even if the path is renamed meanwhile. O_PATH needs no read permission on the
  // directory, and fstat and fstatat accept such a descriptor.
  const zorvid_core::ScopedFd index_fd(
      ::openat(holder_fd.get(), ".zorvid", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!index_fd.valid()) return std::nullopt;
  struct stat holder_st {};
  struct stat index_st {};
  if (::fstat(holder_fd.get(), &holder_st) != 0 || ::fstat(index_fd.get(), &index_st) != 0) {
    return std::nullopt;
  }
  // For user 1000 and a holder owned by 0, a ".zorvid" owned by 1000 or 0 passes and one owned by
  // 65534 does not.
  if (index_st.st_uid != user && index_st.st_uid != holder_st.st_uid) return std::nullopt;
  struct stat lookup {};
  // Only the file type is tested, so an empty lookup.bin still counts as an index here.
  if (::fstatat(index_fd.get(), "lookup.bin", &lookup, kLookOnly) != 0 ||
      !S_ISREG(lookup.st_mode)) {
    return std::nullopt;
  }
  return EnclosingIndex{holder, index_dir, lookup.st_mtim};
}

// When the lookup.bin of `index_dir` was last written; nothing when it cannot be looked at.
std::optional<timespec> built_at(const fs::path& index_dir) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, (index_dir / "lookup.bin").c_str(), &st, kLookOnly) != 0) {
    return std::nullopt;
  }
  return st.st_mtim;
}

// Any presence other than None counts, an Unproven one included.
bool served(const EnclosingIndex& found) {
  return serve::find_server(found.index_dir).kind != serve::ServerPresence::Kind::None;
}

}  // namespace

std::optional<EnclosingIndex> find_enclosing_index(const fs::path& dir) {
  // Climbing a relative path would end at an empty path and miss the directories above the working
  // directory.
  if (!dir.is_absolute()) return std::nullopt;
  const uid_t user = ::geteuid();
  fs::path holder = dir;
  // "/" has no relative part: the look ends there.
  while (holder.has_relative_path()) {
    // Stepping up before looking keeps the directory's own index out: "/a/b" looks in "/a", then
    // in "/". A trailing slash would make the first parent the directory itself, hence the need
    // for a canonical path.
    holder = holder.parent_path();
    if (auto found = index_in(holder, user)) return found;
  }
  return std::nullopt;
}

EnclosingCoverage enclosing_coverage(const EnclosingIndex& found, const fs::path& dir) {
  // Without its metadata an index says nothing of the tree it describes.
  if (!zorvid_core::IndexMeta::load(found.index_dir)) return EnclosingCoverage::OtherTree;
  const IndexPlace place = place_in_index(found.index_dir, dir);
  if (place.kind != IndexPlace::Kind::Within) return EnclosingCoverage::OtherTree;
  // Asked only once the directory is known to lie within the index's tree.
  return target_left_out(place, found.index_dir) ? EnclosingCoverage::LeavesOut
                                                 : EnclosingCoverage::Covers;
}

std::optional<std::string> enclosing_index_note(const fs::path& dir) {
  const std::optional<EnclosingIndex> found = find_enclosing_index(dir);
  if (!found) return std::nullopt;
  const std::string index = shown(found->index_dir);
  // OtherTree leaves the switch for the empty result below. With no default case, compilers can
  // point out an enumerator that is not handled.
  switch (enclosing_coverage(*found, dir)) {
    case EnclosingCoverage::Covers:
      return "note: the tree above has an index at " + index +
             " that covers this directory: pass `--index-path " + index +
             "` to search with it (and with its server, when one runs) instead of building "
             "another index here\n";
    case EnclosingCoverage::LeavesOut:
      return "note: the index of the tree above, " + index +
             ", leaves this directory out: it is scanned with `--index-path " + index + "` too\n";
    case EnclosingCoverage::OtherTree:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> enclosing_index_status(const fs::path& dir) {
  const std::optional<EnclosingIndex> found = find_enclosing_index(dir);
  if (!found) return std::nullopt;
  const std::string index = shown(found->index_dir);
  const std::string target = shown(dir);
  switch (enclosing_coverage(*found, dir)) {
    case EnclosingCoverage::Covers:
      // The directory's own index path is composed, not looked up: the caller must already know
      // that no index there answers, since the text says queries scan.
      return "Searches of " + target + " use only " + shown(dir / ".zorvid") +
             " (queries scan); the index of the tree above, " + index +
             ", covers it: pass `--index-path " + index + "` to search with that index (`zorvid " +
             "status --index-path " + index + " " + target + "` reports on it).\n";
    case EnclosingCoverage::LeavesOut:
      return "The index of the tree above, " + index + ", leaves " + target +
             " out (queries scan).\n";
    case EnclosingCoverage::OtherTree:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> nested_index_warning(const fs::path& dir,
                                                const fs::path& own_index_dir) {
  const std::optional<EnclosingIndex> found = find_enclosing_index(dir);
  if (!found) return std::nullopt;
  // A server is reason enough to warn, so build times are compared only without one.
  const bool kept_by_server = served(*found);
  bool older = false;
  if (!kept_by_server) {
    const std::optional<timespec> own = built_at(own_index_dir);
    // A nested index whose time cannot be read is not called older. With builds at 100 s here and
    // 200 s above, the warning applies; with both at 100 s it does not.
    older = own && later(found->built, *own);
  }
  // Leaving here spares the usual case the metadata load in enclosing_coverage.
  if (!kept_by_server && !older) return std::nullopt;
  // An enclosing index that leaves the directory out has nothing to offer in its place.
  if (enclosing_coverage(*found, dir) != EnclosingCoverage::Covers) return std::nullopt;
  const std::string own = shown(own_index_dir);
  const std::string index = shown(found->index_dir);
  if (kept_by_server) {
    return "warning: " + own + " answers as of its build: it lies inside " + shown(found->root) +
           ", whose server keeps " + index + " current, not this index; pass `--index-path " +
           index + "` to search with that server\n";
  }
  return "warning: " + own + " answers as of its build, which is older than the index of the " +
         "tree above, " + index + " (builds of " + shown(found->root) +
         " leave it alone); pass `--index-path " + index +
         "` to search with that index, or run `zorvid index` here again\n";
}

std::optional<std::string> nested_build_note(const fs::path& root) {
  const std::optional<EnclosingIndex> found = find_enclosing_index(root);
  if (!found) return std::nullopt;
  const EnclosingCoverage coverage = enclosing_coverage(*found, root);
  // Only Covers and LeavesOut remain after this, which is why the plain else below can stand for
  // LeavesOut.
  if (coverage == EnclosingCoverage::OtherTree) return std::nullopt;
  const std::string tree = shown(found->root);
  const std::string index = shown(found->index_dir);
  // Starts with a comma because both endings of the note splice it in mid-sentence.
  const std::string server =
      served(*found) ? ", and the server running for " + tree + " does not keep it current"
                     : ", and a server of " + tree + " would not keep it current";
  // Ends in "which " so that either branch continues with its verb, "covers" or "leaves".
  std::string note = "note: " + tree + " above has an index of its own, " + index + ", which ";
  if (coverage == EnclosingCoverage::Covers) {
    note += "covers " + shown(root) + ": searches of " + shown(root) +
            " now answer from this index as of this build, which builds of " + tree +
            " leave alone" + server + "; search with `--index-path " + index +
            "` to use the tree's index instead\n";
  } else {
    note += "leaves " + shown(root) + " out: builds of " + tree + " leave this index alone" +
            server + "; run `zorvid index` here again after changes\n";
  }
  return note;
}

}  // namespace zorvid::search
