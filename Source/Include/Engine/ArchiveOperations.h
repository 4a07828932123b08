// The `archive` and `disc` elements of the install script.
//
// OpenArchive (the start of `archive`) opens a Kavex archive while
// "executing", checks its signature when the element asks for one, and
// pushes it on the installer state's stack of its input channel, where the
// repack operations inside the element look for their input files;
// CloseArchive (the end tag) pops and closes it again. Every OpenArchive
// pushes exactly one entry, the archive or a placeholder (handle 0), so that
// its end tag always pops what its start pushed: a placeholder stands for an
// optional archive that is missing, and for an archive that could not be
// opened or whose signature did not verify, whose files must never be
// installed.
//
// RequestCD (the start of `disc`) finds the disc by its volume label and
// check file, takes its content from beside the installer, or asks the user
// to insert it, and makes its folder the current source path; CloseCD (the
// end tag) clears the source path.
//
// All four run on the install thread with the job pipeline idle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Engine/FileOperation.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/Sys/Platform.h"

/// The storage of a script or patch archive: read, shared for reading and
/// writing, must exist; the Windows body also asks for the unbuffered layer.
#if TESSARIL_OS_WIN32
constexpr uint32_t kScriptArchiveStorageFlags = Tessaril::File::kOpenExisting | Tessaril::File::kOpenShareWrite |
                                                Tessaril::File::kOpenShareRead | Tessaril::File::kOpenRead;
#else
constexpr uint32_t kScriptArchiveStorageFlags =
    Tessaril::File::kOpenExisting | Tessaril::File::kOpenShareRead | Tessaril::File::kOpenRead;
#endif

class OpenArchive : public FileOperation {
 public:
  /// Where the path is taken from.
  enum : int32_t {
    kOriginSource = 0,     // `disc`, `source`: the current source path
    kOriginTarget = 1,     // the current target path
    kOriginInstaller = 2,  // the bootstrap folder
    kOriginBundle = 3,     // the bootstrap folder; on macOS the bundle's resources
    kOriginRoot = 4,       // none: the path as it stands
  };

  using Bytes = std::vector<uint8_t, Tessaril::Memory::AllocSTL<uint8_t>>;

  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  /// An empty path or a channel outside 0..7 is an error.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;

  // The attribute handlers (values already expanded where the element
  // expands them).
  InstallerStatus SetPath(const char* value);
  InstallerStatus SetView(const char* value);
  InstallerStatus SetOrigin(const char* value);
  InstallerStatus SetChannel(const char* value);
  /// "modulus/exponent/text": hexadecimal key bytes and the signed text.
  InstallerStatus SetSignature(const char* value);
  InstallerStatus SetOptional(const char* value);

  const Bytes& GetKeyModulus() const { return modulus_; }
  const Bytes& GetKeyExponent() const { return exponent_; }
  const ByteString& GetSignedText() const { return signedText_; }
  int32_t GetChannel() const { return channel_; }

 private:
  /// The folder of the origin followed by the path; refused when the path
  /// leaves that folder.
  [[nodiscard]] InstallerStatus ResolvePath(ByteString& path) const;
  InstallerStatus OpenAndPush(bool optional);
  /// The archive's weak signature, else its strong one.
  bool Authenticate(HZArchive archive) const;

  ByteString path_;
  ByteString view_;
  int32_t origin_ = kOriginSource;
  int32_t channel_ = 0;
  bool signatureWanted_ = false;
  bool optional_ = false;
  Bytes modulus_;        // empty: the library's key
  Bytes exponent_;
  ByteString signedText_;
};

class CloseArchive : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
};

class RequestCD : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  /// A name, and a check file or a title, are required.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;

  InstallerStatus SetCheckFile(const char* value);
  InstallerStatus SetTitle(const char* value);
  InstallerStatus SetName(const char* value);

 private:
  ByteString checkFile_;  // `with_file`
  ByteString title_;      // `with_title`: the disc's volume label
  ByteString name_;       // `name`: the disc's name for the user
};

class CloseCD : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
};
