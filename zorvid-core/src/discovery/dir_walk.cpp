// The parallel walker works on directories, not entries. A worker pops a directory, opens it
// relative to its parent's descriptor, reads all its entries with getdents64 (d_type spares a
// stat per entry), loads the directory's ignore files, visits the directory, then decides for
// each child: files are visited at once on this thread (the open directory descriptor makes a
// size query a cheap statx relative to it), subdirectories are queued. Each worker owns a
// deque: it pushes and pops at the back (depth first, so few descriptors stay open), and idle
// workers steal from the front of the others' deques (the oldest, usually largest subtrees).
// A count of queued-or-running directories tells everyone when the walk is over; idle workers
// sleep on an epoch counter that every push bumps.
//
// A subdirectory whose name is excluded is dropped as its parent is read, before it would be
// queued: opening it and finding it unreadable would count as a failure of the walk, and a
// huge one would be listed for nothing.
//
// The tree may change while it is walked (a build removing its temporary directories): an entry
// read from its directory may be gone by the time it is opened or looked up, and an open
// directory may be removed before it is read. Such an entry is not in the tree and is left out
// unreported; only entries that exist and cannot be read are failures.
//
// Ignore rules form a chain of nodes, one per directory that has ignore files or a ".git",
// shared by every directory below it; directories without either reuse their parent's node, so
// a plain subtree costs no allocation. The chain continues above the root with the root's
// ancestors. The precedence follows git's and the usual walker's: per kind the nearest
// directory decides; ".ignore" beats ".gitignore", which beats the repository's exclude file,
// then the global gitignore, then extra ignore files; ".gitignore" rules of directories above a
// nested repository's root do not reach into it. Overrides come before all of them, and the
// hidden-file rule applies only when no rule matched.
#include "discovery/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/mapped_file.h"
#include "discovery/file_stamp.h"
#include "discovery/git_index.h"
#include "text/encoding.h"

namespace zorvid_core {

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers.

std::string os_failure_text(std::string_view path, int errnum) {
  std::string text(path);
  text += ": ";
  text += os_error_text(errnum);
  return text;
}

// The hook of set_walk_hook_for_tests, under its mutex; `g_walk_hook_set` spares every entry
// of a walk the mutex while no hook is set.
std::atomic<bool> g_walk_hook_set{false};
std::mutex g_walk_hook_mutex;
std::function<void(WalkStep, std::string_view)> g_walk_hook;

void run_walk_hook(WalkStep step, std::string_view path) {
  if (!g_walk_hook_set.load(std::memory_order_acquire)) return;
  std::function<void(WalkStep, std::string_view)> hook;
  {
    std::lock_guard lock(g_walk_hook_mutex);
    hook = g_walk_hook;
  }
  if (hook) hook(step, path);
}

// ---------------------------------------------------------------------------------------------
// Ignore rule sets as the walker uses them.

// Rule sets are built with an empty root and asked about paths relative to their directory,
// so that a relative path that happens to begin with the directory's own text is never
// mistaken for one that includes it.
struct LoadedRules {
  Gitignore rules;
  std::vector<IgnoreError> errors;
};

LoadedRules load_rules_file(const std::string& file, bool case_insensitive) {
  LoadedRules out;
  GitignoreBuilder builder{std::filesystem::path()};
  builder.case_insensitive(case_insensitive);
  out.errors = builder.add(file);
  out.rules = builder.build();
  return out;
}

// Whether an ignore file listed with its directory could not be read because it is gone since
// (a link there that leads nowhere is an error of the file, as before): it holds no rules and
// is not in the tree, so there is nothing to report.
bool unreadable_as_gone(const LoadedRules& loaded, const std::string& file) {
  if (loaded.errors.empty() || loaded.errors.front().line_number != 0) return false;
  struct statx m {};
  return ::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &m) != 0 &&
         entry_gone(errno);
}

bool regular_file(const std::string& path) {
  struct statx m {};
  return ::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &m) == 0 && S_ISREG(m.stx_mode);
}

// The repository's info/exclude for the work tree `dir` (which has a ".git"), when it is a
// regular file.
std::optional<std::string> exclude_file_of(const std::string& dir) {
  auto file = work_tree_exclude_path(dir);
  if (!file) return std::nullopt;
  return file->string();
}

RuleMatch::Kind match_kind(const Gitignore& rules, std::string_view path, bool is_dir) {
  return rules.matched(path, is_dir).kind;
}

