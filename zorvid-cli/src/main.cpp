// Process entry: the whole command line runs on one worker thread with a large stack.
#include <csignal>
#include <string>
#include <vector>

#include "app/run_cli.h"
#include "app/worker.h"

#if ZORVID_STATIC_PROGRAM
// The static program loads no code at run time. ICU's platform layer calls the dynamic loader
// for its plugins, which this program never uses; the link sends those calls here (--wrap), so
// that a plugin folder named in the environment can never bring code into the process, and the
// loader of a static program (which needs at run time the very shared libraries the static
// link avoids) is never called.
extern "C" {
void* __wrap_dlopen(const char* /*file*/, int /*mode*/) { return nullptr; }
void* __wrap_dlsym(void* /*handle*/, const char* /*name*/) { return nullptr; }
int __wrap_dlclose(void* /*handle*/) { return 0; }
}
#endif

int main(int argc, char** argv) {
  // A closed output pipe must reach the writers as an EPIPE error they can handle, not kill
  // the process before the statistics and exit status are settled.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  return zorvid::run_on_worker_thread([&args] { zorvid::run_cli(args); });
}
