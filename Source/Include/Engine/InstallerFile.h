// Plain disk files the engine reads and writes itself, opened through the
// archive library's file API so that they share its I/O stack, retries and
// error codes; and LineWriter, which writes text lines ending in "\r\n"
// through a 4,096-byte buffer.
//
// Every operation returns an InstallerStatus with a localised message. One
// object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Buffer.h"

class HZFile;

/// Heap bytes without inline storage (the whole-file reads fill it).
using ByteBuffer = Tessaril::Util::Buffer<0, uint8_t>;

class InstallerFile {
 public:
  InstallerFile() = default;
  ~InstallerFile();
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  /// Opens an existing plain disk file, for writing when allowed, else for
  /// reading only. Position 0.
  InstallerStatus Open(const ByteString& path);
  /// Opens an existing plain disk file for reading only, shared with other
  /// readers: a document read while it is open already (a page that
  /// overlays itself) opens again, where a writer's open excludes it on
  /// Windows. Position 0.
  InstallerStatus OpenForReading(const ByteString& path);
  /// Opens for writing the file that lies at exactly this path (a
  /// placeholder the install made), without the lookup Open makes. Position 0.
  InstallerStatus OpenInPlace(const ByteString& path);
  /// The open step of Open into a handle slot, without the state checks.
  InstallerStatus OpenPath(const ByteString& path, HZFile** handle);
  /// Opens the file's resource fork; on Windows always refused.
  InstallerStatus OpenRF(const ByteString& path);
  /// Creates the file, or truncates one that exists, for reading and writing.
  /// An open file is refused ("{File%sAlreadyOpenedAs%s}") rather than
  /// losing its handle.
  InstallerStatus Create(const ByteString& path);
  InstallerStatus Close();
  /// Reads exactly count bytes at the position; fewer is a media error.
  InstallerStatus Read(uint32_t count, void* buffer);
  InstallerStatus Overwrite(uint32_t count, const void* buffer);
  InstallerStatus Resize(uint32_t size);
  /// 0xFFFFFFFF and a warning for a file of 4 GiB or more.
  InstallerStatus GetFileSize(uint32_t* size);
  InstallerStatus SetFinderFlags(uint16_t flags);
  InstallerStatus SetTypeAndCreator(uint32_t type, uint32_t creator);

  bool IsOpen() const { return !path_.empty(); }
  /// The path in Windows form, or "<unknown>" when closed.
  ByteString GetPath() const { return IsOpen() ? path_ : ByteString("<unknown>"); }
  /// Releases the handle without a report; the file still counts as open.
  void ReleaseHandle();
  /// The archive library's handle; null while closed.
  HZFile* GetHandle() const { return handle_; }

 private:
  /// An open by the given call, without the lookup Open makes: refused while
  /// open, reported by the method's name when the call fails. Position 0.
  InstallerStatus OpenDirect(const ByteString& path, const char* method,
                             bool (*open)(const char* windows, HZFile** file));
  /// The error of a call on a file that is not open.
  static InstallerStatus NotOpen(const char* method, int32_t code = kActionFile);

  ByteString path_;           // Windows form; empty while closed
  HZFile* handle_ = nullptr;  // the archive library's handle; null while closed
};

/// Writes the bytes at the handle's position.
InstallerStatus OverwriteFileHandle(HZFile* handle, uint32_t count, const void* buffer);

/// Reads a whole disk file into the buffer; on failure the buffer is empty
/// (untouched when the file cannot be opened). Files of 4 GiB or more are
/// refused with the size warning.
InstallerStatus ReadFileIntoBuffer(const ByteString& path, ByteBuffer& buffer);

class LineWriter : public InstallerFile, public LineSink {
 public:
  LineWriter();
  ~LineWriter();

  /// Open, then the position moves to the end of the file.
  InstallerStatus OpenForAppend(const ByteString& path);
  /// Buffers the text; writes the buffer once it holds 4,096 bytes or more.
  InstallerStatus Write(const ByteString& text);
  InstallerStatus WriteLine(const ByteString& text) override;
  /// Writes the buffer; it is emptied whatever the result.
  InstallerStatus Flush();
  InstallerStatus Close();

 private:
  ByteString buffer_;  // bytes not yet written
};
