// ledrin: the console program over the core library. main first runs the start-up hook (which
// may start the program again outside a job that cannot be nested), then reads the shared
// option table of the library as ledrin's command line (--help, the configuration checks,
// --config-file and the setup-db options) and exits with the status that reading gives.

#include "core/ProgramOptions.hpp"
#include "core/system/Process.hpp"
#include "shared_core/Logger.hpp"

int main(int argc, char* argv[]) {
  using namespace brenlo::core;
  if (const Error error = system::initHook()) log::logError(error);
  program_options::OptionsDescription options("ledrin", std::string());
  bool help = false;
  const ProgramStatus status =
      program_options::read(options, argc, argv, nullptr, &help, false, false, false);
  if (status.exit) return status.exitCode;
  return 0;
}
