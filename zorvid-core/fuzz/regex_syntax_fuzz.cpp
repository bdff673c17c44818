// regex_syntax_fuzz.cpp: fuzz target for the pattern parser and the planner. Built with
// libFuzzer under Clang (-DBUILD_FUZZERS=ON) and, with every compiler, as a replay program that
// ctest runs over corpus/regex_syntax (see fuzz/CMakeLists.txt):
//
//   CXX=clang++ cmake -S . -B build/fuzz -DBUILD_FUZZERS=ON -DSANITIZE=address,undefined
//   cmake --build build/fuzz --target regex_syntax_fuzz
//   build/fuzz/zorvid-core/fuzz/regex_syntax_fuzz -max_len=512 -max_total_time=600 CORPUS_DIR
//
// Every input must be accepted or refused without a crash, a hang or a sanitizer report; what
// the parser accepts must be what the engine accepts (apart from our nesting limit); an
// accepted pattern must write back to a pattern that reads again; planning and relaxing must
// never fail on anything. A broken rule aborts, which libFuzzer reports with the input.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "index/query.h"
#include "index/regex_syntax.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  // The first byte picks the starting flags; the rest is the pattern.
  zorvid_core::regex_syntax::ParseOptions options;
  options.case_insensitive = (data[0] & 1) != 0;
  options.multi_line = (data[0] & 2) != 0;
  options.dot_nl = (data[0] & 4) != 0;
  const std::string pattern(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto syntax = zorvid_core::regex_syntax::parse(pattern, options);
  RE2::Options engine_options;
  engine_options.set_log_errors(false);
  const RE2 engine(pattern, engine_options);
  const bool engine_accepts = engine.ok() || engine.error_code() == RE2::ErrorPatternTooLarge;
  const bool too_deep = !syntax && syntax.error().message.rfind("nesting limit", 0) == 0;
  if (!too_deep && syntax.has_value() != engine_accepts) {
    fail(syntax ? "accepted, the engine refuses" : "refused, the engine accepts", pattern);
  }
  if (syntax) {
    const std::string rebuilt = zorvid_core::regex_syntax::to_pattern(*syntax, options);
    if (!zorvid_core::regex_syntax::parse(rebuilt, options))
      fail("rebuilt pattern refused", pattern);
  }
  (void)zorvid_core::build_query_plan(pattern, options.case_insensitive);
  (void)zorvid_core::build_literal_plan(pattern, options.case_insensitive);
  (void)zorvid_core::build_relaxed_multi_pattern_plan({pattern}, options.case_insensitive);
  return 0;
}
