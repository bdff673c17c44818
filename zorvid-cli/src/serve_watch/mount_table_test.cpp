/*
 * Checks the parsing of mount table text, the comparison of two readings, and the opening of the
 * real table. The first two run on literal or generated text and so need no mounts of their own.
 * Generated tables also go through parse_mountinfo, which gives the comparison maps of the same
 * form as MountTable holds. The last test reads the running process's own table and is skipped
 * where that cannot be done.
 */
#include "serve_watch/mount_table.h"

#include <gtest/gtest.h>

namespace zorvid::serve {
namespace {

namespace fs = std::filesystem;

// The doubled backslashes put the characters \040 and \134 into the text as the kernel would write
// them. The last line has only four fields, so it yields no mount point.
const char* const kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:41 / /srv/t/sub rw,relatime shared:20 - tmpfs build rw,size=4096k\n"
    "41 22 0:42 / /srv/t/with\\040space\\134x rw - tmpfs t rw\n"
    "42 22 8:1 /data /srv/t-other rw - ext4 /dev/sda1 rw\n"
    "not a mount line\n";

TEST(ParseMountinfo, ReadsEveryMountPointWithItsEscapesUndone) {
  const auto mounts = parse_mountinfo(kTable);
  std::vector<fs::path> points;
  for (const auto& [point, line] : mounts) points.push_back(point);
  // Paths order component by component: "/srv/t/..." before "/srv/t-other".
  EXPECT_EQ(points,
            (std::vector<fs::path>{"/", "/srv/t/sub", "/srv/t/with space\\x", "/srv/t-other"}));
  EXPECT_EQ(mounts.find("/srv/t/sub")->second,
            "40 22 0:41 / /srv/t/sub rw,relatime shared:20 - tmpfs build rw,size=4096k");
}

// One reading of the table as text: one line per mount "ID POINT SOURCE".
std::multimap<fs::path, std::string> table(std::initializer_list<const char*> mounts) {
  std::string text = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  for (const char* mount : mounts) {
    std::string line(mount);
    const std::size_t space = line.find(' ');
    // "40 /srv/t/a" becomes "40 22 0:50 / /srv/t/a rw - tmpfs x rw", so two mounts on one point
    // differ in their ID alone.
    text += line.substr(0, space) + " 22 0:50 / " + line.substr(space + 1) + " rw - tmpfs x rw\n";
  }
  return parse_mountinfo(text);
}

TEST(ChangedMountPoints, NamesTheTopmostChangesStrictlyBelowTheRoot) {
  const fs::path root = "/srv/t";
  const struct {
    const char* name;
    std::multimap<fs::path, std::string> before;
    std::multimap<fs::path, std::string> after;
    std::vector<fs::path> changed;
  } rows[] = {
      {"nothing changed", table({"40 /srv/t/a"}), table({"40 /srv/t/a"}), {}},
      {"a mount below the root", table({}), table({"40 /srv/t/a"}), {"/srv/t/a"}},
      {"an unmount below the root", table({"40 /srv/t/a"}), table({}), {"/srv/t/a"}},
      {"a mount over another one",
       table({"40 /srv/t/a"}),
       table({"40 /srv/t/a", "41 /srv/t/a"}),
       {"/srv/t/a"}},
      {"a mount replaced by another", table({"40 /srv/t/a"}), table({"41 /srv/t/a"}), {"/srv/t/a"}},
      {"nested mounts gone with theirs",
       table({"40 /srv/t/a", "41 /srv/t/a/b", "42 /srv/t/c"}),
       table({"42 /srv/t/c"}),
       {"/srv/t/a"}},
      {"a nested mount alone",
       table({"40 /srv/t/a"}),
       table({"40 /srv/t/a", "41 /srv/t/a/b"}),
       {"/srv/t/a/b"}},
      {"two apart", table({}), table({"40 /srv/t/b", "41 /srv/t/a"}), {"/srv/t/a", "/srv/t/b"}},
      {"the root itself, above it and beside it: no work",
       table({}),
       table({"40 /srv/t", "41 /srv", "42 /srv/t-other", "43 /srv/other/t"}),
       {}},
  };
  // In the row of nested mounts, "/srv/t/a" is gone and covers "/srv/t/a/b", while "/srv/t/c" has
  // the same line in both tables.
  for (const auto& row : rows) {
    EXPECT_EQ(changed_mount_points(row.before, row.after, root), row.changed) << row.name;
  }
}

TEST(MountTable, TheServersOwnTableReadsWithoutChanges) {
  auto mounts = MountTable::open("/");
  if (!mounts) GTEST_SKIP() << "/proc/self/mountinfo cannot be read here";
  EXPECT_GE(mounts->fd(), 0);
  // A second reading that wrongly came back empty would report the mounts below "/" as changed.
  EXPECT_TRUE(mounts->changes().empty());
}

}  // namespace
}  // namespace zorvid::serve