struct IgnoreNode {
  std::shared_ptr<const IgnoreNode> parent;
  // In the tree: the directory relative to the root ("" for the root). Above the root: the
  // root relative to this directory, which prefixes every path asked of its rules.
  std::string dir;
  bool above_root = false;
  bool has_git = false;
  bool any_git = false;    // this directory or one above it has a ".git"
  bool any_rules = false;  // this node or one above it holds rules
  Gitignore dot_ignore, gitignore, exclude;
  bool has_rules() const { return !dot_ignore.empty() || !gitignore.empty() || !exclude.empty(); }
};

std::shared_ptr<IgnoreNode> child_node(const std::shared_ptr<const IgnoreNode>& parent) {
  auto node = std::make_shared<IgnoreNode>();
  node->parent = parent;
  if (parent) {
    node->any_git = parent->any_git;
    node->any_rules = parent->any_rules;
  }
  return node;
}

// ---------------------------------------------------------------------------------------------
// The work queue.

// A directory on the path from the root, for loop detection when links are followed.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::string path;
  std::shared_ptr<const Ancestor> parent;
};

struct DirWork {
  std::shared_ptr<const ScopedFd> parent;  // null for the root
  std::string path;
  std::size_t rel_offset = 0;   // path.substr(rel_offset) is the path below the root
  std::size_t name_offset = 0;  // path.substr(name_offset) is the name
  std::size_t depth = 0;
  std::shared_ptr<const IgnoreNode> ignore;  // the rules in force for this directory's entry
  std::shared_ptr<const Ancestor> ancestors;
  bool via_link = false;  // reached through a followed link
};

class Scheduler {
 public:
  explicit Scheduler(std::size_t workers) : queues_(workers) {
    for (auto& q : queues_) q = std::make_unique<Queue>();
  }

  void push(std::size_t self, std::vector<DirWork>& batch) {
    if (batch.empty()) return;
    const std::size_t n = batch.size();
    pending_.fetch_add(n, std::memory_order_seq_cst);
    {
      std::lock_guard lock(queues_[self]->mutex);
      for (auto& w : batch) queues_[self]->items.push_back(std::move(w));
    }
    batch.clear();
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      if (n == 1) {
        epoch_.notify_one();
      } else {
        epoch_.notify_all();
      }
    }
  }

  // The next directory for worker `self`, or none when the walk is over or stopped.
  std::optional<DirWork> next(std::size_t self) {
    for (;;) {
      if (stopped_.load(std::memory_order_seq_cst)) return std::nullopt;
      if (auto w = pop_back(self)) return w;
      const std::uint32_t seen = epoch_.load(std::memory_order_seq_cst);
      if (auto w = steal(self)) return w;
      if (pending_.load(std::memory_order_seq_cst) == 0) return std::nullopt;
      // A short spin catches work pushed by a busy neighbour without a sleep and wake.
      bool changed = false;
      for (int i = 0; i < 64 && !changed; ++i) {
        std::this_thread::yield();
        changed = epoch_.load(std::memory_order_seq_cst) != seen;
      }
      if (changed) continue;
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == seen &&
          pending_.load(std::memory_order_seq_cst) != 0) {
        epoch_.wait(seen, std::memory_order_seq_cst);
      }
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  void finish_one() {
    if (pending_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      epoch_.fetch_add(1, std::memory_order_seq_cst);
      epoch_.notify_all();
    }
  }

  // Ends the walk early: every worker's next() returns none from now on, sleepers included.
  void stop() {
    stopped_.store(true, std::memory_order_seq_cst);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    epoch_.notify_all();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<DirWork> items;
  };

  std::optional<DirWork> pop_back(std::size_t self) {
    std::lock_guard lock(queues_[self]->mutex);
    auto& items = queues_[self]->items;
    if (items.empty()) return std::nullopt;
    DirWork w = std::move(items.back());
    items.pop_back();
    return w;
  }

  std::optional<DirWork> steal(std::size_t self) {
    const std::size_t n = queues_.size();
    for (std::size_t k = 1; k < n; ++k) {
      Queue& q = *queues_[(self + k) % n];
      std::lock_guard lock(q.mutex);
      if (q.items.empty()) continue;
      DirWork w = std::move(q.items.front());
      q.items.pop_front();
      return w;
    }
    return std::nullopt;
  }

  std::vector<std::unique_ptr<Queue>> queues_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<bool> stopped_{false};
};

// ---------------------------------------------------------------------------------------------
// The walk.

struct RawChild {
  std::uint32_t name_offset;
  std::uint32_t name_length;
  unsigned char d_type;
};

EntryKind kind_of_mode(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return EntryKind::File;
    case S_IFDIR:
      return EntryKind::Dir;
    case S_IFLNK:
      return EntryKind::Symlink;
    default:
      return EntryKind::Other;
  }
}

