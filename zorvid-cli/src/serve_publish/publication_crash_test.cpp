// Publications under fire: a publishing process killed at random points, and queries running
// on the previous reader while generations are swapped under them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/query.h"
#include "serve_publish/publication.h"
#include "serve_publish/serve_test_util.h"

namespace zorvid::serve {
namespace {

using testing::dir_files;

const char* const kGenerationFiles[] = {"index.bin",       "lookup.bin",      "files.bin",
                                        "files-extra.bin", "filestamps.json", "meta.json"};

const testing::Tree kTreeA = {
    {"a.txt", "needle one\n"}, {"b.txt", "needle two\n"}, {"c.txt", "other\n"}};
const testing::Tree kTreeB = {{"a.txt", "other\n"}, {"d/e.txt", "needle three\n"}};

class PublishUnderLoad : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    testing::build_generation(base_ / "src-a", kTreeA, base_ / "gen-a");
    testing::build_generation(base_ / "src-b", kTreeB, base_ / "gen-b");
  }
  // The six generation files of `dir` that exist, with their bytes.
  static std::map<std::string, std::string> generation(const fs::path& dir) {
    auto files = dir_files(dir);
    std::map<std::string, std::string> out;
    for (const char* name : kGenerationFiles) {
      if (files.contains(name)) out[name] = files[name];
    }
    return out;
  }
  // Copies a built generation into `dir` (created), replacing what is there.
  static void copy_generation(const fs::path& from, const fs::path& dir) {
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(from)) {
      if (!entry.is_regular_file()) continue;
      fs::copy_file(entry.path(), dir / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
  }
  fs::path staging() const { return index_dir_ / ".flush-staging"; }
};

// Publishes A and B in turn for ever; run in a forked child that the test kills.
// Writes one byte to `done_fd` after every publication.
[[noreturn]] void publish_forever(const fs::path& root, const fs::path& index_dir,
                                  const fs::path& gen_a, const fs::path& gen_b,
                                  const fs::path& staging, int done_fd) {
  const int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
  recover_interrupted_publications(index_dir);
  auto opened = zorvid_core::HybridIndex::open(index_dir, root);
  if (!opened) ::_exit(3);
  ServeOptions options;
  options.no_watch = true;
  ServerState state(options, root, index_dir, std::chrono::steady_clock::now(), std::move(*opened),
                    StartupDiscovery{}, zorvid_core::FileEvidence{}, false);
  for (unsigned i = 0;; ++i) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    const fs::path& from = i % 2 == 0 ? gen_b : gen_a;
    for (const char* name : kGenerationFiles) {
      fs::copy_file(from / name, staging / name, fs::copy_options::overwrite_existing, ec);
    }
    publish_staged_index(state, index_dir, staging, 0, {}, {}, std::nullopt);
    const char done = 1;
    if (::write(done_fd, &done, 1) != 1) ::_exit(4);
  }
}

