// index_compare.h: compares two published indexes by what they hold rather than by their
// bytes. Every posting is keyed by its file's path instead of its file id, so two builds whose
// walks delivered the files in different orders compare equal exactly when they index the same
// trigrams with the same masks for the same files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "index/reader.h"

namespace zorvid_testing {

using PathPosting = std::tuple<std::uint32_t, std::string, std::uint8_t, std::uint8_t>;

// The (trigram, path, position mask, follow mask) of every posting of the index in `index_dir`,
// sorted. A reader that does not open is a test failure and gives nothing.
inline std::vector<PathPosting> postings_by_path(const std::filesystem::path& index_dir) {
  std::vector<PathPosting> out;
  auto reader = zorvid_core::IndexReader::open(index_dir);
  EXPECT_TRUE(reader) << reader.error().display();
  if (!reader) return out;
  for (std::uint64_t i = 0; i < reader->num_entries(); ++i) {
    const auto entry = reader->lookup_entry(i);
    for (const auto& posting : reader->read_posting_entries(entry.offset, entry.count)) {
      const auto path = reader->path(posting.file_id);
      EXPECT_TRUE(path.has_value()) << "file id " << posting.file_id;
      out.emplace_back(entry.trigram, std::string(path.value_or("")), posting.masks.position_mask,
                       posting.masks.follow_mask);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zorvid_testing
