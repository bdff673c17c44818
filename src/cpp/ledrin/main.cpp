// ledrin: the console program over the core library. main first runs the start-up hook (which
// may start the program again outside a job that cannot be nested), then sets up its log under
// the program id "ledrin" (a file "ledrin.log" in the user data directory's "log" folder unless
// "logging.conf" or the BL_* variables say otherwise), then reads the shared option table of the
// library as ledrin's command line (--help, the configuration checks, --config-file and the
// setup-db options) and exits with the status that reading gives.

#include <iostream>

#include "core/ProgramOptions.hpp"
#include "core/system/LogSetup.hpp"
#include "core/system/Process.hpp"
#include "shared_core/Logger.hpp"

int main(int argc, char* argv[]) {
  using namespace brenlo::core;
  const Error hookError = system::initHook();
  if (const Error error = system::initializeDefaultLog("ledrin", log::WARNING)) {
    // Without a working configuration no destination exists: say so where the user looks.
    std::cerr << "ledrin: the log is not set up: " << errorDescription(error) << std::endl;
  }
  if (hookError) log::logError(hookError);
  program_options::OptionsDescription options("ledrin", std::string());
  bool help = false;
  const ProgramStatus status =
      program_options::read(options, argc, argv, nullptr, &help, false, false, false);
  if (status.exit) return status.exitCode;
  return 0;
}
