// End-to-end tests of a watching server under file churn: files with long names edited once
// and again, saved the way editors save, renamed and removed, while searches fill the
// content cache. The server must outlive all of it and then answer as a scan of the tree does.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "serve_util.h"

namespace zorvid_test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ServeChurn : public ServeTree {
 protected:
  void build() {
    RunResult built = run_zorvid(root_, {"index", "t"});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  // Starts the server in auto mode (or with `extra` options) and waits for its start-up check.
  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("t");
    start_server(args, "[trace] stale check: index is up-to-date");
  }

  json ask(const std::string& method, const json& params = json::object()) {
    return zorvid_test::ask(*client_, method, params);
  }

  std::vector<std::string> matched_files(const std::string& pattern) {
    return files_of_matches(ask("search", {{"pattern", pattern}}));
  }

  // Whether the server still runs; a test that finds it gone says how it ended.
  bool alive() {
    if (!server_->exited(0ms)) return true;
    ADD_FAILURE() << "the server ended with status " << server_->status().value_or(-1) << "\n"
                  << server_->err();
    return false;
  }

  // Polls until `pattern` matches exactly `expected` or `limit` passes; false then.
  bool until_matched(const std::string& pattern, const std::vector<std::string>& expected,
                     Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && alive()) {
      if (matched_files(pattern) == expected) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Writes `text` beside `rel` and renames it over `rel`, as editors save.
  void save_by_rename(const std::string& rel, const std::string& text) {
    write(rel + ".swp.tmp", text);
    fs::rename(root_ / (rel + ".swp.tmp"), root_ / rel);
  }

  void append(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::app) << text;
  }
};

// A file whose name is longer than a short text's inline buffer, reindexed twice: both edits
// become searchable and the server lives on.
TEST_F(ServeChurn, ASecondEditOfALongNamedFileIsIndexed) {
  write("t/src/a_rather_long_file_name.txt", "first\n");
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_NO_FATAL_FAILURE(start());
  append("t/src/a_rather_long_file_name.txt", "APPEND_ONE\n");
  ASSERT_TRUE(until_matched("APPEND_ONE", {"src/a_rather_long_file_name.txt"}));
  append("t/src/a_rather_long_file_name.txt", "APPEND_TWO\n");
  ASSERT_TRUE(until_matched("APPEND_TWO", {"src/a_rather_long_file_name.txt"}));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(alive());
  RunResult found = run_zorvid(root_, {"-l", "APPEND_TWO", "t"});
  EXPECT_EQ(found.out, "t/src/a_rather_long_file_name.txt\n");
  EXPECT_EQ(found.err, "");
}

// Editor-style saves (a temporary file renamed over the target) reindex each file and drop the
// temporary one.
TEST_F(ServeChurn, EditorStyleSavesOfManyFilesAreIndexed) {
  std::vector<std::string> edited;
  for (int i = 1; i <= 20; ++i) {
    write("t/src/file_number_" + std::to_string(i) + ".txt",
          "original line " + std::to_string(i) + "\n");
    edited.push_back("src/file_number_" + std::to_string(i) + ".txt");
  }
  std::sort(edited.begin(), edited.end());
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_NO_FATAL_FAILURE(start());
  for (int round = 0; round < 2; ++round) {
    const std::string token = "EDITED_TOKEN_" + std::to_string(round);
    for (int i = 1; i <= 20; ++i) {
      const std::string rel = "t/src/file_number_" + std::to_string(i) + ".txt";
      save_by_rename(rel, read_text(root_ / rel) + token + "\n");
    }
    ASSERT_TRUE(until_matched(token, edited)) << server_->err();
  }
  ASSERT_TRUE(alive());
  RunResult found = run_zorvid(root_, {"-c", "EDITED_TOKEN_1", "t"});
  EXPECT_EQ(count_of(found.out, ":1\n"), 20U) << found.out << found.err;
}

// A change to files that a search put in the content cache invalidates their entries: the
// next search finds the new text.
class ServeCachedChange : public ServeChurn {
 protected:
  void run(const std::vector<std::string>& extra) {
    std::vector<std::string> files;
    for (int i = 1; i <= 20; ++i) {
      write("t/src/a_long_file_name_" + std::to_string(i) + ".txt",
            "content line " + std::to_string(i) + "\n");
      files.push_back("src/a_long_file_name_" + std::to_string(i) + ".txt");
    }
    std::sort(files.begin(), files.end());
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(start(extra));
    ASSERT_EQ(matched_files("content"), files);  // fills the cache
    EXPECT_EQ(ask("status")["result"]["cache_size"], 20);
    for (int i = 1; i <= 20; ++i) {
      append("t/src/a_long_file_name_" + std::to_string(i) + ".txt", "CHANGED_TEXT\n");
    }
    ASSERT_TRUE(until_matched("CHANGED_TEXT", files)) << server_->err();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(alive());
  }
};

TEST_F(ServeCachedChange, InPollMode) { run({"--watch-mode", "poll", "--poll-interval", "1"}); }

TEST_F(ServeCachedChange, InAutoMode) { run({}); }

