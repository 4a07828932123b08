// The newest "Base<N>" folder below a product's versions folders: the folder
// names are matched with PCRE, the candidates handed to the caller's test.
#include <pcre.h>

#include <cstdio>
#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Version/ComponentLocator.h"
#include "Version/ProductBlueprints.h"

namespace Version {

namespace {

// "(\d+)*" nests two repeats: a long run of digits followed by something
// else can take exponentially many steps to refuse. Folder names are short,
// but the match limit keeps a hostile one from stalling the walk.
constexpr unsigned long kMatchLimit = 100000;

/// One versions folder's walk.
struct BaseFolderWalk {
  pcre* expression;      // "^Base(\d+)*$", caseless
  pcre_extra* extra;     // the match limit
  const char* folder;    // the versions folder on disk
  BaseFolderTest test;   // the caller's test
  const void* argument;  // its argument
  bool found = false;    // a number was collected
  int32_t largest = 0;   // the largest number collected
};

/// The number of a base folder's name; false when the name is no base
/// folder's or its number does not fit 31 bits.
bool ReadBaseNumber(const BaseFolderWalk& walk, const char* name, int32_t* number) {
  int captures[6];
  const int length = static_cast<int>(std::strlen(name));
  const int matched = pcre_exec(walk.expression, walk.extra, name, length, 0, 0, captures, 6);
  if (matched < 1) return false;
  int64_t value = 0;
  if (matched >= 2)
    for (int i = captures[2]; i < captures[3]; ++i) {
      value = value * 10 + (name[i] - '0');
      if (value > INT32_MAX) return false;
    }
  *number = static_cast<int32_t>(value);
  return true;
}

bool OnVersionsEntry(const Tessaril::File::WalkEntry* entry) {
  auto* walk = static_cast<BaseFolderWalk*>(entry->user);
  int32_t number = 0;
  if (!entry->isFolder || !ReadBaseNumber(*walk, entry->name, &number)) return true;
  char path[Tessaril::File::kPathBufferSize + 1];
  if (!Tessaril::String::JoinPath(path, sizeof path, walk->folder, entry->name) || !walk->test(path, walk->argument))
    return true;
  if (!walk->found || number > walk->largest) walk->largest = number;
  walk->found = true;
  return true;
}

}  // namespace

const std::vector<const char*>& GetVersionsFolders(int32_t variant) {
  static const std::vector<const char*> kTest = {"Test/Versions", "Versions"};
  static const std::vector<const char*> kNormal = {"Versions"};
  return variant == 3 ? kTest : kNormal;
}

bool FindLatestBaseFolder(const RegistryValue& installPath, String* folder, int32_t variant, BaseFolderTest test,
                          const void* argument) {
  folder->clear();
  const char* error = nullptr;
  int errorOffset = 0;
  pcre* expression = pcre_compile("^Base(\\d+)*$", PCRE_CASELESS, &error, &errorOffset, nullptr);
  if (!expression) return false;  // no entry can be matched
  pcre_extra extra = {};
  extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit = kMatchLimit;
  extra.match_limit_recursion = kMatchLimit;
  bool found = false;
  for (const char* versions : GetVersionsFolders(variant)) {
    String install;
    if (!installPath.Read(&install)) continue;
    char path[Tessaril::File::kPathBufferSize + 1];
    if (install.size() > Tessaril::File::kPathBufferSize ||
        !Tessaril::String::JoinPath(path, sizeof path, install.c_str(), versions))
      continue;
    BaseFolderWalk walk{expression, &extra, path, test, argument};
    (void)Tessaril::File::ProcessDirFast(path, &walk, OnVersionsEntry);
    if (!walk.found) continue;
    char base[32];
    std::snprintf(base, sizeof base, "Base%d", walk.largest);
    char result[Tessaril::File::kPathBufferSize + 1];
    if (!Tessaril::String::JoinPath(result, sizeof result, versions, base)) continue;
    folder->assign(result);
    found = true;
    break;
  }
  pcre_free(expression);
  return found;
}

bool FindLatestBaseFolder(String* folder, int32_t variant, BaseFolderTest test, const void* argument) {
  return FindLatestBaseFolder(GetF2RegistryValue(), folder, variant, test, argument);
}

}  // namespace Version
