// A small program for the tests of the start-up hook: it calls initHook, reports on standard
// output what the hook answered and the relaunch level it sees, and exits with the status given
// as its first argument.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/system/Environment.hpp"
#include "core/system/Process.hpp"

int main(int argc, char** argv) {
  using namespace brenlo::core;
  const Error error = system::initHook();
  const std::string level = system::getenv("_BRENLO_LEVEL");
  if (error) {
    std::printf("hook error %d level=%s\n", error.getCode(), level.c_str());
  } else {
    std::printf("hook ok level=%s\n", level.c_str());
  }
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