class Walk {
 public:
  Walk(const std::string& root, const DirWalkConfig& config)
      : root_(root), config_(config), scheduler_(std::max<std::size_t>(1, config.threads)) {}

  void run(const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor);

 private:
  struct Worker {
    std::size_t id = 0;
    std::unique_ptr<WalkVisitor> visitor;
    std::vector<char> dents;  // getdents64 buffer
    std::string names;        // names of the directory being read, NUL-separated
    std::vector<RawChild> children;
    std::vector<DirWork> batch;
    std::string path;
  };

  void set_up();
  void set_up_ancestors(const std::string& absolute_root);
  bool uses_git_rules() const {
    return config_.git_ignore || config_.git_exclude || config_.git_global;
  }
  void worker_loop(Worker& w);
  // What examine_dir learns of a directory before its children are read.
  struct DirFacts {
    bool descend = true;
    std::shared_ptr<const Ancestor> self_ancestor;
  };
  // The entries of a directory's listing that bear on the ignore rules below it.
  struct DirMarkers {
    bool git = false;  // a ".git" entry of any kind: the directory is a repository's root
    bool gitignore = false;
    bool dot_ignore = false;
  };
  DirMarkers markers_of(const Worker& w) const;

  void process(Worker& w, DirWork& work);
  int open_dir(Worker& w, const DirWork& work);
  bool examine_dir(Worker& w, const DirWork& work, int fd, DirFacts& facts);
  WalkAction visit_dir_itself(Worker& w, const DirWork& work, int fd, bool holds_git,
                              const std::vector<IgnoreError>& ignore_errors);
  void visit_children(Worker& w, const DirWork& work, const std::shared_ptr<const ScopedFd>& dir,
                      const std::shared_ptr<const IgnoreNode>& node,
                      const std::shared_ptr<const Ancestor>& self_ancestor);
  std::optional<EntryKind> child_kind(Worker& w, int fd, unsigned char d_type, const char* cname,
                                      std::size_t depth);
  std::optional<EntryKind> link_target_kind(Worker& w, int fd, const char* cname, std::size_t depth,
                                            const Ancestor* self);
  bool excluded_dir_name(std::string_view name) const;
  void visit_root_file(Worker& w);
  bool read_children(Worker& w, int fd, const DirWork& work);
  std::shared_ptr<const IgnoreNode> load_dir_rules(const DirWork& work, const DirMarkers& markers,
                                                   std::vector<IgnoreError>& errors);
  bool skip_by_rules(const IgnoreNode* node, std::string_view rel, std::string_view name,
                     bool is_dir) const;
  RuleMatch::Kind match_ignore(const IgnoreNode* node, std::string_view rel, bool is_dir) const;

  std::string root_;
  const DirWalkConfig& config_;
  Scheduler scheduler_;
  std::size_t rel_offset_ = 0;  // where the path below the root starts in entry paths
  dev_t root_dev_ = 0;
  bool need_stat_ = false;  // directories are fstat'ed (loops, file-system limit)
  bool any_ignore_source_ = false;
  std::shared_ptr<const IgnoreNode> base_node_;  // the root's ancestors
  std::vector<IgnoreError> ancestor_errors_;     // shown with the root's entry
  Gitignore global_;
  // Extra ignore files, later ones first, and the root's path relative to the working
  // directory that their rules are matched against.
  std::vector<Gitignore> extra_;
  std::string extra_prefix_;
};