// A new .gitignore after a search filled the cache runs the ignore-rules refresh, which
// publishes the index again with the cache full.
TEST_F(ServeChurn, AnIgnoreRulesRefreshAfterTheCacheFilled) {
  for (int i = 1; i <= 20; ++i) {
    write("t/src/a_long_file_name_" + std::to_string(i) + ".txt", "cached line\n");
  }
  write("t/src/a_long_file_name_21.log", "cached line\n");
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(matched_files("cached").size(), 21U);
  write("t/.gitignore", "*.log\n");
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && alive() && matched_files("cached").size() != 20U) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(matched_files("cached").size(), 20U) << server_->err();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(alive());
}

// Some twenty seconds of edits, editor-style saves, renames and removals of a few hundred
// files with long paths, while searches keep the content cache full: the server is still
// running afterwards and, once it has caught up, answers every search as the scan does.
TEST_F(ServeChurn, ServerOutlivesChurnAndThenAgreesWithTheScan) {
  constexpr int kFiles = 300;
  auto path_of = [](int i, int version) {
    return "t/src/a_rather_long_directory_name_" + std::to_string(i % 10) +
           "/a_file_with_a_long_name_" + std::to_string(i) + "_" + std::to_string(version) + ".txt";
  };
  auto text_of = [](int i, int edit) {
    return "churn_token_" + std::to_string(i) + " edit_" + std::to_string(edit) +
           "\ncommon_word line\n";
  };
  std::vector<int> version(kFiles, 0);
  std::vector<int> edits(kFiles, 0);
  std::vector<bool> present(kFiles, true);
  for (int i = 0; i < kFiles; ++i) write(path_of(i, 0), text_of(i, 0));
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_NO_FATAL_FAILURE(start());

  std::uint64_t seed = 7;
  auto next = [&seed](unsigned bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((seed >> 33) % bound);
  };
  // The churn lasts twenty seconds and, on a slow machine, until both sides have done their
  // share: more than a thousand file operations and fifty rounds of searches.
  constexpr int kOperations = 1000;
  constexpr int kSearches = 50;
  std::atomic<bool> writing{true};
  std::atomic<int> searches{0};
  std::atomic<bool> searcher_gone{false};
  bool churned_enough = false;
  int operations = 0;
  std::thread writer([&] {
    const auto start = Clock::now();
    const auto cap = start + scaled(120s);
    while (Clock::now() < cap && !searcher_gone.load()) {
      if (Clock::now() - start >= 20s && operations > kOperations && searches.load() > kSearches) {
        churned_enough = true;
        break;
      }
      const int i = next(kFiles);
      const std::string rel = path_of(i, version[static_cast<std::size_t>(i)]);
      int& edit = edits[static_cast<std::size_t>(i)];
      if (!present[static_cast<std::size_t>(i)]) {
        write(rel, text_of(i, ++edit));
        present[static_cast<std::size_t>(i)] = true;
      } else {
        switch (next(5)) {
          case 0:
            append(rel, "appended_" + std::to_string(++edit) + "\n");
            break;
          case 1:
            write(rel, text_of(i, ++edit));
            break;
          case 2:
            save_by_rename(rel, text_of(i, ++edit));
            break;
          case 3: {
            const int moved = ++version[static_cast<std::size_t>(i)];
            fs::rename(root_ / rel, root_ / path_of(i, moved));
            break;
          }
          default:
            fs::remove(root_ / rel);
            present[static_cast<std::size_t>(i)] = false;
            break;
        }
      }
      ++operations;
      std::this_thread::sleep_for(3ms);
    }
    writing.store(false);
  });
  while (writing.load()) {
    json reply =
        ask("search", {{"pattern", searches.load() % 2 == 0 ? "common_word" : "churn_token_1"}});
    if (reply.is_null()) break;  // no answer: the server is gone
    ask("files");
    ++searches;
    std::this_thread::sleep_for(20ms);
  }
  searcher_gone.store(true);
  writer.join();
  ASSERT_TRUE(alive());
  EXPECT_GT(operations, kOperations);
  EXPECT_GT(searches.load(), kSearches);
  ASSERT_TRUE(churned_enough) << operations << " file operations and " << searches.load()
                              << " rounds of searches within the churn's limit";

  // The tree is still now; the server answers as the scan does once its events are handled.
  const std::vector<std::vector<std::string>> queries = {
      {"--sort", "path", "-n", "churn_token_", "t"},
      {"--sort", "path", "-c", "common_word", "t"},
      {"--sort", "path", "-l", "appended_", "t"},
      {"--sort", "path", "--files", "t"},
  };
  for (const auto& query : queries) {
    SCOPED_TRACE(query[3]);
    std::vector<std::string> scan_query = query;
    scan_query.insert(scan_query.begin(), "--no-index");
    const RunResult scanned = run_zorvid(root_, scan_query);
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    RunResult served;
    const auto deadline = Clock::now() + scaled(60s);
    do {
      served = run_zorvid(root_, query);
      if (served.out == scanned.out && served.err.empty()) break;
      std::this_thread::sleep_for(200ms);
    } while (Clock::now() < deadline && alive());
    EXPECT_EQ(served.out, scanned.out);
    EXPECT_EQ(served.err, "");
  }
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace zorvid_test
