#include "search/ordered_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "searcher/prepared_search.h"
#include "searcher/search_settings.h"
#include "testing/temp_tree.h"

namespace zorvid::search {
namespace {

using ::testing::HasSubstr;

SearchOptions options_with_context() {
  SearchOptions o;
  o.pattern = "needle";
  o.field_match_separator = ":";
  o.field_context_separator = "-";
  o.context_separator = "--";
  o.context = 1;
  o.color = output::ColorChoice::Never;
  o.heading = output::HeadingChoice::Never;
  return o;
}

struct JobsRun {
  std::string out;
  std::string err;
  AppResult<OrderedSearchResult> result = OrderedSearchResult{};
  std::size_t direct_searches = 0;  // jobs run with direct = true on the printer's thread
  std::vector<std::thread::id> searched_by;  // the thread that searched file i (not directly)
};

// Searches `texts` as files "f{i}" with `threads` threads; a text "!unreadable" stands for a
// file that cannot be read, "!error" for a job that fails, "!direct" for a file too large to
// record (searched as "needle direct" on the printer's thread), "!many" for a file of more rows
// than a recording holds, "!slow" for a file that takes a tenth of a second (then searched as
// "needle slow"), "!held" for one that, with more than one thread, holds its thread until the
// search of the file two after it has begun (up to 30 s; then searched as "needle slow").
//
// With `producers` above 0 the files are searched by that many producer threads themselves
// (SearchedBatches with a budget of `budget` bytes): producer p hands over the batches
// p, p + producers, … of one to five names each, and `refused` tells whether a producer was
// turned away before it was done; `counts_read` as for SearchedBatches. Without `context`,
// rows stand alone, and the searching threads render them.
JobsRun run_jobs(const std::vector<std::string>& texts, std::size_t threads, bool quiet = false,
                 std::size_t producers = 0, bool* refused = nullptr,
                 std::size_t budget = std::size_t{256} << 20, bool counts_read = true,
                 bool context = true) {
  SearchOptions o = options_with_context();
  o.quiet = quiet;
  if (!context) o.context = 0;
  const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
  EXPECT_TRUE(prepared.matcher());
  JobsRun run;
  run.searched_by.resize(texts.size());
  std::vector<std::atomic<bool>> search_began(texts.size());
  output::WriterIo io;
  io.out = std::make_unique<output::StringSink>(&run.out);
  io.now = [] { return output::Clock::time_point(); };
  output::OutputWriter writer(make_output_config(o), std::move(io));
  const FileJob job = [&](std::size_t i, FileOutput& out, bool direct) -> AppResult<FileOutcome> {
    const std::string name = "f" + std::to_string(i);
    std::string text = texts[i];
    if (text == "!unreadable") {
      return FileOutcome{FileOutcome::Kind::Unreadable, false, name + ": Permission denied"};
    }
    if (text == "!error") return unexpected(AppError("job " + name + " failed"));
    if (direct) {
      ++run.direct_searches;
    } else {
      run.searched_by[i] = std::this_thread::get_id();
      search_began[i].store(true);
    }
    if (text == "!slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      text = "needle slow\n";
    }
    if (text == "!held") {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (threads > 1 && i + 2 < texts.size() && !search_began[i + 2].load() &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      text = "needle slow\n";
    }
    if (text == "!direct") {
      if (!direct) return FileOutcome{FileOutcome::Kind::Direct, false, {}};
      text = "needle direct\n";
    }
    if (text == "!many") {
      text.clear();
      // Past the limit both as recorded calls and as rendered rows.
      for (int line = 0; line < 150000; ++line) {
        text += "needle " + std::to_string(line) + std::string(60, '.') + "\n";
      }
    }
    FileRead file;
    file.owned = text;
    auto matched = search_file(file, prepared, name, out, false);
    if (!matched) return unexpected(std::move(matched).error());
    return FileOutcome{FileOutcome::Kind::Searched, *matched, {}};
  };
  OrderedSearchSettings settings;
  settings.threads = threads;
  settings.quiet = quiet;
  ::testing::internal::CaptureStderr();
  const PathJob by_name = [&](const std::string& path, FileOutput& out, bool direct) {
    return job(std::stoul(path.substr(1)), out, direct);
  };
  if (producers > 0) {
    // The batches as the producers will hand them over.
    std::vector<std::vector<std::string>> batches;
    for (std::size_t i = 0; i < texts.size();) {
      std::vector<std::string>& batch = batches.emplace_back();
      const std::size_t n = 1 + batches.size() % 5;
      for (; i < texts.size() && batch.size() < n; ++i) batch.push_back("f" + std::to_string(i));
    }
    SearchedBatches searched(by_name, quiet, writer, counts_read, budget);
    std::atomic<std::size_t> running{producers};
    std::atomic<bool> turned_away{false};
    std::vector<std::thread> threads_of_producers;
    for (std::size_t p = 0; p < producers; ++p) {
      threads_of_producers.emplace_back([&, p] {
        for (std::size_t b = p; b < batches.size(); b += producers) {
          if (!searched.search(batches[b])) {
            turned_away = true;
            break;
          }
          EXPECT_TRUE(batches[b].empty());
        }
        if (running.fetch_sub(1) == 1) searched.close();
      });
    }
    run.result = replay_in_order(searched, settings, writer);
    for (std::thread& t : threads_of_producers) t.join();
    if (refused != nullptr) *refused = turned_away;
  } else {
    run.result = search_in_order(texts.size(), job, settings, writer);
  }
  run.err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(writer.finish());
  return run;
}

std::vector<std::string> mixed_texts(std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 7) {
      case 0:
        texts.push_back("a\nneedle " + std::to_string(i) + "\nb\nc\nd\nneedle\n");
        break;
      case 3:
        texts.push_back("!unreadable");
        break;
      case 5:
        texts.push_back(i % 2 == 0 ? "!direct" : "nothing here\n");
        break;
      default:
        texts.push_back(std::string(i % 300, 'x') + "\nneedle\n");
        break;
    }
  }
  return texts;
}

// With context the threads record the writer's calls; without, they render the rows. Either
// way the output is that of one thread.
TEST(SearchInOrder, ParallelOutputIsTheSequentialOutput) {
  const std::vector<std::string> texts = mixed_texts(2000);
  for (bool context : {true, false}) {
    SCOPED_TRACE(context ? "context" : "rendered");
    const JobsRun sequential = run_jobs(texts, 1, false, 0, nullptr, std::size_t{256} << 20,
                                        true, context);
    ASSERT_TRUE(sequential.result);
    for (std::size_t threads : {2u, 8u}) {
      SCOPED_TRACE(threads);
      const JobsRun parallel = run_jobs(texts, threads, false, 0, nullptr,
                                        std::size_t{256} << 20, true, context);
      ASSERT_TRUE(parallel.result) << parallel.result.error().message();
      EXPECT_EQ(parallel.out, sequential.out);
      EXPECT_EQ(parallel.err, sequential.err);
      EXPECT_TRUE(parallel.result->matched);
      EXPECT_TRUE(parallel.result->unreadable);
    }
    EXPECT_THAT(sequential.err, HasSubstr("zorvid: f3: Permission denied\nzorvid: f10: "));
    EXPECT_THAT(sequential.out, HasSubstr("f12:1:needle direct\n"));
  }
}

// A chunk whose first files are slow (a directory of huge generated files) is not left to the
// thread that opened it: the others search its remaining files while that one is held, and
// the output stays that of one thread. File 0 holds its thread until the search of file 2 began,
// however long the other threads take to come to chunk 0 on a busy machine.
TEST(SearchInOrder, IdleThreadsSearchTheRestOfASlowChunk) {
  std::vector<std::string> texts = mixed_texts(2000);
  texts[0] = "!held";
  texts[1] = "!slow";
  texts[1000] = "!slow";
  const JobsRun sequential = run_jobs(texts, 1);
  ASSERT_TRUE(sequential.result);
  const JobsRun parallel = run_jobs(texts, 4);
  ASSERT_TRUE(parallel.result) << parallel.result.error().message();
  EXPECT_EQ(parallel.out, sequential.out);
  EXPECT_EQ(parallel.err, sequential.err);
  EXPECT_THAT(parallel.out, HasSubstr("f0:1:needle slow\n"));
  EXPECT_THAT(parallel.out, HasSubstr("f1:1:needle slow\n"));
  // Chunks of 2000 / (4 * 16) = 31 files: file 0 holds the thread that opened chunk 0, and
  // the files after it are searched by the others meanwhile.
  EXPECT_NE(parallel.searched_by[2], parallel.searched_by[0]);
  EXPECT_NE(parallel.searched_by[1], parallel.searched_by[0]);
}

TEST(SearchInOrder, TheFirstErrorInOrderEndsTheSearch) {
  std::vector<std::string> texts(300, "needle\n");
  texts[40] = "!error";
  texts[20] = "!error";
  for (std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const JobsRun run = run_jobs(texts, threads);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "job f20 failed");
    EXPECT_THAT(run.out, HasSubstr("f19:1:needle\n"));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("f21:")));
  }
}

