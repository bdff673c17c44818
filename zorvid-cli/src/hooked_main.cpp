// Entry of `zorvid_hooked`, the test build of the program: main.cpp's entry with the server's
// test hooks (serve_state/test_hooks.h) installed from the environment. Built only with the tests
// and never installed; the shipped `zorvid` reads none of these variables.
//   ZORVID_SERVE_TEST_HOLD_BUILD=FILE       a build that has done its reads waits while FILE
//                                           exists
//   ZORVID_SERVE_TEST_FAIL_EXTRACTION=PATH  the first extraction of the root-relative PATH
//                                           fails as an allocation failure would
//   ZORVID_SERVE_TEST_UNINSPECTABLE=PATH    while ROOT/PATH exists, a stale check's walk counts
//                                           one entry it could not inspect
//   ZORVID_SERVE_TEST_SLOW_PATTERN=S:PATTERN a search for PATTERN sleeps S seconds once it
//                                           has its candidates
//   ZORVID_SERVE_TEST_WORKERS=N             the server's search lane has N workers
//   ZORVID_SERVE_TEST_LEAVE_LOCK_MARK=1     the server never writes its lock's mark again
//   ZORVID_TEST_REPLY_WAIT_MS=N             each read of a server's reply to a search or a
//                                           listing waits N ms at most instead of 300 s
//   ZORVID_TEST_HOLD_BEFORE_READS=FILE      a full build (`index`, the server's bootstrap or
//                                           reload) that has walked the tree and measured its
//                                           files waits, before it reads one, while FILE exists
//                                           (printing "build held before its reads" first)
//   ZORVID_TEST_REMOVE_WHEN_WALKED=P1:P2... when a walk lists one of these entries (named as the
//                                           walk names it: its root, "/", the path below), the
//                                           entry is removed, with all that is in it, before the
//                                           walk looks at it
//   ZORVID_TEST_PUBLICATION_SIGNAL=N:KILL   the process sends itself SIGKILL (or with N:STOP,
//                                           SIGSTOP) just before the Nth file move of an index
//                                           publication; the commit marker that follows the
//                                           last move counts as one more
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/run_cli.h"
#include "app/worker.h"
#include "discovery/dir_walk.h"
#include "index/builder.h"
#include "index/publication.h"
#include "rpc/serve_info.h"
#include "serve_state/test_hooks.h"

namespace {

namespace fs = std::filesystem;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

zorvid::serve::TestHooks hooks_from_environment() {
  zorvid::serve::TestHooks hooks;
  if (std::string hold = variable("ZORVID_SERVE_TEST_HOLD_BUILD"); !hold.empty()) {
    hooks.hold_build = [hold] { return present(hold); };
  }
  if (std::string failing = variable("ZORVID_SERVE_TEST_FAIL_EXTRACTION"); !failing.empty()) {
    hooks.fail_extraction =
        [failing, failed = std::make_shared<std::atomic<bool>>(false)](std::string_view path) {
          return path == failing && !failed->exchange(true);
        };
  }
  if (std::string hidden = variable("ZORVID_SERVE_TEST_UNINSPECTABLE"); !hidden.empty()) {
    hooks.hide_entry = [hidden](const fs::path& root) { return present(root / hidden); };
  }
  if (std::string slow = variable("ZORVID_SERVE_TEST_SLOW_PATTERN"); !slow.empty()) {
    const std::size_t colon = slow.find(':');
    if (colon != std::string::npos) {
      const std::chrono::seconds delay(std::atoi(slow.substr(0, colon).c_str()));
      hooks.search_delay = [delay, pattern = slow.substr(colon + 1)](std::string_view asked) {
        return asked == pattern ? std::chrono::milliseconds(delay) : std::chrono::milliseconds(0);
      };
    }
  }
  if (std::string workers = variable("ZORVID_SERVE_TEST_WORKERS"); !workers.empty()) {
    hooks.connection_workers = static_cast<unsigned>(std::strtoul(workers.c_str(), nullptr, 10));
  }
  hooks.leave_lock_mark = !variable("ZORVID_SERVE_TEST_LEAVE_LOCK_MARK").empty();
  return hooks;
}

// The publication hook of ZORVID_TEST_PUBLICATION_SIGNAL, or nothing when it is not set.
zorvid_core::FsFaultHook publication_signal_from_environment() {
  const std::string spec = variable("ZORVID_TEST_PUBLICATION_SIGNAL");
  const std::size_t colon = spec.find(':');
  if (colon == std::string::npos) return {};
  const unsigned long at = std::strtoul(spec.c_str(), nullptr, 10);
  const std::string kind = spec.substr(colon + 1);
  const int signal = kind == "KILL" ? SIGKILL : kind == "STOP" ? SIGSTOP : 0;
  if (at == 0 || signal == 0) return {};
  return [at, signal, calls = std::make_shared<std::atomic<unsigned long>>(0)](
             zorvid_core::FsCall call, const fs::path&, const fs::path&) {
    if (call == zorvid_core::FsCall::Rename || call == zorvid_core::FsCall::CreateMarker) {
      if (calls->fetch_add(1) + 1 == at) std::raise(signal);
    }
    return 0;
  };
}

// The hook of ZORVID_TEST_HOLD_BEFORE_READS, or nothing when it is not set.
std::function<void()> hold_before_reads_from_environment() {
  std::string hold = variable("ZORVID_TEST_HOLD_BEFORE_READS");
  if (hold.empty()) return {};
  return [hold] {
    if (!present(hold)) return;
    std::fputs("build held before its reads\n", stderr);
    while (present(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
}

// The walk hook of ZORVID_TEST_REMOVE_WHEN_WALKED, or nothing when it is not set.
std::function<void(zorvid_core::WalkStep, std::string_view)> remove_when_walked_from_environment() {
  const std::string spec = variable("ZORVID_TEST_REMOVE_WHEN_WALKED");
  if (spec.empty()) return {};
  std::vector<std::string> paths;
  for (std::size_t start = 0; start <= spec.size();) {
    const std::size_t colon = std::min(spec.find(':', start), spec.size());
    if (colon > start) paths.push_back(spec.substr(start, colon - start));
    start = colon + 1;
  }
  return [paths](zorvid_core::WalkStep step, std::string_view path) {
    if (step != zorvid_core::WalkStep::Listed) return;
    for (const std::string& listed : paths) {
      if (path != listed) continue;
      std::error_code ec;
      fs::remove_all(listed, ec);
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  static const zorvid::serve::TestHooks hooks = hooks_from_environment();
  zorvid::serve::install_test_hooks(&hooks);
  if (std::string wait = variable("ZORVID_TEST_REPLY_WAIT_MS"); !wait.empty()) {
    zorvid::serve::install_reply_read_timeout(
        std::chrono::milliseconds(std::strtoul(wait.c_str(), nullptr, 10)));
  }
  if (auto hook = publication_signal_from_environment()) {
    zorvid_core::set_publication_fault_hook(std::move(hook));
  }
  if (auto hook = hold_before_reads_from_environment()) {
    zorvid_core::set_before_reads_hook_for_tests(std::move(hook));
  }
  if (auto hook = remove_when_walked_from_environment()) {
    zorvid_core::set_walk_hook_for_tests(std::move(hook));
  }
  const std::vector<std::string> args(argv, argv + argc);
  return zorvid::run_with_large_stack([&args] { zorvid::run_cli(args); });
}
