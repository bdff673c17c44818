// io_failure.h: the I/O failure of one file step (a rename, an open, a stat): the
// operating-system error number and the text shown for it. A plain value.
#pragma once

#include <string>

#include "base/error.h"

namespace zorvid_core {

struct IoFailure {
  int code = 0;
  std::string text;

  // The system's message and " (os error N)".
  static IoFailure os(int code) { return IoFailure{code, os_error_text(code)}; }
};

}  // namespace zorvid_core
