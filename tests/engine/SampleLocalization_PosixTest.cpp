// Every localisation key the programs ask for is in the sample's tables: the
// sources (Source/, macos/, Shared/) are read for the "{Key}" texts of their
// string literals, as FormatLocalized, LocalizedFormat, the sheets' titles
// and buttons and the menus take them, and each must be a key of the Windows
// sample's table (the engine's texts and SampleTexts::kInstaller) or, for
// the macOS application, of MacInstaller's (its own first). A key a table
// lacks would show as "<Key>" in the shipped sample.
//
// Literals that name other tables' symbols are left out where the code says
// so: the arguments of an Expand that is not the installer localisation's
// (product data, runtime symbols, page texts), of ProductNumber and of
// sscanf, and a few symbols that reach their table through a variable.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "GTest.h"
#include "SampleInstaller.h"
#include "SampleTexts.h"

namespace {

// Other tables' symbols whose texts reach their Expand through a variable:
// the tome names (Startup.cpp) and the instance name's formats of the
// product data (Installer.mm).
const std::set<std::string> kOtherSymbols = {"BootstrapPath", "CD0", "CD1", "CD2", "CD3", "CD4", "CD5",
                                             "ApplicationName", "ProductName"};

// Calls whose string arguments are not localisation keys.
const std::set<std::string> kOtherTables = {"ProductNumber", "sscanf"};

void ListSources(const std::string& folder, std::vector<std::string>& files) {
  DIR* directory = opendir(folder.c_str());
  ASSERT_NE(directory, nullptr) << folder;
  while (dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    if (entry->d_type == DT_DIR) {
      ListSources(path, files);
      continue;
    }
    for (const char* extension : {".cpp", ".h", ".mm"}) {
      const size_t size = std::char_traits<char>::length(extension);
      if (name.size() > size && name.compare(name.size() - size, size, extension) == 0) files.push_back(path);
    }
  }
  closedir(directory);
}

bool IsIdentifier(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The keys of one literal: "{" then the key's characters then "}".
void CollectKeys(const std::string& literal, std::set<std::string>& keys) {
  for (size_t open = literal.find('{'); open != std::string::npos; open = literal.find('{', open + 1)) {
    size_t end = open + 1;
    while (end < literal.size() && (IsIdentifier(literal[end]) || literal[end] == '%' || literal[end] == '.' ||
                                    literal[end] == '$'))
      ++end;
    if (end > open + 1 && end < literal.size() && literal[end] == '}') keys.insert(literal.substr(open + 1, end - open - 1));
  }
}

// The keys the file's string literals hold, outside comments and outside the
// arguments of calls on other tables.
std::set<std::string> KeysOfSource(const std::string& text) {
  std::set<std::string> keys;
  std::vector<bool> frames;  // per open parenthesis: its arguments are another table's
  bool pendingOther = false;  // the identifier before the next '(' names such a call
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    if (c == 'R' && i + 1 < n && text[i + 1] == '"' && (i == 0 || !IsIdentifier(text[i - 1]))) {
      // A raw literal: R"delimiter( ... )delimiter"
      const size_t open = text.find('(', i + 2);
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = text.find(close, open);
      if (end == std::string::npos) break;
      if (std::find(frames.begin(), frames.end(), true) == frames.end())
        CollectKeys(text.substr(open + 1, end - open - 1), keys);
      i = end + close.size();
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t end = i + 1;
      while (end < n && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      if (c == '"' && std::find(frames.begin(), frames.end(), true) == frames.end())
        CollectKeys(text.substr(i + 1, end - i - 1), keys);
      i = end + 1;
      continue;
    }
    if (IsIdentifier(c) && (i == 0 || !IsIdentifier(text[i - 1]))) {
      size_t end = i;
      while (end < n && IsIdentifier(text[end])) ++end;
      const std::string name = text.substr(i, end - i);
      size_t next = end;
      while (next < n && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
      if (next < n && text[next] == '(') {
        if (name == "Expand") {
          // Another table's, unless called on the installer localisation.
          const std::string receiver = "GetInstallerLocalization().";
          pendingOther = i < receiver.size() || text.compare(i - receiver.size(), receiver.size(), receiver) != 0;
        } else {
          pendingOther = kOtherTables.count(name) != 0;
        }
      }
      i = end;
      continue;
    }
    if (c == '(') {
      frames.push_back(pendingOther);
      pendingOther = false;
    } else if (c == ')' && !frames.empty()) {
      frames.pop_back();
    }
    ++i;
  }
  for (const std::string& symbol : kOtherSymbols) keys.erase(symbol);
  return keys;
}

struct Table {
  std::map<std::string, std::string> texts;  // key -> text
  std::vector<std::string> repeated;         // keys defined twice
};

// A table's "Key text" lines, as the symbol-table reader splits them.
void AddLines(const std::string& lines, Table& table) {
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find_first_of(" \t");
    const std::string key = line.substr(0, space);
    if (key.empty()) continue;
    if (table.texts.count(key)) table.repeated.push_back(key);
    table.texts[key] = space == std::string::npos ? std::string() : line.substr(line.find_first_not_of(" \t", space));
  }
}

// "" when the table holds every key with a text the engine uses (its
// conversions those of the key); else one line per fault.
std::string CheckTable(const Table& table, const std::map<std::string, std::string>& wanted) {
  std::string faults;
  for (const std::string& key : table.repeated) faults += "defined twice: " + key + "\n";
  for (const auto& entry : wanted) {
    const auto found = table.texts.find(entry.first);
    if (found == table.texts.end()) {
      faults += "missing: " + entry.first + " (asked for in " + entry.second + ")\n";
    } else if (FormatSignature(found->second.c_str()) != FormatSignature(entry.first.c_str())) {
      faults += "conversions differ from the key's: " + entry.first + " " + found->second + "\n";
    }
  }
  return faults;
}

TEST(SampleLocalizationTest, EveryKeyTheProgramsAskForIsInTheSampleTables) {
  const std::string root = TESSARIL_SOURCE_DIR;
  std::map<std::string, std::string> windows, macOS;  // key -> a file that asks for it
  size_t files = 0;
  for (const char* top : {"Source", "macos", "Shared"}) {
    std::vector<std::string> paths;
    ListSources(root + "/" + top, paths);
    for (const std::string& path : paths) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      const std::string relative = path.substr(root.size() + 1);
      const bool macOnly = relative.compare(0, 6, "macos/") == 0;
      const bool windowsOnly = relative.compare(0, 13, "Source/Win32/") == 0;
      for (const std::string& key : KeysOfSource(text.str())) {
        if (!macOnly) windows.emplace(key, relative);
        if (!windowsOnly) macOS.emplace(key, relative);
      }
      ++files;
    }
  }
  ASSERT_GT(files, 300u);
  // The scan finds what it must: keys of both kinds of call, and none of
  // the product data's symbols.
  EXPECT_EQ(windows.count("UnableToStartUp"), 1u);
  EXPECT_EQ(windows.count("Win32_DirectX%sRequiredFor%s"), 1u);
  EXPECT_EQ(macOS.count("Mac_MenuCut"), 1u);
  EXPECT_EQ(macOS.count("DiskIsTooFullFor%s"), 1u);
  for (const char* symbol : {"DisplayProductName", "LogFileName", "OriginalInstallPath", "AppendToInstallLocation"})
    EXPECT_EQ(windows.count(symbol) + macOS.count(symbol), 0u) << symbol;

  Table windowsTable;
  AddLines(SampleInstaller::kEngineTexts, windowsTable);
  AddLines(SampleTexts::kInstaller, windowsTable);
  EXPECT_EQ(CheckTable(windowsTable, windows), "") << "the Windows sample (tools/sample/SampleTexts.h)";
  Table macTable;
  AddLines(SampleInstaller::kEngineTexts, macTable);
  AddLines(SampleTexts::MacOS(), macTable);
  EXPECT_EQ(CheckTable(macTable, macOS), "") << "MacInstaller's sample (tools/sample/SampleTexts.h)";
}

}  // namespace