void Walk::run(const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
  set_up();
  const std::size_t n = std::max<std::size_t>(1, config_.threads);
  std::vector<Worker> workers(n);
  for (std::size_t i = 0; i < n; ++i) workers[i].id = i;

  DirWork root_work;
  root_work.path = root_;
  root_work.rel_offset = root_.size();
  root_work.name_offset = 0;
  root_work.ignore = base_node_;
  std::vector<DirWork> first;
  first.push_back(std::move(root_work));
  scheduler_.push(0, first);

  // An exception on a worker (an allocation failure, or one of the visitor's) stops the whole
  // walk and is rethrown here once every worker has ended, as the thread pool hands back a
  // job's exception: it never ends the process from a worker thread.
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto fail = [&] {
    {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
    scheduler_.stop();
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([this, &workers, i, &make_visitor, &fail] {
        Worker& w = workers[i];
        try {
          w.visitor = make_visitor();
          w.dents.resize(64 * 1024);
          worker_loop(w);
        } catch (...) {
          fail();
        }
        w.visitor.reset();
      });
    }
  } catch (...) {
    fail();  // a thread that could not start
  }
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

void Walk::set_up() {
  rel_offset_ = root_.size() + ((root_.empty() || root_.back() == '/') ? 0 : 1);
  need_stat_ = config_.follow_links || config_.same_file_system;
  any_ignore_source_ =
      config_.dot_ignore || uses_git_rules() || !config_.extra_ignore_files.empty();

  char* real = ::realpath(root_.c_str(), nullptr);
  std::string absolute_root = real != nullptr ? std::string(real) : std::string();
  std::free(real);  // NOLINT: realpath's buffer comes from malloc
  if (config_.same_file_system) {
    struct stat st {};
    if (::stat(root_.c_str(), &st) == 0) root_dev_ = st.st_dev;
  }
  if (any_ignore_source_ && !absolute_root.empty()) set_up_ancestors(absolute_root);

  if (config_.git_global) {
    // Its errors are not the walk's business: git itself reports them.
    global_ = GitignoreBuilder::build_global(std::filesystem::path());
  }

  // Extra ignore files are matched against paths relative to the working directory.
  if (!config_.extra_ignore_files.empty()) {
    std::string_view r = root_;
    while (r.size() >= 2 && r.substr(0, 2) == "./") r.remove_prefix(2);
    if (r == ".") r = "";
    extra_prefix_ = std::string(r);
    if (!r.empty() && r.front() == '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) != nullptr) {
        std::string c = cwd;
        if (c != "/" && r.size() > c.size() && r.substr(0, c.size()) == c && r[c.size()] == '/') {
          extra_prefix_ = std::string(r.substr(c.size() + 1));
        } else if (r == c) {
          extra_prefix_ = std::string();
        }
      }
    }
    while (!extra_prefix_.empty() && extra_prefix_.back() == '/') extra_prefix_.pop_back();
    for (const auto& file : config_.extra_ignore_files) {
      LoadedRules loaded = load_rules_file(file, config_.ignore_case_insensitive);
      for (const auto& e : loaded.errors) {
        if (config_.on_extra_ignore_error) config_.on_extra_ignore_error(e);
      }
      if (!loaded.rules.empty()) extra_.insert(extra_.begin(), loaded.rules);
    }
  }
}

// Builds the chain of the root's ancestors, from "/" down to the root's parent. Every
// ancestor is looked at for a ".git" so that the root is known to lie in a repository even
// when ancestor ignore files are not read.
void Walk::set_up_ancestors(const std::string& absolute_root) {
  std::vector<std::string> dirs;  // nearest first
  std::string d = absolute_root;
  while (d != "/" && !d.empty()) {
    std::size_t slash = d.rfind('/');
    d = slash == 0 ? std::string("/") : d.substr(0, slash);
    dirs.push_back(d);
  }
  std::shared_ptr<const IgnoreNode> node;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const std::string& dir = *it;
    const std::string base = dir == "/" ? dir : dir + "/";
    const bool has_git = uses_git_rules() && holds_git_entry(dir);
    const bool any_git_here = has_git || (node && node->any_git);
    auto load = [&](const std::string& file) {
      if (!regular_file(file)) return Gitignore();
      LoadedRules loaded = load_rules_file(file, config_.ignore_case_insensitive);
      for (auto& e : loaded.errors) ancestor_errors_.push_back(std::move(e));
      return loaded.rules;
    };
    Gitignore dot, git, exclude;
    if (config_.parents && config_.dot_ignore) dot = load(base + ".ignore");
    if (config_.parents && config_.git_ignore && (any_git_here || !config_.require_git)) {
      git = load(base + ".gitignore");
    }
    if (has_git && config_.git_exclude) {
      if (auto file = exclude_file_of(dir)) exclude = load(*file);
    }
    if (!has_git && dot.empty() && git.empty() && exclude.empty()) continue;
    auto n = child_node(node);
    n->above_root = true;
    n->dir = absolute_root.substr(base.size());
    n->has_git = has_git;
    n->any_git = any_git_here;
    n->dot_ignore = std::move(dot);
    n->gitignore = std::move(git);
    n->exclude = std::move(exclude);
    n->any_rules = n->any_rules || n->has_rules();
    node = std::move(n);
  }
  base_node_ = std::move(node);
}

void Walk::worker_loop(Worker& w) {
  while (auto work = scheduler_.next(w.id)) {
    process(w, *work);
    scheduler_.push(w.id, w.batch);
    scheduler_.finish_one();
  }
}

