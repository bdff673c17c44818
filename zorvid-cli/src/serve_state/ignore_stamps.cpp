/*
 * Fingerprints the files that hold ignore rules, so that a change in their content can be noticed.
 * ignore_sources_of lists the files; ignore_stamps_of reads them through ignore_digest_of, which
 * hashes length and content with siphash, and stores the results under text keys. The two name
 * checks go by a path's spelling alone and do not touch the disk.
 */
#include "serve_state/ignore_stamps.h"

#include <algorithm>
#include <cstring>

#include "base/mapped_file.h"
#include "discovery/git_index.h"
#include "discovery/gitignore.h"
#include "discovery/gitignore_rules.h"
#include "discovery/walker.h"
#include "serve_state/within_root.h"
#include "text/encoding.h"

namespace zorvid::serve {

namespace fs = std::filesystem;

namespace {

// b must lie between 1 and 63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// n is at most 8. The first byte lands lowest on any host: 01 02 gives 0x0201.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{p[i]} << (8 * i);
  return out;
}

// The text of `path` relative to `base` ("/" separators), or its whole text outside `base`.
std::string key_of(const fs::path& base, const fs::path& path) {
  if (!is_within(base, path)) return zorvid_core::path_text(path.native());
  std::string text = relative_text(base, path).value_or(path.string());
  // Backslashes within a name turn too: a file back\slash is keyed back/slash.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1,
                      std::span<const unsigned char> bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < c; ++i) s.round();
    s.v0 ^= m;
  };
  for (std::size_t i = 0; i < whole; i += 8) compress(load_le(bytes.data() + i, 8));
  // At most 7 bytes remain, so they stay below the top byte, which holds the length modulo 256. A
  // message of 15 bytes leaves 7 and puts 0x0f on top; one of 264 leaves none and puts 8 there.
  std::uint64_t last = std::uint64_t{bytes.size() & 0xff} << 56;
  last |= load_le(bytes.data() + whole, bytes.size() - whole);
  compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The one-letter content "a" is hashed as nine bytes, in hex 01, seven times 00, then 61.
IgnoreStamp ignore_digest_of_bytes(std::span<const unsigned char> bytes) {
  std::vector<unsigned char> message(8 + bytes.size());
  const std::uint64_t length = bytes.size();
  for (std::size_t i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(length >> (8 * i));
  // An empty span may have a null pointer, which memcpy does not accept even for size 0.
  if (!bytes.empty()) std::memcpy(message.data() + 8, bytes.data(), bytes.size());
  return {length, siphash(1, 3, 0, 0, message)};
}

std::optional<IgnoreStamp> ignore_digest_of(const fs::path& path) {
  // Read as the ignore rules themselves are read: a FIFO or directory planted under an ignore
  // file's name is refused instead of blocking or failing the watcher's thread.
  auto read = zorvid_core::read_whole_file(path, zorvid_core::kMaxWholeFileSize,
                                           zorvid_core::FinalLink::Follow);
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  return ignore_digest_of_bytes(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// A file that was just deleted is still recognised, but p4ignore.ini matches only when path is
// written with the same prefix as root.
bool is_ignore_rules_file(const fs::path& root, const fs::path& path) {
  const std::string name = path.filename().native();
  if (zorvid_core::is_valid_utf8(name) && (name == ".ignore" || name == ".gitignore")) return true;
  return path == root / "p4ignore.ini";
}

bool is_repository_entry(const fs::path& path) {
  return path.filename().native() == zorvid_core::kGitEntryName;
}

std::vector<fs::path> ignore_sources_of(const fs::path& root,
                                        const std::vector<fs::path>& first_sources,
                                        const std::vector<fs::path>& second_sources,
                                        const std::vector<fs::path>& repo_roots,
                                        bool no_require_git) {
  std::vector<fs::path> sources = first_sources;
  sources.insert(sources.end(), second_sources.begin(), second_sources.end());
  std::error_code ec;
  if (fs::is_regular_file(root / "p4ignore.ini", ec)) sources.push_back(root / "p4ignore.ini");
  for (auto& [path, kind] : zorvid_core::ancestor_ignore_paths(root, no_require_git)) {
    sources.push_back(path);
  }
  if (auto exclude = zorvid_core::repo_exclude_path(root)) sources.push_back(*exclude);
  for (const fs::path& repo : repo_roots) {
    if (repo == root) continue;  // its exclude file is the repository's, above
    if (auto exclude = zorvid_core::work_tree_exclude_path(repo)) sources.push_back(*exclude);
  }
  return sources;
}

IgnoreStamps ignore_stamps_of(const fs::path& root, const std::vector<fs::path>& sources) {
  IgnoreStamps stamps;
  std::error_code ec;
  // Link targets come back fully resolved, so they are compared with a root resolved the same way;
  // otherwise a root reached through a link would not seem to contain them.
  const fs::path canonical_root = fs::canonical(root, ec);
  const bool root_known = !ec;
  auto record = [&](const fs::path& base, const fs::path& path) {
    // A source listed twice is read twice, and the later stamp replaces the earlier one under
    // their common key.
    if (auto stamp = ignore_digest_of(path)) stamps[key_of(base, path)] = *stamp;
  };
  for (const fs::path& source : sources) {
    record(root, source);
    if (!root_known) continue;
    std::error_code link_ec;
    if (!fs::is_symlink(fs::symlink_status(source, link_ec)) || link_ec) continue;
    // A dangling link fails here and is passed over.
    const fs::path target = fs::canonical(source, link_ec);
    // A link sub/.ignore to sub/rules thus gives two entries, so a change made to sub/rules itself
    // can be matched by its own key.
    if (!link_ec && is_within(canonical_root, target)) record(canonical_root, target);
  }
  return stamps;
}

}  // namespace zorvid::serve
