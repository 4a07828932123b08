// With the switch of the skinned dialogs clear, as the installer has it, the
// dialogs' calls into their skins do nothing: no skin object is made and no
// skin picture is loaded, even with a complete skin set at hand. A program of
// its own, so that nothing else in the process has made the skins before.
#include <windows.h>

#include "GTest.h"
#include "ScratchFolderTest.h"
#include "SkinSampleSet.h"
#include "SkinWin32/SkinDialogs.h"
#include "Tessaril/Kavex/ZFileApi.h"

using namespace Tessaril::Skin;

class SkinDialogsOffTest : public TestSupport::ScratchFolderTest {
 protected:
  SkinDialogsOffTest() : ScratchFolderTest("SkinDialogsOff") {}
};

TEST_F(SkinDialogsOffTest, NothingIsMadeOrLoaded) {
  ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("enUS").c_str(), false));
  for (const SkinTest::SamplePicture& p : SkinTest::SampleSkinPictures())
    ASSERT_TRUE(TestSupport::WriteBytes(Path("enUS/" + p.name), SkinTest::EncodeSamplePicture(p))) << p.name;
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenFolderArchive(folder_.c_str(), 0, 0, &archive));
  HWND dialog = CreateWindowExW(0, L"STATIC", L"Installer", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(nullptr, dialog);
  const LONG_PTR procedure = GetWindowLongPtrW(dialog, GWLP_WNDPROC);

  EXPECT_EQ(0, SkinnedDialogsEnabled);
  EXPECT_FALSE(AttachErrorDialogSkin(dialog, "OK", ""));
  EXPECT_FALSE(AttachProgressDialogSkin(dialog, false));
  EXPECT_FALSE(SetProgressDialogSkinOk());
  EXPECT_FALSE(DetachErrorDialogSkin());
  EXPECT_FALSE(DetachProgressDialogSkin());

  EXPECT_FALSE(DialogSkinsMade());
  EXPECT_EQ(0u, SkinFileLoader::LoadCount());
  EXPECT_EQ(procedure, GetWindowLongPtrW(dialog, GWLP_WNDPROC));
  RECT rect;
  GetWindowRect(dialog, &rect);
  EXPECT_EQ(300, rect.right - rect.left);
  DestroyWindow(dialog);
  EXPECT_TRUE(ZFileCloseArchive(archive));
}
