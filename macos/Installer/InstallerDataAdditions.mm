// The installer-data additions (see InstallerDataAdditions.h), over the
// skin lookup's candidates and its file loader.
#import "InstallerDataAdditions.h"

#import <Foundation/Foundation.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Skin/SkinLookup.h"

namespace {

// The skin lookup's file source: the loader of the skin resource manager.
// Pictures are decoded by AppKit, never here.
class SkinFiles : public Tessaril::Skin::SkinImageSource {
 public:
  bool LoadFile(const char* path, void** data, uint32_t* size) override {
    if (Tessaril::Skin::SkinFileLoader::Instance().LoadFile(path, data, size)) return true;
    // The installer data's user-interface files (the tome the pages come
    // from), unpacked into the run's temporary folder as the pages' are.
    InstallerStatus status;
    const ByteString name = ReplaceChar(path, '/', '\\');
    const ByteString resolved = ResolveResourcePath(name, status, true);
    if (resolved.empty() || resolved == name) return false;
    const ByteString file = ReplaceChar(resolved, '\\', '/');
    NSData* bytes = [NSData dataWithContentsOfFile:[NSString stringWithUTF8String:file.c_str()]];
    if (!bytes || [bytes length] > UINT32_MAX) return false;
    void* copy = std::malloc([bytes length] ? [bytes length] : 1);
    if (!copy) return false;
    std::memcpy(copy, [bytes bytes], [bytes length]);
    unpacked_.push_back(copy);
    *data = copy;
    *size = uint32_t([bytes length]);
    return true;
  }
  void FreeFileData(void* data) override {
    for (size_t i = 0; i < unpacked_.size(); ++i)
      if (unpacked_[i] == data) {
        std::free(data);
        unpacked_.erase(unpacked_.begin() + long(i));
        return;
      }
    Tessaril::Skin::SkinFileLoader::FreeSkinFileData(data);
  }
  uintptr_t Decode(const char*, const uint8_t*, uint32_t, bool) override { return 0; }
  void Release(uintptr_t) override {}

 private:
  std::vector<void*> unpacked_;  // blocks of the fallback, freed here
};

// The product's locale, as the Windows skin manager takes it.
uint32_t ProductLocale() {
  const ByteString* code = GetInstallerProductData().Find("ProductLocaleCode");
  return Tessaril::Skin::LocaleCodeFromText(code ? code->c_str() : "enUS");
}

// Whether the bytes begin as a PNG, JPEG, GIF, TIFF or BMP file does.
bool IsPictureData(const uint8_t* bytes, size_t size) {
  struct Signature {
    const char* bytes;
    size_t size;
  };
  static const Signature kSignatures[] = {
      {"\x89PNG\r\n\x1a\n", 8}, {"\xff\xd8\xff", 3}, {"GIF8", 4}, {"II*\0", 4}, {"MM\0*", 4}, {"BM", 2},
  };
  for (const Signature& signature : kSignatures)
    if (size >= signature.size && std::memcmp(bytes, signature.bytes, signature.size) == 0) return true;
  return false;
}

}  // namespace

@implementation NSData (KVXAdditions)

+ (NSData*)kxdataWithContentsOfFile:(NSString*)name {
  const char* text = name ? [name UTF8String] : nullptr;
  if (!text) return nil;
  SkinFiles files;
  void* data = nullptr;
  uint32_t size = 0;
  if (!Tessaril::Skin::FindSkinFile(files, text, ProductLocale(), &data, &size, nullptr)) return nil;
  NSData* bytes = [NSData dataWithBytes:data length:size];
  files.FreeFileData(data);
  return bytes;
}

@end

@implementation NSImage (KVXAdditions)

+ (NSImage*)imageNamed:(NSString*)name fromKVX:(BOOL)flag {
  (void)flag;
  NSData* bytes = [NSData kxdataWithContentsOfFile:name];
  if (!bytes) return nil;
  // Bytes of no picture format go to no decoder: GNUstep's TIFF reader,
  // the last one tried, raises on them.
  if (!IsPictureData(static_cast<const uint8_t*>([bytes bytes]), [bytes length])) return nil;
  return [[[NSImage alloc] initWithData:bytes] autorelease];
}

@end
