// MacInstaller's sheet texts: the Windows accelerator marks its labels lose,
// and the folder sheet's split of a path into the chosen folder and the
// product's folder (whole path components only).
#include <gtest/gtest.h>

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