void Walk::visit_root_file(Worker& w) {
  struct statx m {};
  if (::statx(AT_FDCWD, root_.c_str(), 0, STATX_TYPE, &m) != 0) {
    w.visitor->failure(WalkFailure{root_, 0, errno, os_failure_text(root_, errno)});
    return;
  }
  WalkEntry e;
  e.path = root_;
  e.rel = std::string_view();
  e.name = root_;
  e.depth = 0;
  e.kind = kind_of_mode(m.stx_mode);
  e.dir_fd = AT_FDCWD;
  e.lookup_name = root_.c_str();
  e.follow = true;
  w.visitor->visit(e);
}

bool Walk::read_children(Worker& w, int fd, const DirWork& work) {
  w.names.clear();
  w.children.clear();
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, w.dents.data(), w.dents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory removed while it is open reads as ENOENT: it is no longer in the tree.
      if (errno == ENOENT && work.depth > 0) return false;
      w.visitor->failure(
          WalkFailure{work.path, work.depth, errno, os_failure_text(work.path, errno)});
      return false;
    }
    if (n == 0) return true;
    std::size_t pos = 0;
    while (pos < static_cast<std::size_t>(n)) {
      // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, char name[].
      const char* rec = w.dents.data() + pos;
      unsigned short reclen;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      const unsigned char type = static_cast<unsigned char>(rec[18]);
      const char* name = rec + 19;
      const std::size_t len = std::strlen(name);
      pos += reclen;
      if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))) continue;
      w.children.push_back(RawChild{static_cast<std::uint32_t>(w.names.size()),
                                    static_cast<std::uint32_t>(len), type});
      w.names.append(name, len);
      w.names.push_back('\0');
    }
  }
}

Walk::DirMarkers Walk::markers_of(const Worker& w) const {
  DirMarkers markers;
  for (const RawChild& c : w.children) {
    std::string_view name(w.names.data() + c.name_offset, c.name_length);
    if (name.size() < 4 || name[0] != '.') continue;
    if (name == kGitEntryName) markers.git = true;
    if (name == ".gitignore") markers.gitignore = true;
    if (name == ".ignore") markers.dot_ignore = true;
  }
  return markers;
}

std::shared_ptr<const IgnoreNode> Walk::load_dir_rules(const DirWork& work,
                                                       const DirMarkers& markers,
                                                       std::vector<IgnoreError>& errors) {
  if (!config_.dot_ignore && !uses_git_rules()) return work.ignore;
  const bool has_git = markers.git && uses_git_rules();
  bool has_gitignore = markers.gitignore, has_dot_ignore = markers.dot_ignore;
  const bool any_git = has_git || (work.ignore && work.ignore->any_git);
  // A ".gitignore" outside any repository can never apply when a repository is required:
  // entries below it either lie outside one too or in a nested repository that stops it.
  has_gitignore = has_gitignore && config_.git_ignore && (any_git || !config_.require_git);
  has_dot_ignore = has_dot_ignore && config_.dot_ignore;
  if (!has_git && !has_gitignore && !has_dot_ignore) return work.ignore;

  auto node = child_node(work.ignore);
  node->dir = work.path.substr(std::min(work.rel_offset, work.path.size()));
  node->has_git = has_git;
  node->any_git = any_git;
  const std::string base = work.path + (work.path.back() == '/' ? "" : "/");
  auto load = [&](const std::string& file) {
    LoadedRules loaded = load_rules_file(file, config_.ignore_case_insensitive);
    if (unreadable_as_gone(loaded, file)) return Gitignore();
    for (auto& e : loaded.errors) errors.push_back(std::move(e));
    return std::move(loaded.rules);
  };
  if (has_dot_ignore) node->dot_ignore = load(base + ".ignore");
  if (has_gitignore) node->gitignore = load(base + ".gitignore");
  if (has_git && config_.git_exclude) {
    if (auto file = exclude_file_of(work.path)) node->exclude = load(*file);
  }
  node->any_rules = node->any_rules || node->has_rules();
  return node;
}

