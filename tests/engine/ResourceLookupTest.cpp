// The temporary data root, the resource search paths and the lookups, and
// the installer data archives with their unpacking, over archives made by
// the library's own writer and the headless controller's answers.
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "Engine/InstallerDataArchives.h"
#include "Engine/PathHelpers.h"
#include "Engine/ResourceLookup.h"
#include "Engine/SymbolTable.h"
#include "Engine/XMLParser.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "OggBuilder.h"
#include "ScratchFolderTest.h"
#include "TestThread.h"
#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_POSIX
#include <unistd.h>
#endif

namespace {

#if TESSARIL_OS_WIN32
const std::string kPrefix = "Win32_";
#else
const std::string kPrefix = "MacOS_";
#endif

using Files = std::vector<std::pair<std::string, std::string>>;

std::string Text(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count());
}

// Every test starts from empty tables, a fresh controller, no search paths
// and an empty temporary data root.
class ResourceLookupTest : public TestSupport::ScratchFolderTest {
 protected:
  ResourceLookupTest() : ScratchFolderTest("ResourceLookupTest") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root_ = folder_.c_str();
    ResetState();
    ASSERT_TRUE(Tessaril::File::CreateDirectory(Headless::Controller::Get().modulePath.c_str(), true));
  }
  void TearDown() override {
    ResetState();
    ScratchFolderTest::TearDown();
  }

  ByteString root_;  // the scratch folder

  // Data and program both live in the scratch folder.
  void ResetState() {
    DestroyResourceSearchPaths();
    Headless::Controller& controller = Headless::Controller::Get();
    controller.Reset();
    controller.bootstrapPath = root_ + "/";
    controller.modulePath = root_ + "/Program/";
    GetInstallerProductData().Clear();
    GetInstallerProductDefs().Clear();
    GetSymbols().Clear();
    GetInstallerLocalization().Clear();
    const ByteString& root = GetInstallerTempFolder();
    if (!root.empty()) (void)Tessaril::File::DeleteDirectoryContents(root.c_str(), true);
  }

  // Writes an archive of the files below the scratch folder.
  void WriteArchive(const std::string& name, const Files& files) {
    ArchiveBuilder::Recipe recipe;
    for (const auto& file : files) recipe.files.push_back(ArchiveBuilder::PlainFile(file.first, file.second));
    ASSERT_TRUE(ArchiveBuilder::Write((root_ + "/" + name.c_str()).c_str(), recipe));
  }
  // Names the archive in the product data as the type's own value.
  static void NameArchive(const char* key, const char* path) {
    GetInstallerProductData().DefineSymbol((kPrefix + key).c_str(), (std::string("Disc:VOLUME:") + path).c_str());
  }
  void WriteFile(const ByteString& path, const std::string& text) {
    ASSERT_TRUE(Tessaril::File::CreateParentDirectory(path.c_str()));
    ArchiveBuilder::Bytes bytes(text.begin(), text.end());
    ASSERT_TRUE(ArchiveBuilder::WriteBytes(path.c_str(), bytes));
  }
  // Resolves the name with unpacking and reads what it names, which must be
  // the file unpacked into the root.
  static void ResolveUnpacked(const char* name, ByteBuffer& bytes) {
    InstallerStatus status;
    const ByteString path = ResolveResourcePath(name, status, true);
    ASSERT_EQ(status.level, 0) << status.message;
    ASSERT_EQ(path, ToWindowsPath(TempPath(name)));
    ASSERT_EQ(ReadFileIntoBuffer(path, bytes).level, 0);
  }
  static ByteString TempPath(const char* relative) { return GetInstallerTempFolder() + relative; }
  static bool Exists(const ByteString& path) {
    return Tessaril::File::GetPathKind(path.c_str()) != Tessaril::File::kPathMissing;
  }
  // Names of everything below the temporary data root.
  static std::vector<std::string> TempContents() {
    ByteStringList files, folders;
    ListFolderTree(GetInstallerTempFolder(), 8, files, folders);
    return std::vector<std::string>(files.begin(), files.end());
  }
};

// ---------------------------------------------------------------------------
// The temporary data root

TEST_F(ResourceLookupTest, TheRunsRootIsOneFreshAbsoluteFolder) {
  const ByteString& root = GetInstallerTempFolder();
  EXPECT_EQ(&root, &GetInstallerTempFolder());
  ASSERT_FALSE(root.empty());
  EXPECT_TRUE(GetInstallerTempFolderObject().WasCreated());
  EXPECT_TRUE(Tessaril::File::IsAbsolutePath(root.c_str()));
  EXPECT_TRUE(Tessaril::File::IsDirectory(root.c_str()));
  EXPECT_NE(root.find("Tessaril Installer Temporary Data - "), ByteString::npos) << root;
  const char last = root[root.size() - 1];
  EXPECT_TRUE(last == '\\' || last == '/') << root;
}

