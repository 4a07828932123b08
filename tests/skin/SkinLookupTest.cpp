// The skin pictures' lookup: locale codes, the folders tried in order, the
// cache, failures that are not cached, and the load through the archive
// library.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "GTest.h"
#include "ScratchFolderTest.h"
#include "Skin/SkinLookup.h"
#include "Tessaril/Kavex/ZFileApi.h"

using namespace Tessaril::Skin;

namespace {

// Files by path; decoding gives a fresh handle per decode unless the bytes
// are "bad"; every load, decode and release is counted.
class FakeSource : public SkinImageSource {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> loads;
  std::vector<std::string> decodedNames;
  std::set<uintptr_t> live;
  uintptr_t next = 100;
  int frees = 0;

  bool LoadFile(const char* path, void** data, uint32_t* size) override {
    loads.push_back(path);
    auto found = files.find(path);
    if (found == files.end()) return false;
    char* copy = new char[found->second.size() + 1];
    memcpy(copy, found->second.data(), found->second.size());
    *data = copy;
    *size = uint32_t(found->second.size());
    return true;
  }
  void FreeFileData(void* data) override {
    ++frees;
    delete[] static_cast<char*>(data);
  }
  uintptr_t Decode(const char* name, const uint8_t* data, uint32_t size, bool) override {
    decodedNames.push_back(name);
    if (std::string(reinterpret_cast<const char*>(data), size) == "bad") return 0;
    live.insert(next);
    return next++;
  }
  void Release(uintptr_t image) override { EXPECT_EQ(1u, live.erase(image)); }
};

}  // namespace

TEST(SkinLocaleTest, CodesAndTexts) {
  EXPECT_EQ(0x656E5553u, LocaleCodeFromText("enUS"));
  EXPECT_EQ(0x656E5553u, LocaleCodeFromText("enUSxyz"));  // only the first four bytes
  EXPECT_EQ(0x656E0000u, LocaleCodeFromText("en"));
  EXPECT_EQ(0u, LocaleCodeFromText(""));
  EXPECT_EQ(0u, LocaleCodeFromText(nullptr));
  char text[5];
  LocaleText(0x64654445, text);
  EXPECT_STREQ("deDE", text);
  LocaleText(0x656E0000, text);
  EXPECT_STREQ("en", text);
  EXPECT_EQ(LocaleCodeFromText("zhCN"), FallbackLocale(LocaleCodeFromText("enCN")));
  EXPECT_EQ(kLocaleEnUS, FallbackLocale(LocaleCodeFromText("enGB")));
  EXPECT_EQ(LocaleCodeFromText("zhTW"), FallbackLocale(LocaleCodeFromText("enTW")));
  for (const char* none : {"enUS", "deDE", "zhCN", "frFR", "enAU"}) EXPECT_EQ(0u, FallbackLocale(LocaleCodeFromText(none)));
}

