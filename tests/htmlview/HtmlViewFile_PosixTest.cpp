// The HTML view's own file reading (the macOS sheet's road; the Windows
// host reads through the Windows file API and hands the view the bytes):
// a document and the pictures beside it, and names that would leave its
// folder.
#include <string>
#include <vector>

#include "GTest.h"
#include "HtmlView/HtmlView.h"
#include "PictureEncoders.h"
#include "ScratchFolder.h"
#include "Tessaril/File.h"

namespace {

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(HtmlViewFileTest, AFileAndThePicturesBesideItLoadButNoNameLeavesItsFolder) {
  bool created = false;
  const std::string root = TestSupport::MakeScratchFolder("htmlview", &created);
  ASSERT_TRUE(created);
  const std::string folder = root + "/licence";
  ASSERT_TRUE(Tessaril::File::CreateDirectory(folder.c_str(), false));
  PagesTest::Rgba red(4, 4);
  red.Fill(255, 0, 0);
  const std::vector<uint8_t> png = PagesTest::EncodePng(red);
  ASSERT_TRUE(TestSupport::WriteBytes(folder + "/red.png", png));
  ASSERT_TRUE(TestSupport::WriteBytes(root + "/outside.png", png));
  // The same picture by its plain name, through "..", and by its full path.
  ASSERT_TRUE(TestSupport::WriteBytes(
      folder + "/EULA.html",
      Text("<html><body style=\"margin:0\">"
           "<div style=\"height:10px\"><img src=\"red.png\" width=\"10\" height=\"10\"></div>"
           "<div style=\"height:10px\"><img src=\"../outside.png\" width=\"10\" height=\"10\"></div>"
           "<div style=\"height:10px\"><img src=\"../licence/red.png\" width=\"10\" height=\"10\"></div>"
           "<div style=\"height:10px\"><img src=\"" + root + "/outside.png\" width=\"10\" height=\"10\"></div>"
           "</body></html>")));

  HtmlView::View view;
  view.Resize(50, 50);
  ASSERT_TRUE(view.LoadFile(folder + "/EULA.html")) << view.GetError();
  std::vector<uint32_t> pixels(50 * 50, 0);
  HtmlView::Surface surface{reinterpret_cast<uint8_t*>(pixels.data()), 50 * 4, 50, 50};
  view.Draw(surface);
  EXPECT_EQ(pixels[5 * 50 + 5], 0x00FF0000u);
  for (int row : {15, 25, 35}) EXPECT_EQ(pixels[row * 50 + 5], 0x00FFFFFFu) << row;

  // A missing file: an error naming it, and not the document before it.
  EXPECT_FALSE(view.LoadFile(folder + "/missing.html"));
  EXPECT_NE(view.GetError().find("missing.html"), std::string::npos);
  EXPECT_EQ(view.GetReadyState(), HtmlView::kReadyUninitialized);
}

}  // namespace