// The removal touches only a root this object made: an empty root (no
// temporary folder) must not empty the working folder, and a root that
// could not be made (its base is missing) leaves whatever is there.
TEST_F(ResourceLookupTest, RemovalRefusesRootsItDidNotMake) {
  WriteFile("keep.txt", "");  // relative: in the working folder
  WriteFile(root_ + "/keep.txt", "kept");
  {
    InstallerTempFolder none("");
    EXPECT_EQ(none.GetPath(), "");
    EXPECT_FALSE(none.WasCreated());
    EXPECT_FALSE(none.Remove());
    EXPECT_TRUE(Exists("keep.txt"));
  }
  (void)Tessaril::File::Delete("keep.txt");
  {
    InstallerTempFolder missing(root_ + "/no such folder");
    EXPECT_FALSE(missing.WasCreated());
    EXPECT_FALSE(missing.Remove());
  }
  {
    InstallerTempFolder mine(root_);
    ASSERT_TRUE(mine.WasCreated());
    WriteFile(mine.GetPath() + "a/b/c.txt", "deep");
    EXPECT_TRUE(mine.Remove());
    EXPECT_FALSE(Exists(StripTrailingSeparators(mine.GetPath())));
    EXPECT_FALSE(mine.Remove());  // gone, and no longer ours
  }
  EXPECT_TRUE(Exists(root_ + "/keep.txt"));
}

// ---------------------------------------------------------------------------
// The search paths

struct RootCase {
  const char* what;
  std::vector<std::string> files;
  std::vector<std::string> roots;  // expected, in order
  const char* name;                // looked up
  const char* found;               // its path
};

TEST_F(ResourceLookupTest, RootsComeInTheirOrderAndTheLastOneWins) {
  const RootCase cases[] = {
      {"French unpack folder of the locale wins over the global one",
       {"InstallCD\\ALL\\Global\\Unpack\\a.png", "InstallCD\\ALL\\frFR\\Unpack\\French\\a.png",
        "InstallCD\\ALL\\frFR\\EULA\\EULA.html"},
       {"InstallCD\\ALL\\Global\\Unpack\\", "InstallCD\\ALL\\frFR\\Unpack\\French\\"},
       "a.png",
       "InstallCD\\ALL\\frFR\\Unpack\\French\\a.png"},
      {"without a French folder both the unpack and the licence folder count",
       {"InstallCD\\ALL\\Global\\Unpack\\French\\a.png", "InstallCD\\ALL\\frFR\\Unpack\\b.png",
        "InstallCD\\ALL\\frFR\\EULA\\EULA.html"},
       {"InstallCD\\ALL\\Global\\Unpack\\French\\", "InstallCD\\ALL\\frFR\\Unpack\\", "InstallCD\\ALL\\frFR\\EULA\\"},
       "EULA.html",
       "InstallCD\\ALL\\frFR\\EULA\\EULA.html"},
      {"the folder itself is the last global choice",
       {"InstallCD\\ALL\\c.png"},
       {"InstallCD\\ALL\\"},
       "c.png",
       "InstallCD\\ALL\\c.png"},
      {"the product's shared copy beats the localised copy for all products",
       {"InstallCD\\ALL\\frFR\\Unpack\\French\\a.png", "InstallCD\\P1\\Global\\Unpack\\a.png"},
       // (no global folder: the shared folder itself holds files)
       {"InstallCD\\ALL\\", "InstallCD\\ALL\\frFR\\Unpack\\French\\", "InstallCD\\P1\\Global\\Unpack\\"},
       "a.png",
       "InstallCD\\P1\\Global\\Unpack\\a.png"},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResetState();
    Headless::Controller::Get().languageName = "French";
    GetInstallerProductDefs().DefineSymbol("LocCode", "frFR");
    GetSymbols().DefineSymbol("ProductCode", "P1");
    Files files;
    for (const std::string& f : c.files) files.emplace_back(f, "x");
    WriteArchive("UI.kvx", files);
    NameArchive("PreloadUIData", "UI.kvx");
    ResourceSearchPaths& paths = GetResourceSearchPaths();
    const ByteStringList roots = paths.GetRoots();
    EXPECT_EQ(std::vector<std::string>(roots.begin(), roots.end()), c.roots);
    ByteString name = c.name;
    EXPECT_TRUE(paths.Lookup(name));
    EXPECT_EQ(name, c.found);
    ByteString missing = "missing.png";
    EXPECT_FALSE(paths.Lookup(missing));
    EXPECT_EQ(missing, "missing.png");
  }
}

