// The module's walks run the directory walker (dir_walk.h) with visitors that collect what
// each walk returns; every worker thread fills its own buffers and hands them over when its
// work ends, so the walk's threads share nothing else.
#include "discovery/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/messages.h"
#include "base/thread_pool.h"
#include "text/encoding.h"

namespace zorvid_core {

namespace {

// The components of a path with "." and empty components dropped; a leading "/" is kept as a
// component of its own so that absolute and relative paths never compare equal.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, whose storage must outlive them. ".." is kept as an ordinary
  // component and not resolved. For example "/a//./b/" gives "/", "a" and "b".
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t pos = 0;
  // After the last part `pos` is path.size() + 1, which ends the loop. A trailing slash costs one
  // more round with an empty part, which is dropped.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = slash + 1;
  }
  return out;
}

}  // namespace

std::size_t walk_thread_count(std::optional<std::size_t> threads) {
  // A requested count is raised to at least one but has no upper bound: 32 stays 32, while by
  // default a machine with 32 processors gets 12 threads.
  if (threads) return std::max<std::size_t>(1, *threads);
  return std::min<std::size_t>(available_processors(), 12);
}

// Judges by the name alone and never opens the file. Just the last extension counts, so "x.tar.gz"
// is looked up as "gz".
bool is_binary_extension(std::string_view path) {
  static constexpr std::array<std::string_view, 65> kBinary = {
      "png", "jpg", "jpeg", "gif",   "bmp", "ico",  "webp", "tiff", "tif",    "psd",    "mp3",
      "mp4", "avi", "mkv",  "mov",   "wav", "flac", "ogg",  "wma",  "aac",    "m4a",    "webm",
      "zip", "tar", "gz",   "bz2",   "xz",  "zst",  "7z",   "rar",  "lz4",    "lzma",   "cab",
      "exe", "dll", "so",   "dylib", "obj", "o",    "a",    "lib",  "pdb",    "wasm",   "class",
      "jar", "pyc", "pyo",  "beam",  "pdf", "doc",  "docx", "xls",  "xlsx",   "ppt",    "pptx",
      "ttf", "otf", "woff", "woff2", "eot", "bin",  "dat",  "db",   "sqlite", "sqlite3"};
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (name == "..") return false;
  std::size_t dot = name.rfind('.');
  // A leading dot makes a hidden name, not an extension: ".db" is not binary, "x.db" is.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  // Seven is the length of the longest entry, "sqlite3". The limit also keeps the loop below
  // inside `lower`, so a longer entry in the table needs both numbers raised.
  if (ext.empty() || ext.size() > 7) return false;
  char lower[8];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char ch = ext[i];
    if (static_cast<unsigned char>(ch) >= 0x80) return false;  // only ASCII names can match
    // Lower-cases by hand, independent of the locale, because the table is in lower case: "PNG"
    // matches "png".
    lower[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  std::string_view key(lower, ext.size());
  return std::find(kBinary.begin(), kBinary.end(), key) != kBinary.end();
}

std::string display_ignore_error(const IgnoreError& error, std::string_view root) {
  if (error.path.empty()) return error.display();
  const std::string full = error.path.string();
  std::string_view shown = full;
  // The path with the root removed, component-wise; the whole path when outside the root.
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  // The character after the root must be a slash, so root "/a/b" shortens "/a/b/c" to "c" but
  // leaves "/a/bc/d" alone. The root "/" ends in the slash itself, hence the second alternative.
  if (!r.empty() && shown.size() > r.size() && shown.substr(0, r.size()) == r &&
      (shown[r.size()] == '/' || r.back() == '/')) {
    shown.remove_prefix(r.size());
    while (!shown.empty() && shown.front() == '/') shown.remove_prefix(1);
  } else if (shown == r) {
    // A path equal to the root leaves nothing to show, so the message then starts with ": ".
    shown = std::string_view();
  }
  std::string text(shown);
  static constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  static constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix is tested first because it begins with the shorter one. "\\?\UNC\srv\share"
  // becomes "\\srv\share", and "\\?\C:\x" becomes "C:\x".
  if (text.starts_with(kUnc)) {
    text = "\\\\" + text.substr(kUnc.size());
  } else if (text.starts_with(kVerbatim)) {
    text = text.substr(kVerbatim.size());
  }
  return text + ": " + error.inner_display();
}

}  // namespace zorvid_core

