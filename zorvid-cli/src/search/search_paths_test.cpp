/*
 * Checks the path helpers against small directory trees built on the real file system, because
 * most of them answer from stat results, canonical paths and file times as well as from text.
 * TempDir prepares the tree, and aliases of it give the suites their names. Most tests walk a
 * table of cases, with the row's name put into a trace so that a failure says which row broke. The
 * index placement tests build on one another: first the recorded root's text alone, then the
 * server's own word, the indexed paths, and the root's recorded identity. Expected places are
 * compared by exact path, so they hold only while the root is canonical.
 */
#include "search/search_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_tree.h"

namespace zorvid::search {
namespace {

class TempDir : public zorvid_testing::TempTree {
 protected:
  // The base class makes the directory first; root_ holds nothing to canonicalise before that.
  void SetUp() override {
    TempTree::SetUp();
    // A temporary directory may be reached through a symbolic link. The helpers resolve roots to
    // canonical paths and expect canonical targets, so an uncanonical root_ would make equal
    // places compare unequal.
    root_ = fs::canonical(root_);
  }
  // Returns the full path of the new file. The content is a single byte and plays no part in the
  // tests; what counts is that the name exists, along with the directories above it.
  fs::path touch(const std::string& rel) {
    write(rel, "x");
    return root_ / rel;
  }
};

// The UNC form has to get its two leading backslashes back, while the drive form loses the whole
// prefix. The last row already has the short UNC form and must come through untouched. In the
// literals each backslash is written twice.
TEST(StripVerbatimPrefix, Forms) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\src", "C:\\src"},
      {"\\\\?\\UNC\\host\\share", "\\\\host\\share"},
      {"/plain/path", "/plain/path"},
      {"\\\\host\\share", "\\\\host\\share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_verbatim_prefix(c.input), c.output);
  }
}

// The separator decides, not the text alone: "/rx/a" begins with "/r" but is a sibling of it,
// while "/r//a" is below it and yields "a" without the extra slash. The root itself yields
// nothing, with or without a trailing slash, because only paths strictly below count.
TEST(BelowRoot, WalkedPathsAgainstTheirRoot) {
  struct Case {
    const char* name;
    // Held as a string in the row because the result is a view into the walked path, which has to
    // stay alive while it is compared.
    std::string walked;
    const char* root;
    std::optional<std::string_view> rest;
  };
  const Case cases[] = {
      {"below", "/r/a/b.c", "/r", "a/b.c"},
      {"root with a trailing slash", "/r/a", "/r/", "a"},
      {"doubled separator", "/r//a", "/r", "a"},
      {"a sibling that starts like the root", "/rx/a", "/r", std::nullopt},
      {"the root itself", "/r", "/r", std::nullopt},
      {"the root and a slash", "/r/", "/r", std::nullopt},
      {"elsewhere", "/s/a", "/r", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(below_root(c.walked, c.root), c.rest);
  }
  // Depth starts at 0 for a name at the top, so "a/b/c" lies at 2 although it has three
  // components.
  EXPECT_EQ(count_slashes("top"), 0u);
  EXPECT_EQ(count_slashes("a/b/c"), 2u);
}

TEST(PathOrder, ComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    // Compared for equality below, so the function has to return exactly -1, 0 or 1 here, which is
    // narrower than the sign its declaration promises.
    int order;
  };
  const Case cases[] = {
      {"a/b", "a.b", -1},  // "a" < "a.b" as components, although '/' > '.' as bytes
      {"a", "a/b", -1},    // a prefix sorts first
      {"a//b", "a/./b", 0}, {"/z", "a", -1},                        // a root sorts before any name
      {"b", "a/z", 1},      {"A", "a", -1},  {"\xC3\xA9", "z", 1},  // bytes, unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_path_order(c.a, c.b), c.order);
    // Swapping the arguments must flip the sign. A sort needs this, and it lets each row cover
    // both directions.
    EXPECT_EQ(compare_path_order(c.b, c.a), -c.order);
  }
}

using SortPaths = TempDir;

// The times are set so that oldest first (c, a.b, a/b) is the exact reverse of path order (a/b,
// a.b, c). A sort that used the wrong key could therefore not pass by luck.
TEST_F(SortPaths, ByPathAndByTime) {
  const std::string a = touch("a.b").string();
  const std::string b = touch("a/b").string();
  const std::string c = touch("c").string();
  // Never created, so its time cannot be read and its key is absent. An absent optional compares
  // less than any present one, which puts this path ahead of the oldest file.
  const std::string gone = (root_ / "gone").string();
  // Modification times: c oldest, then a.b, then a/b.
  const auto set_mtime = [](const std::string& path, time_t seconds) {
    // The first entry is the access time and the second the modification time; both get the same
    // value. A failed ASSERT in this lambda leaves just the lambda, so the test would go on with
    // the failure recorded.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  set_mtime(c, 1000);
  set_mtime(a, 2000);
  set_mtime(b, 3000);

  std::vector<std::string> paths = {c, a, b};
  // The mode's first member is the reverse flag, the second the key. "a/b" comes before "a.b"
  // since the component "a" is a prefix of "a.b".
  sort_paths({false, SortKind::Path}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{b, a, c}));
  sort_paths({true, SortKind::Path}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{c, a, b}));