TEST_F(ResourceLookupTest, RefreshAddsTheMainDataAndRemapsItsNames) {
  WriteArchive("Preload.kvx", {{"InstallCD\\ALL\\Global\\Unpack\\a.png", "1"}});
  WriteArchive("Main.kvx", {{"InstallCD\\Global\\Unpack\\a.png", "2"}, {"InstallCD\\Global\\Unpack\\b.png", "2"}});
  NameArchive("PreloadUIData", "Preload.kvx");
  NameArchive("MainUIData", "Main.kvx");
  ResourceSearchPaths& paths = GetResourceSearchPaths();
  ByteString b = "b.png";
  EXPECT_FALSE(paths.Lookup(b));
  RefreshResourceSearchPaths();
  ByteString a = "a.png";
  b = "b.png";
  EXPECT_TRUE(paths.Lookup(a));
  EXPECT_TRUE(paths.Lookup(b));
  EXPECT_EQ(a, "InstallCD\\Global\\Unpack\\a.png");
  // The preload data's shared root and the product folder itself (no product
  // code: "InstallCD\"), then the main data's global root.
  const ByteStringList roots = paths.GetRoots();
  EXPECT_EQ(std::vector<std::string>(roots.begin(), roots.end()),
            (std::vector<std::string>{"InstallCD\\ALL\\Global\\Unpack\\", "InstallCD\\", "InstallCD\\Global\\Unpack\\"}));
}

TEST_F(ResourceLookupTest, NoArchiveNoRoots) {
  NameArchive("PreloadUIData", "Missing.kvx");
  EXPECT_TRUE(GetResourceSearchPaths().GetRoots().empty());
}

TEST_F(ResourceLookupTest, RelativeNamesLoseTheirRootAndAskForOgg) {
  WriteArchive("UI.kvx", {{"InstallCD\\ALL\\Global\\Unpack\\Audio\\Click.ogg", "x"}});
  NameArchive("PreloadUIData", "UI.kvx");
  ResourceSearchPaths& paths = GetResourceSearchPaths();
  EXPECT_EQ(paths.GetRelativeName(TempPath("Audio/Click.WAV"), 0), "Audio\\Click.ogg");
  EXPECT_EQ(paths.GetRelativeName("Audio\\Click.wav", 1), "InstallCD\\ALL\\Global\\Unpack\\Audio\\Click.ogg");
  EXPECT_EQ(paths.GetRelativeName("InstallCD\\ALL\\Global\\Unpack\\Pic.png", 0), "Pic.png");
  EXPECT_EQ(paths.GetRelativeName("Other\\Pic.png", 1), "Other\\Pic.png");
}

// ---------------------------------------------------------------------------
// The lookups

TEST_F(ResourceLookupTest, ResolveLooksBesideTheProgramThenInTheRoot) {
  Headless::Controller& controller = Headless::Controller::Get();
  controller.languageName = "German";
  const ByteString program = controller.modulePath;
  InstallerStatus status;
  // Nowhere: the name as given, not an empty text.
  EXPECT_EQ(ResolveResourcePath("Pics\\None.png", status, false), "Pics\\None.png");

  WriteFile(TempPath("Pics/A.png"), "root");
  EXPECT_EQ(ResolveResourcePath("Pics/A.png", status, false), ToWindowsPath(TempPath("Pics/A.png")));
  WriteFile(TempPath("German/Pics/A.png"), "root, German");
  EXPECT_EQ(ResolveResourcePath("Pics/A.png", status, false), ToWindowsPath(TempPath("German/Pics/A.png")));
  WriteFile(program + "Pics/A.png", "program");
  EXPECT_EQ(ResolveResourcePath("Pics/A.png", status, false), ToWindowsPath(program + "Pics/A.png"));
  WriteFile(program + "German/Pics/A.png", "program, German");
  EXPECT_EQ(ResolveResourcePath("Pics/A.png", status, false), ToWindowsPath(program + "German/Pics/A.png"));

  // A failed status keeps the root out of it.
  status = InstallerStatus::Error("earlier");
  EXPECT_EQ(ResolveResourcePath("Pics/B.png", status, false), "");
}

