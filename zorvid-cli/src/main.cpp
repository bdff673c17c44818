// Process entry: the whole command line runs on one worker thread with a large stack.
#include <string>
#include <vector>

#include "run_cli.h"
#include "worker.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return zorvid::run_on_worker_thread([&args] { zorvid::run_cli(args); });
}