// A publishing process killed at any point leaves, once start-up has recovered the directory,
// exactly one whole generation: every generation file byte for byte that of A or of B, never
// new postings beside an old file table, and a reader that opens and validates.
TEST_F(PublishUnderLoad, KilledPublisherLeavesOneWholeGeneration) {
  const auto gen_a = generation(base_ / "gen-a");
  const auto gen_b = generation(base_ / "gen-b");
  ASSERT_EQ(gen_a.size(), 6u);
  ASSERT_EQ(gen_b.size(), 6u);
  copy_generation(base_ / "gen-a", index_dir_);
  std::mt19937 random(20);
  // The kill falls after 0, 1 or 2 whole publications (so both generations get published however
  // slow the machine is), then at a random point of the next one.
  std::uniform_int_distribution<int> delay_us(0, 8000);
  int saw_a = 0;
  int saw_b = 0;
  int recovered = 0;
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      publish_forever(root_, index_dir_, base_ / "gen-a", base_ / "gen-b", staging(), done[1]);
    }
    ::close(done[1]);
    for (int whole = 0; whole < run % 3; ++whole) {
      pollfd ready{done[0], POLLIN, 0};
      char byte = 0;
      if (::poll(&ready, 1, 60000) != 1 || ::read(done[0], &byte, 1) != 1) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    ::close(done[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the publisher ended by itself with " << status;

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(recover_interrupted_publications(index_dir_));
    if (!::testing::internal::GetCapturedStderr().empty()) ++recovered;
    const auto published = generation(index_dir_);
    const bool is_a = published == gen_a;
    const bool is_b = published == gen_b;
    if (!is_a && !is_b) {
      std::string differing;
      for (const char* name : kGenerationFiles) {
        const bool in_a = published.contains(name) && gen_a.at(name) == published.at(name);
        const bool in_b = published.contains(name) && gen_b.at(name) == published.at(name);
        differing += std::string(" ") + name + (in_a ? "=A" : in_b ? "=B" : "=?");
      }
      FAIL() << "a mixture of generations:" << differing;
    }
    saw_a += is_a;
    saw_b += is_b;
    auto reader = zorvid_core::IndexReader::open(index_dir_);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_TRUE(reader->validate_lookup());
  }
  // The kills fell on both sides of a publication, and some of them inside one.
  EXPECT_GT(saw_a, 0);
  EXPECT_GT(saw_b, 0);
  RecordProperty("interrupted_moves_recovered", recovered);
}

// The files of `reader` holding "needle", by the postings of its first trigram alone.
std::vector<std::string> needle_files(const zorvid_core::IndexReader& reader) {
  std::vector<std::string> out;
  const std::uint32_t nee = (std::uint32_t{'n'} << 16) | (std::uint32_t{'e'} << 8) | 'e';
  for (const auto& posting : reader.lookup_trigram_with_masks(nee)) {
    out.emplace_back(reader.path(posting.file_id).value_or("?"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Queries keep answering for the generation they took, through 1,000 swaps: each answer is that
// of A (3 files) or of B (2 files), and a reader taken before many swaps still reads right.
TEST_F(PublishUnderLoad, QueriesStayCorrectAcrossAThousandSwaps) {
  copy_generation(base_ / "gen-a", index_dir_);
  auto opened = zorvid_core::HybridIndex::open(index_dir_, root_);
  ASSERT_TRUE(opened) << opened.error().display();
  ServeOptions options;
  options.no_watch = true;
  ServerState state(options, root_, index_dir_, std::chrono::steady_clock::now(),
                    std::move(*opened), StartupDiscovery{}, zorvid_core::FileEvidence{}, false);
  const std::vector<std::string> in_a = {"a.txt", "b.txt"};
  const std::vector<std::string> in_b = {"d/e.txt"};
  const zorvid_core::QueryPlan plan = zorvid_core::build_literal_plan("needle", false);

  std::atomic<bool> stop{false};
  std::atomic<int> queries{0};
  std::atomic<int> wrong{0};
  std::thread query([&] {
    zorvid_core::HybridIndex::ReaderHandle held;
    while (!stop.load()) {
      std::vector<std::string> found;
      zorvid_core::HybridIndex::ReaderHandle reader;
      {
        auto index = state.index.read();
        auto result = index->execute_query_with_masks(plan);
        reader = result.reader;
        for (std::uint32_t id : result.ids) {
          found.push_back(index->resolve_path(id, *reader).value_or("?"));
        }
      }
      std::sort(found.begin(), found.end());
      const auto& expected = reader->num_files() == 3 ? in_a : in_b;
      if (found != expected) wrong.fetch_add(1);
      // A handle kept across many swaps still reads its own generation.
      if (held && needle_files(*held) != (held->num_files() == 3 ? in_a : in_b)) wrong.fetch_add(1);
      if (queries.fetch_add(1) % 50 == 0) held = reader;
    }
  });

  ::testing::internal::CaptureStderr();
  int published = 0;
  for (int swap = 0; swap < 1000; ++swap) {
    fs::remove_all(staging());
    copy_generation(base_ / (swap % 2 == 0 ? "gen-b" : "gen-a"), staging());
    published += publish_staged_index(state, index_dir_, staging(), 0, {}, {}, std::nullopt) ==
                 PublishOutcome::Published;
  }
  stop.store(true);
  query.join();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(published, 1000) << printed.substr(0, 2000);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(queries.load(), 100);
  EXPECT_EQ(state.index.read()->reader()->num_files(), 3u);  // the last swap installed A
  EXPECT_EQ(testing::dir_names(index_dir_ / ".retired"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvid::serve
