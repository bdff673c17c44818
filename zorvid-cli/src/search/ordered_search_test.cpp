#include "search/ordered_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "searcher/prepared_search.h"
#include "searcher/search_settings.h"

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
};

// Searches `texts` as files "f{i}" with `threads` threads; a text "!unreadable" stands for a
// file that cannot be read, "!error" for a job that fails, "!direct" for a file too large to
// record (searched as "needle direct" on the printer's thread).
JobsRun run_jobs(const std::vector<std::string>& texts, std::size_t threads, bool quiet = false) {
  SearchOptions o = options_with_context();
  o.quiet = quiet;
  const PreparedSearch prepared = PreparedSearch::for_search(o, /*color_on=*/false);
  EXPECT_TRUE(prepared.matcher());
  JobsRun run;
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
    if (text == "!direct") {
      if (!direct) return FileOutcome{FileOutcome::Kind::Direct, false, {}};
      text = "needle direct\n";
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
  run.result = search_in_order(texts.size(), job, settings, writer);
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

TEST(SearchInOrder, ParallelOutputIsTheSequentialOutput) {
  const std::vector<std::string> texts = mixed_texts(2000);
  const JobsRun sequential = run_jobs(texts, 1);
  ASSERT_TRUE(sequential.result);
  for (std::size_t threads : {2u, 8u}) {
    SCOPED_TRACE(threads);
    const JobsRun parallel = run_jobs(texts, threads);
    ASSERT_TRUE(parallel.result) << parallel.result.error().message();
    EXPECT_EQ(parallel.out, sequential.out);
    EXPECT_EQ(parallel.err, sequential.err);
    EXPECT_TRUE(parallel.result->matched);
    EXPECT_TRUE(parallel.result->unreadable);
  }
  EXPECT_THAT(sequential.err, HasSubstr("zorvid: f3: Permission denied\nzorvid: f10: "));
  EXPECT_THAT(sequential.out, HasSubstr("f12:1:needle direct\n"));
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

}  // namespace
}  // namespace zorvid::search
