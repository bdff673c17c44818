// generations.h: the generations of an index directory, as the engine keeps them
// (index/generations.h): backup directories under ".retired" with their commit markers, the
// clean-up of committed generations and of staging directories. The server's code names them
// through zorvid::serve::index_cleanup.
#pragma once

#include "index/generations.h"

namespace zorvid::serve {

namespace index_cleanup = zorvid_core::index_cleanup;

}  // namespace zorvid::serve
