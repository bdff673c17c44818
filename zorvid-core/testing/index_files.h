// index_files.h: a complete index (lookup.bin, index.bin, files.bin) of given postings or file
// contents, written with ondisk's writers the way a full build lays it out: runs back to back
// in ascending trigram order, file ids in list order. Shared by the engine's tests and its
// benchmarks, so it uses no test framework.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "index/ondisk.h"
#include "index/trigram.h"

namespace zorvid_core::testing {

// (path, content) in file-id order.
using FileList = std::vector<std::pair<std::string, std::string>>;
// Trigram to its run, ids ascending.
using Postings = std::map<std::uint32_t, std::vector<PostingEntry>>;

// The postings a build gives `files`: the merged masks of each content.
inline Postings postings_of(const FileList& files) {
  Postings postings;
  for (std::uint32_t id = 0; id < files.size(); ++id) {
    for (const TrigramMaskEntry e : trigram::extract_merged_masks(files[id].second)) {
      postings[e.trigram].push_back({id, e.masks});
    }
  }
  return postings;
}

inline std::vector<std::string> paths_of(const FileList& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& file : files) paths.push_back(file.first);
  return paths;
}

// lookup.bin into `lookup` and index.bin into `index`; flushes neither sink.
inline Result<void> write_posting_runs(ByteSink& lookup, ByteSink& index,
                                       const Postings& postings) {
  std::vector<std::uint8_t> lookup_staging;
  lookup_staging.reserve(65536);
  std::vector<std::uint8_t> posting_staging;
  std::uint64_t offset = 0;
  for (const auto& [trigram, list] : postings) {
    const auto count = static_cast<std::uint32_t>(list.size());
    if (auto r = ondisk::write_lookup_entry(lookup, {trigram, offset, count}, lookup_staging); !r)
      return r;
    if (auto r = ondisk::write_posting_entries(index, list, posting_staging); !r) return r;
    offset += std::uint64_t{count} * kPostingSize;
  }
  return ondisk::flush_lookup_entries(lookup, lookup_staging);
}

// files.bin: the header, then paths[i] under id i.
inline Result<void> write_file_table(ByteSink& table, const std::vector<std::string>& paths) {
  if (auto r = ondisk::write_file_table_header(table); !r) return r;
  for (std::uint32_t id = 0; id < paths.size(); ++id) {
    if (auto r = ondisk::write_file_entry(table, id, paths[id]); !r) return r;
  }
  return {};
}

// All three files into `dir`, which is created when missing. paths[i] names file id i.
inline Result<void> write_index_files(const std::filesystem::path& dir, const Postings& postings,
                                      const std::vector<std::string>& paths) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(Error::io(ec));
  auto lookup = FileSink::create(dir / "lookup.bin");
  if (!lookup) return unexpected(lookup.error());
  auto index = FileSink::create(dir / "index.bin");
  if (!index) return unexpected(index.error());
  if (auto r = write_posting_runs(*lookup, *index, postings); !r) return r;
  if (auto r = lookup->close(); !r) return r;
  if (auto r = index->close(); !r) return r;
  auto table = FileSink::create(dir / "files.bin");
  if (!table) return unexpected(table.error());
  if (auto r = write_file_table(*table, paths); !r) return r;
  return table->close();
}

// The index a build gives `files`, into `dir`.
inline Result<void> write_test_index(const std::filesystem::path& dir, const FileList& files) {
  return write_index_files(dir, postings_of(files), paths_of(files));
}

}  // namespace zorvid_core::testing
