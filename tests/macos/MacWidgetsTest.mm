// The sheets' widgets: the skinned progress bar's fill, the picture button's
// pictures and states, and the path view's column, drawn offscreen; the
// links of a message's text.
#import "AppKitTestSupport.h"

#import "InstallerDataAdditions.h"
#import "KXProgress.h"
#import "PathView.h"
#import "RolloverImageButton.h"
#import "URLAdditions.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ScratchFolder.h"
#include "SkinPngBuilder.h"
#include "Tessaril/Kavex/ZFileApi.h"


// The target of the buttons' action.
@interface ClickCounter : NSObject {
 @public
  int clicks;
}
- (void)clicked:(id)sender;
@end
@implementation ClickCounter
- (void)clicked:(id)sender {
  (void)sender;
  ++clicks;
}
@end

namespace {

using MacTest::AppKitTest;
using MacTest::Pixels;

constexpr uint32_t kRed = 0xFF0000FF;
constexpr uint32_t kBlue = 0xFFFF0000;

// A folder per test, removed after it.
class MacScratchTest : public AppKitTest {
 protected:
  void SetUp() override {
    AppKitTest::SetUp();
    bool created = false;
    folder_ = TestSupport::MakeScratchFolder("MacWidgets", &created);
    ASSERT_TRUE(created);
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(folder_.c_str(), real));
    folder_ = real;
  }
  void TearDown() override {
    (void)Tessaril::File::RemoveDirectoryTree(folder_.c_str(), true);
    AppKitTest::TearDown();
  }
  bool Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = folder_ + "/" + name;
    return Tessaril::File::CreateParentDirectory(path.c_str()) && TestSupport::WriteBytes(path, bytes);
  }
  std::string folder_;
};

// ---------------------------------------------------------------------------
// KXProgress

TEST_F(AppKitTest, ProgressFillEndsWhereThePositionLiesInTheBar) {
  struct Case {
    double min, max, pos;
    float left, right;
    int width;  // of the pictures; 0: none
    int end;
  } cases[] = {
      {0, 1, 0.5, 13, 11, 300, 151},   // 138 filled: 13 + 0.5 x 276
      {0, 1, 0, 13, 11, 300, 13},      // nothing filled: the left inset
      {0, 1, 1, 13, 11, 300, 289},     // all filled: up to the right inset
      {0, 100, 33.3, 0, 0, 100, 33},   // truncated, not rounded
      {0, 1, 2, 13, 11, 300, 289},     // past the end: held at the end
      {0, 1, -1, 13, 11, 300, 13},     // before the start: held at the start
      {5, 5, 5, 13, 11, 300, 13},      // an empty range fills nothing
      {0, 1, 0.5, 13, 11, 0, 0},       // no picture
  };
  for (const Case& c : cases) {
    KXProgress* bar = [[KXProgress alloc] initWithFrame:NSMakeRect(0, 0, 300, 10)];
    if (c.width) [bar SetProgressImage:MacTest::SolidImage(c.width, 10, kRed) empty:nil];
    [bar SetSpace:c.left right:c.right];
    [bar SetRange:c.min max:c.max];
    [bar SetProgress:c.pos];
    EXPECT_EQ(c.end, [bar fillEnd]) << c.min << ".." << c.max << " at " << c.pos << ", width " << c.width;
    EXPECT_EQ(c.pos, [bar doubleValue]);
    [bar release];
  }
}

TEST_F(AppKitTest, ProgressDrawsTheFullPictureUpToTheFillAndTheEmptyOneAfter) {
  KXProgress* bar = [[KXProgress alloc] initWithFrame:NSMakeRect(0, 0, 300, 10)];
  EXPECT_EQ(0.0, [bar doubleValue]);
  Pixels nothing = MacTest::RenderView(bar);  // no pictures: nothing drawn
  ASSERT_EQ(300, nothing.width);
  for (int x = 0; x < 300; x += 7) EXPECT_EQ(0, nothing.Alpha(x, 5)) << x;

  [bar SetProgressImage:MacTest::SolidImage(300, 10, kRed) empty:MacTest::SolidImage(300, 10, kBlue)];
  [bar SetSpace:13 right:11];
  [bar SetRange:0 max:1];
  [bar setDoubleValue:0.5];
  Pixels both = MacTest::RenderView(bar);
  EXPECT_EQ(kRed, both.At(0, 5));
  EXPECT_EQ(kRed, both.At(150, 5));
  EXPECT_EQ(kBlue, both.At(151, 5));
  EXPECT_EQ(kBlue, both.At(299, 0));

  [bar SetProgressImage:MacTest::SolidImage(300, 10, kRed) empty:nil];  // the empty picture cleared
  Pixels full = MacTest::RenderView(bar);
  EXPECT_EQ(kRed, full.At(150, 9));
  EXPECT_EQ(0, full.Alpha(151, 5));
  [bar release];
}