  // Starts in an order that matches neither expected result, so a sort that does nothing fails
  // both checks.
  paths = {b, gone, a, c};
  sort_paths({false, SortKind::Modified}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{gone, c, a, b})) << "an unreadable time sorts first";
  sort_paths({true, SortKind::Modified}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{b, a, c, gone})) << "and last when reversed";
}

// With equal times the path is the second key: {y, x} becomes {x, y}. Giving both files the same
// fixed time avoids relying on how finely the file system records the moment of creation.
TEST_F(SortPaths, EqualKeysKeepTheirOrderAndReverseWithTheList) {
  const std::string x = touch("x").string();
  const std::string y = touch("y").string();
  const struct timespec times[2] = {{5000, 0}, {5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, x.c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, y.c_str(), times, 0), 0);
  std::vector<std::string> paths = {y, x};
  sort_paths({false, SortKind::Modified}, paths);
  EXPECT_EQ(paths, (std::vector<std::string>{x, y})) << "equal times: path order decides";

  std::vector<std::string> texts = {"b", "a", "c"};
  // The views point into the strings of texts, which must stay in place and unchanged while the
  // order is computed.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // The result lists positions in the input, not ranks: "a" stands at 1, "b" at 0 and "c" at 2,
  // hence {1, 0, 2}. Reversed, the list reads {2, 0, 1}. The path kind reads no time, so these
  // names need no files behind them.
  EXPECT_EQ(indexed_sort_order({false, SortKind::Path}, views, root_, IndexScope::root()),
            (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_EQ(indexed_sort_order({true, SortKind::Path}, views, root_, IndexScope::root()),
            (std::vector<std::size_t>{2, 0, 1}));
}

using Scopes = TempDir;

TEST_F(Scopes, ResolvedAgainstTheRecordedRoot) {
  touch("src/a.rs");
  // Makes "sr" a real directory, so that the row recording it as the root gets past
  // canonicalising. That row then fails for the intended reason: "src" merely begins with the same
  // letters and is not below "sr".
  touch("sr/x");
  const std::string root = root_.string();
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    fs::path target;
    std::optional<ResolvedScope> expected;
  };
  // Two outcomes are easy to confuse. A root that resolves but does not contain the target gives
  // nothing, whereas a missing or vanished root gives a scope in which the target is its own root.
  // A directory scope's text ends in "/", a file scope's does not.
  const Case cases[] = {
      {"the root itself", root, root_, ResolvedScope{root_, IndexScope::root()}},
      {"a directory below", root, root_ / "src", ResolvedScope{root_, IndexScope::dir("src/")}},
      {"a file below", root, root_ / "src/a.rs",
       ResolvedScope{root_, IndexScope::file("src/a.rs")}},
      {"outside the root", (root_ / "src").string(), root_, std::nullopt},
      {"a root that shares only a name prefix", root + "/sr", root_ / "src", std::nullopt},
      {"no metadata: its own root", std::nullopt, root_ / "src",
       ResolvedScope{root_ / "src", IndexScope::root()}},
      {"a recorded root that is gone", (root_ / "gone").string(), root_ / "src",
       ResolvedScope{root_ / "src", IndexScope::root()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_scope_with_root(c.recorded, c.target), c.expected);
  }
  // Goes through the overload that loads the metadata itself. No ".zorvid" has been created here,
  // so the load finds nothing to read.
  const IndexPlace unrecorded = place_in_index(root_ / ".zorvid", root_ / "src");
  EXPECT_EQ(unrecorded.kind, IndexPlace::Kind::Within);
  EXPECT_EQ(unrecorded.resolved, (ResolvedScope{root_ / "src", IndexScope::root()}))
      << "a missing meta.json makes the target its own root";
}

// Where a target lies for an index, by the root it records and where the index was found. The
// tree: the old root with a copy of itself below it (vendor/app), and a directory beside it.
TEST_F(Scopes, IndexPlacedByRecordedRootAndWhereItWasFound) {
  // The copy gets its own "src" so that the row with the detour "src/../.zorvid" passes through a
  // directory that exists.
  touch("vendor/app/src/f.c");
  touch("src/f.c");
  const fs::path copy = root_ / "vendor/app";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere / "idx");
  const std::string root = root_.string();
  // A recorded root with a byte that is not UTF-8 replaced, as the builder records it.
  const std::string replaced = root + "/caf\xEF\xBF\xBD";
  // The lone byte E9 is not valid UTF-8, and the recorded text holds U+FFFD (EF BF BD) in its
  // place. That text names no directory here, so the recorded root fails to resolve although the
  // tree is there. Creating it needs a file system that accepts such bytes in names.
  const fs::path unreplaced = root_ / "caf\xE9";
  fs::create_directories(unreplaced / "src");
  using Kind = IndexPlace::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    fs::path index_dir;
    fs::path target;
    Kind kind;
    std::optional<ResolvedScope> resolved;
  };
  // Without a recorded identity, the text and the index's position decide. While the root
  // resolves, a target below it is Within, unless the index is the target's own, which makes it
  // Foreign; a target elsewhere is Outside. Once the root is gone, an index in the target's own
  // ".zorvid" is taken to have moved along with it, while one kept elsewhere stays Unsettled.
  const Case cases[] = {
      {"the root's own index", root, root_ / ".zorvid", root_, Kind::Within,
       ResolvedScope{root_, IndexScope::root()}},
      {"a directory below through an index kept elsewhere", root, elsewhere / "idx", root_ / "src",
       Kind::Within, ResolvedScope{root_, IndexScope::dir("src/")}},
      {"an index in the root's place named from below", root, root_ / ".zorvid", root_ / "src",
       Kind::Within, ResolvedScope{root_, IndexScope::dir("src/")}},
      {"a copy below the old root with its own index", root, copy / ".zorvid", copy, Kind::Foreign,
       std::nullopt},
      {"the same index named through a detour", root, copy / "src/../.zorvid", copy, Kind::Foreign,
       std::nullopt},
      {"a copy beside its original", (root_ / "src").string(), elsewhere / ".zorvid", elsewhere,
       Kind::Outside, std::nullopt},
      {"an empty recorded root", std::string(), elsewhere / "idx", root_ / "src", Kind::Within,
       ResolvedScope{root_ / "src", IndexScope::root()}},
      {"a gone root, the tree moved with its index", (root_ / "gone").string(),
       root_ / "src/.zorvid", root_ / "src", Kind::Within,
       ResolvedScope{root_ / "src", IndexScope::root()}},
      {"a gone root, an index kept elsewhere", (root_ / "gone").string(), elsewhere / "idx",
       root_ / "src", Kind::Unsettled, std::nullopt},
      {"a root not UTF-8, searched at its top (its text may stand for other trees)", replaced,
       elsewhere / "idx", unreplaced, Kind::Unsettled, std::nullopt},
      {"a root not UTF-8, searched below", replaced, elsewhere / "idx", unreplaced / "src",
       Kind::Unsettled, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional string selects the overload for a record without an identity.
    const IndexPlace place = place_in_index(c.recorded, c.index_dir, c.target);
    EXPECT_EQ(place.kind, c.kind);
    EXPECT_EQ(place.resolved, c.resolved);
  }
}

// The place for a server that says which root it serves: the index on disk's place where it
// names that root; otherwise the target's place below the served root found above it (marked
// served), or Outside where the target is not in the served tree.
TEST_F(Scopes, PlaceForTheServerIsInTheTreeItServes) {
  touch("t/src/a.c");
  touch("other/x.c");
  const fs::path t = root_ / "t";
  const fs::path src = t / "src";
  // Dereferenced without a check, so the directory must exist by now; the files touched above have
  // created it.
  const serve::DirIdentity t_id = *serve::dir_identity(t);
  using Kind = IndexPlace::Kind;
  struct Case {
    const char* name;
    std::string recorded;  // the index on disk's root
    fs::path target;
    Kind kind;
    std::optional<ResolvedScope> resolved;
    // Tells whether the place was taken from the server's word. It stays false when the disk's
    // record names the served root, since the disk's place is then kept.
    bool served;
  };
  // In the third row the disk records "t/src", which puts the target "t" Outside. The server
  // serves "t", so the place becomes Within at its root. In the second row both describe the
  // target, but the scope changes from the root of "t/src" to "src/" below "t".
  const Case cases[] = {
      {"the disk records the served tree", t.string(), src, Kind::Within,
       ResolvedScope{t, IndexScope::dir("src/")}, false},
      {"the disk records a subdirectory, searched there", src.string(), src, Kind::Within,
       ResolvedScope{t, IndexScope::dir("src/")}, true},
      {"the disk records a subdirectory, the tree searched", src.string(), t, Kind::Within,
       ResolvedScope{t, IndexScope::root()}, true},
      {"a target outside the served tree", t.string(), root_ / "other", Kind::Outside, std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This index directory is not the target's own ".zorvid", so the recorded text alone gives the
    // starting place.
    const IndexPlace disk =
        place_in_index(std::optional<std::string>(c.recorded), root_ / "idx", c.target);
    const IndexPlace place = place_for_served_root(disk, c.target, t_id);
    EXPECT_EQ(place.kind, c.kind);
    EXPECT_EQ(place.resolved, c.resolved);
    EXPECT_EQ(place.served, c.served);
  }
  // A server that does not say which root it serves leaves the disk's place as it is.
  const IndexPlace disk =
      place_in_index(std::optional<std::string>(src.string()), root_ / "idx", t);
  // A default presence names no served root, so the Outside place stays, although a server known
  // to serve "t" would have turned it into Within.
  EXPECT_EQ(place_for_server(disk, t, serve::ServerPresence{}).kind, Kind::Outside);
}

// A place left to the index's paths: its candidate is the tree when most of the sampled paths
// are found below it (the target then resolved below the candidate), never a directory inside
// it, and the place is its unproven kind otherwise.
TEST_F(Scopes, UnsettledPlaceSettledByTheIndexedPaths) {
  touch("tree/src/a.c");
  touch("tree/src/b.c");
  touch("tree/lib/c.c");
  touch("tree/src/src/a.c");  // one indexed path found by chance below src
  // Shares one name with the paths its row indexes, "src/common.c", and lacks "src/a.c". The file
  // "src/new.c" is in no index list and must not count either way.
  touch("reused/src/common.c");
  touch("reused/src/new.c");
  const fs::path tree = root_ / "tree";
  const fs::path reused = root_ / "reused";
  using Kind = IndexPlace::Kind;
  // Joined to the tree, all three exist. Joined to "tree/src", just "src/a.c" does, by way of
  // "tree/src/src/a.c": one in three is not enough.
  const std::vector<std::string> indexed = {"src/a.c", "src/b.c", "lib/c.c"};
  struct Case {
    const char* name;
    fs::path candidate;
    fs::path target;
    std::vector<std::string> paths;
    Kind unproven;
    Kind kind;
    std::optional<ResolvedScope> resolved;
  };
  // The limit is more than half. Two found out of three settles the place as Within, so a file
  // deleted since the build does no harm; one out of two does not. With no paths, or none that can
  // be joined, there is no evidence and the unproven kind stands, whether Foreign or Outside.
  const Case cases[] = {
      {"the top holds the indexed paths", tree, tree, indexed, Kind::Foreign, Kind::Within,
       ResolvedScope{tree, IndexScope::root()}},
      {"the top with a file deleted since",
       tree,
       tree,
       {"src/a.c", "src/b.c", "gone.c"},
       Kind::Foreign,
       Kind::Within,
       ResolvedScope{tree, IndexScope::root()}},
      {"a directory searched below the candidate", tree, tree / "src", indexed, Kind::Foreign,
       Kind::Within, ResolvedScope{tree, IndexScope::dir("src/")}},
      {"a subdirectory holds one by chance", tree / "src", tree / "src", indexed, Kind::Foreign,
       Kind::Foreign, std::nullopt},
      {"a directory given the root's inode number holds one path by chance",
       reused,
       reused,
       {"src/a.c", "src/common.c"},
       Kind::Foreign,
       Kind::Foreign,
       std::nullopt},
      {"a copy whose tree is still found by its name", tree / "src", tree / "src", indexed,
       Kind::Outside, Kind::Outside, std::nullopt},
      {"no path can be joined",
       tree,
       tree,
       {"", "", ""},
       Kind::Foreign,
       Kind::Foreign,
       std::nullopt},
      {"an empty index has nothing to be found by",
       tree,
       tree,
       {},
       Kind::Foreign,
       Kind::Foreign,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in by hand so that the settling step is tested apart from the rules that lead to an
    // Unsettled place.
    IndexPlace unsettled;
    unsettled.kind = Kind::Unsettled;
    unsettled.recorded_root = (root_ / "gone").string();
    unsettled.candidate = c.candidate;
    unsettled.unproven = c.unproven;
    const IndexPlace place =
        settle_index_place(unsettled, c.target, c.paths.size(),
                           [&](std::uint32_t id) -> std::optional<std::string_view> {
                             // An empty string in a row stands for an indexed path that cannot be
                             // joined to a directory.
                             if (c.paths[id].empty()) return std::nullopt;
                             // The view points into the row's own strings, which outlive the call.
                             return c.paths[id];
                           });
    EXPECT_EQ(place.kind, c.kind);
    EXPECT_EQ(place.resolved, c.resolved);
  }
  // A new IndexPlace is Outside by default. It is already decided, so the paths must not change
  // it.
  IndexPlace outside;
  EXPECT_EQ(settle_index_place(outside, tree, 1, [](std::uint32_t) { return std::nullopt; }).kind,
            Kind::Outside)
      << "a settled place is left as it is";
}

// Where an index records its root's identity. The tree: the indexed root (with a subdirectory
// and a copy of itself below it), an unrelated tree, and an index directory kept elsewhere.
TEST_F(Scopes, IndexPlacedByTheRootsIdentity) {
  touch("moved/src/f.c");
  touch("moved/vendor/app/src/f.c");
  touch("other/src/f.c");
  const fs::path moved = root_ / "moved";
  const fs::path copy = moved / "vendor/app";
  const fs::path other = root_ / "other";
  const fs::path idx = root_ / "idx";
  // These directories stay empty. The records are handed to place_in_index directly, so what
  // matters is where an index directory lies, not what it holds.
  for (const fs::path& dir : {idx, moved / ".zorvid", moved / "src/.zorvid", copy / ".zorvid",
                              other / ".zorvid", other / "src/.zorvid", root_ / ".zorvid"}) {
    fs::create_directories(dir);
  }
  const std::optional<zorvid_core::RootIdentity> found = zorvid_core::read_dir_identity(moved);
  ASSERT_TRUE(found);
  // A birth time of 0 means none is kept. The records own and own_unborn would then be identical,
  // yet the rows expect different places from them: "the tree itself" is proven, while its
  // counterpart without a birth time is marked as a copy.
  if (found->birth_ns == 0) GTEST_SKIP() << "the file system keeps no birth time";
  // Starts from the real identity of "moved", so the device and inode always match. What varies is
  // whether the index was written inside its root and, when given, the birth time.
  const auto identity = [&](bool index_in_root, std::optional<std::uint64_t> birth_ns) {
    zorvid_core::RootIdentity id = *found;
    id.index_in_root = index_in_root;
    if (birth_ns) id.birth_ns = *birth_ns;
    return id;
  };
  const zorvid_core::RootIdentity kept_outside = identity(false, std::nullopt);
  const zorvid_core::RootIdentity own = identity(true, std::nullopt);
  // The inode number reused by a directory made anew.
  const zorvid_core::RootIdentity reborn = identity(false, found->birth_ns + 1);
  // One nanosecond off is enough to be another directory. With the recorded root gone, reborn
  // gives Foreign. With the root's text still naming the directory, own_reborn gives Within, but
  // marked as a copy: the tree stands in the right place without being proven the same one.
  const zorvid_core::RootIdentity own_reborn = identity(true, found->birth_ns + 1);
  // Recorded where the file system keeps no birth time.
  const zorvid_core::RootIdentity unborn = identity(false, 0);
  const zorvid_core::RootIdentity own_unborn = identity(true, 0);
  const std::string gone = (root_ / "gone").string();
  const std::string replaced = root_.string() + "/caf\xEF\xBF\xBD";
  const std::string m = moved.string();
  const std::string o = other.string();
  using Kind = IndexPlace::Kind;
  struct Case {
    const char* name;
    RecordedRoot recorded;
    fs::path index_dir;
    fs::path target;
    Kind kind;
    std::optional<ResolvedScope> resolved = std::nullopt;
    // Expected for a place that rests on the name or the inode number without a matching birth
    // time, when the index belongs to its root's own ".zorvid". The rows for indexes kept
    // elsewhere leave it false, even when Unsettled.
    bool copy = false;
    fs::path candidate = {};  // for Unsettled
    Kind unproven = Kind::Foreign;
  };
  const ResolvedScope moved_top{moved, IndexScope::root()};
  const ResolvedScope moved_src{moved, IndexScope::dir("src/")};
  // The same target can get different answers depending on how the index was written. For "moved"
  // with the record naming "other", an index written in its root follows the identity and is
  // Within. For an index kept elsewhere, the text comes first and puts "moved/src" Outside. The
  // unproven kind follows the recorded root: Outside while it still resolves, Foreign once it is
  // gone.
  const Case cases[] = {
      // An index kept elsewhere: the text first, then the identity.
      {"a renamed tree's top", {gone, kept_outside}, idx, moved, Kind::Within, moved_top},
      {"a renamed tree's subdirectory",
       {gone, kept_outside},
       idx,
       moved / "src",
       Kind::Within,
       moved_src},
      {"a tree whose name is not UTF-8, searched below",
       {replaced, kept_outside},
       idx,
       moved / "src",
       Kind::Within,
       moved_src},
      {"another tree where the root is gone",
       {gone, kept_outside},
       idx,
       other / "src",
       Kind::Foreign},
      {"a directory made anew with the root's inode number",
       {gone, reborn},
       idx,
       moved,
       Kind::Foreign},
      {"the root's inode number where no birth time is kept",
       {gone, unborn},
       idx,
       moved,
       Kind::Unsettled,
       std::nullopt,
       false,
       moved},
      {"a directory below it",
       {gone, unborn},
       idx,
       moved / "src",
       Kind::Unsettled,
       std::nullopt,
       false,
       moved},
      {"an index kept inside the tree, found from below",
       {m, kept_outside},
       moved / "src/.zorvid",
       moved / "src",
       Kind::Within,
       moved_src},
      {"that tree copied: the text puts the copy elsewhere",
       {m, kept_outside},
       other / "src/.zorvid",
       other / "src",
       Kind::Outside},
      {"the text decides first, whatever the identity",
       {o, kept_outside},
       idx,
       moved / "src",
       Kind::Outside},
      {"a root's own index named through another directory's name",
       {m, own},
       idx,
       copy,
       Kind::Within,
       ResolvedScope{moved, IndexScope::dir("vendor/app/")}},
      // An index written into its root's own .zorvid: the directory that holds it decides.
      {"the tree itself", {m, own}, moved / ".zorvid", moved, Kind::Within, moved_top},
      {"the tree's directory through its index",
       {m, own},
       moved / ".zorvid",
       moved / "src",
       Kind::Within,
       moved_src},
      {"another tree through the tree's index", {m, own}, moved / ".zorvid", other, Kind::Outside},
      {"the tree moved with its own index",
       {gone, own},
       moved / ".zorvid",
       moved,
       Kind::Within,
       moved_top},
      {"the tree moved, another made in its old place",
       {o, own},
       moved / ".zorvid",
       moved,
       Kind::Within,
       moved_top},
      {"a copy of the tree or its index beside it, the tree still there",
       {m, own},
       other / ".zorvid",
       other,
       Kind::Outside},
      {"a copy below the tree", {m, own}, copy / ".zorvid", copy, Kind::Outside},
      {"the index moved into a subdirectory's .zorvid",
       {m, own},
       moved / "src/.zorvid",
       moved / "src",
       Kind::Outside},
      {"the index copied into the parent's .zorvid",
       {m, own},
       root_ / ".zorvid",
       root_,
       Kind::Outside},
      {"a copy once the tree is gone", {gone, own}, other / ".zorvid", other, Kind::Foreign},
      {"the tree restored in its place",
       {m, own_reborn},
       moved / ".zorvid",
       moved,
       Kind::Within,
       moved_top,
       true},
      {"no birth time kept, the tree where its record names it",
       {m, own_unborn},
       moved / ".zorvid",
       moved,
       Kind::Within,
       moved_top,
       true},
      {"no birth time kept, a tree found elsewhere by its inode number",
       {o, own_unborn},
       moved / ".zorvid",
       moved,
       Kind::Unsettled,
       std::nullopt,
       true,
       moved,
       Kind::Outside},
      {"no birth time kept, the recorded root gone",
       {gone, own_unborn},
       moved / ".zorvid",
       moved,
       Kind::Unsettled,
       std::nullopt,
       true,
       moved,
       Kind::Foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapping the record in an optional selects the overload that takes the identity into
    // account.
    const IndexPlace place =
        place_in_index(std::optional<RecordedRoot>(c.recorded), c.index_dir, c.target);
    EXPECT_EQ(place.kind, c.kind);
    EXPECT_EQ(place.resolved, c.resolved);
    EXPECT_EQ(place.copy, c.copy);
    // The candidate and the unproven kind have meaning just for an Unsettled place, so other rows
    // leave them unchecked.
    if (c.kind == Kind::Unsettled) {
      EXPECT_EQ(place.candidate, c.candidate);
      EXPECT_EQ(place.unproven, c.unproven);
    }
  }
}

// A directory below the root of which the index holds no path is one its build left out,
// whatever left it out: the file table alone tells. Names are compared as whole directories,
// and a stored name that is not UTF-8 under the text a search gives it. A table that cannot be
// read tells nothing, and the index answers as before.
TEST_F(Scopes, TargetsTheIndexHoldsNothingOf) {
  const fs::path index_dir = root_ / "index";
  // None of these files is created on disk, so a correct answer can come from the table alone.
  // "src/gen2/g.c" is there to catch a search for "src/gen/" that compares names without their
  // closing slash, and the raw byte FF to check that stored names are compared in their repaired
  // form.
  const zorvid_core::FileTable files = {
      {0, "src/lib/l.c"}, {1, "src/gen2/g.c"}, {2, "caf\xFF/y.txt"}, {3, "deep/a/b/c.txt"}};
  // Left empty: the questions below concern the file table, not the content of the files.
  std::vector<zorvid_core::TrigramPosting> postings;
  ASSERT_TRUE(zorvid_core::write_index_v2_from_postings(index_dir, root_, files, postings));
  struct Case {
    const char* name;
    std::string dir;
    bool held;
  };
  const Case cases[] = {
      {"a directory with a file", "src/lib/", true},
      {"a directory with files further down", "src/", true},
      {"two levels down", "deep/a/", true},
      {"a name that begins another's", "src/gen/", false},
      {"a directory the index never saw", "cache/", false},
      {"a file's name as a directory", "src/lib/l.c/", false},
      {"a name that is not UTF-8, under its repaired text", "caf\uFFFD/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index_holds_paths_below(index_dir, c.dir), c.held);
  }

  // Built by hand, since target_left_out depends on the kind and the scope. The same absent
  // directory "cache/" is used with different kinds and scopes to show that a Within place with a
  // directory scope is needed for the answer to be true.
  IndexPlace place;
  place.kind = IndexPlace::Kind::Within;
  place.resolved = ResolvedScope{root_, IndexScope::dir("cache/")};
  EXPECT_TRUE(target_left_out(place, index_dir));
  place.resolved = ResolvedScope{root_, IndexScope::dir("src/")};
  EXPECT_FALSE(target_left_out(place, index_dir));
  place.resolved = ResolvedScope{root_, IndexScope::root()};
  EXPECT_FALSE(target_left_out(place, index_dir)) << "the root is never left out";
  place.resolved = ResolvedScope{root_, IndexScope::file("cache/x.c")};
  EXPECT_FALSE(target_left_out(place, index_dir)) << "a named file goes its own way";
  place.kind = IndexPlace::Kind::Outside;
  place.resolved = ResolvedScope{root_, IndexScope::dir("cache/")};
  EXPECT_FALSE(target_left_out(place, index_dir)) << "only an index that answers is asked";

  // Cut short in the middle of an entry, the table tells nothing.
  const fs::path table = index_dir / "files.bin";
  fs::resize_file(table, fs::file_size(table) - 3);
  // The intact table would answer false for "cache/", as the case above shows. The answer turning
  // true is what tells "not known" from "not held"; without it, a damaged table would make
  // directories look left out.
  EXPECT_TRUE(index_holds_paths_below(index_dir, "cache/"));
  fs::remove(table);
  EXPECT_TRUE(index_holds_paths_below(index_dir, "cache/"));
}

TEST_F(Scopes, RelativizeAndFullPath) {
  // The closing slash in the scope's text is what keeps "srcx/a.rs" out of "src/".
  const IndexScope dir = IndexScope::dir("src/");
  EXPECT_EQ(scope_relativize(dir, "src/a/b.rs", root_), std::optional<std::string>("a/b.rs"));
  EXPECT_EQ(scope_relativize(dir, "srcx/a.rs", root_), std::nullopt);
  EXPECT_EQ(scope_relativize(IndexScope::root(), "x/y", root_), std::optional<std::string>("x/y"));
  EXPECT_EQ(scope_relativize(IndexScope::file("src/a.rs"), "src/b.rs", root_), std::nullopt);
  EXPECT_EQ(scope_full_path(dir, "/r", "a/b.rs"), fs::path("/r/src/a/b.rs"));
  // A file scope ignores the candidate text. That text is for display and may differ from the
  // root-relative path, so the scope's own path is the one joined to the root.
  EXPECT_EQ(scope_full_path(IndexScope::file("src/a.rs"), "/r", "shown"), fs::path("/r/src/a.rs"));
  EXPECT_EQ(scope_full_path(IndexScope::root(), "/r", "x"), fs::path("/r/x"));
}

using Exclusions = TempDir;

TEST_F(Exclusions, MissingDirectoryIsNoError) {
  auto none = index_storage_exclusions(root_ / ".zorvid");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  fs::create_directories(root_ / ".zorvid");
  // The extra "." must vanish, because the list holds the canonical path. No target is passed, so
  // the rule about an index directory that contains the target does not come into play.
  auto one = index_storage_exclusions(root_ / "." / ".zorvid");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{(root_ / ".zorvid").string()});
  EXPECT_EQ(default_index_dir("/r"), fs::path("/r/.zorvid"));
}

using DisplayPath = TempDir;

TEST_F(DisplayPath, BelowTheCurrentDirectoryIsShownRelative) {
  const fs::path file = touch("sub/f.txt");
  // The current directory belongs to the whole process. Both texts are computed first and the old
  // directory is restored before any check, so a failed expectation cannot leave later tests
  // running elsewhere.
  const fs::path saved = fs::current_path();
  fs::current_path(root_);
  // The argument is an absolute path; it is shortened because it lies below the directory just
  // entered, not because of how it was written.
  const std::string below = explicit_file_display_path(file);
  const std::string outside = explicit_file_display_path("/etc/hostname");
  fs::current_path(saved);
  EXPECT_EQ(below, "sub/f.txt");
  EXPECT_EQ(outside, "/etc/hostname");
  // Both repairs at once: the backslash becomes "/", and the invalid byte FF becomes the three
  // bytes of U+FFFD.
  EXPECT_EQ(path_text("a\\b\xFF"), "a/b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorvid::search
