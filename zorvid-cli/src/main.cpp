// Process entry. The command line is built in the cli module; until then the program only
// identifies itself.
#include <cstdio>

int main() {
  std::puts("zorvid " ZORVID_VERSION);
  return 0;
}
