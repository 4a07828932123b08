// Private header of the POSIX file layer (File_MacOSX.cpp): the table of
// system calls the layer makes. Only the layer and its tests include it.
//
// Every system call of the layer goes through PosixCalls(), so that a test
// can make one fail (a full disk, an fsync that reports EIO, a refused
// rename) without touching layer code. Tests replace entries and put the
// defaults back (ResetPosixCalls) before they return.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include "Compat/CopyFile.h"

namespace System_File {

/// The system calls of the layer, one pointer per function. open takes its
/// mode always (the variadic form cannot be replaced by a plain function).
struct PosixFileCalls {
  int (*open)(const char* path, int flags, mode_t mode);                 // Open
  int (*close)(int fd);                                                  // Close, Open
  ssize_t (*read)(int fd, void* buffer, size_t count);                   // Read
  ssize_t (*write)(int fd, const void* buffer, size_t count);            // Write
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);    // ReadAt
  ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);  // WriteAt
  off_t (*lseek)(int fd, off_t offset, int whence);                      // positions
  int (*ftruncate)(int fd, off_t size);                                  // SetEndOfFile, copies
  int (*fsync)(int fd);                                                  // Flush
  int (*fileControl)(int fd, int request, intptr_t argument);            // F_FULLFSYNC, F_NOCACHE, ...
  int (*fstat)(int fd, struct stat* status);                             // information of an open file
  int (*stat)(const char* path, struct stat* status);                    // kinds, information
  int (*lstat)(const char* path, struct stat* status);                   // walks, moves
  int (*statvfs)(const char* path, struct statvfs* volume);              // GetFreeSpace
  int (*futimens)(int fd, const struct timespec times[2]);               // SetFileInfo
  int (*chmod)(const char* path, mode_t mode);                           // SetFileInfo, folders
  int (*mkdir)(const char* path, mode_t mode);                           // CreateDirectory
  int (*rmdir)(const char* path);                                        // RemoveDirectory
  int (*unlink)(const char* path);                                       // Delete, temporary files
  int (*rename)(const char* from, const char* to);                       // Move
  int (*flock)(int fd, int operation);                                   // the lock on open, TryLockExclusive
  int (*chdir)(const char* path);                                        // SetWorkingDirectory
  char* (*getcwd)(char* buffer, size_t size);                            // working folder
  DIR* (*opendir)(const char* path);                                     // ProcessDirFast
  struct dirent* (*readdir)(DIR* directory);                             // ProcessDirFast
  int (*closedir)(DIR* directory);                                       // ProcessDirFast
  char* (*realpath)(const char* path, char* resolved);                   // links in walks
  int (*fcopyfile)(int from, int to, copyfile_state_t state, copyfile_flags_t flags);  // Copy
  int (*syncfs)(int fd);  // FlushVolumes; null where the system has no flush of a whole volume that reports errors
  int (*startWriteBack)(int fd);  // FillEmptyFile without a flush: null where the system cannot start it alone
  int (*mknod)(const char* path, mode_t mode, dev_t device);  // CreateEmptyFile: null where only privileged
                                                             // callers may make a regular file with it
};

/// The live table.
PosixFileCalls& PosixCalls();
/// Puts every entry back to the real system call.
void ResetPosixCalls();

}  // namespace System_File
