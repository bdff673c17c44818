#include "commands/walkcount.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/error.h"
#include "discovery/walker.h"
#include "output/output.h"

namespace zorvid::walkcount {

AppResult<CountReport> count_files(const CountFilesArgs& args) {
  char* canonical = ::realpath(args.root.c_str(), nullptr);
  // Named as given, as a search names a missing target: a script's misspelt path shows which.
  if (canonical == nullptr) {
    return unexpected(AppError(args.root + ": " + zorvid_core::os_error_text(errno)));
  }
  const std::string root = canonical;
  std::free(canonical);  // NOLINT: realpath's buffer comes from malloc

  const auto start = std::chrono::steady_clock::now();
  zorvid_core::WalkOptions options;
  options.max_filesize = kCountMaxFilesize;
  options.hidden = args.hidden;
  options.no_ignore = args.no_ignore;
  // Only the counts are printed, so the walk keeps no path lists (walk_dir's counters).
  const zorvid_core::WalkCounts walk = zorvid_core::count_dir(root, options);
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;

  CountReport report;
  report.text_files = walk.text_files;
  report.binary_skipped = walk.binary_skipped;
  report.too_large = walk.too_large;
  report.errors = walk.errors;
  report.elapsed_ms = elapsed.count();
  return report;
}

std::string summary_line(const CountReport& report) {
  // Fixed notation without a precision is the shortest text that reads back as the same double.
  char ms[400];
  auto [end, ec] = std::to_chars(ms, ms + sizeof ms, report.elapsed_ms, std::chars_format::fixed);
  const std::string elapsed = ec == std::errc() ? std::string(ms, end) : std::string("0");
  return std::to_string(report.text_files) + " text files (" +
         std::to_string(report.binary_skipped) + " binary skipped, " +
         std::to_string(report.too_large) + " too large, " + std::to_string(report.errors) +
         " errors) in " + elapsed + "ms";
}

AppResult<void> run(const CountFilesArgs& args) {
  AppResult<CountReport> report = count_files(args);
  if (!report) return unexpected(report.error());
  output::FdSink out(1);
  if (const int err = out.write(std::to_string(report->text_files) + "\n"); err != 0) {
    return unexpected(AppError::os(err));
  }
  const std::string summary = summary_line(*report) + "\n";
  std::fwrite(summary.data(), 1, summary.size(), stderr);
  return {};
}

}  // namespace zorvid::walkcount