TEST(SearchInOrder, QuietStopsAtTheFirstMatchedFile) {
  std::vector<std::string> texts(500, "hay\n");
  texts[7] = "!unreadable";
  texts[9] = "needle\n";
  texts[100] = "!unreadable";
  for (std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const JobsRun run = run_jobs(texts, threads, /*quiet=*/true);
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.result->matched);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zorvid: f7: Permission denied\n") << "nothing after the match is settled";
  }
}

TEST(SearchInOrder, NothingMatched) {
  const JobsRun run = run_jobs(std::vector<std::string>(50, "hay\n"), 4);
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(run.result->matched);
  EXPECT_FALSE(run.result->unreadable);
  EXPECT_EQ(run.out, "");
}

// The lines of `out` by the file they belong to ("f12" for "f12:3:needle", "f12-2-b"),
// each file's lines in their order; false when a file's lines are not all together (a
// context separator "--" may stand between them).
bool lines_by_file(const std::string& out, std::map<std::string, std::vector<std::string>>& by) {
  std::istringstream lines(out);
  std::string line, current;
  while (std::getline(lines, line)) {
    if (line == "--") continue;
    const std::string file = line.substr(0, line.find_first_of(":-"));
    if (file != current && by.count(file) != 0) return false;
    current = file;
    by[file].push_back(line);
  }
  return true;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Files searched by the threads that find them: one producer prints exactly the list's
// output; several print every file's block whole and the same, in some order of batches.
TEST(SearchedBatches, FilesPrintWholeInTheOrderOfHandOver) {
  const std::vector<std::string> texts = mixed_texts(2000);
  for (bool context : {true, false}) {
    SCOPED_TRACE(context ? "context" : "rendered");
    const JobsRun sequential = run_jobs(texts, 1, false, 0, nullptr, std::size_t{256} << 20,
                                        true, context);
    ASSERT_TRUE(sequential.result);
    std::map<std::string, std::vector<std::string>> expected;
    ASSERT_TRUE(lines_by_file(sequential.out, expected));
    for (std::size_t budget : {std::size_t{1}, std::size_t{256} << 20}) {
      const JobsRun one = run_jobs(texts, 1, false, 1, nullptr, budget, true, context);
      ASSERT_TRUE(one.result) << one.result.error().message();
      EXPECT_EQ(one.out, sequential.out);
      EXPECT_EQ(one.err, sequential.err);
      for (std::size_t producers : {2u, 8u}) {
        SCOPED_TRACE(producers);
        bool refused = true;
        const JobsRun many = run_jobs(texts, 1, false, producers, &refused, budget, true, context);
        ASSERT_TRUE(many.result) << many.result.error().message();
        EXPECT_FALSE(refused);
        std::map<std::string, std::vector<std::string>> got;
        EXPECT_TRUE(lines_by_file(many.out, got)) << "a file's block was split";
        EXPECT_EQ(got, expected);
        EXPECT_EQ(sorted_lines(many.err), sorted_lines(sequential.err));
        EXPECT_TRUE(many.result->matched);
        EXPECT_TRUE(many.result->unreadable);
      }
    }
  }
  const JobsRun none = run_jobs({}, 1, false, 3);
  ASSERT_TRUE(none.result);
  EXPECT_FALSE(none.result->matched);
  EXPECT_EQ(none.out, "");
}

// Files that print nothing are not queued when no one reads their counts; what is printed,
// and in which order, does not change.
TEST(SearchedBatches, SilentBatchesLeaveTheOutputAsItWas) {
  std::vector<std::string> texts(3000, "hay\n");
  texts[0] = "needle first\n";
  texts[1234] = "!unreadable";
  texts[1500] = "needle middle\n";
  texts[2001] = "!direct";
  texts[2999] = "needle last\n";
  const JobsRun sequential = run_jobs(texts, 1);
  ASSERT_TRUE(sequential.result);
  EXPECT_EQ(sequential.out,
            "f0:1:needle first\n--\nf1500:1:needle middle\n--\nf2001:1:needle direct\n--\n"
            "f2999:1:needle last\n");
  for (std::size_t producers : {1u, 4u}) {
    SCOPED_TRACE(producers);
    for (std::size_t budget : {std::size_t{1}, std::size_t{256} << 20}) {
      const JobsRun run = run_jobs(texts, 1, false, producers, nullptr, budget, false);
      ASSERT_TRUE(run.result) << run.result.error().message();
      EXPECT_TRUE(run.result->matched);
      EXPECT_TRUE(run.result->unreadable);
      if (producers == 1) {
        EXPECT_EQ(run.out, sequential.out);
      }
      EXPECT_EQ(sorted_lines(run.out), sorted_lines(sequential.out));
      EXPECT_EQ(run.err, sequential.err);
    }
  }
  const JobsRun nothing = run_jobs(std::vector<std::string>(500, "hay\n"), 1, false, 3, nullptr,
                                   std::size_t{256} << 20, false);
  ASSERT_TRUE(nothing.result);
  EXPECT_FALSE(nothing.result->matched);
  EXPECT_EQ(nothing.out, "");
}

// A file with more rows than a recording holds is searched again by the printer, straight
// out, in its place; the files around it are still recorded.
TEST(SearchInOrder, RowsBeyondTheRecordingLimitArePrintedDirectly) {
  std::vector<std::string> texts(40, "a\nneedle\n");
  texts[17] = "!many";
  constexpr std::size_t kBudget = std::size_t{256} << 20;
  const std::string last = "f17:150000:needle 149999" + std::string(60, '.') + "\n";
  for (bool context : {true, false}) {
    SCOPED_TRACE(context ? "context" : "rendered");
    const JobsRun sequential = run_jobs(texts, 1, false, 0, nullptr, kBudget, true, context);
    ASSERT_TRUE(sequential.result);
    EXPECT_THAT(sequential.out, HasSubstr(last + (context ? "--\nf18-1-a\n" : "") +
                                          "f18:2:needle\n"));
    const JobsRun pooled = run_jobs(texts, 4, false, 0, nullptr, kBudget, true, context);
    ASSERT_TRUE(pooled.result) << pooled.result.error().message();
    EXPECT_EQ(pooled.out, sequential.out);
    EXPECT_EQ(pooled.direct_searches, 1u);
    const JobsRun produced = run_jobs(texts, 1, false, 1, nullptr, kBudget, true, context);
    ASSERT_TRUE(produced.result) << produced.result.error().message();
    EXPECT_EQ(produced.out, sequential.out);
    EXPECT_EQ(produced.direct_searches, 1u);
  }
}

// An error or a quiet match ends the printing; the producers, waiting for the spent budget,
// are turned away instead of waiting for ever, and nothing after the end is printed.
TEST(SearchedBatches, AnEarlyEndTurnsTheProducersAway) {
  std::vector<std::string> texts(3000, "needle\n");
  texts[20] = "!error";
  for (std::size_t producers : {1u, 4u}) {
    SCOPED_TRACE(producers);
    bool refused = false;
    JobsRun run = run_jobs(texts, 1, false, producers, &refused, /*budget=*/1);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "job f20 failed");
    if (producers == 1) {
      EXPECT_THAT(run.out, HasSubstr("f19:1:needle\n"));
      EXPECT_THAT(run.out, ::testing::Not(HasSubstr("f21:")));
    }
    EXPECT_TRUE(refused);

    std::vector<std::string> hay(3000, "hay\n");
    hay[9] = "needle\n";
    hay[700] = "needle\n";
    refused = false;
    run = run_jobs(hay, 1, /*quiet=*/true, producers, &refused, /*budget=*/1);
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.result->matched);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(refused);
  }
}

