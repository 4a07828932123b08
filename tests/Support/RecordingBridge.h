// A front end and a page runtime for the controller's and the pages' tests:
// every call is recorded in order (by name, with its main text), and the
// answers a user would give are set by the test. Threads run at once on the
// caller's thread unless the test keeps them, so that a test decides when a
// background thread runs. The headless controller's answers
// (Headless/HeadlessController.h) give what the engine asks.
//
// Link tessaril_recording_bridge instead of the headless front end: it sets
// its front end and page runtime as the program starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Controller/FrontEnd.h"

namespace TestSupport {

struct RecordingBridge {
  static RecordingBridge& Get();
  /// Forgets the calls and restores the default answers.
  void Reset();

  /// "Name" or "Name: text" per call, in order.
  std::vector<std::string> calls;
  /// Calls whose name starts with the prefix, in order.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
  bool Called(const std::string& call) const;

  // Answers.
  bool otherInstance = false;        // CheckSingleInstance
  bool defenderPresent = false;      // UpdateWindowsDefender
  int32_t textSheetButton = 1;       // InstallerShowTextSheet's callback
  const char* pathAnswer = nullptr;  // InstallerShowPathSheet's callback (null: cancelled)
  bool pathAnswerGiven = false;      // false: the sheet answers with its initial path
  InstallerStatus pageResult;        // InstallerLoadPage
  /// false: InstallerBeginThread keeps the thread (RunKeptThreads starts them).
  bool runThreadsAtOnce = true;

  /// What the progress display showed: in the sheet (its values and
  /// messages) and on the installing page (values, percent texts, and each
  /// step text as "format: text").
  std::vector<float> sheetValues;
  std::vector<std::string> sheetMessages;
  std::vector<float> pageValues;
  std::vector<std::string> percentTexts;
  std::vector<std::string> pageTexts;

  /// The threads begun while runThreadsAtOnce was false.
  struct Thread {
    InstallerThreadFunction function;
    void* argument;
  };
  std::vector<Thread> keptThreads;
  void RunKeptThreads();
};

}  // namespace TestSupport
