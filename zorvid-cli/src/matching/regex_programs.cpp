#include "matching/regex_programs.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>

namespace zorvid::matching::detail {
namespace {

// What one instruction of the linear-time engine's program is counted as against the
// compiled-size limit (the forward and reverse programs and their bookkeeping).
constexpr std::uint64_t kBytesPerInstruction = 16;

// Backtracking budget: PCRE2's own default for the match limit, a smaller heap than its
// 20 GB default, and a JIT stack that a 1 MB subject with deep recursion still fits in.
constexpr std::uint32_t kPcreMatchLimit = 10'000'000;
constexpr std::uint32_t kPcreDepthLimit = 1'000'000;
constexpr std::uint32_t kPcreHeapLimitKiB = 1U << 20;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 64U << 20;

std::string_view non_null(std::string_view text) { return text.data() ? text : ""; }

class LinearProgram final : public Program {
 public:
  explicit LinearProgram(std::unique_ptr<RE2> re) : re_(std::move(re)) {
    names_ = re_->NamedCapturingGroups();
    groups_ = re_->NumberOfCapturingGroups() + 1;
  }

  AppResult<std::optional<Span>> find(std::string_view text, std::size_t from) const override {
    text = non_null(text);
    re2::StringPiece whole(text.data(), text.size());
    re2::StringPiece m;
    if (!re_->Match(whole, from, text.size(), RE2::UNANCHORED, &m, 1)) {
      return std::optional<Span>();
    }
    const auto start = static_cast<std::uint64_t>(m.data() - text.data());
    return std::optional<Span>(Span{start, start + m.size()});
  }

  AppResult<bool> matches(std::string_view text) const override {
    text = non_null(text);
    return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                      nullptr, 0);
  }

  AppResult<bool> captures(std::string_view text, std::size_t from,
                           std::vector<std::optional<Span>>& groups) const override {
    text = non_null(text);
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups_));
    if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                    sub.data(), groups_)) {
      return false;
    }
    groups.assign(sub.size(), std::nullopt);
    for (std::size_t i = 0; i < sub.size(); ++i) {
      if (sub[i].data() == nullptr) continue;  // the group did not take part
      const auto start = static_cast<std::uint64_t>(sub[i].data() - text.data());
      groups[i] = Span{start, start + sub[i].size()};
    }
    return true;
  }

  int group_index(std::string_view name) const override {
    const auto it = names_.find(std::string(name));
    return it == names_.end() ? -1 : it->second;
  }
  int group_count() const override { return groups_; }

 private:
  std::unique_ptr<RE2> re_;
  std::map<std::string, int> names_;
  int groups_ = 1;
};

// Per-thread scratch of the backtracking engine: match data large enough for the largest
// pattern seen on this thread, and the JIT stack.
struct PcreScratch {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  pcre2_jit_stack* stack = nullptr;
  bool stack_failed = false;

  PcreScratch() = default;
  PcreScratch(const PcreScratch&) = delete;
  PcreScratch& operator=(const PcreScratch&) = delete;
  ~PcreScratch() {
    if (data) pcre2_match_data_free(data);
    if (stack) pcre2_jit_stack_free(stack);
  }

  pcre2_match_data* match_data(std::uint32_t needed) {
    if (data == nullptr || pairs < needed) {
      if (data) pcre2_match_data_free(data);
      pairs = std::max<std::uint32_t>(needed, 16);
      data = pcre2_match_data_create(pairs, nullptr);
    }
    return data;
  }
};

thread_local PcreScratch t_scratch;

pcre2_jit_stack* jit_stack_for_thread(void*) {
  if (t_scratch.stack == nullptr && !t_scratch.stack_failed) {
    t_scratch.stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    t_scratch.stack_failed = t_scratch.stack == nullptr;  // then the 32 KiB machine stack
  }
  return t_scratch.stack;
}

std::string pcre_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

class BacktrackingProgram final : public Program {
 public:
  BacktrackingProgram(pcre2_code* code, pcre2_match_context* context)
      : code_(code), context_(context) {
    std::uint32_t count = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
    pairs_ = count + 1;
  }
  BacktrackingProgram(const BacktrackingProgram&) = delete;
  BacktrackingProgram& operator=(const BacktrackingProgram&) = delete;
  ~BacktrackingProgram() override {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }

