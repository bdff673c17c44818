// io_failure.h: the I/O failure the server's file steps report (publication, reading beneath
// the root, the filename index): the operating-system error number and the text shown for it.
#pragma once

#include <string>

#include "base/error.h"

namespace zorvid::serve {

struct IoFailure {
  int code = 0;
  std::string text;

  // The system's message and " (os error N)".
  static IoFailure os(int code) { return IoFailure{code, zorvid_core::os_error_text(code)}; }
};

}  // namespace zorvid::serve
