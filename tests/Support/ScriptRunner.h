// Runs a small install script through the real parser and the phase runner:
// the script's elements are written inside a <script> root (which stands in
// for the install's own elements), parsed into an operation list and run
// through the install flow's phases, in their order, until one stops.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Controller/InstallerEngine.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"

namespace TestSupport {

class ScriptRunner {
 public:
  /// The script file goes into folder (a scratch folder of the test).
  explicit ScriptRunner(const std::string& folder)
      : path_(ToWindowsPath((folder + "/InstallerFileList.xml").c_str())) {}

  /// Parses the elements; the parse's worst status.
  InstallerStatus Parse(const std::string& elements) {
    operations_.Clear();
    const std::string script = "<script>" + elements + "</script>";
    InstallerFile file;
    InstallerStatus status = file.Create(path_);
    if (!status.IsFatal()) status = file.Overwrite(static_cast<uint32_t>(script.size()), script.data());
    status.Merge(file.Close());
    if (status.IsFatal()) return status;
    GetSymbols().ResetToLoaded();
    Parser parser(operations_);
    return parser.Load(path_);
  }

  /// Runs the phases from validation up to the last one named (1 validation
  /// ... 6 postflight) and stops at the first that fails; the number of
  /// phases that went through. The listed results are in errors.
  int Run(int lastPhase = 6) {
    errors.clear();
    int done = 0;
    while (done < lastPhase) {
      if (beforePhase) beforePhase();
      if (!RunInstallPhase(done, operations_, errors)) break;
      ++done;
      if (afterPhase && !afterPhase(done)) break;
    }
    return done;
  }

  /// The messages of the listed results.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const InstallerStatus& status : errors) messages.push_back(status.message.c_str());
    return messages;
  }

  /// Every phase runs with the target folder (a path ending in '\\').
  void SetTargetForEveryPhase(const ByteString& target) {
    beforePhase = [target] { GetInstallerState().SetPath(InstallerState::kTargetPath, target); };
  }

  FileOperationList& Operations() { return operations_; }
  FileOperationList::Errors errors;
  /// Called before every phase: it stands in for the scope operations that
  /// set the folders up (the end of each phase clears them).
  std::function<void()> beforePhase;
  /// Called after every phase that went through with its number (1 ... 6):
  /// the install's steps between phases (the placeholders after the conflict
  /// check, the commit after the executing phase); false stops the run there.
  std::function<bool(int)> afterPhase;

 private:
  class Parser : public FileListParser {
   public:
    using FileListParser::FileListParser;
    InstallerStatus Load(const ByteString& path) { return LoadXMLFromFile(path); }

   protected:
    InstallerStatus StartElement(const char* name, const char** attributes) override {
      return std::string(name) == "script" ? InstallerStatus() : FileListParser::StartElement(name, attributes);
    }
    InstallerStatus EndElement(const char* name) override {
      return std::string(name) == "script" ? InstallerStatus() : FileListParser::EndElement(name);
    }
  };

  ByteString path_;
  FileOperationList operations_;
};

}  // namespace TestSupport