RuleMatch::Kind Walk::match_ignore(const IgnoreNode* node, std::string_view rel,
                                   bool is_dir) const {
  using Kind = RuleMatch::Kind;
  Kind m_ignore = Kind::None, m_git = Kind::None, m_exclude = Kind::None;
  const bool any_git = !config_.require_git || (node != nullptr && node->any_git);
  bool saw_git = false;
  std::string above;  // the path asked of rules above the root
  for (const IgnoreNode* n = node; n != nullptr && n->any_rules; n = n->parent.get()) {
    if (n->has_rules()) {
      std::string_view sub;
      if (n->above_root) {
        above = n->dir;
        if (!rel.empty()) {
          if (!above.empty()) above += '/';
          above += rel;
        }
        sub = above;
      } else {
        sub = n->dir.empty() ? rel : rel.substr(std::min(rel.size(), n->dir.size() + 1));
      }
      if (m_ignore == Kind::None && !n->dot_ignore.empty()) {
        m_ignore = match_kind(n->dot_ignore, sub, is_dir);
      }
      if (any_git && !saw_git) {
        if (m_git == Kind::None && !n->gitignore.empty()) {
          m_git = match_kind(n->gitignore, sub, is_dir);
        }
        if (m_exclude == Kind::None && !n->exclude.empty()) {
          m_exclude = match_kind(n->exclude, sub, is_dir);
        }
      }
    }
    saw_git = saw_git || n->has_git;
  }
  if (m_ignore != Kind::None) return m_ignore;
  if (m_git != Kind::None) return m_git;
  if (m_exclude != Kind::None) return m_exclude;
  if (any_git && !global_.empty()) {
    Kind m = match_kind(global_, rel, is_dir);
    if (m != Kind::None) return m;
  }
  if (!extra_.empty()) {
    std::string p = extra_prefix_;
    if (!rel.empty()) {
      if (!p.empty()) p += '/';
      p += rel;
    }
    for (const auto& rules : extra_) {
      Kind m = match_kind(rules, p, is_dir);
      if (m != Kind::None) return m;
    }
  }
  return Kind::None;
}

bool Walk::skip_by_rules(const IgnoreNode* node, std::string_view rel, std::string_view name,
                         bool is_dir) const {
  using Kind = RuleMatch::Kind;
  if (config_.overrides && !config_.overrides->empty()) {
    Kind m = config_.overrides->matched(rel, is_dir).kind;
    if (m == Kind::Whitelist) return false;
    if (m == Kind::Ignore) return true;
    if (!is_dir && config_.overrides->num_whitelists() > 0) return true;
  }
  if ((node != nullptr && node->any_rules) || !global_.empty() || !extra_.empty()) {
    Kind m = match_ignore(node, rel, is_dir);
    if (m == Kind::Ignore) return true;
    if (m == Kind::Whitelist) return false;
  }
  return !config_.hidden && !name.empty() && name.front() == '.';
}

// One directory of the walk: opened beneath its parent, checked (file system, loops), its
// children read and its ignore files loaded, then the directory itself visited and, unless the
// visitor skips it, each child visited or queued.
void Walk::process(Worker& w, DirWork& work) {
  const int fd = open_dir(w, work);
  if (fd < 0) return;
  auto dir = std::make_shared<const ScopedFd>(fd);
  work.parent.reset();  // the parent's descriptor is no longer needed by this directory

  DirFacts facts;
  if (!examine_dir(w, work, fd, facts)) return;
  const bool expand = facts.descend && !(config_.max_depth && work.depth >= *config_.max_depth);
  if (expand) {
    run_walk_hook(WalkStep::Opened, work.path);
    if (!read_children(w, fd, work)) return;
    run_walk_hook(WalkStep::Read, work.path);
  } else {
    w.children.clear();
    w.names.clear();
  }

  std::vector<IgnoreError> ignore_errors;
  if (work.depth == 0) ignore_errors = ancestor_errors_;
  const DirMarkers markers = expand ? markers_of(w) : DirMarkers{};
  std::shared_ptr<const IgnoreNode> node =
      expand ? load_dir_rules(work, markers, ignore_errors) : work.ignore;
  if (visit_dir_itself(w, work, fd, markers.git, ignore_errors) == WalkAction::Skip) return;
  if (!expand) return;
  visit_children(w, work, dir, node, facts.self_ancestor);
}

// The directory's descriptor, or -1 once its failure is reported (or, for a root that is a
// file, once that file is visited; for a directory below the root that is gone since its parent
// was read, or is no directory now (a link put in its place is none to this open either), at
// once: it is not in the tree).
int Walk::open_dir(Worker& w, const DirWork& work) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (work.parent && !work.via_link) flags |= O_NOFOLLOW;
  const char* open_name = work.path.c_str() + work.name_offset;
  const int fd = work.parent ? ::openat(work.parent->get(), open_name, flags)
                             : ::open(work.path.c_str(), flags);
  if (fd >= 0) return fd;
  const int err = errno;
  if (!work.parent && err == ENOTDIR) {
    visit_root_file(w);
  } else if (!work.parent || !entry_gone(err)) {
    w.visitor->failure(WalkFailure{work.path, work.depth, err, os_failure_text(work.path, err)});
  }
  return -1;
}

