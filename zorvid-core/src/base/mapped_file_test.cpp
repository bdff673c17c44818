/*
 * Checks read_whole_file against real files in a temporary directory. The first test is a table
 * whose rows pair a path with a size bound and a link policy, and every outcome is turned into one
 * string to compare. The second feeds a FIFO from writer threads, because a read that accepts
 * pipes has to wait for data and for its end.
 */
#include "base/mapped_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "testing/temp_tree.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

class WholeFileRead : public zorvid_testing::TempTree {};

// Each row would have thrown out of a stream, blocked on a FIFO or read a device until memory
// ran out before every whole-file read went through this one function.
TEST_F(WholeFileRead, RefusesWhatIsNotARegularFileWithoutBlocking) {
  std::ofstream(root_ / "plain", std::ios::binary) << "abc";
  fs::create_directory(root_ / "dir");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root_ / "plain", root_ / "link");
  fs::create_symlink("/dev/zero", root_ / "zero");
  {
    // Seeking to 5000 and writing one byte gives a size of 5001 with a hole before it, which is
    // over the 4096 bound of its row.
    std::ofstream sparse(root_ / "sparse", std::ios::binary);
    sparse.seekp(5000);
    sparse << 'x';
  }

  struct Case {
    const char* name;
    const char* file;
    std::uint64_t max_size;
    FinalLink link;
    const char* want;  // the contents, or the error's display text after "error: "
  };
  const Case cases[] = {
      {"regular file", "plain", kMaxWholeFileSize, FinalLink::Refuse, "abc"},
      {"exactly at the bound", "plain", 3, FinalLink::Refuse, "abc"},
      {"above the bound", "plain", 2, FinalLink::Refuse,
       "error: I/O error: file is larger than 2 bytes"},
      {"sparse file above the bound", "sparse", 4096, FinalLink::Refuse,
       "error: I/O error: file is larger than 4096 bytes"},
      {"directory", "dir", kMaxWholeFileSize, FinalLink::Follow,
       "error: I/O error: Is a directory (os error 21)"},
      {"FIFO without a writer", "fifo", kMaxWholeFileSize, FinalLink::Follow,
       "error: I/O error: not a regular file"},
      {"link refused", "link", kMaxWholeFileSize, FinalLink::Refuse,
       "error: I/O error: is a symbolic link"},
      {"link followed", "link", kMaxWholeFileSize, FinalLink::Follow, "abc"},
      {"link to /dev/zero followed", "zero", kMaxWholeFileSize, FinalLink::Follow,
       "error: I/O error: not a regular file"},
      {"missing", "nope", kMaxWholeFileSize, FinalLink::Follow,
       "error: I/O error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_whole_file(root_ / c.file, c.max_size, c.link);
    // Contents and failures share one string, so a read that wrongly succeeds shows up as a plain
    // mismatch with the expected error text.
    EXPECT_EQ(read ? *read : "error: " + read.error().display(), c.want);
  }
}

TEST_F(WholeFileRead, ReadsAPipeToItsEndWhenAsked) {
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening either end of a FIFO in blocking mode waits for the other end, so writing from the
  // test's own thread would hang. The temporary stream closes at the end of the statement, which
  // is what gives the reader its end of file.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "one\ntwo\n"; });
  auto read = read_whole_file(fifo, kMaxWholeFileSize, FinalLink::Follow, NonRegular::Read);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would end the process.
  writer.join();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, "one\ntwo\n");

  // A pipe is bounded as it is read.
  std::thread long_writer([&] { std::ofstream(fifo, std::ios::binary) << std::string(100, 'x'); });
  auto bounded = read_whole_file(fifo, 10, FinalLink::Follow, NonRegular::Read);
  long_writer.join();
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().display(), "I/O error: file is larger than 10 bytes");

  auto dir = read_whole_file(root_, kMaxWholeFileSize, FinalLink::Follow, NonRegular::Read);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "I/O error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace zorvid_core
