/*
 * Writes filename-index data into a directory that the caller later publishes. One function
 * snapshots the server's list of paths and writes it with the header values it is given; the other
 * updates the metadata already in the directory and takes no server state.
 */
#include "serve_publish/filename_staging.h"

#include <algorithm>
#include <string>
#include <vector>

#include "index/path_index.h"

namespace zorvid::serve {

namespace fs = std::filesystem;
using zorvid_core::Error;
using zorvid_core::Result;

std::optional<Error> stage_filename_extra_paths(ServerState& state, const fs::path& dir,
                                                const zorvid_core::PathVisibility& visibility,
                                                const zorvid_core::Blake3Hash& file_table_id,
                                                bool hidden_complete) {
  std::vector<std::string> paths;
  {
    // The lock covers the copy alone, so sorting and disk writes do not hold up threads that
    // update the list.
    auto extra = state.extra_paths.read();
    paths.assign(extra->begin(), extra->end());
  }
  std::sort(paths.begin(), paths.end());
  if (auto written = zorvid_core::write_extra_paths_with_visibility(dir, paths, visibility,
                                                                    file_table_id, hidden_complete);
      !written) {
    return written.error();
  }
  return std::nullopt;
}

Result<zorvid_core::IndexMeta> stage_index_visibility(const fs::path& dir,
                                                      const zorvid_core::PathVisibility& visibility,
                                                      bool complete) {
  auto meta = zorvid_core::IndexMeta::load(dir);
  if (!meta) return meta;
  meta->visibility = visibility;
  // Coverage cannot exceed the index's own completeness: a request of true over a stored complete
  // of false records false.
  meta->hidden_complete = complete && meta->complete;
  if (auto saved = meta->save(dir); !saved) return zorvid_core::unexpected(saved.error());
  return meta;
}

}  // namespace zorvid::serve
