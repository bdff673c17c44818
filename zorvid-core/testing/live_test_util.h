// live_test_util.h: helpers shared by the tests of the overlay, the hybrid index and the index
// merge: a fresh directory per test and a complete index of given file contents, written with
// ondisk's writers the way a full build lays it out (ids in list order, runs ascending).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/ondisk.h"
#include "index/reader.h"
#include "index/trigram.h"

namespace zorvid_core::testing {

namespace fs = std::filesystem;

// (path, content) in file-id order.
using FileList = std::vector<std::pair<std::string, std::string>>;

inline Result<void> write_test_index(const fs::path& dir, const FileList& files) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(Error::io(ec));
  std::map<std::uint32_t, std::vector<PostingEntry>> runs;
  for (std::uint32_t id = 0; id < files.size(); ++id) {
    for (const TrigramMaskEntry e : trigram::extract_merged_masks(files[id].second)) {
      runs[e.trigram].push_back({id, e.masks});
    }
  }
  auto lookup = FileSink::create(dir / "lookup.bin");
  if (!lookup) return unexpected(lookup.error());
  auto index = FileSink::create(dir / "index.bin");
  if (!index) return unexpected(index.error());
  std::vector<std::uint8_t> lookup_staging;
  lookup_staging.reserve(65536);
  std::vector<std::uint8_t> posting_staging;
  std::uint64_t offset = 0;
  for (const auto& [trigram, list] : runs) {
    const auto count = static_cast<std::uint32_t>(list.size());
    if (auto r = ondisk::write_lookup_entry(*lookup, {trigram, offset, count}, lookup_staging); !r)
      return r;
    if (auto r = ondisk::write_posting_entries(*index, list, posting_staging); !r) return r;
    offset += std::uint64_t{count} * kPostingSize;
  }
  if (auto r = ondisk::flush_lookup_entries(*lookup, lookup_staging); !r) return r;
  if (auto r = lookup->close(); !r) return r;
  if (auto r = index->close(); !r) return r;
  auto table = FileSink::create(dir / "files.bin");
  if (!table) return unexpected(table.error());
  if (auto r = ondisk::write_file_table_header(*table); !r) return r;
  for (std::uint32_t id = 0; id < files.size(); ++id) {
    if (auto r = ondisk::write_file_entry(*table, id, files[id].first); !r) return r;
  }
  return table->close();
}

inline Result<IndexReader> open_test_index(const fs::path& dir, const FileList& files) {
  if (auto r = write_test_index(dir, files); !r) return unexpected(r.error());
  return IndexReader::open(dir);
}

// A fresh, empty directory named after the running test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / (std::string(t->test_suite_name()) + "." + t->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

}  // namespace zorvid_core::testing