TEST_F(ResourceLookupTest, InstallMediaFilesPreferTheSharedFolder) {
  GetSymbols().DefineSymbol("ProductCode", "P1");
  WriteArchive("Data.kvx", {{"InstallCD\\ALL\\Global\\Unpack\\Doc.xml", "<a/>"},
                            {"InstallCD\\P1\\Global\\Unpack\\Doc.xml", "<b/>"},
                            {"InstallCD\\P1\\Only.xml", "<c/>"},
                            {"InstallCD\\ALL\\Unpack\\English\\Lang.xml", "<d/>"}});
  KVXArchive archive;
  ASSERT_EQ(archive.Open(root_ + "/Data.kvx", nullptr, 0, 100, 0).level, 0);
  EXPECT_EQ(ResolveInstallMediaPath(archive.GetHandle(), "Doc.xml"), "InstallCD\\ALL\\Global\\Unpack\\Doc.xml");
  EXPECT_EQ(ResolveInstallMediaPath(archive.GetHandle(), "Only.xml"), "InstallCD\\P1\\Only.xml");
  EXPECT_EQ(ResolveInstallMediaPath(archive.GetHandle(), "Lang.xml"), "InstallCD\\ALL\\Unpack\\English\\Lang.xml");
  EXPECT_EQ(ResolveInstallMediaPath(archive.GetHandle(), "None.xml"), "");
  // Archive 0: every open archive.
  EXPECT_EQ(ResolveInstallMediaPath(HZArchive(), "Only.xml"), "InstallCD\\P1\\Only.xml");
}

// Counts the elements of a document.
class ElementCounter : public XMLParser {
 public:
  int elements = 0;
  int documents = 0;

 protected:
  InstallerStatus BeginDocument() override {
    ++documents;
    return InstallerStatus();
  }
  InstallerStatus StartElement(const char*, const char**) override {
    ++elements;
    return InstallerStatus();
  }
  InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
  InstallerStatus EndElement(const char*) override { return InstallerStatus(); }
  InstallerStatus EndDocument() override { return InstallerStatus(); }
};

TEST_F(ResourceLookupTest, XMLResourcesLoadFromTheMediaFolders) {
  WriteArchive("Data.kvx", {{"InstallCD\\ALL\\Global\\Unpack\\Doc.xml", "<a><b/></a>"}, {"Loose.xml", "<c/>"}});
  KVXArchive archive;
  ASSERT_EQ(archive.Open(root_ + "/Data.kvx", nullptr, 0, 100, 0).level, 0);
  ElementCounter found;
  EXPECT_EQ(found.LoadXMLResource(archive.GetHandle(), "Doc.xml", false).level, 0);
  EXPECT_EQ(found.elements, 2);
  ElementCounter optional;
  EXPECT_EQ(optional.LoadXMLResource(archive.GetHandle(), "Nowhere.xml", true).level, 0);
  EXPECT_EQ(optional.documents, 0);
  ElementCounter byName;  // not in the media folders: the name itself
  EXPECT_EQ(byName.LoadXMLResource(archive.GetHandle(), "Loose.xml", false).level, 0);
  EXPECT_EQ(byName.elements, 1);
  ElementCounter missing;
  EXPECT_EQ(missing.LoadXMLResource(archive.GetHandle(), "Nowhere.xml", false).level, 3);
  EXPECT_EQ(missing.documents, 0);
}

#if TESSARIL_OS_POSIX
// A page's load scope remembers no answer that warned: each lookup warns.
// (Before the test whose answer turns the warnings off for the run.)
TEST_F(ResourceLookupTest, ALoadScopeWarnsOfTheCaseEachTime) {
  Headless::Controller& controller = Headless::Controller::Get();
  WriteFile(TempPath("Pics/Logo.png"), "logo");
  ASSERT_EQ(symlink("Logo.png", TempPath("Pics/logo.png").c_str()), 0);
  controller.sheetAnswer = 1;
  const ResourceLoadScope scope;
  for (int i = 0; i < 2; ++i) {
    InstallerStatus status;
    EXPECT_EQ(ResolveResourcePath("Pics/logo.png", status, true), ToWindowsPath(TempPath("Pics/logo.png")));
  }
  EXPECT_EQ(controller.sheets.size(), 2u);
}

// A file reached under another case (here through a link, as a Mac volume
// that ignores case would) is used, with one warning; "Skip Warnings" ends
// them for the run.
TEST_F(ResourceLookupTest, AFileFoundUnderAnotherCaseIsUsedWithAWarning) {
  Headless::Controller& controller = Headless::Controller::Get();
  WriteFile(TempPath("Pics/Logo.png"), "logo");
  ASSERT_EQ(symlink("Logo.png", TempPath("Pics/logo.png").c_str()), 0);
  controller.sheetAnswer = 2;
  InstallerStatus status;
  EXPECT_EQ(ResolveResourcePath("Pics/logo.png", status, false), ToWindowsPath(TempPath("Pics/logo.png")));
  ASSERT_EQ(controller.sheets.size(), 1u);
  EXPECT_EQ(controller.sheets[0].title, "{UnableToLoadData}");
  ASSERT_EQ(controller.sheets[0].messages.size(), 1u);
  EXPECT_NE(controller.sheets[0].messages[0].find("references a file named \"Pics/logo.png\", but the actual "
                                                  "filename is \""),
            ByteString::npos)
      << controller.sheets[0].messages[0];
  EXPECT_EQ(ResolveResourcePath("Pics/Logo.png", status, false), ToWindowsPath(TempPath("Pics/Logo.png")));
  EXPECT_EQ(ResolveResourcePath("Pics/logo.png", status, false), ToWindowsPath(TempPath("Pics/logo.png")));
  EXPECT_EQ(controller.sheets.size(), 1u);
}
#endif

