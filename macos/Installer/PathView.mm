// The path view (see PathView.h). Folders that do not exist yet get the
// generic folder icon; existing ones their own icon and display name, up to
// the root folder of their volume.
#import "PathView.h"

#import <AppKit/AppKit.h>

#include <string>
#include <vector>

#include "Compat/CoreServices.h"
#include "Compat/Volumes.h"

struct PathItem {
  NSString* name;  // retained
  NSImage* icon;   // retained; may be nil
};

struct PathViewInternal {
  std::vector<PathItem> items;  // deepest first, the volume last
  std::string path;
  float baseHeight = 0;
  BOOL visible = NO;
};

namespace {

constexpr float kRowHeight = 24;
constexpr float kIndent = 20;

void ClearItems(PathViewInternal* internal) {
  for (PathItem& item : internal->items) {
    [item.name release];
    [item.icon release];
  }
  internal->items.clear();
}

void AddItem(PathViewInternal* internal, NSString* name, NSImage* icon) {
  internal->items.push_back(PathItem{[(name ? name : @"") retain], [icon retain]});
}

bool Exists(const std::string& path) {
  FSRef ref;
  return FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) == noErr;
}

// The root folder of the volume that holds the existing path; "/" when the
// volume cannot be told.
std::string VolumeRoot(const std::string& path) {
  FSRef ref, root;
  FSCatalogInfo info;
  UInt8 text[1024];
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
      FSGetCatalogInfo(&ref, kFSCatInfoVolume, &info, nullptr, nullptr, nullptr) != noErr ||
      FSGetVolumeInfo(info.volume, 0, nullptr, kFSVolInfoNone, nullptr, nullptr, &root) != noErr ||
      FSRefMakePath(&root, text, sizeof text) != noErr)
    return "/";
  return reinterpret_cast<const char*>(text);
}

// The path with runs of '/' made one and no '/' at the end ("/" stays).
std::string Normalised(const std::string& path) {
  std::string out;
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "/" : out;
}

// The folder above a normalised path; "/" above the top.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The system's picture of a folder ("NSFolder" is AppKit's name for it,
// "common_Folder" GNUstep's); the root folder's icon when neither exists.
NSImage* GenericFolderIcon() {
  if (NSImage* icon = [NSImage imageNamed:@"NSFolder"]) return icon;
  if (NSImage* icon = [NSImage imageNamed:@"common_Folder"]) return icon;
  return [[NSWorkspace sharedWorkspace] iconForFile:@"/"];
}

}  // namespace

@implementation PathView

- (id)initWithFrame:(NSRect)frame {
  self = [super initWithFrame:frame];
  if (self) m_internal = new PathViewInternal;
  return self;
}

- (void)awakeFromNib {
  if (!m_internal) m_internal = new PathViewInternal;
  m_internal->baseHeight = float([[[self window] contentView] frame].size.height);
}

- (void)dealloc {
  if (m_internal) ClearItems(m_internal);
  delete m_internal;
  [super dealloc];
}

- (void)setBaseHeight:(float)height {
  m_internal->baseHeight = height;
}

- (void)setVisible:(BOOL)visible {
  m_internal->visible = visible;
}

- (BOOL)isVisible {
  return m_internal->visible;
}

- (void)setPath:(NSString*)path withNewFolder:(NSString*)folder {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  const char* text = path ? [path fileSystemRepresentation] : "";
  m_internal->path = text ? text : "";
  ClearItems(m_internal);
  if (m_internal->baseHeight <= 0 && [self window])
    m_internal->baseHeight = float([[[self window] contentView] frame].size.height);

  std::string working = m_internal->path;
  if (folder && [folder length]) working += "/" + std::string([folder fileSystemRepresentation]);
  if (working.size() > 1023) working.resize(1023);
  working = Normalised(working);

  // The folders the install will create.
  NSImage* generic = GenericFolderIcon();
  while (working != "/" && !Exists(working)) {
    const size_t slash = working.rfind('/');
    const std::string name = slash == std::string::npos ? working : working.substr(slash + 1);
    if (!name.empty()) AddItem(m_internal, [NSString stringWithUTF8String:name.c_str()], generic);
    working = Parent(working);
  }

  // The existing folders up to their volume's root.
  NSFileManager* files = [NSFileManager defaultManager];
  NSWorkspace* workspace = [NSWorkspace sharedWorkspace];
  const std::string root = Normalised(VolumeRoot(working));
  for (;;) {
    NSString* item = [files stringWithFileSystemRepresentation:working.c_str() length:working.size()];
    AddItem(m_internal, [files displayNameAtPath:item], [workspace iconForFile:item]);
    if (working == root || working == "/") break;
    working = Parent(working);
  }

  const float height = [self wantedHeight];
  NSWindow* window = [self window];
  if (window && m_internal->visible) {
    NSRect frame = [window frame];
    const NSRect content = [window contentRectForFrameRect:frame];
    const float grow = height - float(content.size.height);
    frame.origin.y -= grow;  // the top edge stays
    frame.size.height += grow;
    [window setFrame:frame display:YES];
  } else if (window) {
    [window setContentSize:NSMakeSize([[window contentView] frame].size.width, height)];
  }
  [self setNeedsDisplay:YES];
  [pool release];
}

- (float)wantedHeight {
  const size_t count = m_internal->items.size();
  return m_internal->baseHeight + kRowHeight * float(count ? count - 1 : 0);
}

- (NSArray*)itemNames {
  NSMutableArray* names = [NSMutableArray array];
  for (const PathItem& item : m_internal->items) [names addObject:item.name];
  return names;
}

- (NSUInteger)itemCount {
  return m_internal->items.size();
}

- (BOOL)itemHasIcon:(NSUInteger)index {
  return index < m_internal->items.size() && m_internal->items[index].icon != nil;
}

- (void)drawRect:(NSRect)dirty {
  (void)dirty;
  const NSRect bounds = [self bounds];
  const CGFloat top = NSMaxY(bounds);
  NSDictionary* attributes = [NSDictionary dictionaryWithObject:[NSFont systemFontOfSize:11]
                                                         forKey:NSFontAttributeName];
  const std::vector<PathItem>& items = m_internal->items;
  int row = 0;
  for (size_t i = items.size(); i-- > 0; ++row) {
    const CGFloat down = kRowHeight * row, right = kIndent * row;
    if (NSImage* icon = items[i].icon) {
      // A 20 x 20 box, the icon centred in it at its aspect.
      NSSize size = [icon size];
      const CGFloat scale = size.width > 0 && size.height > 0 ? MIN(20 / size.width, 20 / size.height) : 0;
      const NSSize drawn = NSMakeSize(size.width * scale, size.height * scale);
      const NSRect box = NSMakeRect(bounds.origin.x + 12 + right, top - 28 - down, 20, 20);
      [icon drawInRect:NSMakeRect(box.origin.x + (20 - drawn.width) / 2, box.origin.y + (20 - drawn.height) / 2,
                                  drawn.width, drawn.height)
              fromRect:NSZeroRect
             operation:NSCompositeSourceOver
              fraction:1.0];
    }
    [items[i].name drawAtPoint:NSMakePoint(bounds.origin.x + 40 + right, top - 26 - down) withAttributes:attributes];
  }
}

@end
