// Process entry: the whole command line runs on one worker thread with a large stack.
#include <csignal>
#include <string>
#include <vector>

#include "app/run_cli.h"
#include "app/worker.h"

int main(int argc, char** argv) {
  // A closed output pipe must reach the writers as an EPIPE error they can handle, not kill
  // the process before the statistics and exit status are settled.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  return zorvid::run_on_worker_thread([&args] { zorvid::run_cli(args); });
}