// ---------------------------------------------------------------------------------------------
// The module's walks.

namespace zorvid_core {

namespace {

// The entries a walk drops because they lie at or below one of the skip paths, compared
// component by component.
class SkipPaths {
 public:
  // Rewrites skip paths relative to the root. With root "/w/p", the skip path "/w/p/out/x" is kept
  // as "out/x", "/w" covers the root and sets `all_`, and "/w/q" lies elsewhere and is dropped.
  // The comparison is purely textual, with no links resolved.
  SkipPaths(std::string_view root, const std::vector<std::string>& skip_paths) {
    const auto r = components(root);
    for (const auto& s : skip_paths) {
      const auto c = components(s);
      if (c.size() <= r.size() && std::equal(c.begin(), c.end(), r.begin())) {
        all_ = true;
      } else if (c.size() > r.size() && std::equal(r.begin(), r.end(), c.begin())) {
        std::string rel;
        for (std::size_t i = r.size(); i < c.size(); ++i) {
          if (!rel.empty()) rel += '/';
          rel += c[i];
        }
        rels_.push_back(std::move(rel));
      }
    }
  }
  // The root itself is dropped: the walk yields nothing.
  bool all() const { return all_; }
  // The next character must be a slash or the end, so "out" matches "out" and "out/x" but not
  // "output".
  bool matches(std::string_view rel) const {
    for (const auto& r : rels_) {
      if (rel.size() >= r.size() && rel.substr(0, r.size()) == r &&
          (rel.size() == r.size() || rel[r.size()] == '/')) {
        return true;
      }
    }
    return false;
  }

 private:
  bool all_ = false;
  std::vector<std::string> rels_;
};

// One list of a walk, handed over by its visitors as they end. Each visitor gives up its whole
// buffer under the lock, which takes no longer than a move of the vector, so the visitors that
// end together do not wait on each other while one copies its entries over; the buffers are
// joined into one list once the walk is over.
template <typename T>
class HandedOver {
 public:
  void add(std::vector<T>& from) {
    // Empty buffers leave no part behind, so a list filled by a single visitor reaches the short
    // path of join().
    if (from.empty()) return;
    {
      std::lock_guard lock(mutex_);
      parts_.push_back(std::move(from));
    }
    // A moved-from vector is valid but its content is unspecified; clearing it makes the buffer
    // reusable. It belongs to the caller, so no lock is needed.
    from.clear();
  }