TEST(SkinLocaleTest, PngNames) {
  struct Case { const char* name; bool png; } cases[] = {
      {"btn_ok_off.png", true}, {"BTN.PNG", true}, {"a.Png", true}, {"a.pngx", true}, {"a.bmp", false},
      {"a.pn", false}, {"png", false}, {"", false}, {"folder.png/picture", false}, {"enUS/x.png", true},
      {"a.png.bmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.png, IsPngFileName(c.name)) << c.name;
}

// Which file a request loads, by locale and by what exists: a table of the
// lookup's order.
TEST(SkinImageCacheTest, LookupOrder) {
  struct Case {
    const char* locale;           // the manager's current locale; null: none set
    std::vector<const char*> present;
    std::vector<const char*> loads;  // the paths tried, in order
    const char* loadedPath;       // null: nothing found
    uint32_t entryLocale;
  } cases[] = {
      {"enGB", {"enUS/btn_ok_off.png", "btn_ok_off.png"}, {"enGB/btn_ok_off.png", "enUS/btn_ok_off.png"},
       "enUS/btn_ok_off.png", kLocaleEnUS},
      {"deDE", {"enUS/btn_ok_off.png", "btn_ok_off.png"}, {"deDE/btn_ok_off.png", "btn_ok_off.png"},
       "btn_ok_off.png", 0},
      {"deDE", {"deDE/btn_ok_off.png", "btn_ok_off.png"}, {"deDE/btn_ok_off.png"}, "deDE/btn_ok_off.png",
       0x64654445},
      {nullptr, {"enUS/btn_ok_off.png"}, {"enUS/btn_ok_off.png"}, "enUS/btn_ok_off.png", kLocaleEnUS},
      {"enCN", {"zhCN/btn_ok_off.png"}, {"enCN/btn_ok_off.png", "zhCN/btn_ok_off.png"}, "zhCN/btn_ok_off.png",
       0x7A68434E},
      {"enTW", {"btn_ok_off.png"}, {"enTW/btn_ok_off.png", "zhTW/btn_ok_off.png", "btn_ok_off.png"},
       "btn_ok_off.png", 0},
      {"enUS", {"zhCN/btn_ok_off.png"}, {"enUS/btn_ok_off.png", "btn_ok_off.png"}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale ? c.locale : "(none)");
    FakeSource source;
    for (const char* p : c.present) source.files[p] = "picture";
    SkinImageCache cache(source);
    if (c.locale) {
      ASSERT_TRUE(cache.SetLocale(c.locale));
    }
    uintptr_t image = cache.GetImage("btn_ok_off.png", 0, false);
    EXPECT_EQ(std::vector<std::string>(c.loads.begin(), c.loads.end()), source.loads);
    if (!c.loadedPath) {
      EXPECT_EQ(0u, image);
      EXPECT_EQ(0u, cache.Count());
      continue;
    }
    ASSERT_NE(0u, image);
    const SkinImageEntry* entry = cache.FindByPath(c.loadedPath);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(image, entry->image);
    EXPECT_EQ("btn_ok_off.png", entry->name);
    EXPECT_EQ(c.entryLocale, entry->locale);
    EXPECT_EQ(entry, cache.FindByImage(image));
    EXPECT_EQ(1, source.frees);
  }
}

TEST(SkinImageCacheTest, RepeatedRequestsComeFromTheCache) {
  FakeSource source;
  source.files["enUS/btn_ok_off.png"] = "picture";
  SkinImageCache cache(source);
  cache.SetLocale("enGB");
  uintptr_t first = cache.GetImage("btn_ok_off.png", 0, false);
  ASSERT_NE(0u, first);
  size_t loads = source.loads.size();
  // The fallback folder's entry is found without loading again (the own
  // folder is still tried first, since it may have appeared).
  EXPECT_EQ(first, cache.GetImage("btn_ok_off.png", 0, false));
  EXPECT_EQ(std::vector<std::string>({"enGB/btn_ok_off.png"}),
            std::vector<std::string>(source.loads.begin() + loads, source.loads.end()));
  EXPECT_EQ(1u, source.decodedNames.size());
  // A locale given with the request wins over the current one.
  source.files["frFR/btn_ok_off.png"] = "picture";
  uintptr_t french = cache.GetImage("btn_ok_off.png", LocaleCodeFromText("frFR"), false);
  EXPECT_NE(0u, french);
  EXPECT_NE(first, french);
  EXPECT_EQ(2u, cache.Count());
  cache.ReleaseAll();
  EXPECT_TRUE(source.live.empty());
  EXPECT_EQ(0u, cache.Count());
  EXPECT_EQ(nullptr, cache.FindByImage(first));
}

TEST(SkinImageCacheTest, FailuresAreNotCachedAndEmptyFilesGiveNothing) {
  FakeSource source;
  source.files["enUS/bad.png"] = "bad";
  source.files["enUS/empty.png"] = "";
  source.files["bad.png"] = "picture";  // a decode failure does not go on to the next folder
  SkinImageCache cache(source);
  EXPECT_EQ(0u, cache.GetImage("bad.png", 0, false));
  EXPECT_EQ(0u, cache.GetImage("bad.png", 0, false));
  EXPECT_EQ(2u, source.decodedNames.size());  // tried again
  EXPECT_EQ(0u, cache.GetImage("empty.png", 0, false));
  EXPECT_EQ(2u, source.decodedNames.size());  // an empty file is not decoded
  EXPECT_EQ(3, source.frees);                 // every load's data is freed
  EXPECT_EQ(0u, cache.Count());
  EXPECT_EQ(0u, cache.GetImage(nullptr, 0, false));
  // The destructor releases what is cached.
  {
    SkinImageCache other(source);
    source.files["enUS/ok.png"] = "picture";
    EXPECT_NE(0u, other.GetImage("ok.png", 0, false));
  }
  EXPECT_TRUE(source.live.empty());
}

TEST(SkinImageCacheTest, LongNamesAreCutToThePathLimit) {
  FakeSource source;
  SkinImageCache cache(source);
  std::string name(400, 'n');
  EXPECT_EQ(0u, cache.GetImage(name.c_str(), 0, false));
  ASSERT_EQ(2u, source.loads.size());
  EXPECT_EQ(259u, source.loads[0].size());
  EXPECT_EQ("enUS/" + name.substr(0, 254), source.loads[0]);
  EXPECT_EQ(259u, source.loads[1].size());
}

TEST(SkinFileTest, FindWithoutCaching) {
  FakeSource source;
  source.files["btn.png"] = "bare";
  void* data = nullptr;
  uint32_t size = 0;
  std::string path;
  ASSERT_TRUE(FindSkinFile(source, "btn.png", 0, &data, &size, &path));
  EXPECT_EQ("btn.png", path);
  EXPECT_EQ(std::vector<std::string>({"enUS/btn.png", "btn.png"}), source.loads);
  EXPECT_EQ("bare", std::string(static_cast<char*>(data), size));
  source.FreeFileData(data);
  EXPECT_FALSE(FindSkinFile(source, "none.png", 0, &data, &size, &path));
  EXPECT_TRUE(source.decodedNames.empty());
}

// The loader finds files in the open archives: here a folder opened as one.
class SkinFileLoaderTest : public TestSupport::ScratchFolderTest {
 protected:
  SkinFileLoaderTest() : ScratchFolderTest("SkinFileLoader") {}
};

TEST_F(SkinFileLoaderTest, LoadsFromOpenArchives) {
  ASSERT_TRUE(WriteFile("enUS/pic.png", "bytes"));
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenFolderArchive(folder_.c_str(), 0, 0, &archive));
  uint64_t before = SkinFileLoader::LoadCount();
  void* data = nullptr;
  uint32_t size = 0;
  EXPECT_TRUE(SkinFileLoader::Instance().LoadFile("enUS/pic.png", &data, &size));
  EXPECT_EQ("bytes", std::string(static_cast<char*>(data), size));
  SkinFileLoader::FreeSkinFileData(data);
  EXPECT_FALSE(SkinFileLoader::Instance().LoadFile("enUS/none.png", &data, &size));
  EXPECT_EQ(before + 2, SkinFileLoader::LoadCount());
  EXPECT_TRUE(ZFileCloseArchive(archive));
}
