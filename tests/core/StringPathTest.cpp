// Path helpers: joins, trailing separators, splits and the component finders.
// A path that does not fit is refused, never cut.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/String.h"

using namespace Tessaril::String;

namespace {

TEST(StringPathTest, JoinPathTable) {
  struct Case {
    const char* base;
    const char* name;
    size_t size;
    const char* expected;  // null: refused
  } cases[] = {
      {"C:/games", "\\data\\x.kvx", 64, "C:/games/data/x.kvx"},
      {"", "a\\b", 64, "a\\b"},
      {"", "/a/b", 64, "a/b"},
      {"C:\\games\\", "x", 64, "C:\\games\\x"},
      {"C:\\games/", "x", 64, "C:\\games\\x"},    // a trailing separator of the other kind
      {"C:", "x/y", 64, "C:\\x\\y"},               // no separator in the base: backslash
      {"a/b", "c\\d", 64, "a/b/c/d"},
      {nullptr, "n", 64, "n"},
      {"dir", nullptr, 64, "dir\\"},
      {"ab", "cd", 6, "ab\\cd"},                   // exact fit
      {"ab", "cd", 5, nullptr},                    // one short
      {"ab/", "cd", 6, "ab/cd"},
      {"ab/", "cd", 5, nullptr},
      {"", "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.base ? c.base : "(null)") << " + "
                                    << (c.name ? c.name : "(null)") << " in " << c.size);
    std::vector<char> out(c.size, '#');
    char* result = JoinPath(out.data(), c.size, c.base, c.name);
    if (c.expected) {
      EXPECT_EQ(result, out.data());
      EXPECT_STREQ(out.data(), c.expected);
    } else {
      EXPECT_EQ(result, nullptr);
      EXPECT_STREQ(out.data(), "");  // never a cut path
    }
  }
  EXPECT_EQ(JoinPath(nullptr, 8, "a", "b"), nullptr);
}

TEST(StringPathTest, JoinPathOntoItsOwnBase) {
  char path[16] = "C:\\dir";
  ASSERT_EQ(JoinPath(path, sizeof path, path, "f/g"), path);
  EXPECT_STREQ(path, "C:\\dir\\f\\g");
  // Refused: the base stays as it was.
  EXPECT_EQ(JoinPath(path, sizeof path, path, "longer-name"), nullptr);
  EXPECT_STREQ(path, "C:\\dir\\f\\g");
}

TEST(StringPathTest, AppendTrailingSeparatorTable) {
  struct Case {
    const char* path;
    size_t size;
    char separator;
    bool result;
    const char* expected;
  } cases[] = {
      {"C:\\dir", 16, 0, true, "C:\\dir\\"},
      {"C:\\dir/", 16, 0, true, "C:\\dir\\"},  // first separator backslash: the slash is replaced
      {"a/b", 16, '\\', true, "a/b\\"},
      {"dir", 16, 0, true, "dir\\"},
      {"a/dir", 16, 0, true, "a/dir/"},
      {"C:\\dir\\", 8, 0, true, "C:\\dir\\"},  // already there, even in a full buffer
      {"", 2, 0, true, "\\"},
      {"C:\\Games\\Foo", 13, 0, false, "C:\\Games\\Foo"},  // full: never "C:\Games\Fo\"
      {"C:\\Games\\Foo", 14, 0, true, "C:\\Games\\Foo\\"},  // exact fit
      {"a", 1, 0, false, "a"},                              // size below 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " in " << c.size);
    std::vector<char> path(std::max(c.size, std::strlen(c.path) + 1), '#');
    std::strcpy(path.data(), c.path);
    EXPECT_EQ(AppendTrailingSeparator(path.data(), c.size, c.separator), c.result);
    EXPECT_STREQ(path.data(), c.expected);
  }
  // No terminator within the size: nothing is touched.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(AppendTrailingSeparator(unterminated, sizeof unterminated, '/'));
  EXPECT_EQ(std::memcmp(unterminated, "abcd", 4), 0);
  EXPECT_FALSE(AppendTrailingSeparator(nullptr, 8, '/'));
}

TEST(StringPathTest, ComponentFinders) {
  struct Case {
    const char* path;
    const char* fileName;
    const char* extension;
    const char* extensionDot;
  } cases[] = {
      {"dir.x/file", "file", "", ""},
      {"a.b.c", "a.b.c", "c", ".c"},
      {"C:\\dir\\name.kvx", "name.kvx", "kvx", ".kvx"},
      {"a/b\\c", "c", "", ""},
      {"dir/", "", "", ""},
      {"file.", "file.", "", "."},
      {".profile", ".profile", "profile", ".profile"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(FindFileName(c.path), c.fileName);
    EXPECT_STREQ(FindExtension(c.path), c.extension);
    EXPECT_STREQ(FindExtensionDot(c.path), c.extensionDot);
  }
  // Without an extension the result is the path's own terminator.
  const char* plain = "dir.x/file";
  EXPECT_EQ(FindExtensionDot(plain), plain + std::strlen(plain));
  // An offset beyond the extension stops at the terminator.
  const char* dotted = "a.b";
  EXPECT_EQ(FindExtensionAt(dotted, 5), dotted + 3);
  EXPECT_STREQ(FindFileName(static_cast<const char*>(nullptr)), "");
  EXPECT_STREQ(FindExtension(nullptr), "");
  char writable[] = "x/y.z";
  EXPECT_EQ(FindFileName(writable), writable + 2);

  EXPECT_EQ(DetectPathSeparator("a/b\\c"), '/');
  EXPECT_EQ(DetectPathSeparator("a\\b/c"), '\\');
  EXPECT_EQ(DetectPathSeparator("abc"), '\\');
  EXPECT_EQ(DetectPathSeparator(nullptr), '\\');
}

TEST(StringPathTest, StripTrailingSeparatorRemovesOne) {
  char a[] = "dir//";
  EXPECT_TRUE(StripTrailingSeparator(a));
  EXPECT_STREQ(a, "dir/");
  char b[] = "dir";
  EXPECT_FALSE(StripTrailingSeparator(b));
  EXPECT_STREQ(b, "dir");
  char c[] = "";
  EXPECT_FALSE(StripTrailingSeparator(c));
  EXPECT_FALSE(StripTrailingSeparator(nullptr));
}

TEST(StringPathTest, SplitPathRefusesPartsThatDoNotFit) {
  char folder[16], name[16];
  EXPECT_TRUE(SplitPath("C:\\dir/file.txt", folder, sizeof folder, name, sizeof name));
  EXPECT_STREQ(folder, "C:\\dir/");
  EXPECT_STREQ(name, "file.txt");
  EXPECT_TRUE(SplitPath("file", folder, sizeof folder, name, sizeof name));
  EXPECT_STREQ(folder, "");
  EXPECT_STREQ(name, "file");
  EXPECT_TRUE(SplitPath(nullptr, folder, sizeof folder, name, sizeof name));
  EXPECT_STREQ(folder, "");
  EXPECT_STREQ(name, "");
  EXPECT_TRUE(SplitPath("a/b", nullptr, 0, name, sizeof name));
  EXPECT_STREQ(name, "b");

  EXPECT_FALSE(SplitPath("long-folder/x", folder, 12, name, sizeof name));
  EXPECT_STREQ(folder, "");
  EXPECT_STREQ(name, "x");
  EXPECT_TRUE(SplitPath("long-folder/x", folder, 13, name, 2));  // exact fits
  EXPECT_STREQ(folder, "long-folder/");
  EXPECT_FALSE(SplitPath("d/name", folder, sizeof folder, name, 4));
  EXPECT_STREQ(folder, "d/");
  EXPECT_STREQ(name, "");

  // The folder may be written over the path itself.
  char path[] = "C:\\dir\\file";
  EXPECT_TRUE(SplitPath(path, path, sizeof path, name, sizeof name));
  EXPECT_STREQ(path, "C:\\dir\\");
  EXPECT_STREQ(name, "file");
}

TEST(StringPathTest, InvalidFileNameCharacters) {
  EXPECT_FALSE(HasInvalidFileNameChars("a\\b"));
  EXPECT_FALSE(HasInvalidFileNameChars("plain name.txt"));
  EXPECT_FALSE(HasInvalidFileNameChars(nullptr));
  for (const char* bad : {"a:b", "a*b", "a/b", "a>b", "a<b", "a|b", "a?b", "a\"b"})
    EXPECT_TRUE(HasInvalidFileNameChars(bad)) << bad;
}

// Names from archives and scripts: the hostile shapes that would leave the
// folder they are joined to, and the ordinary ones that must pass.
TEST(StringPathTest, ContainedRelativePaths) {
  for (const char* good : {"a", "a/b.txt", "a\\b\\c", "..a", "a..", "a/..b/c", "a/./b", "dir/", "...a", "a b", ".x"})
    EXPECT_TRUE(IsContainedRelativePath(good)) << good;
  for (const char* bad : {"", "..", "../a", "a/../b", "a\\..", "a/..\\b", "..\\a", "/a", "\\a",
                          "\\\\server\\share\\a", "C:a", "C:\\a", "a:b", "...", ".. /a", "a\\. .\\b", "a/.. "})
    EXPECT_FALSE(IsContainedRelativePath(bad)) << bad;
  EXPECT_FALSE(IsContainedRelativePath(nullptr));
}

}  // namespace
