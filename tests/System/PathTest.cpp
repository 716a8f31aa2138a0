/*
 * Runs the path functions of Tarnwick::String over tables of inputs and expected texts: changing
 * separators, ending a path in one, joining, splitting, and finding names, extensions and refused
 * characters. Several tables carry a buffer size, so truncation is checked beside the normal
 * result. Null inputs and outputs that overlap an input are covered too. The tests work on local
 * buffers alone and share no state, so they can run in any order.
 */
#include "Tarnwick/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace String = Tarnwick::String;

namespace {

// Gives the null rows of the tables a printable form for the trace messages.
const char* Show(const char* text) { return text ? text : "(null)"; }

}  // namespace

// The consistent form takes the style of the first separator: "a\\b/c" becomes all backslashes,
// "a/b\\c" all slashes. The size counts the NUL, so "a\\bcdef" with size 4 keeps three characters,
// and size 1 leaves only the empty string.
TEST(PathSeparators, CopiesInEachStyle) {
  struct Case {
    const char* source;
    size_t size;
    const char* universal;
    const char* backslash;
    const char* consistent;
  } cases[] = {
      {"a/b\\c", 64, "a/b/c", "a\\b\\c", "a/b/c"},
      {"a\\b/c", 64, "a/b/c", "a\\b\\c", "a\\b\\c"},
      {"\\\\host/share", 64, "//host/share", "\\\\host\\share", "\\\\host\\share"},
      {"plain", 64, "plain", "plain", "plain"},
      {"a\\bcdef", 4, "a/b", "a\\b", "a\\b"},
      {nullptr, 64, "", "", ""},
      {"abc", 1, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Show(c.source) << " size " << c.size);
    char out[64];
    EXPECT_EQ(String::MakeUnivPath(c.source, out, c.size), out);
    EXPECT_STREQ(out, c.universal);
    // Compared with the universal column: the native style here is the forward slash.
    EXPECT_EQ(String::MakeNativePath(c.source, out, c.size), out);
    EXPECT_STREQ(out, c.universal);
    EXPECT_EQ(String::MakeBackslashPath(c.source, out, c.size), out);
    EXPECT_STREQ(out, c.backslash);
    EXPECT_EQ(String::MakeConsistentPath(c.source, out, c.size), out);
    EXPECT_STREQ(out, c.consistent);
  }
}

// Source and destination may be the same buffer, because changing a separator never changes the
// length.
TEST(PathSeparators, WorkInPlaceAndRefuseNoRoom) {
  char path[] = "a\\b/c\\d";
  EXPECT_EQ(String::MakeConsistentPath(path, path, sizeof path), path);
  EXPECT_STREQ(path, "a\\b\\c\\d");
  EXPECT_EQ(String::MakeUnivPath(path, path, sizeof path), path);
  EXPECT_STREQ(path, "a/b/c/d");
  EXPECT_EQ(String::MakeConsistentPath("a/b", nullptr, 8), nullptr);
  // A size of zero has no room even for the NUL, so the call returns null and the next check finds
  // the earlier text still there.
  EXPECT_EQ(String::MakeConsistentPath("a/b", path, 0), nullptr);
  EXPECT_STREQ(path, "a/b/c/d");
  EXPECT_EQ(String::MakeUnivPath("a/b", nullptr, 8), nullptr);

  EXPECT_EQ(String::SeparatorExemplar("a\\b/c"), '\\');
  EXPECT_EQ(String::SeparatorExemplar("a/b\\c"), '/');
  // With no separator to go by, or no path, the answer falls back to the forward slash.
  EXPECT_EQ(String::SeparatorExemplar("abc"), '/');
  EXPECT_EQ(String::SeparatorExemplar(nullptr), '/');
}