TEST(FilenameCase, ComparesTheEndOfTheRealPath) {
  EXPECT_TRUE(FilenameCaseMatches("Pics\\A.png", "/data/Pics/A.png"));
  EXPECT_FALSE(FilenameCaseMatches("Pics\\a.png", "/data/Pics/A.png"));
  EXPECT_FALSE(FilenameCaseMatches("pics/A.png", "/data/Pics/A.png"));
  EXPECT_FALSE(FilenameCaseMatches("/long/data/Pics/A.png", "/data/Pics/A.png"));
}

// ---------------------------------------------------------------------------
// The installer data archives

TEST_F(ResourceLookupTest, ArchiveValuesAndTheirFallback) {
  WriteArchive("Installer.kvx", {{"a.txt", "a"}});
  KVXArchive archive;
  const InstallerStatus missing = OpenInstallerDataArchive(archive, 2, 0);
  EXPECT_EQ(missing.level, 3);
  EXPECT_EQ(std::string(missing.message.c_str()), "Missing ProductData value: " + kPrefix + "InstallerData");
  NameArchive("InstallerData", "Installer.kvx");
  GetInstallerProductData().DefineSymbol((kPrefix + "MainUIData").c_str(), "");  // empty: the fallback
  ASSERT_EQ(OpenInstallerDataArchive(archive, 2, 0).level, 0);
  EXPECT_NE(archive.GetName().find("Installer.kvx"), ByteString::npos);
  ASSERT_EQ(archive.Close().level, 0);

  // An empty value stands for the internal archive.
  GetInstallerProductData().DefineSymbol((kPrefix + "InstallerData").c_str(), "");
  GetSymbols().DefineSymbol("InternalArchive", (root_ + "/Installer.kvx").c_str());
  EXPECT_EQ(OpenInstallerDataArchive(archive, 3, 0).level, 0);
}

TEST_F(ResourceLookupTest, ArchivesOffAFixedDiskGoThroughTheDisc) {
  Headless::Controller& controller = Headless::Controller::Get();
  WriteArchive("Installer.kvx", {{"a.txt", "a"}});
  ByteString path;
  // On a fixed disk: no disc lookup.
  EXPECT_EQ(FindInstallerDataArchivePath("Disc 1:VOL1:Installer.kvx", path).level, 0);
  EXPECT_EQ(path, root_ + "/Installer.kvx");
  EXPECT_TRUE(controller.discRequests.empty());

  // Missing: the mounted disc, then the user's answer, else stopped.
  controller.machine.discs.emplace_back("VOL1", "/Volumes/VOL1/");
  EXPECT_EQ(FindInstallerDataArchivePath("Disc 1:VOL1:Missing.kvx", path).level, 0);
  EXPECT_EQ(path, "/Volumes/VOL1/Missing.kvx");
  controller.machine.discs.clear();
  controller.discAnswers.push_back("/media/cd/");
  EXPECT_EQ(FindInstallerDataArchivePath("Disc 1:VOL1:Missing.kvx", path).level, 0);
  EXPECT_EQ(path, "/media/cd/Missing.kvx");
  const InstallerStatus cancelled = FindInstallerDataArchivePath("Disc 1:VOL1:Missing.kvx", path);
  EXPECT_EQ(cancelled.level, 4);
  EXPECT_EQ(cancelled.message, "");
  EXPECT_EQ(controller.discRequests.size(), 2u);

  // The same file on a removable drive asks for the disc.
  controller.machine.removableRoots.push_back(ToWindowsPath(root_));
  controller.discAnswers.push_back("/media/cd/");
  EXPECT_EQ(FindInstallerDataArchivePath("Disc 1:VOL1:Installer.kvx", path).level, 0);
  EXPECT_EQ(path, "/media/cd/Installer.kvx");

  // A web install stops without asking.
  controller.machine.removableRoots.clear();
  GetInstallerProductData().DefineSymbol("Web_Install", "1");
  const size_t asked = controller.discRequests.size();
  EXPECT_EQ(FindInstallerDataArchivePath("Disc 1:VOL1:Missing.kvx", path).level, 4);
  EXPECT_EQ(controller.discRequests.size(), asked);
}