  // The buffers one after another, in the order they were handed over.
  std::vector<T> join() {
    std::lock_guard lock(mutex_);
    // A single buffer is returned as it is, without moving its elements one by one.
    if (parts_.size() == 1) {
      std::vector<T> only = std::move(parts_.front());
      parts_.clear();
      return only;
    }
    // Summing the sizes first lets the joined list be allocated once.
    std::size_t total = 0;
    for (const auto& part : parts_) total += part.size();
    std::vector<T> out;
    out.reserve(total);
    for (auto& part : parts_) {
      out.insert(out.end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
    }
    parts_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<T>> parts_;
};

// Collections shared by the visitors of one walk; each visitor fills its own buffers and
// hands them over when its thread's work ends.
struct SharedLists {
  // Guards `visibility`, which has no lock of its own. The HandedOver lists bring their own
  // mutexes.
  std::mutex visibility_mutex;
  HandedOver<std::string> files, all_files, gitignore_files, dot_ignore_files, repo_roots;
  HandedOver<UnreadableEntry> failures;
  HandedOver<LinkLoop> loops;
  HandedOver<FileMeta> metas;
  PathVisibility visibility;
  // Plain totals that visitors add to as they end. They order no other data, so relaxed additions
  // are enough.
  std::atomic<std::uint64_t> text_files{0}, binary_skipped{0}, errors{0}, too_large{0};
  // Set when the file sink asked the walk to end.
  std::atomic<bool> stopped{false};
};

// Dot-named entries seen by one visitor, recorded in the shared record at the end.
struct LocalVisibility {
  std::vector<std::pair<std::string, bool>> entries;

  void note(const WalkEntry& entry) {
    // Keeps the buffer to dot-names, since record() would do nothing with a plain name on a record
    // that the walk alone fills. The root has an empty relative path and is left out even if its
    // own name starts with a dot.
    if (entry.name.empty() || entry.name.front() != '.' || entry.rel.empty()) return;
    entries.emplace_back(path_text(entry.rel), entry.is_dir());
  }
  void flush(SharedLists& shared) {
    if (entries.empty()) return;
    std::lock_guard lock(shared.visibility_mutex);
    // No rules are passed, so whitelisted dot-names are recorded as well. finish_visibility()
    // removes them once the ignore files of the whole tree are known.
    for (const auto& [path, is_dir] : entries) shared.visibility.record(path, is_dir);
    entries.clear();
  }
};

// What the ignore matcher of a walk is built from, as one visitor met it: the ".gitignore"
// and ".ignore" files of the directories it visited (when they are regular files, links
// followed) and the directories that hold a ".git", each as walked.
struct LocalIgnoreSources {
  std::vector<std::string> gitignore_files, dot_ignore_files, repo_roots;

  void collect(const WalkEntry& dir) {
    auto regular = [&](const char* name) {
      struct statx m {};
      // Flags of zero make statx follow links, so a link to a regular file counts. A missing file,
      // or one that cannot be examined, is simply not collected.
      return ::statx(dir.own_fd, name, 0, STATX_TYPE, &m) == 0 && S_ISREG(m.stx_mode);
    };
    std::string base(dir.path);
    // Adds the separator only when needed, so a path that already ends in a slash gets no second
    // one.
    if (base.empty() || base.back() != '/') base += '/';
    if (regular(".gitignore")) gitignore_files.push_back(base + ".gitignore");
    if (regular(".ignore")) dot_ignore_files.push_back(base + ".ignore");
    if (dir.holds_git) repo_roots.emplace_back(dir.path);
  }
  void flush(SharedLists& shared) {
    shared.gitignore_files.add(gitignore_files);
    shared.dot_ignore_files.add(dot_ignore_files);
    shared.repo_roots.add(repo_roots);
  }
};

// What keep_entry() consults for one walk. The raw pointers own nothing and must stay valid until
// the walk ends; null, or an empty layer or matcher, switches that test off.
struct FilterInputs {
  const SkipPaths* skip = nullptr;
  bool keep_gitignore = false;  // ".gitignore" files pass every filter below
  const OverrideSet* overrides = nullptr;
  IgnoreCaseLayer layer;
  std::shared_ptr<const P4IgnoreMatcher> p4;
};

std::shared_ptr<const P4IgnoreMatcher> p4_matcher_of(const std::string& root) {
  auto m = build_p4ignore_matcher(root);
  // A null matcher means there are no such rules to apply, and keep_entry() skips the test.
  if (!m) return nullptr;
  return std::make_shared<const P4IgnoreMatcher>(std::move(*m));
}

// The order decides which rule wins. Skip paths beat everything, even an override; then come the
// ".gitignore" exception and whitelisting overrides, and either of them saves an entry from the
// two ignore tests at the end.
bool keep_entry(const FilterInputs& in, const WalkEntry& e) {
  if (in.skip != nullptr && in.skip->matches(e.rel)) return false;
  if (in.keep_gitignore && e.name == ".gitignore") return true;
  const bool is_dir = e.is_dir();
  // Just a whitelisting match decides here. Any other result falls through to the tests below.
  if (in.overrides != nullptr && !in.overrides->empty() &&
      in.overrides->matched(e.rel, is_dir).is_whitelist()) {
    return true;
  }
  if (in.layer && in.layer->excludes(std::filesystem::path(e.path), is_dir)) return false;
  if (in.p4 && in.p4->is_ignored(e.rel, is_dir)) return false;
  return true;
}

// The visitor of walk_dir; with `lists` false it only counts (count_dir).
class DirVisitor : public WalkVisitor {
 public:
  // Keeps `root` and `options` by reference, so both must outlive the visitor, as must `shared`.
  DirVisitor(const std::string& root, const WalkOptions& options, bool lists, SharedLists& shared)
      : root_(root), options_(options), lists_(lists), shared_(shared) {}
  // Results reach `shared` from here, so the lists and counters are complete only once all
  // visitors of the walk are destroyed.
  ~DirVisitor() override {
    shared_.text_files.fetch_add(text_files_, std::memory_order_relaxed);
    // With a sink, the files left over from the last batch go to it and `shared.files` stays
    // empty.
    if (sink_ != nullptr) {
      hand_over();
    } else {
      shared_.files.add(files_);
    }
    shared_.all_files.add(all_files_);
    ignore_sources_.flush(shared_);
    shared_.failures.add(failures_);
    shared_.loops.add(loops_);
    visibility_.flush(shared_);
    shared_.binary_skipped.fetch_add(binary_skipped_, std::memory_order_relaxed);
    shared_.errors.fetch_add(errors_, std::memory_order_relaxed);
    shared_.too_large.fetch_add(too_large_, std::memory_order_relaxed);
  }
  DirVisitor(const DirVisitor&) = delete;
  DirVisitor& operator=(const DirVisitor&) = delete;

  WalkAction visit(const WalkEntry& e) override {
    // Polled for each entry, so a stop requested through one visitor reaches the others at their
    // next entry. The flag carries no other data, so a relaxed load is enough.
    if (sink_ != nullptr && shared_.stopped.load(std::memory_order_relaxed)) {
      return WalkAction::Skip;
    }
    if (e.ignore_errors != nullptr && !options_.quiet) {
      for (const auto& err : *e.ignore_errors) report_message(display_ignore_error(err, root_));
    }
    if (e.is_file()) {
      // Noted before the size check, so a dot-named file over the limit is recorded too.
      if (options_.collect_visibility && lists_) visibility_.note(e);
      const bool binary = !options_.include_binary && is_binary_extension(e.name);
      // Metadata is read only when there is a limit to compare with, which saves a system call per
      // file otherwise.
      if (options_.max_filesize) {
        auto m = e.metadata();
        if (!m) {
          // A file removed since its directory was read is not in the tree.
          if (!entry_gone(m.error().os_error())) ++errors_;
          return WalkAction::Continue;
        }
        if (m->stx_size > *options_.max_filesize) {
          // A file counts once: an oversized one with a binary extension goes to
          // `binary_skipped_`, any other to `too_large_`. A file exactly at the limit is kept, and
          // an oversized one appears in no list.
          ++(binary ? binary_skipped_ : too_large_);
          return WalkAction::Continue;
        }
      }
      // Includes files with binary extensions, unlike `files_`. With a sink this list stays empty.
      if (lists_ && sink_ == nullptr) all_files_.emplace_back(e.path);
      if (binary) {
        ++binary_skipped_;
      } else {
        ++text_files_;
        if (lists_) files_.emplace_back(e.path);
        if (sink_ != nullptr && files_.size() >= kSinkBatch) hand_over();
      }
      return WalkAction::Continue;
    }
    if (e.is_dir()) {
      // The directory branch serves the visibility record alone, so a count or a walk without that
      // record avoids the extra statx calls.
      if (!options_.collect_visibility || !lists_) return WalkAction::Continue;
      visibility_.note(e);
      ignore_sources_.collect(e);
    }
    return WalkAction::Continue;
  }

  void failure(const WalkFailure& f) override {
    ++errors_;
    if (!lists_) return;
    // All failures are counted, but the lists separate them: one with an OS error becomes an
    // unreadable entry, one with an ancestor a link loop, and one with neither is merely counted.
    if (f.os_error != 0) {
      failures_.push_back({f.path, os_error_text(f.os_error)});
    } else if (!f.ancestor.empty()) {
      loops_.push_back({f.path, f.ancestor});
    }
  }

 private:
  // Few enough that searching starts soon after the walk does, enough that the threads meet
  // the sink's lock rarely.
  static constexpr std::size_t kSinkBatch = 32;

  void hand_over() {
    if (files_.empty()) return;
    // Called on the worker threads with no lock held here, so the sink must guard its own state.
    // It can be called again after returning false, because the destructor of each visitor still
    // hands over its rest.
    if (!(*sink_)(files_)) shared_.stopped.store(true, std::memory_order_relaxed);
    // The sink receives the buffer by reference and may take its content; clearing it makes it
    // ready for the next batch either way.
    files_.clear();
  }

  const std::string& root_;
  const WalkOptions& options_;
  const bool lists_;
  SharedLists& shared_;
  // Null when no sink is set, so one pointer test tells the two modes apart.
  const std::function<bool(std::vector<std::string>&)>* sink_ =
      options_.file_sink ? &options_.file_sink : nullptr;
  std::uint64_t text_files_ = 0;
  std::vector<std::string> files_, all_files_;
  LocalIgnoreSources ignore_sources_;
  std::vector<UnreadableEntry> failures_;
  std::vector<LinkLoop> loops_;
  LocalVisibility visibility_;
  std::uint64_t binary_skipped_ = 0, errors_ = 0, too_large_ = 0;
};

// The visitor of the metadata walk. Files with a binary extension contribute their path alone,
// others their path, stamp and version. Its file paths are relative to the root, where DirVisitor
// keeps them as walked.
class MetaVisitor : public WalkVisitor {
 public:
  MetaVisitor(const MetaWalkOptions& options, SharedLists& shared)
      : options_(options), shared_(shared) {}
  ~MetaVisitor() override {
    shared_.metas.add(metas_);
    // Relative paths travel in the `all_files` list, which the metadata walk reads back as
    // `all_paths`.
    shared_.all_files.add(all_paths_);
    ignore_sources_.flush(shared_);
    shared_.failures.add(failures_);
    visibility_.flush(shared_);
    shared_.errors.fetch_add(errors_, std::memory_order_relaxed);
  }
  MetaVisitor(const MetaVisitor&) = delete;
  MetaVisitor& operator=(const MetaVisitor&) = delete;

  WalkAction visit(const WalkEntry& e) override {
    if (e.is_dir()) {
      visibility_.note(e);
      ignore_sources_.collect(e);
      return WalkAction::Continue;
    }
    if (!e.is_file()) return WalkAction::Continue;
    visibility_.note(e);
    std::string rel = path_text(e.rel);
    if (is_binary_extension(e.name)) {
      // Without a limit nothing but the path is needed, so the metadata is not read.
      if (options_.max_filesize) {
        auto m = e.metadata();
        if (!m) {
          unreadable(e, m.error());
          return WalkAction::Continue;
        }
        // An oversized file is left out of both lists and of the counters, as this walk reports no
        // such total.
        if (m->stx_size > *options_.max_filesize) return WalkAction::Continue;
      }
      all_paths_.push_back(std::move(rel));
      return WalkAction::Continue;
    }
    auto m = e.metadata();
    if (!m) {
      unreadable(e, m.error());
      return WalkAction::Continue;
    }
    if (options_.max_filesize && m->stx_size > *options_.max_filesize) return WalkAction::Continue;
    // Copied here because the next line moves `rel` away; in the other order this list would get a
    // moved-from string.
    all_paths_.push_back(rel);
    metas_.push_back(FileMeta{std::move(rel), file_stamp(*m), file_version(*m)});
    return WalkAction::Continue;
  }

  // Unlike DirVisitor, keeps no list of link loops; a failure without an OS error is just counted.
  void failure(const WalkFailure& f) override {
    ++errors_;
    if (f.os_error != 0) failures_.push_back({f.path, os_error_text(f.os_error)});
  }

 private:
  // A file whose metadata could not be read; one removed since its directory was read is not in
  // the tree and is not counted.
  void unreadable(const WalkEntry& e, const Error& error) {
    if (entry_gone(error.os_error())) return;
    ++errors_;
    if (error.os_error() != 0) {
      failures_.push_back({std::string(e.path), os_error_text(error.os_error())});
    }
  }

  const MetaWalkOptions& options_;
  SharedLists& shared_;
  std::vector<FileMeta> metas_;
  std::vector<UnreadableEntry> failures_;
  std::vector<std::string> all_paths_;
  LocalIgnoreSources ignore_sources_;
  LocalVisibility visibility_;
  std::uint64_t errors_ = 0;
};

}  // namespace

// Builds the case-insensitive layer from the options, then does the walk. A caller that already
// holds a layer can call walk_dir_with_ignorecase() directly.
WalkResult walk_dir(const std::string& root, const WalkOptions& options) {
  IgnoreCaseLayer layer =
      git_ignorecase_filter(root, options.no_ignore, options.no_ignore_vcs,
                            options.no_ignore_exclude, options.no_ignore_parent);
  return walk_dir_with_ignorecase(root, options, layer);
}

namespace {

// The path walk of walk_dir and count_dir; the lists are filled only with `lists`.
void run_path_walk(const std::string& root, const WalkOptions& options,
                   const IgnoreCaseLayer& layer, bool lists, SharedLists& shared) {
  const SkipPaths skip(root, options.skip_paths);
  // Leaves `shared` untouched, so the callers return empty lists and zero counts.
  if (skip.all()) return;

  FilterInputs filter;
  filter.skip = &skip;
  // Keeps ".gitignore" files in the walk even where the layer or the P4 rules would drop them.
  // Skip paths still apply to them.
  filter.keep_gitignore = true;
  filter.overrides = options.overrides.get();
  // Applied as given, whatever `no_ignore` says; git_ignorecase_filter() is what returns null in
  // that case.
  filter.layer = layer;
  if (!options.no_ignore) filter.p4 = p4_matcher_of(root);

  // The general switch overrides the finer ones: with `no_ignore` set, all five rule sources below
  // are off whatever their own options say.
  const bool ignore = !options.no_ignore;
  DirWalkConfig config;
  config.hidden = options.hidden;
  config.dot_ignore = ignore && !options.no_ignore_dot;
  config.parents = ignore && !options.no_ignore_parent;
  config.git_global = ignore && !options.no_ignore_global;
  config.git_ignore = ignore && !options.no_ignore_vcs;
  config.git_exclude = ignore && !options.no_ignore_exclude;
  config.ignore_case_insensitive = options.ignore_file_case_insensitive;
  config.require_git = !options.no_require_git;
  config.follow_links = options.follow;
  config.same_file_system = options.one_file_system;
  config.max_depth = options.max_depth;
  config.threads = walk_thread_count(options.threads);
  config.overrides = options.overrides;
  config.extra_ignore_files = options.extra_ignore_files;
  config.exclude_dir_names = options.exclude_dir_names;
  const bool quiet = options.quiet;
  config.on_extra_ignore_error = [quiet](const IgnoreError& e) {
    if (!quiet) report_message(e.display());
  };
  // Refers to `filter`, which in turn points at `skip`. Both are locals of this function and must
  // live until run_dir_walk() returns.
  config.filter = [&filter](const WalkEntry& e) { return keep_entry(filter, e); };

  // Each call of the factory makes a new visitor with its own buffers, so the visitors touch
  // `shared` mostly when they end.
  run_dir_walk(root, config,
               [&] { return std::make_unique<DirVisitor>(root, options, lists, shared); });
}

}  // namespace

WalkResult walk_dir_with_ignorecase(const std::string& root, const WalkOptions& options,
                                    const IgnoreCaseLayer& layer) {
  SharedLists shared;
  run_path_walk(root, options, layer, /*lists=*/true, shared);
  WalkResult result;
  result.files = shared.files.join();
  result.all_files = shared.all_files.join();
  result.gitignore_files = shared.gitignore_files.join();
  result.dot_ignore_files = shared.dot_ignore_files.join();
  result.repo_roots = shared.repo_roots.join();
  result.failures = shared.failures.join();
  // Visitors end in an order that differs between runs, so failures and loops are sorted to give
  // stable reports. The file lists keep the order in which they were handed over.
  std::sort(result.failures.begin(), result.failures.end(),
            [](const UnreadableEntry& a, const UnreadableEntry& b) { return a.path < b.path; });
  result.loops = shared.loops.join();
  std::sort(result.loops.begin(), result.loops.end(),
            [](const LinkLoop& a, const LinkLoop& b) { return a.link < b.link; });
  result.binary_skipped = shared.binary_skipped.load();
  result.errors = shared.errors.load();
  result.too_large = shared.too_large.load();
  // Has to follow the joins above, because the matcher is built from the ignore files and
  // repository roots collected in `result`.
  result.visibility = finish_visibility(root, options.no_ignore, options.no_require_git,
                                        result.gitignore_files, result.dot_ignore_files,
                                        result.repo_roots, std::move(shared.visibility), layer);
  return result;
}

WalkCounts count_dir(const std::string& root, const WalkOptions& options) {
  IgnoreCaseLayer layer =
      git_ignorecase_filter(root, options.no_ignore, options.no_ignore_vcs,
                            options.no_ignore_exclude, options.no_ignore_parent);
  SharedLists shared;
  // Runs the same filters and limits as walk_dir() but keeps no paths, so the visibility record
  // and its matcher are not needed.
  run_path_walk(root, options, layer, /*lists=*/false, shared);
  return WalkCounts{shared.text_files.load(), shared.binary_skipped.load(), shared.too_large.load(),
                    shared.errors.load()};
}

MetaWalkResult walk_file_metadata(const std::string& root, const MetaWalkOptions& options) {
  // The three false arguments leave all rule sources of the layer on; this walk has just the
  // general switch.
  IgnoreCaseLayer layer = git_ignorecase_filter(root, options.no_ignore, false, false, false);
  return walk_file_metadata_with_ignorecase(root, options, layer);
}

MetaWalkResult walk_file_metadata_with_ignorecase(const std::string& root,
                                                  const MetaWalkOptions& options,
                                                  const IgnoreCaseLayer& layer) {
  MetaWalkResult result;
  const SkipPaths skip(root, options.skip_paths);
  if (skip.all()) return result;

  // No overrides and no ".gitignore" exception here, so such a file can be filtered out of the
  // lists. Its rules still reach finish_visibility(), since LocalIgnoreSources looks for it in the
  // directory itself.
  FilterInputs filter;
  filter.skip = &skip;
  filter.layer = layer;
  if (!options.no_ignore) filter.p4 = p4_matcher_of(root);

  const bool ignore = !options.no_ignore;
  DirWalkConfig config;
  config.hidden = true;
  config.dot_ignore = ignore;
  config.parents = ignore;
  config.git_global = ignore;
  config.git_ignore = ignore;
  config.git_exclude = ignore;
  config.require_git = !options.no_require_git;
  // These options offer no thread count, so the default with its upper limit applies.
  config.threads = walk_thread_count(std::nullopt);
  config.exclude_dir_names = options.exclude_dir_names;
  config.filter = [&filter](const WalkEntry& e) { return keep_entry(filter, e); };

  SharedLists shared;
  run_dir_walk(root, config, [&] { return std::make_unique<MetaVisitor>(options, shared); });

  result.files = shared.metas.join();
  result.all_paths = shared.all_files.join();
  result.gitignore_files = shared.gitignore_files.join();
  result.dot_ignore_files = shared.dot_ignore_files.join();
  result.repo_roots = shared.repo_roots.join();
  result.errors = shared.errors.load();
  result.failures = shared.failures.join();
  std::sort(result.failures.begin(), result.failures.end(),
            [](const UnreadableEntry& a, const UnreadableEntry& b) { return a.path < b.path; });
  // An unfiltered record still holds the dot-names that a negated rule whitelists. The collected
  // ignore files are in the result too, so the rules can be applied to it later.
  result.visibility =
      options.unfiltered_visibility
          ? std::move(shared.visibility)
          : finish_visibility(root, options.no_ignore, options.no_require_git,
                              result.gitignore_files, result.dot_ignore_files, result.repo_roots,
                              std::move(shared.visibility), layer);
  return result;
}

}  // namespace zorvid_core

namespace zorvid_core {

IgnoreCaseLayer git_ignorecase_filter(const std::string& root, bool no_ignore, bool no_ignore_vcs,
                                      bool no_ignore_exclude, bool no_ignore_parent) {
  // A null layer means no case-insensitive rules, which keep_entry() tests for before use.
  if (no_ignore) return nullptr;
  // The options say what to leave out while build() takes what to use, hence the negations.
  return CaseInsensitiveIgnore::build(root, !no_ignore_vcs, !no_ignore_exclude, !no_ignore_parent,
                                      /*frozen=*/false);
}

std::optional<IgnoreMatcher> build_gitignore_matcher_from_files_with_ignorecase(
    const std::string& root, const std::vector<std::string>& gitignore_files,
    const std::vector<std::string>& dot_ignore_files, const std::vector<std::string>& repo_roots,
    bool no_require_git, const IgnoreCaseLayer& layer) {
  using Paths = std::vector<std::filesystem::path>;
  // Turns the string lists into filesystem paths and passes on an empty result when no matcher
  // comes back.
  return matcher_from_ignore_paths_with_options_and_ignorecase(
      root, Paths(gitignore_files.begin(), gitignore_files.end()),
      Paths(dot_ignore_files.begin(), dot_ignore_files.end()),
      Paths(repo_roots.begin(), repo_roots.end()), no_require_git, layer);
}

PathVisibility finish_visibility(const std::string& root, bool no_ignore, bool no_require_git,
                                 const std::vector<std::string>& gitignore_files,
                                 const std::vector<std::string>& dot_ignore_files,
                                 const std::vector<std::string>& repo_roots,
                                 PathVisibility visibility, const IgnoreCaseLayer& layer) {
  // Without rules nothing can be whitelisted, and an empty record has nothing to remove, so the
  // cost of building a matcher is saved in both cases.
  if (no_ignore || visibility.empty()) return visibility;
  auto matcher = build_gitignore_matcher_from_files_with_ignorecase(
      root, gitignore_files, dot_ignore_files, repo_roots, no_require_git, layer);
  // With a rule "!.github", for instance, the entry ".github" is removed and no longer hides the
  // files below it. Without a matcher the record stays as the walk left it.
  if (matcher) visibility.apply_ignore_rules(*matcher);
  return visibility;
}

}  // namespace zorvid_core
