#include "serve_protocol/noted_changes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "serve_state/within_root.h"

namespace zorvid::serve {

namespace {

namespace fs = std::filesystem;

// The files found, by text; a file reached twice (a noted file below a noted directory) once.
using Found = std::map<std::string, std::string>;

// Lists the directory `dir` and those below it as watch_new_subtree does: directories and
// regular files by their own types (a link is neither), nothing the exclude names or the
// ignore rules skip, nothing under the index directory. A directory that cannot be listed is
// passed over, as the watcher passes it over.
void list_arrived_dir(ServerState& state, const fs::path& dir, Found& found) {
  std::vector<fs::path> pending = {dir};
  while (!pending.empty()) {
    const fs::path path = std::move(pending.back());
    pending.pop_back();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path child = path / name;
      if (is_within(state.index_dir, child)) continue;
      const auto child_rel = relative_text(state.root, child);
      if (!child_rel) continue;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!state.watcher_skips(*child_rel, true)) pending.push_back(child);
      } else if (S_ISREG(st.st_mode)) {
        if (!state.watcher_skips(*child_rel, false) &&
            state.holds_content_of(*child_rel, static_cast<std::uint64_t>(st.st_size))) {
          found.emplace(*child_rel, child.native());
        }
      }
    }
    ::closedir(listing);
  }
}

// One noted path: a regular file as it is now, or the tree of a directory that came in.
void add_noted_path(ServerState& state, const ChangeLedger::Change& change, Found& found) {
  if (is_within(state.index_dir, change.path)) return;
  const auto rel = relative_text(state.root, change.path);
  if (!rel || rel->empty()) return;
  struct stat st {};
  if (::lstat(change.path.c_str(), &st) != 0) return;  // gone: its indexed self opens nothing
  if (S_ISREG(st.st_mode)) {
    if (!state.watcher_skips(*rel, false) &&
        state.holds_content_of(*rel, static_cast<std::uint64_t>(st.st_size))) {
      found.emplace(*rel, change.path.native());
    }
  } else if (S_ISDIR(st.st_mode) && change.structural &&
             is_contained_dir(state.root, change.path) && !state.watcher_skips(*rel, true)) {
    list_arrived_dir(state, change.path, found);
  }
}

// Records the dot-named paths of `rel` and its directories, as the watcher records them.
void record_hidden(ServerState& state, const std::string& rel,
                   zorvid_core::PathVisibility& hidden) {
  auto matcher = state.ignore_matcher.read();
  const zorvid_core::IgnoreMatcher* rules = matcher->has_value() ? &**matcher : nullptr;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    if (rel[start] == '.') {
      const bool is_dir = slash != std::string::npos;
      hidden.record(std::string_view(rel).substr(0, is_dir ? slash : rel.size()), is_dir, rules);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

}  // namespace

bool NotedFiles::covers(std::string_view path) const {
  if (changed.empty()) return false;
  for (std::string_view prefix = path;;) {
    if (changed.contains(prefix)) return true;
    const std::size_t slash = prefix.rfind('/');
    if (slash == std::string_view::npos) return false;
    prefix = prefix.substr(0, slash);
  }
}

NotedFiles noted_files(ServerState& state) {
  NotedFiles out;
  ChangeLedger::Snapshot snapshot = state.changes.snapshot();
  out.cache_current =
      snapshot.complete && state.watcher_active.load() && !state.refresh.polling->load();
  if (snapshot.changes.empty()) return out;
  Found found;
  for (const ChangeLedger::Change& change : snapshot.changes) {
    auto rel = relative_text(state.root, change.path);
    if (rel && !rel->empty()) out.changed.insert(std::move(*rel));
    add_noted_path(state, change, found);
  }
  out.files.reserve(found.size());
  for (auto& [rel, full] : found) {
    record_hidden(state, rel, out.hidden);
    out.texts.insert(rel);
    out.files.push_back(NotedFile{rel, std::move(full)});
  }
  return out;
}

}  // namespace zorvid::serve
