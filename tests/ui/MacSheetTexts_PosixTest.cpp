// MacInstaller's sheet rules: the Windows accelerator marks its labels lose,
// the folder sheet's split of a path into the chosen folder and the
// product's folder (whole path components only), the insert-disc sheet's
// choice of the volumes it ejects and the links of the error sheet.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SheetTexts.h"

TEST(MacSheetTexts, AcceleratorMarksGo) {
  const struct Case {
    const char* label;
    const char* shown;
  } cases[] = {
      {"Cancel(&C)", "Cancel"},        // the Asian form goes whole
      {"&Install", "Install"},
      {"Save && Quit", "Save & Quit"},  // of two, only the first goes
      {"OK", "OK"},
      {"(&C)", ""},
      {"A(&)", "A()"},                  // no letter: only the mark goes
      {"End&", "End"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(InstallerStripAccelerator(c.label), c.shown);
  }
  EXPECT_EQ(InstallerStripAccelerator(nullptr), "");
}

TEST(MacSheetTexts, TheProductFolderIsCutAsAWholeComponent) {
  const struct Case {
    const char* path;
    const char* append;
    const char* chosen;
  } cases[] = {
      {"/Applications/Garnox", "Garnox", "/Applications/"},
      {"/Applications/Garnox/", "Garnox", "/Applications/"},
      // A folder whose name only ends with the product's is the user's own.
      {"/Volumes/Garnox Games/Garnox", "Garnox", "/Volumes/Garnox Games/"},
      {"/Volumes/Garnox Games", "Games", "/Volumes/Garnox Games"},
      {"/Volumes/MyGarnox", "Garnox", "/Volumes/MyGarnox"},
      {"/Garnox/Data", "Garnox", "/Garnox/Data"},
      {"/Applications", "", "/Applications"},
      {"/Games/Tessaril Sample Game", "Tessaril Sample Game", "/Games/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(InstallerCutAppendedFolder(c.path, c.append), c.chosen);
  }
}

TEST(MacSheetTexts, FoldersContainPathsByWholeComponents) {
  const struct Case {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/Volumes/Game 2", "/Volumes/Game 2", true},
      {"/Volumes/Game 2/", "/Volumes/Game 2", true},
      {"/Volumes/Game 2/Data/Game.kvx", "/Volumes/Game 2/", true},
      {"/Volumes/Game 20", "/Volumes/Game 2", false},
      {"/Volumes/Game 20/Data", "/Volumes/Game 2", false},
      {"/Volumes/Game", "/Volumes/Game 2", false},
      {"/Volumes", "/Volumes/Game 2", false},
      {"/Applications/Game", "/", true},
      {"", "/Volumes/Game 2", false},
      {"/Volumes/Game 2", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(InstallerPathIsInFolder(c.path, c.folder), c.inside);
  }
}

TEST(MacSheetTexts, TheDiscSheetEjectsOnlyOtherDiscsOfTheProduct) {
  const std::vector<ByteString> product = {"Garnox Disc 1", "Garnox Disc 2"};
  const std::vector<ByteString> keep = {"/Volumes/Garnox Disc 1/MacInstaller.app", "/Volumes/Garnox Disc 20/Saves"};
  const struct Case {
    const char* what;
    std::vector<DiscVolume> volumes;
    const char* label;
    int32_t found;
    std::vector<size_t> eject;
  } cases[] = {
      {"the disc is found and nothing goes",
       {{"Garnox Disc 3", "/Volumes/Garnox Disc 3", false}, {"GARNOX DISC 2", "/Volumes/GARNOX DISC 2", true}},
       "Garnox Disc 2", 1, {}},
      {"the user's stick and disk stay",
       {{"STICK", "/Volumes/STICK", false}, {"Backup", "/Volumes/Backup", true}}, "Garnox Disc 2", -1, {}},
      {"the disc the installer runs from stays, the other disc of the product goes",
       {{"Garnox Disc 1", "/Volumes/Garnox Disc 1", false}, {"Garnox Disc 3", "/Volumes/Garnox Disc 3", false}},
       "Garnox Disc 3", -1, {1}},
      {"a requested label without the file is a wrong disc",
       {{"Garnox Disc 2", "/Volumes/Garnox Disc 2", false}}, "Garnox Disc 2", -1, {0}},
      // A kept path on "Garnox Disc 20" is not on "Garnox Disc 2".
      {"a mount point that only begins like a kept path",
       {{"Garnox Disc 2", "/Volumes/Garnox Disc 2", false}}, "Garnox Disc 3", -1, {0}},
      {"a product volume mounted at the root never goes",
       {{"Garnox Disc 2", "/", false}}, "Garnox Disc 2", -1, {}},
      {"with no label the file alone finds the disc",
       {{"STICK", "/Volumes/STICK", false}, {"Anything", "/Volumes/Anything", true}}, "", 1, {}},
      {"with no label only the product's discs go",
       {{"STICK", "/Volumes/STICK", false}, {"Garnox Disc 2", "/Volumes/Garnox Disc 2", false}}, "", -1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DiscChoice choice = InstallerChooseDiscs(c.volumes, c.label, product, keep);
    EXPECT_EQ(choice.found, c.found);
    EXPECT_EQ(choice.eject, c.eject);
  }
  // A request of a label the product does not list still ejects a volume of that label.
  const DiscChoice other = InstallerChooseDiscs({{"Extra Disc", "/Volumes/Extra Disc", false}}, "Extra Disc", {}, {});
  EXPECT_EQ(other.eject, std::vector<size_t>{0});
}

TEST(MacSheetTexts, LinksAreFoundInMessagesAndOnlyWebAndMailOpen) {
  const struct Case {
    const char16_t* text;
    std::vector<std::pair<std::u16string, std::string>> links;  // the linked words and their addresses
  } cases[] = {
      {u"See www.example.com for help.", {{u"www.example.com", "http://www.example.com"}}},
      {u"Write to mailto:help@example.com, or visit https://example.com/faq?x=1#top!",
       {{u"mailto:help@example.com", "mailto:help@example.com"},
        {u"https://example.com/faq?x=1#top", "https://example.com/faq?x=1#top"}}},
      {u"(see http://example.com/a_(b))", {{u"http://example.com/a_(b)", "http://example.com/a_(b)"}}},
      {u"\"http://example.com\".", {{u"http://example.com", "http://example.com"}}},
      {u"Line one\nhttp://example.com:8080/x\r\nnext", {{u"http://example.com:8080/x", "http://example.com:8080/x"}}},
      {u"HTTPS://Example.COM", {{u"HTTPS://Example.COM", "HTTPS://Example.COM"}}},
      // No links: abbreviations, bare hosts, other schemes, broken hosts.
      {u"e.g. i.e. etc. example.com", {}},
      {u"file:///etc/passwd javascript://alert(1) ftp://example.com ftp.example.com", {}},
      {u"http:// https://.com http://exa..mple.com http://-a.com www.", {}},
      {u"mailto: mailto:@example.com mailto:a@b mailto:a@@b.com mailto:\u012e@example.com", {}},
      {u"http://ex\u00e4mple.com http://example.com/\"onmouseover", {}},
  };
  for (const Case& c : cases) {
    const std::u16string text = c.text;
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    const std::vector<TextLink> links = InstallerFindLinks(text.data(), text.size());
    ASSERT_EQ(links.size(), c.links.size());
    for (size_t i = 0; i < links.size(); ++i) {
      EXPECT_EQ(text.substr(links[i].start, links[i].length), c.links[i].first);
      EXPECT_EQ(std::string(links[i].url.c_str()), c.links[i].second);
    }
  }
  EXPECT_TRUE(InstallerFindLinks(nullptr, 4).empty());

  const struct Opening {
    const char* url;
    bool opens;
  } openings[] = {
      {"http://example.com", true}, {"HTTPS://example.com", true}, {"mailto:a@example.com", true},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"ftp://example.com", false},
      {"httpx://example.com", false}, {"", false},
  };
  for (const Opening& o : openings) {
    SCOPED_TRACE(o.url);
    EXPECT_EQ(InstallerIsOpenableLink(o.url), o.opens);
  }
  EXPECT_FALSE(InstallerIsOpenableLink(nullptr));
}

TEST(MacSheetTexts, ErrorSheetPictureFollowsTheStatusLevel) {
  const std::pair<int32_t, const char*> cases[] = {{0, "Message"}, {1, "Message"}, {2, "Warning"}, {3, "Error"},
                                                    {4, "Message"}, {5, "Error"},   {-1, "Message"}};
  for (const auto& c : cases) EXPECT_STREQ(InstallerStatusIconName(c.first), c.second) << c.first;
}

TEST(MacSheetTexts, ErrorSheetGrowsWithItsMessageAndList) {
  // The classic sheet: 203 high, the message at (160, 37), the list at (60, 93).
  const ErrorSheetFrames classic{203, 160, 37, 60, 93};
  const struct Case {
    const char* what;
    double message, list;
    ErrorSheetFrames expected;
  } cases[] = {
      // The texts fit exactly: nothing moves.
      {"fits", 29, 85, {203, 160, 37, 60, 93}},
      // Two more lines of message push the list down, the top stays put.
      {"long message", 61, 85, {235, 160, 69, 60, 93}},
      // A long list grows the sheet, at most to 350 points of list.
      {"long list", 29, 200, {318, 275, 37, 60, 208}},
      {"very long list", 29, 5000, {460, 417, 37, 60, 350}},
      // A short list never takes the sheet below its minimum.
      {"short list", 29, 10, {203, 160, 37, 60, 93}},
      {"short list, long message", 45, 10, {219, 160, 53, 60, 93}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ErrorSheetFrames frames = InstallerResizeErrorSheet(classic, 203, c.message, c.list);
    EXPECT_DOUBLE_EQ(frames.sheetHeight, c.expected.sheetHeight);
    EXPECT_DOUBLE_EQ(frames.messageY, c.expected.messageY);
    EXPECT_DOUBLE_EQ(frames.messageHeight, c.expected.messageHeight);
    EXPECT_DOUBLE_EQ(frames.listY, c.expected.listY);
    EXPECT_DOUBLE_EQ(frames.listHeight, c.expected.listHeight);
    // The message's top keeps its distance to the sheet's top.
    EXPECT_DOUBLE_EQ(frames.sheetHeight - frames.messageY - frames.messageHeight, 203 - 160 - 37);
  }
}
