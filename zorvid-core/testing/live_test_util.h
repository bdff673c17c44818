// live_test_util.h: helpers shared by the tests of the overlay, the hybrid index and the index
// merge: a complete index of given file contents (index_files.h), opened for reading.
#pragma once

#include <filesystem>

#include "index/reader.h"
#include "testing/index_files.h"

namespace zorvid_core::testing {

inline Result<IndexReader> open_test_index(const std::filesystem::path& dir,
                                           const FileList& files) {
  if (auto r = write_test_index(dir, files); !r) return unexpected(r.error());
  return IndexReader::open(dir);
}

}  // namespace zorvid_core::testing
