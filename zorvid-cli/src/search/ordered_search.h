// ordered_search.h: searches a list of files on several threads and prints their output in
// list order, byte for byte what searching them one after another prints. Worker threads read,
// decode and match files ahead of the printer, recording each file's rows (RecordedOutput:
// the rows' bytes, rendered there, where the writer's rows stand alone, else the writer's
// calls); the calling thread replays the recordings in order on the run's OutputWriter, prints the
// notices of unreadable files in the same order, and stops at the first error, or in quiet
// mode at the first matched file. Used by the file-system scan: over a sorted list of walked
// files (search_in_order), or, so that searching starts with the first file found, over the
// files that the walk's own threads search as they find them and hand over (SearchedBatches).
//
// A file's recording holds at most kDirectSize bytes of rows: a file with more (or one the job
// answers Direct for) is searched again by the calling thread, straight to the writer, when
// its turn comes.
//
// The job function runs on the worker threads and on the calling thread at once, so whatever
// it reads must be safe to share (the matcher, filters and options are).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/app_error.h"
#include "output/output.h"
#include "searcher/search_file.h"

namespace zorvid::search {

inline constexpr std::uint64_t kDirectSize = 8u << 20;

// What searching one file came to.
struct FileOutcome {
  enum class Kind {
    Searched,    // `matched` says whether it counts as matched
    Skipped,     // a filter or the size limit passed over it
    Unreadable,  // `message` says why; the printer reports it unless messages are off
    Direct,      // too large to record: search it again with direct = true, straight out
  };
  Kind kind = Kind::Skipped;
  bool matched = false;
  std::string message;
};

// Reads, decodes and searches one opened file, writing its rows to `out`: the per-file step of
// every file job. `display` is the path its rows show, `shown` the path an Unreadable notice
// names ("{shown}: {reason}"): a failed read, or a search error that concerns this file
// alone; any other error ends the whole search. With `unmatchable` (see read_opened), a file
// whose bytes hold no match is searched without being decoded and matches nothing. Each
// thread reads into its own scratch buffer, kept from file to file.
AppResult<FileOutcome> search_opened_file(OpenedFile opened, const PreparedSearch& search,
                                          zorvid_core::EncodingMode encoding,
                                          const matching::SearchMatcher* unmatchable,
                                          std::string_view display, std::string_view shown,
                                          FileOutput& out, bool explicit_file);

// Searches job `index`, writing its rows to `out`. `direct` is false on a worker thread (the
// job may then answer Direct for a large file instead) and true on the calling thread. An
// error ends the whole search.
using FileJob =
    std::function<AppResult<FileOutcome>(std::size_t index, FileOutput& out, bool direct)>;

struct OrderedSearchSettings {
  std::size_t threads = 1;   // 1: everything on the calling thread, nothing recorded
  bool quiet = false;        // stop after the first matched file
  bool no_messages = false;  // do not print the Unreadable notices
};

struct OrderedSearchResult {
  bool matched = false;     // some file counted as matched
  bool unreadable = false;  // some file could not be read
};

// Searches job `path`, writing its rows to `out`; `direct` as for FileJob.
using PathJob =
    std::function<AppResult<FileOutcome>(const std::string& path, FileOutput& out, bool direct)>;

// A search whose producers (the walk's threads) search the files themselves as they find
// them: search() runs the job on the calling thread for each path of a batch, recording the
// output, and queues the batch's results; replay_in_order prints the batches in the order in
// which they were queued, each file's output whole. No thread waits for a particular file, so
// every thread that finds files also searches them. Queued results are bounded by a budget of
// bytes: a producer waits while it is spent (the printer then has results to print).
class SearchedBatches {
 public:
  // `writer`: the one replay_in_order will print on; its settings are copied here, so that
  // the producers can render rows as it prints them. `budget`: bytes of queued results beyond
  // which producers wait. `counts_read`: the writer's per-file counts are printed (--stats,
  // --json); without, a batch that prints nothing is never queued.
  SearchedBatches(const PathJob& job, bool quiet, const output::OutputWriter& writer,
                  bool counts_read, std::size_t budget = std::size_t{256} << 20);
  ~SearchedBatches();
  SearchedBatches(const SearchedBatches&) = delete;
  SearchedBatches& operator=(const SearchedBatches&) = delete;

  // Searches the paths of `batch` in their order (taking its strings) and queues the results.
  // False, with nothing queued, once the search has ended (after an error or a quiet match):
  // the producer may stop.
  bool search(std::vector<std::string>& batch);
  // No more batches will come.
  void close();

 private:
  friend AppResult<OrderedSearchResult> replay_in_order(SearchedBatches& batches,
                                                        const OrderedSearchSettings& settings,
                                                        output::OutputWriter& writer);
  struct State;
  std::unique_ptr<State> state_;
};

// Prints the results of `batches` in the order in which they were queued, until it is closed,
// with the outcomes and errors of search_in_order below; a Direct file is searched here,
// straight to `writer`. Ends the search before it returns, so producers still searching stop.
AppResult<OrderedSearchResult> replay_in_order(SearchedBatches& batches,
                                               const OrderedSearchSettings& settings,
                                               output::OutputWriter& writer);

// Runs `job` for indices 0 … count − 1 and replays their output in index order on `writer`.
// Unreadable files are reported as "zorvid: {message}" on standard error. Fails with the
// first error of a job or of the writer, in index order.
AppResult<OrderedSearchResult> search_in_order(std::size_t count, const FileJob& job,
                                               const OrderedSearchSettings& settings,
                                               output::OutputWriter& writer);

}  // namespace zorvid::search
