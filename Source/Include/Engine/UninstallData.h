// Uninstall.xml: the one document an install leaves for the game's
// uninstaller, listing the files and folders the install created (each with
// the attribute text of its UninstallInfo) and one line per change that is
// not a file, queued by the operations that made it (the installer state's
// uninstall lines).
//
// The document, CR LF after every line, UTF-8 without a byte-order mark,
// nothing indented:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <uninstall product="...">   GetUninstallProductName()
//   <localization>
//   one line per InstallerLocalization entry ("%-49s %s", escaped)
//   </localization>
//   <uninstall_file path="..." attributes />     files, ascending ignoring case
//   <uninstall_folder path="..." attributes />   then folders, likewise
//   the queued lines, in the order queued
//   </uninstall>
// Lines are joined, never formatted into a fixed buffer, so a long value is
// never cut inside an entity. On macOS the paths use '/' as separator.
#pragma once

#include <memory>

#include "Engine/ConflictManager.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerState.h"
#include "Engine/UninstallInfo.h"

class LineWriter;

/// Full paths of created objects, each with the uninstall info it was
/// planned with (null: the default), ordered ignoring case.
using UninstallObjects = ConflictManager::PathMap;

/// The product the uninstall data belong to (the document's product and, on
/// Windows, the name of their folder): "{ProductName}" of the product data,
/// else its display name, so that a product that names itself only by
/// DisplayProductName never gets an unnamed uninstall folder.
ByteString GetUninstallProductName();

/// The file lines, then the folder lines, of every listed object; every
/// write is tried, the worst status returned.
InstallerStatus WriteUninstallObjects(LineWriter& writer, const UninstallObjects& files,
                                      const UninstallObjects& folders);
/// The whole document (see above) into an open writer.
InstallerStatus WriteUninstallDocument(LineWriter& writer, const UninstallObjects& files,
                                       const UninstallObjects& folders, const InstallerState::LineList& lines);

/// Notes a document the install has written (at the path the commit gives
/// it), for WithdrawUninstallFile.
void RememberUninstallDocument(const ByteString& path);
/// Drops the file's line from every Uninstall.xml this install has written
/// (a file the install planned but could not make, as a shortcut whose link
/// failed); each document is rewritten in place. Success when there is
/// nothing to drop.
InstallerStatus WithdrawUninstallFile(const ByteString& path);

/// What the operations on Uninstall.xml share: the path below the current
/// target path, the size planned for the document, and the document's own
/// registration, which lists it with the type defer.
class UninstallDocumentOperation : public FileOperation {
 public:
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;

  const ByteString& GetPath() const { return path_; }
  /// The attribute `path`, symbols expanded.
  InstallerStatus SetPathAttribute(const char* value);

 protected:
  UninstallDocumentOperation();
  /// "Path not specified" with the class's tag when the path is empty.
  InstallerStatus ValidatePath(const char* tag) const;
  ByteString FullPath() const;
  /// FullPath, refused when the path leaves the target's folder.
  [[nodiscard]] InstallerStatus ResolveFullPath(ByteString& path) const;
  /// Plans the document's file in the current pass.
  InstallerStatus RegisterDocument();

 private:
  ByteString path_;          // symbols expanded; relative to the target path
  UninstallInfo uninstall_;  // the document's own entry: defer
};

/// `create_uninstall_data`: writes a new Uninstall.xml at its path below the
/// current target path, listing itself with the type defer.
class CreateUninstallData : public UninstallDocumentOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;
};