TEST_F(ResourceLookupTest, UnpackedOnceAndFromTheSecondDataWhenTheFirstLacksIt) {
  WriteArchive("Preload.kvx", {{"InstallCD\\ALL\\Global\\Unpack\\Pics\\A.png", "preload"}});
  WriteArchive("Main.kvx", {{"InstallCD\\ALL\\Global\\Unpack\\Pics\\B.png", "main"}});
  NameArchive("PreloadUIData", "Preload.kvx");
  NameArchive("MainUIData", "Main.kvx");
  ByteBuffer bytes;
  ResolveUnpacked("Pics\\A.png", bytes);
  EXPECT_EQ(Text(bytes), "preload");
  const ByteString a = TempPath("Pics\\A.png");

  // A second unpack finds the file and leaves it alone.
  WriteFile(a, "changed");
  EXPECT_EQ(UnpackResource("Pics\\A.png").level, 0);
  ASSERT_EQ(ReadFileIntoBuffer(a, bytes).level, 0);
  EXPECT_EQ(Text(bytes), "changed");

  // Missing from the preload data, present in the main data.
  RefreshResourceSearchPaths();
  EXPECT_EQ(UnpackResource("Pics\\B.png").level, 0);
  ASSERT_EQ(ReadFileIntoBuffer(TempPath("Pics\\B.png"), bytes).level, 0);
  EXPECT_EQ(Text(bytes), "main");

  // In neither: the first data's error, and nothing written.
  EXPECT_EQ(UnpackResource("Pics\\C.png").level, 3);
  EXPECT_EQ(TempContents().size(), 2u);
}

// A page's load scope answers each name as the lookups without it do, call
// after call: the clean answer again, a notice or an error again (neither is
// remembered), and a name looked up first without the unpack flag is still
// unpacked by the next request. The data stay open to the outermost scope's
// end, never longer.
TEST_F(ResourceLookupTest, ALoadScopeAnswersAsTheLookupsWithoutIt) {
  WriteArchive("UI.kvx", {{"InstallCD\\ALL\\Global\\Unpack\\Pics\\A.png", "a"},
                          {"InstallCD\\ALL\\Global\\Unpack\\Pics\\B.png", "b"},
                          {"InstallCD\\ALL\\Global\\Unpack\\Audio\\Bad.ogg", "not an ogg stream"}});
  NameArchive("PreloadUIData", "UI.kvx");
  struct Step {
    const char* name;
    bool unpack;
  };
  const Step steps[] = {{"Pics\\A.png", true},  {"Pics\\A.png", true},    {"Pics\\B.png", false},
                        {"Pics\\B.png", true},  {"Pics\\B.png", true},    {"Audio\\Bad.wav", true},
                        {"Audio\\Bad.wav", true}, {"Pics\\None.png", true}, {"Pics\\None.png", true}};
  auto run = [&steps](std::vector<std::pair<ByteString, int32_t>>& answers) {
    for (const Step& step : steps) {
      InstallerStatus status;
      const ByteString path = ResolveResourcePath(step.name, status, step.unpack);
      answers.emplace_back(path, status.level);
    }
  };
  std::vector<std::pair<ByteString, int32_t>> without, within;
  run(without);
  EXPECT_EQ(without[0].second, 0);
  EXPECT_EQ(without[5].second, InstallerStatus::kNotice);
  EXPECT_EQ(without[7].second, InstallerStatus::kError);
  ResetState();
  NameArchive("PreloadUIData", "UI.kvx");
  {
    const ResourceLoadScope scope;
    {
      const ResourceLoadScope inner;
      run(within);
    }
    // The inner scope's end leaves the data open for the outer one.
    EXPECT_FALSE(ZFileGetPreviousArchive(HZArchive()).IsNull());
  }
  EXPECT_TRUE(ZFileGetPreviousArchive(HZArchive()).IsNull());
  ASSERT_EQ(within.size(), without.size());
  for (size_t i = 0; i < without.size(); ++i) {
    EXPECT_EQ(within[i].first, without[i].first) << "step " << i;
    EXPECT_EQ(within[i].second, without[i].second) << "step " << i;
  }
  ByteBuffer bytes;
  ASSERT_EQ(ReadFileIntoBuffer(TempPath("Pics\\B.png"), bytes).level, 0);
  EXPECT_EQ(Text(bytes), "b");
}

