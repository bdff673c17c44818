#include "rpc/server_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "testing/temp_tree.h"

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;
using zorvid_core::ScopedFd;
using Holder = LockProbe::Holder;

TEST(LockMark, ReadsOnlyTheLineAServerWrites) {
  const LockMark mark{{2049, 918273}, 40123};
  EXPECT_EQ(lock_mark_text(mark), "2049 918273 40123\n");
  EXPECT_EQ(parse_lock_mark(lock_mark_text(mark)), mark);
  EXPECT_EQ(lock_mark_text({{1, 2}, 80}), "1 2 00080\n") << "the port keeps five digits";
  EXPECT_EQ(parse_lock_mark("1 2 00080\n"), (LockMark{{1, 2}, 80}));
  // With the root the server serves; without it, a server that does not say (an earlier one).
  const LockMark rooted{{2049, 918273}, 40123, DirIdentity{2049, 918200}};
  EXPECT_EQ(lock_mark_text(rooted), "2049 918273 40123 2049 918200\n");
  EXPECT_EQ(parse_lock_mark(lock_mark_text(rooted)), rooted);
  EXPECT_EQ(lock_mark_text({{1, 2}, 0, DirIdentity{1, 3}}).size(),
            lock_mark_text({{1, 2}, 65535, DirIdentity{1, 3}}).size())
      << "announcing the port keeps the line's length";
  EXPECT_EQ(parse_lock_mark("18446744073709551615 18446744073709551615 65535 "
                            "18446744073709551615 18446744073709551615\n"),
            (LockMark{{UINT64_MAX, UINT64_MAX}, 65535, DirIdentity{UINT64_MAX, UINT64_MAX}}));
  for (const char* text :
       {"", "\n", "1 2 80", "1 2\n", "1 2 70000\n", "1 2 80 4\n", "x 2 80\n", "1  2 80\n",
        "-1 2 80\n", "1 2 80 4 x\n", "1 2 80 4 5 6\n", "1 2 80 4 5 \n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_lock_mark(text));
  }
}

// A directory with its lock file, and a hard-linked copy of it whose lock file is the same file,
// as `cp -al` leaves it.
class ServerLockDirs : public zorvid_testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    dir_ = root_ / "t/.zorvid";
    copy_ = root_ / "copy/.zorvid";
    fs::create_directories(dir_);
    fs::create_directories(copy_);
  }

  ScopedFd open_lock(const fs::path& dir) const {
    return ScopedFd(::open((dir / kServerLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  }

  // Holds dir's lock file exclusively through a descriptor of its own, as a server does, marked
  // for `marked_for` (none: unmarked).
  ScopedFd hold(const fs::path& dir, const std::optional<fs::path>& marked_for,
                std::uint16_t port = 4242) const {
    ScopedFd fd = open_lock(dir);
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    if (marked_for) {
      EXPECT_TRUE(write_lock_mark(fd.get(), {*dir_identity(*marked_for), port}));
    }
    return fd;
  }

  void link_copy() const { fs::create_hard_link(dir_ / kServerLockFile, copy_ / kServerLockFile); }

  ino_t inode(const fs::path& dir) const {
    struct stat st {};
    return ::lstat((dir / kServerLockFile).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  fs::path dir_;
  fs::path copy_;
};

// The lock says whether a server holds the directory by the flock alone, and for which
// directory by its mark: no process ids are looked at. The mark a killed server left counts for
// nothing once the lock is free, and the original's server does not hold a hard-linked copy.
TEST_F(ServerLockDirs, AProbeTellsAServerOfThisDirectoryByTheFlockAndTheMark) {
  struct Case {
    const char* name;
    std::function<void(std::vector<ScopedFd>&)> arrange;
    fs::path probed;
    Holder holder;
  };
  const Case cases[] = {
      {"no lock file", [](auto&) {}, dir_, Holder::None},
      {"a marked lock no one holds (its server was killed)",
       [&](auto&) {
         (void)write_lock_mark(open_lock(dir_).get(), {*dir_identity(dir_), 4242});
       },
       dir_, Holder::None},
      {"a lock held shared only",
       [&](auto& held) {
         held.push_back(open_lock(dir_));
         ASSERT_EQ(::flock(held.back().get(), LOCK_SH | LOCK_NB), 0);
       },
       dir_, Holder::None},
      {"held and marked for this directory", [&](auto& held) { held.push_back(hold(dir_, dir_)); },
       dir_, Holder::ThisDir},
      {"held, not marked yet", [&](auto& held) { held.push_back(hold(dir_, std::nullopt)); }, dir_,
       Holder::Unmarked},
      {"a hard-linked copy's lock, held by the original's server",
       [&](auto& held) {
         held.push_back(hold(dir_, dir_));
         link_copy();
       },
       copy_, Holder::OtherDir},
      {"the original's lock, while a hard-linked copy exists",
       [&](auto& held) {
         held.push_back(hold(dir_, dir_));
         link_copy();
       },
       dir_, Holder::ThisDir},
      {"a symbolic link to a held lock",
       [&](auto& held) {
         held.push_back(hold(dir_, dir_));
         fs::create_symlink(dir_ / kServerLockFile, copy_ / kServerLockFile);
       },
       copy_, Holder::None},
      {"a directory under the name", [&](auto&) { fs::create_directory(dir_ / kServerLockFile); },
       dir_, Holder::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / kServerLockFile);
    fs::remove_all(copy_ / kServerLockFile);
    std::vector<ScopedFd> held;
    ASSERT_NO_FATAL_FAILURE(c.arrange(held));
    const LockProbe probe = probe_server_lock(c.probed);
    EXPECT_EQ(probe.holder, c.holder);
    if (c.holder == Holder::ThisDir) {
      EXPECT_EQ(probe.mark, (LockMark{*dir_identity(dir_), 4242}));
    }
  }
}

// A hard-linked copy gets a lock file of its own where it has none: while nobody holds the
// shared file, and while the original's server holds it. A lock that a server of the directory
// itself holds (or one held before its server could mark it) is never replaced, nor is a file
// that is the directory's own. A file of the directory's alone, held and marked for another
// directory, is that directory's server's (its own name for the file gone) or a server of an
// earlier release's, serving this directory under the mark the file came with: it is replaced
// only where the holder is shown to be the other directory's server, which is asked once, and
// only then.
TEST_F(ServerLockDirs, ALockSharedWithAnotherDirectoryIsReplacedUnlessItsServerHoldsIt) {
  struct Case {
    const char* name;
    std::function<void(std::vector<ScopedFd>&)> arrange;
    bool shown;  // what the proof says of the holder, if asked
    bool asked;
    bool replaced;
  };
  const Case cases[] = {
      {"its own file, not held", [&](auto&) { open_lock(copy_); }, true, false, false},
      {"its own file, held by its server", [&](auto& held) { held.push_back(hold(copy_, copy_)); },
       true, false, false},
      {"shared, held by no one",
       [&](auto&) {
         open_lock(dir_);
         link_copy();
       },
       false, false, true},
      {"shared, held by the original's server",
       [&](auto& held) {
         held.push_back(hold(dir_, dir_));
         link_copy();
       },
       false, false, true},
      {"shared, held by the copy's own server (the original was linked from it)",
       [&](auto& held) {
         held.push_back(hold(dir_, copy_));
         link_copy();
       },
       true, false, false},
      {"shared, held and not marked yet",
       [&](auto& held) {
         held.push_back(hold(dir_, std::nullopt));
         link_copy();
       },
       true, false, false},
      {"its own file, held by a server of a directory whose name for it is gone, shown",
       [&](auto& held) {
         held.push_back(hold(dir_, dir_));
         link_copy();
         fs::remove(dir_ / kServerLockFile);
       },
       true, true, true},
      {"its own file, held by a server of a directory whose name for it is gone, not shown",
       [&](auto& held) {
         held.push_back(hold(dir_, dir_));
         link_copy();
         fs::remove(dir_ / kServerLockFile);
       },
       false, true, false},
      {"its own file, copied with the other's mark, held by a server that writes none",
       [&](auto& held) {
         ASSERT_TRUE(write_lock_mark(open_lock(copy_).get(), {*dir_identity(dir_), 4242}));
         held.push_back(hold(copy_, std::nullopt));
       },
       false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / kServerLockFile);
    fs::remove_all(copy_ / kServerLockFile);
    std::vector<ScopedFd> held;
    ASSERT_NO_FATAL_FAILURE(c.arrange(held));
    const ino_t before = inode(copy_);
    const ino_t original = inode(dir_);
    std::vector<LockMark> asked;
    const MarkedHolderProof proof = [&](const LockMark& mark) {
      asked.push_back(mark);
      return c.shown;
    };
    zorvid_core::PublisherPatience patience(std::chrono::milliseconds(2000));
    EXPECT_EQ(replace_shared_lock_file(copy_, patience, proof), c.replaced);
    EXPECT_EQ(inode(copy_) != before, c.replaced);
    EXPECT_EQ(inode(dir_), original) << "the original's file is left alone";
    if (c.asked) {
      EXPECT_EQ(asked, (std::vector<LockMark>{LockMark{*dir_identity(dir_), 4242}}));
    } else {
      EXPECT_TRUE(asked.empty());
    }
    if (c.replaced) {
      struct stat st {};
      ASSERT_EQ(::lstat((copy_ / kServerLockFile).c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(probe_server_lock(copy_).holder, Holder::None);
    } else if (!held.empty()) {
      EXPECT_NE(probe_server_lock(copy_).holder, Holder::None) << "the holder keeps the lock";
    }
  }
}

}  // namespace
}  // namespace zorvid::serve
