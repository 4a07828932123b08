// The file, font and image caches over fake page-runtime loaders, and the
// memory byte source.
#include <cstring>
#include <string>

#include "ArchiveBuilder.h"
#include "Engine/ByteSource.h"
#include "Engine/ResourceCaches.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "ScratchFolderTest.h"

namespace {

// A picture whose instances count their decodes and deletions.
struct Counts {
  // Counted in the FakeImage constructor, so a name the decoder answers with null adds nothing
  // here.
  int decoded = 0;
  int deleted = 0;
  // Counts calls of the loader, failed ones included, because the hook increments before it looks
  // at the path.
  int fonts = 0;
};

// Stands for one decoded instance that a single user holds at a time. Acquire fails until Release
// is called, which forces the cache to supply another instance for a second concurrent user. The
// destructor writes through the counts reference, so the Counts object must outlive every
// instance.
class FakeImage : public Image {
 public:
  explicit FakeImage(Counts& counts) : counts_(counts) { ++counts_.decoded; }
  ~FakeImage() override { ++counts_.deleted; }
  bool Acquire() override {
    if (inUse_) return false;
    inUse_ = true;
    return true;
  }
  void Release() override { inUse_ = false; }

 private:
  Counts& counts_;
  bool inUse_ = false;
};

class FakeFont : public Font {};

class ResourceCachesTest : public TestSupport::ScratchFolderTest {
 protected:
  ResourceCachesTest() : ScratchFolderTest("ResourceCachesTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    Headless::Controller& controller = Headless::Controller::Get();
    controller.Reset();
    controller.imageDecoder = [this](const ByteString& name) -> Image* {
      return name == "broken.png" ? nullptr : new FakeImage(counts_);
    };
    controller.fontLoader = [this](const ByteString& path) -> Font* {
      ++counts_.fonts;
      return path == "missing.ttf" ? nullptr : new FakeFont;
    };
  }
  void TearDown() override {
    // The caches outlive a single test, so they are emptied here while counts_ still exists for
    // the image destructors to write to. It also keeps names used by several tests, such as
    // "a.png", from being answered out of an earlier test's entries.
    FlushFontCache();
    FlushImageCache();
    FlushFileCache();
    Headless::Controller::Get().Reset();
    ScratchFolderTest::TearDown();
  }
  Counts counts_;
};

TEST_F(ResourceCachesTest, AFileIsReadOnceEvenWhenItIsMissing) {
  const ByteString path = (folder_ + "/data.bin").c_str();
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(path.c_str(), {1, 2, 3}));
  const ByteBuffer& first = GetCachedFile(path);
  EXPECT_EQ(first.Count(), 3u);
  ASSERT_TRUE(Tessaril::File::Delete(path.c_str()));
  // The file is gone from disk by now, so the same address with its three bytes can only come from
  // the cache.
  EXPECT_EQ(&GetCachedFile(path), &first);  // not read again
  EXPECT_EQ(GetCachedFile(path).Count(), 3u);

  const ByteString missing = (folder_ + "/missing.bin").c_str();
  const ByteBuffer& none = GetCachedFile(missing);
  EXPECT_EQ(none.Count(), 0u);
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(missing.c_str(), {9}));
  EXPECT_EQ(GetCachedFile(missing).Count(), 0u);  // the failure stays cached
  FlushFileCache();
  // The file written after the failed read holds one byte; seeing it shows that the flush forgets
  // failures too.
  EXPECT_EQ(GetCachedFile(missing).Count(), 1u);
}

TEST_F(ResourceCachesTest, AFontIsLoadedOnce) {
  Font* font = GetCachedFont("a.ttf");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(GetCachedFont("a.ttf"), font);
  EXPECT_EQ(GetCachedFont("missing.ttf"), nullptr);
  EXPECT_EQ(GetCachedFont("missing.ttf"), nullptr);
  // Four requests but two loads: one for "a.ttf" and one for "missing.ttf", whose null result is
  // cached as well.
  EXPECT_EQ(counts_.fonts, 2);
}

TEST_F(ResourceCachesTest, ImagesGetOneInstancePerConcurrentUse) {
  Image* first = GetCachedImage("a.png");
  // The first instance has not been released, so this request cannot share it.
  Image* second = GetCachedImage("a.png");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(counts_.decoded, 2);
  first->Release();
  EXPECT_EQ(GetCachedImage("a.png"), first);  // reused, not decoded again
  EXPECT_EQ(counts_.decoded, 2);
  EXPECT_EQ(GetCachedImage("broken.png"), nullptr);
  EXPECT_EQ(GetCachedImage("broken.png"), nullptr);
  FlushImageCache();
  // Both instances are still in use here, yet the flush deletes them; first and second dangle from
  // this point.
  EXPECT_EQ(counts_.deleted, 2);
}

// A load ahead decodes the instances a page will hold at once; the page's
// own takes then decode nothing, and a picture that cannot be decoded keeps
// nothing for them either.
TEST_F(ResourceCachesTest, ReservedInstancesAreTakenWithoutADecode) {
  ReserveCachedImages("a.png", 3);
  EXPECT_EQ(counts_.decoded, 3);
  ReserveCachedImages("a.png", 2);  // the list holds more already
  EXPECT_EQ(counts_.decoded, 3);
  Image* taken[4] = {};
  // Iterates by reference so that the pointers land in the array; none is released, so each take
  // needs its own instance.
  for (Image*& image : taken) image = GetCachedImage("a.png");
  for (Image* image : taken) ASSERT_NE(image, nullptr);
  EXPECT_NE(taken[0], taken[1]);
  EXPECT_NE(taken[1], taken[2]);
  EXPECT_EQ(counts_.decoded, 4);  // only the fourth, beyond the reserve
  ReserveCachedImages("broken.png", 2);
  EXPECT_EQ(GetCachedImage("broken.png"), nullptr);
  EXPECT_EQ(counts_.decoded, 4);
  FlushImageCache();
  EXPECT_EQ(counts_.deleted, 4);
}

TEST(ByteSource, ReadsTheBlockAndNothingAfterCloseOrEnd) {
  const char block[4] = {'a', 'b', 'c', 'd'};
  CReadFromBuffer source(block, sizeof block);
  char out[10] = {};
  EXPECT_EQ(source.Read(out, 0), 0);
  EXPECT_EQ(source.Read(out, -5), 0);  // never a negative copy
  EXPECT_EQ(source.Read(out, 3), 3);
  // Ten bytes are asked for but one of the four is left, so the read is short rather than failed.
  EXPECT_EQ(source.Read(out + 3, 10), 1);
  EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
  EXPECT_EQ(source.Read(out, 10), -1);
  // At the end even an empty read gives -1, whereas the same call gave 0 while bytes remained.
  EXPECT_EQ(source.Read(out, 0), -1);

  CReadFromBuffer closed(block, sizeof block);
  closed.Close();
  // Nothing was read from this source, so the -1 comes from Close and not from reaching the end.
  EXPECT_EQ(closed.Read(out, 1), -1);
}

}  // namespace