// A damaged sound of the pages is left out, never the end of the start-up:
// a notice (not an error), no file, the rest of its folder still unpacked.
TEST_F(ResourceLookupTest, AFailedDecodeLeavesTheSoundOut) {
  WriteArchive("UI.kvx", {{"InstallCD\\ALL\\Global\\Unpack\\Audio\\Bad.ogg", "not an ogg stream"},
                          {"InstallCD\\ALL\\Global\\Unpack\\Audio\\Later.txt", "after the bad sound"}});
  NameArchive("PreloadUIData", "UI.kvx");
  InstallerStatus status;
  EXPECT_EQ(ResolveResourcePath("Audio\\Bad.wav", status, true), "Audio\\Bad.wav");
  EXPECT_EQ(status.level, InstallerStatus::kNotice);
  EXPECT_NE(status.message.find("Couldn't decompress Ogg data"), ByteString::npos) << status.message;
  EXPECT_TRUE(TempContents().empty());
  // The next request tries again instead of taking a leftover for the file.
  EXPECT_EQ(UnpackResource("Audio\\Bad.wav").level, InstallerStatus::kNotice);
  EXPECT_TRUE(TempContents().empty());

  KVXArchive archive;
  ASSERT_EQ(archive.Open(root_ + "/UI.kvx", nullptr, 0, 100, 0).level, 0);
  const ByteString destination = root_ + "/dest/";
  EXPECT_EQ(UnpackArchiveFolder(archive.GetHandle(), "InstallCD\\ALL\\Global\\Unpack\\", destination).level,
            InstallerStatus::kNotice);
  EXPECT_TRUE(Exists(destination + "Audio/Later.txt"));
  EXPECT_FALSE(Exists(destination + "Audio/Bad.wav"));
  EXPECT_FALSE(Exists(destination + "Audio/Bad.ogg"));
}

// The data hold only the Ogg file; the request names the WAV, which is
// decoded into the root once and then found there.
TEST_F(ResourceLookupTest, AWavRequestIsServedFromOgg) {
  const OggBuilder::Bytes ogg = OggBuilder::EncodeTone(2, 22050, 3000);
  ASSERT_FALSE(ogg.empty());
  ArchiveBuilder::Recipe recipe;
  ArchiveBuilder::File file;
  file.name = "InstallCD\\ALL\\Global\\Unpack\\Audio\\Click.ogg";
  file.bytes = ogg;
  recipe.files.push_back(file);
  ASSERT_TRUE(ArchiveBuilder::Write((root_ + "/UI.kvx").c_str(), recipe));
  NameArchive("PreloadUIData", "UI.kvx");
  ByteBuffer bytes;
  ResolveUnpacked("Audio\\Click.wav", bytes);
  ASSERT_GT(bytes.Count(), 44u + 3000u * 4u - 1u);  // the header and every 16-bit stereo frame
  EXPECT_EQ(Text(bytes).substr(0, 4), "RIFF");
  EXPECT_EQ(Text(bytes).substr(8, 4), "WAVE");
  EXPECT_EQ(TempContents().size(), 1u);  // the WAV alone: no Ogg, no partial file
  EXPECT_FALSE(Exists(TempPath("Audio\\Click.ogg")));
  EXPECT_EQ(UnpackResource("Audio\\Click.wav").level, 0);
  EXPECT_EQ(TempContents().size(), 1u);
}

// Every failing write, flush or rename during an extraction leaves either
// the whole file or nothing at its place, never a partial one. (A failing
// close is left out: the fault layer's keeps the file open, which no system
// does, and Windows cannot delete an open file.)
TEST_F(ResourceLookupTest, AFailedWriteLeavesNoFile) {
  const std::string content(50000, 'w');
  WriteArchive("Data.kvx", {{"Folder\\Big.bin", content}});
  KVXArchive archive;
  ASSERT_EQ(archive.Open(root_ + "/Data.kvx", nullptr, 0, 100, 0).level, 0);
  const ByteString target = root_ + "/out/Big.bin";
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  InstallerStatus status;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        (void)Tessaril::File::RemoveDirectoryTree((root_ + "/out").c_str(), true);
        TestSupport::FaultPlan plan;
        plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotWrite) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotWriteAt) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotMove) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotFlush);
        plan.failAt = n;
        layer.Arm(plan);
        status = ExtractKVXFile(archive.GetHandle(), "Folder\\Big.bin", target);
        const bool fired = layer.Failures() > 0;
        layer.Disarm();
        return fired;
      },
      [&](const TestSupport::FaultRun&) {
        ByteStringList files, folders;
        ListFolderTree(root_ + "/out", 2, files, folders);
        if (status.level == 0) {
          ByteBuffer bytes;
          ASSERT_EQ(ReadFileIntoBuffer(target, bytes).level, 0);
          EXPECT_EQ(Text(bytes), content);
          EXPECT_EQ(files.size(), 1u);
        } else {
          EXPECT_TRUE(files.empty()) << files[0];
        }
      });
  EXPECT_GT(faulted, 0u);
}