// ---------------------------------------------------------------------------
// RolloverImageButton and the installer-data additions

class ButtonTest : public MacScratchTest {
 protected:
  void SetUp() override {
    MacScratchTest::SetUp();
    ASSERT_TRUE(ZFileOpenFolderArchive(folder_.c_str(), 0, 0, &archive_));
    opened_ = true;
  }
  void TearDown() override {
    if (opened_) {
      EXPECT_TRUE(ZFileCloseArchive(archive_));
    }
    MacScratchTest::TearDown();
  }
  // A picture whose size tells which file it came from.
  bool WritePicture(const std::string& name, uint32_t width, uint32_t height) {
    return Write(name, SkinTest::BuildRgbaPng(width, height, std::vector<uint32_t>(width * height, 0xFF336699)));
  }
  static NSSize SizeOf(NSImage* image) { return image ? [image size] : NSMakeSize(-1, -1); }

  HZArchive archive_{};
  bool opened_ = false;
};

TEST_F(ButtonTest, PicturesComeFromTheLocaleFolderThenTheBareNameAndOffFallsBackToNormal) {
  ASSERT_TRUE(WritePicture("enUS/ok_normal.png", 40, 20));  // no "_off": the normal one
  ASSERT_TRUE(WritePicture("enUS/ok_over.png", 41, 20));
  ASSERT_TRUE(WritePicture("ok_over.png", 99, 99));         // the locale's folder wins
  ASSERT_TRUE(WritePicture("ok_down.png", 42, 20));         // only under the bare name
  ASSERT_TRUE(WritePicture("enUS/ok_disabled.png", 43, 20));
  ASSERT_TRUE(WritePicture("go_off.png", 50, 25));
  ASSERT_TRUE(WritePicture("go_normal.png", 51, 25));       // "_off" first when it exists

  RolloverImageButton* ok = [[RolloverImageButton alloc] initWithFrame:NSMakeRect(5, 6, 1, 1)];
  [ok setImageswithFilename:@"ok"];
  EXPECT_TRUE(NSEqualSizes(NSMakeSize(40, 20), SizeOf([ok normalImage])));
  EXPECT_TRUE(NSEqualSizes(NSMakeSize(41, 20), SizeOf([ok rolloverImage])));
  EXPECT_TRUE(NSEqualSizes(NSMakeSize(42, 20), SizeOf([ok clickedImage])));
  EXPECT_TRUE(NSEqualSizes(NSMakeSize(43, 20), SizeOf([ok disabledImage])));
  EXPECT_TRUE(NSEqualRects(NSMakeRect(5, 6, 40, 20), [ok frame]));  // fitted, origin kept
  EXPECT_EQ([ok normalImage], [ok image]);
  EXPECT_EQ([ok clickedImage], [ok alternateImage]);

  RolloverImageButton* go = [[RolloverImageButton alloc] initWithFrame:NSMakeRect(0, 0, 1, 1)];
  [go setImageswithFilename:@"go"];
  EXPECT_TRUE(NSEqualSizes(NSMakeSize(50, 25), SizeOf([go normalImage])));
  EXPECT_EQ(nil, [go rolloverImage]);  // missing pictures leave the button without them

  // Pictures set again replace (and release) the earlier ones.
  [go setImageswithFilename:@"ok"];
  EXPECT_TRUE(NSEqualSizes(NSMakeSize(40, 20), SizeOf([go normalImage])));
  [ok release];
  [go release];

  EXPECT_EQ(nil, [NSData kxdataWithContentsOfFile:@"none.png"]);
  EXPECT_EQ(nil, [NSImage imageNamed:@"none.png" fromKVX:NO]);
  ASSERT_TRUE(Write("enUS/notes.txt", {'n', 'o'}));
  EXPECT_EQ(nil, [NSImage imageNamed:@"notes.txt" fromKVX:NO]);  // bytes that are no picture
  EXPECT_EQ(2u, [[NSData kxdataWithContentsOfFile:@"notes.txt"] length]);
}


