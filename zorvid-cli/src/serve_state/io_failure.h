// io_failure.h: the I/O failure of one file step of the server (a rename, an open, a stat), the
// engine's IoFailure: the operating-system error number and the text shown for it.
#pragma once

#include "base/io_failure.h"

namespace zorvid::serve {

using zorvid_core::IoFailure;

}  // namespace zorvid::serve
