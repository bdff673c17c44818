// ignore_stamps.h: recognising the files that define ignore rules, and fingerprints of their
// content. A fingerprint is the file's length with a SipHash-1-3 (both keys 0) of the length as
// 8 little-endian bytes followed by the bytes; it only tells whether the content changed. The
// server keeps the fingerprints of the files its ignore matcher was built from, keyed by their
// root-relative text, so a change of one of them is recognised by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvid::serve {

struct IgnoreStamp {
  std::uint64_t length = 0;
  std::uint64_t digest = 0;
  friend bool operator==(const IgnoreStamp&, const IgnoreStamp&) = default;
};

using IgnoreStamps = std::map<std::string, IgnoreStamp>;

// SipHash with `c` compression and `d` finalisation rounds and a 128-bit key (k0, k1).
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1,
                      std::span<const unsigned char> bytes);

// The stamp of `bytes` as if they were a file's whole content.
IgnoreStamp ignore_digest_of_bytes(std::span<const unsigned char> bytes);

// The stamp of the file at `path`; none when it cannot be read.
std::optional<IgnoreStamp> ignore_digest_of(const std::filesystem::path& path);

// ".gitignore" or ".ignore" in any directory (exact, valid UTF-8 names), or the root's own
// "p4ignore.ini".
bool is_ignore_rules_file(const std::filesystem::path& root, const std::filesystem::path& path);

// A ".git" entry in any directory: where it comes or goes (git init, a clone, a submodule
// added or removed) a repository begins or ends, and with it the reach of git's rules.
bool is_repository_entry(const std::filesystem::path& path);

// The files a matcher over the walk's ignore files reads: the walk's two lists in order, the
// root's "p4ignore.ini" when it is a regular file, the ignore files of the root's ancestors, the
// repository's exclude file, and the exclude files of the repositories the walk met below the
// root (`repo_roots`, the directories holding a ".git"). Nothing is deduplicated.
std::vector<std::filesystem::path> ignore_sources_of(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& first_sources,
    const std::vector<std::filesystem::path>& second_sources,
    const std::vector<std::filesystem::path>& repo_roots, bool no_require_git);

// The stamps of `sources`, keyed by their text relative to the root (the whole text of a source
// outside it); a source that is a symbolic link to a file inside the root also stamps that
// target under its own text. Unreadable files get no entry.
IgnoreStamps ignore_stamps_of(const std::filesystem::path& root,
                              const std::vector<std::filesystem::path>& sources);

}  // namespace zorvid::serve