TEST_F(ButtonTest, StatesPickThePicture) {
  NSImage* normal = MacTest::SolidImage(30, 10, kRed);
  NSImage* rollover = MacTest::SolidImage(30, 10, kBlue);
  NSImage* clicked = MacTest::SolidImage(30, 10, 0xFF00FF00);
  NSImage* disabled = MacTest::SolidImage(30, 10, 0xFF808080);
  RolloverImageButton* button = [[RolloverImageButton alloc] initWithFrame:NSMakeRect(0, 0, 1, 1)];
  [button setNormalImage:normal rollover:rollover clicked:clicked disabled:disabled];
  EXPECT_TRUE([button isEnabled]);

  [button mouseEntered:nil];
  EXPECT_EQ(rollover, [button image]);
  [button mouseExited:nil];
  EXPECT_EQ(normal, [button image]);

  [button setEnabled:NO];
  EXPECT_FALSE([button isEnabled]);
  EXPECT_TRUE([[button cell] isEnabled]);  // the button's own state, not the cell's
  EXPECT_EQ(disabled, [button image]);
  EXPECT_EQ(disabled, [button alternateImage]);
  [button mouseEntered:nil];
  EXPECT_EQ(disabled, [button image]);

  // A disabled button ignores the press: no tracking, no action.
  ClickCounter* counter = [[ClickCounter alloc] init];
  [button setTarget:counter];
  [button setAction:@selector(clicked:)];
  [button mouseDown:nil];
  EXPECT_EQ(0, counter->clicks);

  [button setEnabled:YES];
  EXPECT_EQ(normal, [button image]);
  EXPECT_EQ(clicked, [button alternateImage]);
  [button setActive:NO];  // an inactive button shows no rollover
  [button mouseEntered:nil];
  EXPECT_EQ(normal, [button image]);
  [button release];
  [counter release];
}

// ---------------------------------------------------------------------------
// PathView

// A volume mounted at "<scratch>/Volume" in a mount table of the test's own.
class PathViewTest : public MacScratchTest {
 protected:
  void SetUp() override {
    MacScratchTest::SetUp();
    volume_ = folder_ + "/Volume";
    ASSERT_TRUE(Tessaril::File::CreateDirectory((volume_ + "/Applications").c_str(), true));
    const std::string table = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                              "2 1 8:17 / " + volume_ + " rw - ext4 /dev/sdb1 rw\n";
    ASSERT_TRUE(Write("mountinfo", std::vector<uint8_t>(table.begin(), table.end())));
    setenv("TESSARIL_MOUNTINFO", (folder_ + "/mountinfo").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TESSARIL_MOUNTINFO");
    MacScratchTest::TearDown();
  }
  static std::vector<std::string> Names(PathView* view) {
    std::vector<std::string> names;
    NSArray* items = [view itemNames];
    for (NSUInteger i = 0; i < [items count]; ++i) names.push_back([[items objectAtIndex:i] UTF8String]);
    return names;
  }
  std::string volume_;
};

TEST_F(PathViewTest, ColumnRunsFromTheNewFoldersUpToTheVolume) {
  struct Case {
    std::string path;
    NSString* folder;
    std::vector<std::string> names;
  } cases[] = {
      {"/Applications", @"Game", {"Game", "Applications", "Volume"}},
      {"/Applications/", @"Game", {"Game", "Applications", "Volume"}},
      {"/Applications/Garnox/Maps", @"Game", {"Game", "Maps", "Garnox", "Applications", "Volume"}},
      {"/Applications", nil, {"Applications", "Volume"}},
      {"/Applications", @"", {"Applications", "Volume"}},
      {"", nil, {"Volume"}},
  };
  for (const Case& c : cases) {
    PathView* view = [[PathView alloc] initWithFrame:NSMakeRect(0, 0, 300, 100)];
    [view setBaseHeight:100];
    [view setPath:[NSString stringWithUTF8String:(volume_ + c.path).c_str()] withNewFolder:c.folder];
    EXPECT_EQ(c.names, Names(view)) << c.path;
    for (NSUInteger i = 0; i < [view itemCount]; ++i) EXPECT_TRUE([view itemHasIcon:i]) << c.path << " " << i;
    EXPECT_EQ(100 + 24 * float(c.names.size() - 1), [view wantedHeight]) << c.path;
    [view release];
  }
}

TEST_F(PathViewTest, WindowTakesTheColumnsHeightKeepingItsTopWhileVisible) {
  NSWindow* window = [[NSWindow alloc] initWithContentRect:NSMakeRect(100, 300, 300, 100)
                                                 styleMask:NSTitledWindowMask
                                                   backing:NSBackingStoreBuffered
                                                     defer:YES];
  [window setReleasedWhenClosed:NO];
  PathView* view = [[PathView alloc] initWithFrame:NSMakeRect(0, 0, 300, 100)];
  [[window contentView] addSubview:view];
  [view awakeFromNib];  // the base height: the content's

  [view setPath:[NSString stringWithUTF8String:(volume_ + "/Applications").c_str()] withNewFolder:@"Game"];
  EXPECT_EQ(148, [[window contentView] frame].size.height);  // hidden: the content size changes
  const NSRect before = [window frame];

  [view setVisible:YES];
  [view setPath:[NSString stringWithUTF8String:(volume_ + "/Applications").c_str()] withNewFolder:@"Game/Maps"];
  const NSRect after = [window frame];
  EXPECT_EQ(NSMaxY(before), NSMaxY(after));  // the top edge stays
  EXPECT_EQ(172, [window contentRectForFrameRect:after].size.height);

  // Rows from the volume down, each 24 points lower and 20 further right:
  // the deepest folder's icon box lies at x 12 + 3 x 20, 28 + 3 x 24 below
  // the top.
  Pixels pixels = MacTest::RenderView(view);
  ASSERT_EQ(100, pixels.height);
  int inBox = 0, leftOfIcons = 0;
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width; ++x) {
      if (!pixels.Alpha(x, y)) continue;
      if (x < 12) ++leftOfIcons;
      if (x >= 72 && x < 92 && y >= 80 && y < 100) ++inBox;
    }
  EXPECT_EQ(0, leftOfIcons);
  EXPECT_GT(inBox, 0);
  [view removeFromSuperview];
  [view release];
  [window release];
}