  AppResult<std::optional<Span>> find(std::string_view text, std::size_t from) const override {
    pcre2_match_data* data = nullptr;
    auto rc = run(text, from, data);
    if (!rc) return unexpected(std::move(rc).error());
    if (!*rc) return std::optional<Span>();
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    // \K can put the start after the end; the span then starts at its end.
    return std::optional<Span>(Span{std::min(ov[0], ov[1]), ov[1]});
  }

  AppResult<bool> matches(std::string_view text) const override {
    pcre2_match_data* data = nullptr;
    return run(text, 0, data);
  }

  AppResult<bool> captures(std::string_view text, std::size_t from,
                           std::vector<std::optional<Span>>& groups) const override {
    pcre2_match_data* data = nullptr;
    auto rc = run(text, from, data);
    if (!rc || !*rc) return rc;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    groups.assign(pairs_, std::nullopt);
    for (std::size_t i = 0; i < pairs_; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      groups[i] = Span{std::min(ov[2 * i], ov[2 * i + 1]), ov[2 * i + 1]};
    }
    return true;
  }

  int group_index(std::string_view name) const override {
    const std::string key(name);
    const int n =
        pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
    return n < 0 ? -1 : n;
  }
  int group_count() const override { return static_cast<int>(pairs_); }

 private:
  AppResult<bool> run(std::string_view text, std::size_t from, pcre2_match_data*& data) const {
    text = non_null(text);
    data = t_scratch.match_data(pairs_);
    if (data == nullptr) return unexpected(AppError("regex match error: out of memory"));
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                               0, data, context_);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    return unexpected(AppError("regex match error: " + pcre_message(rc)));
  }

  pcre2_code* code_;
  pcre2_match_context* context_;
  std::uint32_t pairs_ = 1;
};

class LiteralProgram final : public Program {
 public:
  LiteralProgram(LiteralSet set, bool whole_text, const Program* fallback, const Program* second)
      : set_(std::move(set)), whole_(whole_text), fallback_(fallback), second_(second) {
    for (const std::string& n : set_.needles()) longest_ = std::max(longest_, n.size());
  }

  AppResult<std::optional<Span>> find(std::string_view text, std::size_t from) const override {
    const Outcome o = locate(text, from);
    if (o.fallback) {
      auto found = fallback_->find(text, from);
      if (!found && second_) return second_->find(text, from);
      return found;
    }
    return o.span;
  }
  AppResult<bool> matches(std::string_view text) const override {
    const Outcome o = locate(text, 0);
    if (o.fallback) {
      auto found = fallback_->matches(text);
      if (!found && second_) return second_->matches(text);
      return found;
    }
    return o.span.has_value();
  }
  AppResult<bool> captures(std::string_view text, std::size_t from,
                           std::vector<std::optional<Span>>& groups) const override {
    const Outcome o = locate(text, from);
    if (o.fallback) {
      auto found = fallback_->captures(text, from, groups);
      if (!found && second_) return second_->captures(text, from, groups);
      return found;
    }
    if (!o.span) return false;
    groups.assign(1, o.span);
    return true;
  }
  int group_index(std::string_view) const override { return -1; }
  int group_count() const override { return 1; }

 private:
  struct Outcome {
    std::optional<Span> span;
    bool fallback = false;  // a sentinel decides: the fallback program must search
  };

