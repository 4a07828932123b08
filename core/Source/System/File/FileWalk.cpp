// Folder walks built on ProcessDirFast: the tree deletion, the walk that
// visits sub-folders after their folder was read, and the wildcard match.
//
// The deletion never leaves its tree: a symbolic link or junction inside it
// is removed itself, whatever it points at, and never entered.
#include <cctype>

#include <vector>

#include "Tessaril/File.h"
#include "Tessaril/Sys/Allocator_STL.h"

namespace Tessaril {
namespace File {

namespace {

struct DeleteContext {
  bool success;          // every removal so far succeeded
  bool resetAttributes;  // clear read-only before deleting a file
};

bool DeleteInFolder(const char* folder, DeleteContext* context);

bool DeleteEntry(const WalkEntry* entry) {
  auto* context = static_cast<DeleteContext*>(entry->user);
  Sys::String path(entry->folder);
  path += entry->name;
  bool removed;
  if (entry->isLink) {
    // A link to a folder is a folder on Windows (RemoveDirectory removes
    // the link) and a file on POSIX (Delete unlinks it).
    removed = Delete(path.c_str()) || RemoveDirectory(path.c_str());
  } else if (entry->isFolder) {
    path += '/';
    removed = DeleteInFolder(path.c_str(), context) && RemoveDirectory(path.c_str());
  } else {
    if (context->resetAttributes) (void)ResetAttributes(path.c_str());
    removed = Delete(path.c_str());
  }
  if (!removed) context->success = false;
  return true;  // go on with the other entries
}

// `folder` ends in a separator.
bool DeleteInFolder(const char* folder, DeleteContext* context) {
  bool listed = ProcessDirFastOnStack(FileStack::BorrowDefault(), folder, context, DeleteEntry,
                                      kWalkLinksUnresolved);
  return listed && context->success;
}

char FirstSeparator(const char* path) {
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') return *p;
  }
  return '\\';
}

int Lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

bool MatchFrom(const char* name, const char* pattern) {
  for (;;) {
    if (!*pattern) return !*name;
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (!*pattern) return true;
      if (*pattern != '?' && *pattern != '\\') {
        while (*name && Lower(*name) != Lower(*pattern)) ++name;
        if (!*name) return false;
      }
      for (; *name; ++name) {
        if (MatchFrom(name, pattern)) return true;
      }
      return false;
    }
    if (!*name) return false;
    if (*pattern != '?') {
      // A backslash takes the next character literally; at the end it is itself.
      if (*pattern == '\\' && pattern[1]) ++pattern;
      if (Lower(*name) != Lower(*pattern)) return false;
    }
    ++name;
    ++pattern;
  }
}

struct FoldersLastContext {
  void* user;              // the caller's user value
  WalkCallback callback;   // the caller's callback
  std::vector<Sys::String, Memory::AllocSTL<Sys::String>> folders;  // sub-folders, in walk order
};

bool FoldersLastEntry(const WalkEntry* entry) {
  auto* context = static_cast<FoldersLastContext*>(entry->user);
  if (entry->isFolder) {
    context->folders.emplace_back(entry->name);
    return true;
  }
  WalkEntry forward = *entry;
  forward.user = context->user;
  return context->callback(&forward);
}

}  // namespace

bool DeleteDirectoryContents(const char* folder, bool resetAttributes) {
  if (!folder || GetPathKind(folder) != kPathDirectory) return false;
  Sys::String path(folder);
  char last = path.empty() ? 0 : path.back();
  if (last != '/' && last != '\\') path += FirstSeparator(folder);
  DeleteContext context{true, resetAttributes};
  return DeleteInFolder(path.c_str(), &context);
}

bool RemoveDirectoryTree(const char* folder, bool resetAttributes) {
  return DeleteDirectoryContents(folder, resetAttributes) && RemoveDirectory(folder);
}

bool ProcessDirFoldersLast(const char* folder, void* user, WalkCallback callback,
                           uint32_t includeFlag) {
  if (!folder || !callback) return false;
  FoldersLastContext context{user, callback, {}};
  if (!ProcessDirFast(folder, &context, FoldersLastEntry, includeFlag)) return false;
  for (const Sys::String& name : context.folders) {
    WalkEntry entry{folder, name.c_str(), user, 1, 0};
    if (!callback(&entry)) return false;
  }
  return true;
}

bool MatchWildcard(const char* name, const char* pattern) {
  if (!name || !pattern) return false;
  return MatchFrom(name, pattern);
}

}  // namespace File
}  // namespace Tessaril
