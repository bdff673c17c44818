#include "serve_protocol/content_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_map>

#include "base/mapped_file.h"
#include "searcher/converted_names.h"
#include "searcher/search_file.h"
#include "serve_protocol/search_pool.h"
#include "serve_state/within_root.h"

namespace zorvid::serve {

namespace {

namespace fs = std::filesystem;

// Reads an open file to its end, at most kMaxWholeFileSize bytes; none on a read error or a
// file past that size.
std::optional<std::string> read_open_file(int fd, std::uint64_t size_hint) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(size_hint, zorvid_core::kMaxWholeFileSize) + 1));
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) {
      if (bytes.size() > zorvid_core::kMaxWholeFileSize) return std::nullopt;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, zorvid_core::kMaxWholeFileSize + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

// The files beneath `root` whose root-relative names the index keeps as `text`, in path order.
std::vector<std::string> converted_files(const fs::path& root, const std::string& text) {
  std::vector<std::string> found;
  const zorvid_core::ScopedFd root_fd(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH));
  if (!root_fd.valid()) return found;
  search::find_converted_names(root_fd.get(), text, std::string(), found);
  // Component by component, as the walk lists them: "/" sorts below every other byte.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
      return rank(x) < rank(y);
    });
  });
  return found;
}

// The decoded files a candidate stands for: its own file, else (shared text or nothing under
// it) those whose names convert to its text. `cacheable` tells whether the one file found is
// the candidate's own.
std::vector<std::shared_ptr<const DecodedFile>> read_candidate(const fs::path& root,
                                                               const Candidate& candidate,
                                                               zorvid_core::EncodingMode mode,
                                                               bool& cacheable) {
  cacheable = false;
  std::vector<std::shared_ptr<const DecodedFile>> files;
  if (!candidate.shared) {
    bool absent = false;
    if (auto file = read_and_decode(root, candidate.full_path, mode, &absent)) {
      cacheable = true;
      files.push_back(std::move(file));
      return files;
    }
    if (!absent) return files;
  }
  for (const std::string& path : converted_files(root, candidate.path)) {
    if (auto file = read_and_decode(root, root / path, mode)) files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

std::shared_ptr<const DecodedFile> read_and_decode(const fs::path& root, const fs::path& full_path,
                                                   zorvid_core::EncodingMode mode, bool* absent) {
  // A file that became a link, FIFO or device since it was indexed is not read, nor one
  // reached through a directory that became a link.
  auto opened = open_within_root(root, full_path);
  if (!opened) {
    if (absent != nullptr) {
      const int code = opened.error().code;
      *absent = code == ENOENT || code == ENOTDIR || code == ELOOP;
    }
    return nullptr;
  }
  auto st = stat_of(opened->get());
  if (!st || !S_ISREG(st->stx_mode)) return nullptr;
  auto bytes = read_open_file(opened->get(), st->stx_size);
  if (!bytes) return nullptr;
  zorvid_core::DecodedText decoded = zorvid_core::decode_owned_with_fixups(std::move(*bytes), mode);
  auto file = std::make_shared<DecodedFile>();
  file->text = std::move(decoded.text);
  file->fixups = std::move(decoded.fixups);
  return file;
}

void insert_decoded(ContentCache& cache, const std::string& path,
                    std::shared_ptr<const DecodedFile> file) {
  if (cache.entries.contains(path)) return;
  const std::uint64_t size = file->accounted_size();
  if (size > cache.max_entry_bytes) return;
  if (auto evicted = cache.entries.insert(path, std::move(file))) {
    const std::uint64_t gone = evicted->second->accounted_size();
    cache.total_bytes = cache.total_bytes > gone ? cache.total_bytes - gone : 0;
  }
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - cache.total_bytes;
  cache.total_bytes += size > room ? room : size;
  while (cache.total_bytes > cache.max_bytes) {
    auto oldest = cache.entries.pop_lru();
    if (!oldest) {
      cache.total_bytes = 0;
      break;
    }
    const std::uint64_t gone = oldest->second->accounted_size();
    cache.total_bytes = cache.total_bytes > gone ? cache.total_bytes - gone : 0;
  }
}

std::vector<DecodedCandidate> resolve_contents(ServerState& state,
                                               const std::vector<Candidate>& candidates,
                                               zorvid_core::EncodingMode mode) {
  std::vector<DecodedCandidate> out;
  out.reserve(candidates.size());
  const fs::path& root = state.root;
  if (mode.kind() != zorvid_core::EncodingMode::Kind::Auto) {
    std::vector<std::vector<std::shared_ptr<const DecodedFile>>> read(candidates.size());
    SearchPool::shared().run(candidates.size(), [&](std::size_t i) {
      bool cacheable = false;
      read[i] = read_candidate(root, candidates[i], mode, cacheable);
    });
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      for (auto& file : read[i]) out.emplace_back(candidates[i].path, std::move(file));
    }
    return out;
  }

  const std::uint64_t generation = state.content_cache_generation.load();
  std::vector<std::shared_ptr<const DecodedFile>> found(candidates.size());
  // Files of names kept converted, by candidate; never cached.
  std::unordered_map<std::size_t, std::vector<std::shared_ptr<const DecodedFile>>> converted;
  std::vector<std::size_t> hits;
  std::vector<std::size_t> misses;
  {
    auto cache = state.content_cache.read();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].shared) {
        misses.push_back(i);
      } else if (const auto* entry = cache->entries.peek(candidates[i].path)) {
        found[i] = *entry;
        hits.push_back(i);
      } else {
        misses.push_back(i);
      }
    }
  }
  // The files are read and decoded on the search pool, beside the other requests' work: an
  // unselective query misses the cache for tens of thousands of files, each opened component
  // by component.
  std::vector<std::vector<std::shared_ptr<const DecodedFile>>> read(misses.size());
  std::vector<char> own(misses.size(), 0);
  SearchPool::shared().run(misses.size(), [&](std::size_t k) {
    bool cacheable = false;
    read[k] = read_candidate(root, candidates[misses[k]], mode, cacheable);
    own[k] = cacheable ? 1 : 0;
  });
  std::vector<std::size_t> decoded;
  for (std::size_t k = 0; k < misses.size(); ++k) {
    const std::size_t i = misses[k];
    if (own[k] != 0) {
      found[i] = std::move(read[k].front());
      decoded.push_back(i);
    } else if (!read[k].empty()) {
      converted.emplace(i, std::move(read[k]));
    }
  }
  read.clear();
  if (!hits.empty() || !decoded.empty()) {
    auto cache = state.content_cache.write();
    if (state.content_cache_generation.load() == generation) {
      for (const std::size_t i : hits) cache->entries.get(candidates[i].path);
      for (const std::size_t i : decoded) insert_decoded(*cache, candidates[i].path, found[i]);
    }
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (found[i]) {
      out.emplace_back(candidates[i].path, std::move(found[i]));
    } else if (auto it = converted.find(i); it != converted.end()) {
      for (auto& file : it->second) out.emplace_back(candidates[i].path, std::move(file));
    }
  }
  return out;
}

}  // namespace zorvid::serve