// A separator of 0 asks for the path's own style. Only the end is touched: "a\\b" with '/' gives
// "a\\b/" and keeps its inner backslash.
TEST(PathTrailingSeparator, ForcesExactlyOne) {
  struct Case {
    const char* path;
    size_t size;
    char separator;
    const char* expected;
  } cases[] = {
      {"a\\b", 16, 0, "a\\b\\"},  // the path's own style
      {"a/b\\", 16, '/', "a/b/"},  // the other style is replaced
      {"abc", 4, 0, "ab/"},        // full: the last character gives way
      {"abc", 16, 0, "abc/"},     {"a/b/", 16, 0, "a/b/"},    {"a\\b", 16, '/', "a\\b/"},
      {"", 16, 0, "/"},           {"", 16, '\\', "\\"},       {"ab", 1, 0, "ab"},  // size below 2: untouched
      {"abc", 3, 0, "a/"},  // no NUL within the size: cut, then the last character gives way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " size " << c.size << " sep " << int(c.separator));
    char path[32];
    std::memset(path, '#', sizeof path);
    // Copies the whole text even when it is longer than the size given to the call, which is how
    // the size 3 row gets its NUL outside the range.
    std::strcpy(path, c.path);
    char before[32];
    std::memcpy(before, path, sizeof path);
    String::ForceTrailingSeparator(path, c.size, c.separator);
    EXPECT_STREQ(path, c.expected);
    // Compares everything from the size onward with the copy taken before the call. For "abc" with
    // size 3 that includes the NUL at index 3.
    EXPECT_EQ(std::memcmp(path + c.size, before + c.size, sizeof path - c.size), 0) << "wrote past the size";
  }
  String::ForceTrailingSeparator(nullptr, 16, '/');
}

// One call removes one separator: "a//" keeps its first, and a lone "/" becomes empty.
TEST(PathTrailingSeparator, StripsOne) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {{"a/b/", "a/b"}, {"a\\", "a"}, {"a//", "a/"}, {"abc", "abc"}, {"/", ""}, {"", ""}};
  for (const Case& c : cases) {
    char path[16];
    std::strcpy(path, c.path);
    String::StripTrailingSeparator(path);
    EXPECT_STREQ(path, c.expected) << c.path;
  }
  String::StripTrailingSeparator(nullptr);
}

// The directory sets the style for the whole result, name included. The name's leading separators
// are dropped and one is put between the parts, but an empty or null directory adds none, so
// "/x/y" becomes "x/y". In size 4, "abc" gives up its last character to the separator: "ab/".
TEST(PathJoin, UsesTheDirectoryStyle) {
  struct Case {
    const char* directory;
    const char* name;
    size_t size;
    const char* expected;
  } cases[] = {
      {"a\\b", "/c/d", 64, "a\\b\\c\\d"},
      {"", "x", 64, "x"},
      {"", "/x/y", 64, "x/y"},
      {nullptr, "x", 64, "x"},
      {"a/b/", "c", 64, "a/b/c"},
      {"a/b\\", "c", 64, "a/b/c"},
      {"a", "\\\\c", 64, "a/c"},
      {"a/b", "c\\d", 64, "a/b/c/d"},
      {"a", nullptr, 64, "a/"},
      {"abc", "def", 6, "abc/d"},
      {"abc", "def", 4, "ab/"},
      {"/", "etc", 64, "/etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Show(c.directory) << " + " << Show(c.name) << " size " << c.size);
    char out[64];
    // The filler makes a missing NUL show up as trailing '#' characters.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(String::JoinPath(out, c.size, c.directory, c.name), out);
    EXPECT_STREQ(out, c.expected);
  }
  EXPECT_EQ(String::JoinPath(nullptr, 8, "a", "b"), nullptr);
}

TEST(PathJoin, TheDestinationMayBeAnInput) {
  char buffer[32] = "root\\dir";
  String::JoinPath(buffer, sizeof buffer, buffer, "file.txt");
  EXPECT_STREQ(buffer, "root\\dir\\file.txt");

  char name[32] = "/leaf/x";
  // The name has to move behind a longer directory in the same buffer, so writing the directory
  // first would destroy it.
  String::JoinPath(name, sizeof name, "top\\mid", name);
  EXPECT_STREQ(name, "top\\mid\\leaf\\x");

  char inner[32] = "xx/yy";
  // The directory is "yy" at offset 3 and the name is the whole "xx/yy", so both inputs lie where
  // the result goes.
  String::JoinPath(inner, sizeof inner, inner + 3, inner);  // directory inside the destination
  EXPECT_STREQ(inner, "yy/xx/yy");
}

// The directory keeps its final separator, so directory and name put together give the path again.
// Either style counts as the last separator.
TEST(PathSplit, SplitsAfterTheLastSeparator) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  } cases[] = {
      {"a/b/c.txt", "a/b/", "c.txt"}, {"c.txt", "", "c.txt"}, {"a\\b", "a\\", "b"},
      {"dir/", "dir/", ""},           {"/", "/", ""},         {"", "", ""},
      {nullptr, "", ""},              {"a\\b/c", "a\\b/", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.path));
    // The preset '#' shows an output that was never written, which matters for the rows expecting
    // an empty string.
    char directory[32] = "#";
    char name[32] = "#";
    String::SplitPath(c.path, directory, sizeof directory, name, sizeof name);
    EXPECT_STREQ(directory, c.directory);
    EXPECT_STREQ(name, c.name);
  }
}