// Extractions of one destination from two archives at once, in whatever
// order they meet: the file that stands is one archive's whole, each call
// succeeds, and no partial file stays beside it.
TEST_F(ResourceLookupTest, ConcurrentExtractionsOfOneFileNeverMix) {
  const std::string first(200000, '1'), second(200000, '2');
  WriteArchive("One.kvx", {{"Big.bin", first}});
  WriteArchive("Two.kvx", {{"Big.bin", second}});
  KVXArchive one, two;
  ASSERT_EQ(one.Open(root_ + "/One.kvx", nullptr, 0, 100, 0).level, 0);
  ASSERT_EQ(two.Open(root_ + "/Two.kvx", nullptr, 0, 100, 0).level, 0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const ByteString target = root_ + "/out/Big.bin";
    (void)Tessaril::File::RemoveDirectoryTree((root_ + "/out").c_str(), true);
    InstallerStatus statuses[2];
    TestSupport::RunOnThreads(2, [&](int i) {
      statuses[i] = ExtractKVXFile((i ? two : one).GetHandle(), "Big.bin", target);
    });
    EXPECT_EQ(statuses[0].level, 0) << statuses[0].message;
    EXPECT_EQ(statuses[1].level, 0) << statuses[1].message;
    ByteBuffer bytes;
    ASSERT_EQ(ReadFileIntoBuffer(target, bytes).level, 0);
    const std::string text = Text(bytes);
    EXPECT_TRUE(text == first || text == second) << text.size();
    ByteStringList files, folders;
    ListFolderTree(root_ + "/out", 2, files, folders);
    EXPECT_EQ(files.size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Hostile archive names

TEST_F(ResourceLookupTest, NamesThatLeaveTheDestinationAreRefused) {
  // Relative to "Pack\": a climb out, one hidden behind a folder, a
  // leading separator and a drive.
  const char* hostile[] = {"Pack\\..\\..\\escaped.txt", "Pack\\..\\escaped.txt",
                           "Pack\\a\\..\\..\\..\\escaped.txt", "Pack\\\\escaped.txt", "Pack\\C:\\escaped.txt"};
  for (const char* name : hostile) {
    SCOPED_TRACE(name);
    WriteArchive("Hostile.kvx", {{"Pack\\good.txt", "good"}, {name, "evil"}});
    KVXArchive archive;
    ASSERT_EQ(archive.Open(root_ + "/Hostile.kvx", nullptr, 0, 100, 0).level, 0);
    const ByteString destination = root_ + "/dest/inner/";
    const InstallerStatus status = UnpackArchiveFolder(archive.GetHandle(), "Pack\\", destination);
    EXPECT_EQ(status.level, 3);
    EXPECT_NE(status.message.find("BadFileName"), ByteString::npos) << status.message;
    EXPECT_FALSE(Exists(root_ + "/escaped.txt"));
    EXPECT_FALSE(Exists("/escaped.txt"));
    EXPECT_FALSE(Exists(root_ + "/dest/escaped.txt"));
    ASSERT_EQ(archive.Close().level, 0);
    (void)Tessaril::File::RemoveDirectoryTree((root_ + "/dest").c_str(), true);
  }
  // A file name the data ask for directly is held to the same rule.
  EXPECT_EQ(UnpackArchiveFile(HZArchive(), "..\\escaped.txt", root_ + "/dest/").level, 3);
}

TEST_F(ResourceLookupTest, AFolderUnpacksWhole) {
  WriteArchive("Data.kvx", {{"Pack\\a.txt", "a"}, {"Pack\\Sub\\b.txt", "b"}, {"Other\\c.txt", "c"}});
  KVXArchive archive;
  ASSERT_EQ(archive.Open(root_ + "/Data.kvx", nullptr, 0, 100, 0).level, 0);
  const ByteString destination = root_ + "/dest/";
  ASSERT_EQ(UnpackArchiveFolder(archive.GetHandle(), "Pack\\", destination).level, 0);
  ByteBuffer bytes;
  ASSERT_EQ(ReadFileIntoBuffer(destination + "Sub/b.txt", bytes).level, 0);
  EXPECT_EQ(Text(bytes), "b");
  EXPECT_TRUE(Exists(destination + "a.txt"));
  EXPECT_FALSE(Exists(destination + "c.txt"));
}

}  // namespace