class SearchOpenedFile : public zorvid_testing::TempTree {};

// The per-file step of the scan and the index search: rows name the display path, a failed
// read is a notice naming the shown path (and the search goes on), and with the no-match
// check a file without the needle's bytes matches nothing.
TEST_F(SearchOpenedFile, RowsShowTheDisplayPathAndFailuresTheShownPath) {
  write("hit.txt", "a\nneedle here\n");
  write("miss.txt", "nothing\n");
  std::filesystem::create_directories(root_ / "dir");
  SearchOptions o = options_with_context();
  o.context = 0;
  const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
  ASSERT_TRUE(prepared.matcher());
  struct Case {
    const char* file;
    bool with_no_match_check;
    FileOutcome::Kind kind;
    bool matched;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"hit.txt", false, FileOutcome::Kind::Searched, true, "shown-as:2:needle here\n", ""},
      {"hit.txt", true, FileOutcome::Kind::Searched, true, "shown-as:2:needle here\n", ""},
      {"miss.txt", true, FileOutcome::Kind::Searched, false, "", ""},
      {"miss.txt", false, FileOutcome::Kind::Searched, false, "", ""},
      {"dir", false, FileOutcome::Kind::Unreadable, false, "", "zorvid: /full/dir: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.with_no_match_check ? " checked" : ""));
    std::string out;
    output::WriterIo io;
    io.out = std::make_unique<output::StringSink>(&out);
    io.now = [] { return output::Clock::time_point(); };
    output::OutputWriter writer(make_output_config(o), std::move(io));
    std::optional<FileOutcome> outcome;
    const FileJob job = [&](std::size_t, FileOutput& rows, bool) -> AppResult<FileOutcome> {
      OpenedFile opened;
      opened.fd = zorvid_core::ScopedFd(
          ::open((root_ / c.file).c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_TRUE(opened.fd.valid());
      auto searched = search_opened_file(
          std::move(opened), prepared, zorvid_core::EncodingMode::automatic(),
          c.with_no_match_check ? &*prepared.matcher() : nullptr, "shown-as",
          std::string("/full/") + c.file, rows, false);
      if (searched) outcome = *searched;
      return searched;
    };
    ::testing::internal::CaptureStderr();
    auto result = search_in_order(1, job, OrderedSearchSettings{}, writer);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(writer.finish());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_EQ(result->matched, c.matched);
    EXPECT_EQ(result->unreadable, c.kind == FileOutcome::Kind::Unreadable);
    EXPECT_EQ(out, c.out);
    if (*c.err == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, ::testing::StartsWith(c.err));
      EXPECT_THAT(outcome->message, ::testing::StartsWith(std::string("/full/") + c.file + ": "));
    }
  }
}

}  // namespace
}  // namespace zorvid::search