// Whether the walk goes below the directory (not on another file system when it must stay on
// one), and its place among the ancestors that links are checked against. False once a failed
// fstat is reported.
bool Walk::examine_dir(Worker& w, const DirWork& work, int fd, DirFacts& facts) {
  if (!need_stat_) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    w.visitor->failure(
        WalkFailure{work.path, work.depth, errno, os_failure_text(work.path, errno)});
    return false;
  }
  if (config_.same_file_system && work.depth > 0 && st.st_dev != root_dev_) facts.descend = false;
  if (config_.follow_links) {
    facts.self_ancestor =
        std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, work.path, work.ancestors});
  }
  return true;
}

WalkAction Walk::visit_dir_itself(Worker& w, const DirWork& work, int fd, bool holds_git,
                                  const std::vector<IgnoreError>& ignore_errors) {
  WalkEntry self;
  self.path = work.path;
  self.rel = std::string_view(work.path).substr(std::min(work.rel_offset, work.path.size()));
  self.name = std::string_view(work.path).substr(work.name_offset);
  self.depth = work.depth;
  self.kind = EntryKind::Dir;
  self.is_symlink = work.via_link;
  self.ignore_errors = ignore_errors.empty() ? nullptr : &ignore_errors;
  self.holds_git = holds_git;
  self.own_fd = fd;
  // The parent's descriptor is gone; the directory's metadata is that of its open descriptor.
  self.dir_fd = fd;
  self.lookup_name = "";
  self.follow = true;
  return w.visitor->visit(self);
}

// Each child not left out (an excluded directory name, the ignore rules, the filter): a
// directory is queued as new work, anything else visited.
void Walk::visit_children(Worker& w, const DirWork& work,
                          const std::shared_ptr<const ScopedFd>& dir,
                          const std::shared_ptr<const IgnoreNode>& node,
                          const std::shared_ptr<const Ancestor>& self_ancestor) {
  const int fd = dir->get();
  w.path.assign(work.path);
  if (w.path.empty() || w.path.back() != '/') w.path.push_back('/');
  const std::size_t base_len = w.path.size();
  const std::size_t child_rel_offset = work.depth == 0 ? rel_offset_ : work.rel_offset;
  const std::size_t depth = work.depth + 1;

  for (const RawChild& c : w.children) {
    const char* cname = w.names.data() + c.name_offset;
    std::string_view name(cname, c.name_length);
    w.path.resize(base_len);
    w.path.append(name);
    run_walk_hook(WalkStep::Listed, w.path);

    auto kind = child_kind(w, fd, c.d_type, cname, depth);
    if (!kind) continue;
    const bool is_symlink = *kind == EntryKind::Symlink;
    if (is_symlink && config_.follow_links) {
      kind = link_target_kind(w, fd, cname, depth, self_ancestor.get());
      if (!kind) continue;
    }
    const bool is_dir = *kind == EntryKind::Dir;
    if (is_dir && excluded_dir_name(name)) continue;

    WalkEntry e;
    e.path = w.path;
    e.rel = std::string_view(w.path).substr(child_rel_offset);
    e.name = name;
    e.depth = depth;
    e.kind = *kind;
    e.is_symlink = is_symlink;
    e.dir_fd = fd;
    e.lookup_name = cname;
    e.follow = is_symlink && config_.follow_links;
    if (skip_by_rules(node.get(), e.rel, name, is_dir)) continue;
    if (config_.filter && !config_.filter(e)) continue;
    if (is_dir) {
      DirWork child;
      child.parent = dir;
      child.path = w.path;
      child.rel_offset = child_rel_offset;
      child.name_offset = base_len;
      child.depth = depth;
      child.ignore = node;
      child.ancestors = self_ancestor;
      child.via_link = is_symlink;
      w.batch.push_back(std::move(child));
    } else {
      w.visitor->visit(e);
    }
  }
}

// The child's kind from its directory entry, asking the file system only when the entry does
// not say; nothing once a failed look-up is reported, or when the child is gone. `w.path` is the
// child's path.
std::optional<EntryKind> Walk::child_kind(Worker& w, int fd, unsigned char d_type,
                                          const char* cname, std::size_t depth) {
  switch (d_type) {
    case DT_REG:
      return EntryKind::File;
    case DT_DIR:
      return EntryKind::Dir;
    case DT_LNK:
      return EntryKind::Symlink;
    case DT_UNKNOWN: {
      struct statx m {};
      if (::statx(fd, cname, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &m) != 0) {
        const int err = errno;
        if (!entry_gone(err)) {
          w.visitor->failure(WalkFailure{w.path, depth, err, os_failure_text(w.path, err)});
        }
        return std::nullopt;
      }
      return kind_of_mode(m.stx_mode);
    }
    default:
      return EntryKind::Other;
  }
}