TEST(PathSplit, OutputsMayBeNullSmallOrThePath) {
  char name[4];
  String::SplitPath("a/b/long.txt", nullptr, 0, name, sizeof name);
  EXPECT_STREQ(name, "lon");
  char directory[3];
  String::SplitPath("a/b/long.txt", directory, sizeof directory, nullptr, 0);
  EXPECT_STREQ(directory, "a/");

  char path[32] = "some/dir/file";
  char leaf[32];
  // Ending the directory in place puts a NUL over the 'f' of "file", so the name must be copied
  // out first.
  String::SplitPath(path, path, sizeof path, leaf, sizeof leaf);
  EXPECT_STREQ(path, "some/dir/");
  EXPECT_STREQ(leaf, "file");

  char again[32] = "some/dir/file";
  char folder[32];
  // The reverse case: the name moves to the front of the buffer, over the directory, which must be
  // copied out before that.
  String::SplitPath(again, folder, sizeof folder, again, sizeof again);
  EXPECT_STREQ(folder, "some/dir/");
  EXPECT_STREQ(again, "file");
}

// The dot is looked for only after the last separator, so "dir.b/file" has no extension. "file."
// has an empty one but still yields its dot, and ".profile" counts as all extension.
TEST(PathNames, FileNamesAndExtensions) {
  struct Case {
    const char* path;
    const char* filename;
    const char* extension;
    const char* dotted;
  } cases[] = {
      {"dir.b/file", "file", "", ""},    {"x.tar.gz", "x.tar.gz", "gz", ".gz"},
      {"a/b/c.txt", "c.txt", "txt", ".txt"}, {"a\\b.c\\d", "d", "", ""},
      {"file.", "file.", "", "."},       {".profile", ".profile", "profile", ".profile"},
      {"dir/", "", "", ""},              {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* end = c.path + std::strlen(c.path);
    EXPECT_STREQ(String::FindFilename(c.path), c.filename);
    EXPECT_STREQ(String::FindExtension(c.path), c.extension);
    EXPECT_STREQ(String::FindExtensionWithLeadingDot(c.path), c.dotted);
    // Results point into the path, at its NUL when there is no extension.
    EXPECT_EQ(String::FindExtension(c.path) + std::strlen(c.extension), end);
    EXPECT_EQ(String::FindExtensionWithLeadingDot(c.path) + std::strlen(c.dotted), end);
  }
  const char* none = nullptr;
  EXPECT_STREQ(String::FindFilename(none), "");
  EXPECT_STREQ(String::FindExtension(none), "");
  EXPECT_STREQ(String::FindExtensionWithLeadingDot(none), "");

  char writable[] = "name.old";
  // The result points into the array, so the extension can be replaced in place. Size 4 is "new"
  // and its NUL, exactly the room "old" had.
  String::Copy(String::FindExtension(writable), "new", 4);
  EXPECT_STREQ(writable, "name.new");
}

// The forward slash is refused while the backslash passes, so a path with slashes fails this
// check. Empty and null text hold nothing invalid.
TEST(PathNames, InvalidCharacters) {
  for (const char* bad : {"a*b", "a/b", "c:", "a>b", "a<b", "a|b", "what?", "say\"hi\""})
    EXPECT_TRUE(String::ContainsInvalidPathCharacters(bad)) << bad;
  for (const char* good : {"a\\b", "plain name.txt", "", "[x]"})
    EXPECT_FALSE(String::ContainsInvalidPathCharacters(good)) << good;
  EXPECT_FALSE(String::ContainsInvalidPathCharacters(nullptr));
}