  bool sentinel_in(std::string_view window) const {
    for (std::size_t i = 0; i < set_.needles().size(); ++i) {
      const std::string& n = set_.needles()[i];
      if (!n.empty() && static_cast<unsigned char>(n[0]) >= 0x80 &&
          window.find(n) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  }

  Outcome locate(std::string_view text, std::size_t from) const {
    const bool guarded = fallback_ != nullptr && set_.has_sentinels();
    if (whole_) {
      if (from != 0) return {};
      if (guarded && sentinel_in(text)) return {std::nullopt, true};
      if (!set_.equal_whole(text)) return {};
      return {Span{0, text.size()}, false};
    }
    const auto m = set_.find(text, from);
    if (!m) return {};
    if (guarded) {
      // A match through a sentinel may start before this hit only if the sentinel lies
      // within one needle's length after the hit's start (nothing before it was found).
      if (set_.is_sentinel_at(text, m->first)) return {std::nullopt, true};
      if (sentinel_in(text.substr(m->first, std::min(text.size() - m->first, longest_ + 4)))) {
        return {std::nullopt, true};
      }
    }
    return {Span{m->first, m->second}, false};
  }

  LiteralSet set_;
  bool whole_;
  const Program* fallback_;
  const Program* second_;
  std::size_t longest_ = 0;
};

}  // namespace

zorvid_core::Expected<std::unique_ptr<Program>, CompileFailure> compile_linear(
    const std::string& pattern, const LinearSettings& settings) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_case_sensitive(!settings.case_insensitive);
  options.set_dot_nl(settings.dot_matches_newline);
  // The engine has one memory budget: two thirds for the forward program and its DFA (of which
  // the program may take a quarter), one third for the reverse program. Size it so that both
  // limits fit; the program-size limit proper is checked below against the program.
  const std::uint64_t size = settings.size_limit;
  const std::uint64_t dfa = settings.dfa_limit;
  std::uint64_t budget = std::max<std::uint64_t>(size, 1) * 3;
  budget = std::max(budget, dfa / 2 * 3 + size);
  budget = std::min<std::uint64_t>(budget, std::uint64_t{1} << 40);
  options.set_max_mem(static_cast<int64_t>(budget));
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  const std::string too_large =
      "Compiled regex exceeds size limit of " + std::to_string(size) + " bytes.";
  if (!re->ok()) {
    if (re->error_code() == RE2::ErrorPatternTooLarge) {
      return unexpected(CompileFailure{true, too_large});
    }
    return unexpected(CompileFailure{false, re->error()});
  }
  if (static_cast<std::uint64_t>(re->ProgramSize()) * kBytesPerInstruction > size) {
    return unexpected(CompileFailure{true, too_large});
  }
  // Compiled once (a failure leaves the searches to the engine's other ways of finding a
  // match's start, as it would at the first match).
  if (settings.reverse_ahead) static_cast<void>(re->ReverseProgramSize());
  return std::unique_ptr<Program>(std::make_unique<LinearProgram>(std::move(re)));
}

zorvid_core::Expected<std::unique_ptr<Program>, CompileFailure> LinearCompiles::compile(
    const std::string& pattern, LinearSettings settings) {
  if (!trial_budget_) return compile_linear(pattern, settings);
  // Without a lazy DFA to make room for, the engine's memory is three times the program's
  // budget, and it stops compiling where the program passes it.
  settings.size_limit = *trial_budget_;
  settings.dfa_limit = 0;
  settings.reverse_ahead = false;
  auto compiled = compile_linear(pattern, settings);
  if (!compiled && compiled.error().too_large) over_budget_ = true;
  return compiled;
}

zorvid_core::Expected<std::unique_ptr<Program>, BacktrackingFailure> compile_backtracking(
    const std::string& pattern) {
  pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(compile_context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // DOLLAR_ENDONLY and ALT_CIRCUMFLEX give "$" and "^" the linear-time engine's meaning.
  const std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY |
                              PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &error, &offset, compile_context);
  pcre2_compile_context_free(compile_context);
  if (code == nullptr) return unexpected(BacktrackingFailure{pcre_message(error), offset});
  // Without JIT the interpreter runs the same pattern, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack_assign(context, jit_stack_for_thread, nullptr);
  pcre2_set_match_limit(context, kPcreMatchLimit);
  pcre2_set_depth_limit(context, kPcreDepthLimit);
  pcre2_set_heap_limit(context, kPcreHeapLimitKiB);
  return std::unique_ptr<Program>(std::make_unique<BacktrackingProgram>(code, context));
}

std::unique_ptr<Program> make_literal_program(LiteralSet set, bool whole_text,
                                              const Program* fallback, const Program* second) {
  return std::make_unique<LiteralProgram>(std::move(set), whole_text, fallback, second);
}

}  // namespace zorvid::matching::detail
