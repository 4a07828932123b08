// The sheets' rules that need no AppKit: the accelerator marks of the
// Windows labels, the folder sheet's split of a path into the chosen folder
// and the product's folder, the insert-disc sheet's choice among the
// mounted volumes and the links of the error sheet's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Engine/StringHelpers.h"

/// The label without its Windows accelerator mark: "(&C)" after the text
/// goes whole, else the first '&' alone.
ByteString InstallerStripAccelerator(const char* label);

/// The chosen folder ('/' form) without the folder to append, when it ends
/// with that folder as a whole path component (trailing '/' kept on the
/// rest); otherwise the path unchanged.
ByteString InstallerCutAppendedFolder(const ByteString& path, const ByteString& append);

/// Whether the path is the folder or lies inside it, by whole components
/// ('/' form, trailing separators ignored): "/Volumes/Game 20" is not in
/// "/Volumes/Game 2". Empty texts are in nothing.
bool InstallerPathIsInFolder(const ByteString& path, const ByteString& folder);

/// A mounted ejectable volume as the insert-disc sheet sees it.
struct DiscVolume {
  ByteString name;        // its label
  ByteString mountPoint;  // '/' form
  bool holdsFile;         // the requested file is on it (true when none is asked for)
};

/// What one look at the volumes decides: the requested disc, or the
/// volumes to eject (the other discs of this product, so that the drive is
/// free for the right one).
struct DiscChoice {
  int32_t found = -1;              // index of the requested disc, -1 when none
  std::vector<size_t> eject;       // indices, in the volumes' order
};

/// The requested disc is the first volume with the label (any, when the
/// label is empty; case ignored) that holds the file. Without it, a volume
/// goes out only when its label is one of this product's disc labels (the
/// requested one among them) and none of the kept paths (the running
/// installer, the install folder) lies on it; the user's other disks and
/// sticks stay.
DiscChoice InstallerChooseDiscs(const std::vector<DiscVolume>& volumes, const ByteString& label,
                                const std::vector<ByteString>& productLabels, const std::vector<ByteString>& keep);

/// A link found in a message's text: its place in UTF-16 units and the
/// address it opens.
struct TextLink {
  size_t start;
  size_t length;
  ByteString url;
};

/// The links of the text's words (runs between white space and line ends):
/// a word with "://" whose scheme is http or https, one that starts with
/// "www." (opened as "http://" and the word) and a "mailto:" address. A
/// word's leading brackets and quotes and its trailing punctuation are not
/// part of it (a closing parenthesis stays when the word opens one); a host
/// must be ASCII letters, digits, '-' and '.' with a letter or digit after
/// every dot. Other schemes (file, javascript, ftp...) are never links.
std::vector<TextLink> InstallerFindLinks(const char16_t* text, size_t length);

/// Whether a link may be opened: http, https or mailto only, since the
/// texts come from outside the program.
bool InstallerIsOpenableLink(const char* url);

/// The error sheet's picture for a status level: "Message" for 0, 1 and 4
/// (the stop question), "Warning" for 2, "Error" for 3 and above 4.
const char* InstallerStatusIconName(int32_t level);

/// The error sheet's frames that grow with its texts, in points ({x, y,
/// width, height}, y from the bottom): the sheet's content, the message
/// field and the list's scroll view.
struct ErrorSheetFrames {
  double sheetHeight;
  double messageY, messageHeight;
  double listY, listHeight;
};
/// The frames for the texts' needed heights: the message field grows (or
/// shrinks) to its text plus 8 points keeping its top edge; the list takes
/// its text's height plus 8, at most 350; the sheet grows by both changes
/// but never below its minimum height plus the message's growth, and the
/// list keeps to the space that leaves.
ErrorSheetFrames InstallerResizeErrorSheet(const ErrorSheetFrames& current, double minimumSheetHeight,
                                           double messageTextHeight, double listTextHeight);