// The kind of what a followed link points to; nothing once a failed look-up, or a link back
// to one of the directory's ancestors (a loop), is reported, or when the link itself is gone (a
// link that is there and leads nowhere is a failure). A link of an excluded name is left out by
// the caller, so its loop goes unreported. `w.path` is the link's path.
std::optional<EntryKind> Walk::link_target_kind(Worker& w, int fd, const char* cname,
                                                std::size_t depth, const Ancestor* self) {
  struct statx target {};
  if (::statx(fd, cname, 0, STATX_TYPE | STATX_INO, &target) != 0) {
    const int err = errno;
    struct statx link {};
    const bool link_gone = entry_gone(err) &&
                           ::statx(fd, cname, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &link) != 0 &&
                           entry_gone(errno);
    if (!link_gone) {
      w.visitor->failure(WalkFailure{w.path, depth, err, os_failure_text(w.path, err)});
    }
    return std::nullopt;
  }
  const EntryKind kind = kind_of_mode(target.stx_mode);
  if (kind != EntryKind::Dir || excluded_dir_name(cname)) return kind;
  const dev_t tdev = makedev(target.stx_dev_major, target.stx_dev_minor);
  for (const Ancestor* a = self; a != nullptr; a = a->parent.get()) {
    if (a->dev == tdev && a->ino == target.stx_ino) {
      w.visitor->failure(WalkFailure{
          w.path, depth, 0,
          "File system loop found: " + w.path + " points to an ancestor " + a->path, a->path});
      return std::nullopt;
    }
  }
  return kind;
}

bool Walk::excluded_dir_name(std::string_view name) const {
  const auto& names = config_.exclude_dir_names;
  if (names.empty() || !is_valid_utf8(name)) return false;
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<struct statx> WalkEntry::metadata() const {
  return read_file_metadata_at(dir_fd, lookup_name, follow);
}

void run_dir_walk(const std::string& root, const DirWalkConfig& config,
                  const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
  Walk walk(root, config);
  walk.run(make_visitor);
}

void set_walk_hook_for_tests(std::function<void(WalkStep, std::string_view path)> hook) {
  std::lock_guard lock(g_walk_hook_mutex);
  g_walk_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  g_walk_hook = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// Override sets.

struct OverrideSet::Impl {
  Gitignore rules;  // a positive glob is a rule that "ignores"; "!" makes it a whitelist rule
  std::size_t whitelists = 0;
};

OverrideSet::OverrideSet() = default;
OverrideSet::~OverrideSet() = default;
OverrideSet::OverrideSet(const OverrideSet&) = default;
OverrideSet& OverrideSet::operator=(const OverrideSet&) = default;
OverrideSet::OverrideSet(OverrideSet&&) noexcept = default;
OverrideSet& OverrideSet::operator=(OverrideSet&&) noexcept = default;

Result<OverrideSet> OverrideSet::build(const std::vector<OverrideGlob>& globs) {
  // Queries are root-relative, so the rules are kept rooted at the empty path.
  GitignoreBuilder builder{std::filesystem::path()};
  auto impl = std::make_shared<Impl>();
  for (const OverrideGlob& g : globs) {
    builder.case_insensitive(g.case_insensitive);
    if (auto added = builder.add_line(std::filesystem::path(), g.glob); !added) {
      return unexpected(Error::invalid_input(added.error().display()));
    }
  }
  impl->rules = builder.build();
  for (std::size_t i = 0; i < impl->rules.num_rules(); ++i) {
    if (!impl->rules.rule(i).negated) ++impl->whitelists;
  }
  OverrideSet set;
  set.impl_ = std::move(impl);
  return set;
}

RuleMatch OverrideSet::matched(std::string_view path, bool is_dir) const {
  if (!impl_) return {};
  RuleMatch m = impl_->rules.matched(path, is_dir);
  if (m.is_ignore()) {
    m.kind = RuleMatch::Kind::Whitelist;
  } else if (m.is_whitelist()) {
    m.kind = RuleMatch::Kind::Ignore;
  }
  return m;
}

std::size_t OverrideSet::size() const { return impl_ ? impl_->rules.num_rules() : 0; }
std::size_t OverrideSet::num_whitelists() const { return impl_ ? impl_->whitelists : 0; }

}  // namespace zorvid_core
