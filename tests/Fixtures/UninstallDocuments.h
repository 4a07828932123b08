// Golden Uninstall.xml documents: the exact bytes the writer must produce for
// the objects and lines the tests give it. They are written in Windows form;
// on macOS (the POSIX build) the same documents hold '/' wherever a path has
// '\', and no other backslash appears in them.
#pragma once

#include <string>

#include "Tessaril/Sys/Platform.h"

namespace UninstallDocuments {

/// A document (or part of one) in Windows form as this platform writes it:
/// the POSIX build has '/' for every '\\'.
inline std::string ForThisPlatform(std::string document) {
#if !TESSARIL_OS_WIN32
  for (char& c : document)
    if (c == '\\') c = '/';
#endif
  return document;
}

/// The one localisation entry of the full document: a value of markup, so
/// that its line holds hundreds of entities and is far longer than the 4,095
/// bytes a formatted line could hold.
inline const char* LongValueKey() { return "EulaText"; }
inline std::string LongValue() {
  std::string value;
  for (int i = 0; i < 400; ++i) value += "R&D <\"b\"> ";
  return value;
}
inline std::string LongValueLine() {
  std::string line = std::string("EulaText") + std::string(41, ' ') + " ";
  for (int i = 0; i < 400; ++i) line += "R&amp;D &lt;&quot;b&quot;&gt; ";
  return line;
}

/// Product "Tom & Jerry <Deluxe>"; three listed files and a skipped one,
/// three folders, two queued lines.
inline std::string Full() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<uninstall product=\"Tom &amp; Jerry &lt;Deluxe&gt;\">\r\n"
         "<localization>\r\n" +
         LongValueLine() +
         "\r\n"
         "</localization>\r\n"
         "<uninstall_file path=\"C:\\Games\\T&amp;J\\a\\save.dat\"  />\r\n"
         "<uninstall_file path=\"C:\\Games\\T&amp;J\\B\\Game.exe\"  />\r\n"
         "<uninstall_file path=\"C:\\Games\\T&amp;J\\Uninstall.xml\" type=\"defer\" />\r\n"
         "<uninstall_folder path=\"C:\\Games\\T&amp;J\\Mods\" type=\"recursive\" "
         "option_message=\"Remove &quot;Mods&quot; &amp; all?\" />\r\n"
         "<uninstall_folder path=\"C:\\Games\\T&amp;J\\Saves\" type=\"force_recursive\" />\r\n"
         "<uninstall_folder path=\"C:\\Games\\T&amp;J\\Shaders\" type=\"recursive\" />\r\n"
         "<uninstall_add_remove_programs product=\"Tom &amp; Jerry\" />\r\n"
         "<windows_firewall_remove_app executable=\"Game.exe\" />\r\n"
         "</uninstall>\r\n";
}

/// Product "Game", no localisation, no objects, no queued lines: the end tag
/// follows the localisation directly.
inline std::string Empty() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<uninstall product=\"Game\">\r\n"
         "<localization>\r\n"
         "</localization>\r\n"
         "</uninstall>\r\n";
}

}  // namespace UninstallDocuments