// ---------------------------------------------------------------------------
// Retain and release: GNUstep counts the live objects of each class.

TEST_F(PathViewTest, WidgetsReleaseWhatTheyHoldAndLeaveNoObjectBehind) {
  const std::string applications = volume_ + "/Applications";
  auto useWidgets = [&] {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    KXProgress* bar = [[KXProgress alloc] initWithFrame:NSMakeRect(0, 0, 50, 10)];
    [bar SetProgressImage:MacTest::SolidImage(50, 10, kRed) empty:MacTest::SolidImage(50, 10, kBlue)];
    [bar SetProgressImage:MacTest::SolidImage(50, 10, kRed) empty:nil];  // the first pair let go
    (void)MacTest::RenderView(bar);
    [bar release];
    RolloverImageButton* button = [[RolloverImageButton alloc] initWithFrame:NSMakeRect(0, 0, 1, 1)];
    for (int i = 0; i < 2; ++i)
      [button setNormalImage:MacTest::SolidImage(9, 9, kRed) rollover:MacTest::SolidImage(9, 9, kBlue)
                     clicked:MacTest::SolidImage(9, 9, kRed) disabled:MacTest::SolidImage(9, 9, kBlue)];
    [button release];
    PathView* view = [[PathView alloc] initWithFrame:NSMakeRect(0, 0, 100, 100)];
    [view setPath:[NSString stringWithUTF8String:applications.c_str()] withNewFolder:@"Game/Maps"];
    [view setPath:[NSString stringWithUTF8String:applications.c_str()] withNewFolder:nil];  // the first list let go
    (void)MacTest::RenderView(view);
    [view release];
    [pool release];
  };
  MacTest::ExpectNoObjectLeft(useWidgets);
}

}  // namespace

// ---------------------------------------------------------------------------
// Message links

TEST_F(AppKitTest, MessageLinksTakeTheAddressUnderlineAndBlueOverTheirWordsOnly) {
  // Text before the links that is longer in UTF-8 than in UTF-16 (and a
  // character beyond the basic plane) puts them where UTF-16 counts.
  NSString* string = [NSString stringWithUTF8String:"Gr\xC3\xB6\xC3\x9F\x65 \xF0\x9F\x92\xBF: see www.example.com, "
                                                    "or mailto:help@example.com; e.g. file:///etc/passwd"];
  NSMutableAttributedString* text = [[NSMutableAttributedString alloc] initWithString:string];
  EXPECT_EQ([text detectURLs], text);
  std::vector<std::pair<std::string, std::string>> links;  // the linked words and their addresses
  NSUInteger at = 0;
  while (at < [text length]) {
    NSRange range;
    id link = [text attribute:NSLinkAttributeName atIndex:at effectiveRange:&range];
    if (link) {
      ASSERT_TRUE([link isKindOfClass:[NSURL class]]);
      links.emplace_back([[string substringWithRange:range] UTF8String], [[link absoluteString] UTF8String]);
      NSDictionary* attributes = [text attributesAtIndex:at effectiveRange:nullptr];
      EXPECT_EQ([[attributes objectForKey:NSUnderlineStyleAttributeName] intValue], NSUnderlineStyleSingle);
      EXPECT_TRUE([[attributes objectForKey:NSForegroundColorAttributeName] isEqual:[NSColor blueColor]]);
    } else {
      EXPECT_EQ([text attribute:NSUnderlineStyleAttributeName atIndex:at effectiveRange:nullptr], nil);
    }
    at = NSMaxRange(range);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"www.example.com", "http://www.example.com"}, {"mailto:help@example.com", "mailto:help@example.com"}};
  EXPECT_EQ(links, expected);
  [text release];
}
