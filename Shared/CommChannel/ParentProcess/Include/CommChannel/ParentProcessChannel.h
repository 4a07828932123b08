// The installer's client of the local message channel: when another program
// starts the installer and wants to follow it, the engine reports progress,
// texts (messages and errors with their Actions) and the final result to it,
// and asks it to acknowledge the result.
//
// The engine holds a pointer to a client and calls it only while the client
// is connected; a client that is not connected answers every call with false
// and sends nothing.
#pragma once

#include <cstdint>

#include "CommChannel/KXcc.h"
#include "Engine/InstallerStatus.h"

class ParentProcessChannel {
 public:
  /// Message codes.
  enum : uint16_t {
    kCodeAcknowledge = 0x7001,   // the parent's reply to an install result: 0 at offset 8 accepts
    kCodeInstallResult = 0x8002,
    kCodeProgress = 0x8003,
    kCodeText = 0x8004,
  };

  /// What the client tells the engine it reports for.
  class IEngine {
   public:
    virtual ~IEngine() = default;
    /// The parent went away during a progress report: cancel the install.
    virtual void CancelFromParent() = 0;
  };

  /// Starts the socket library and connects to the parent at host:port;
  /// null when the parent cannot be reached.
  static ParentProcessChannel* Open(IEngine* engine, uint16_t port, const char* host = "127.0.0.1");
  ~ParentProcessChannel() { Close(); }
  ParentProcessChannel(const ParentProcessChannel&) = delete;
  ParentProcessChannel& operator=(const ParentProcessChannel&) = delete;

  /// Sends a progress value and a second value. A failed send to a parent
  /// that has gone cancels the install (IEngine::CancelFromParent).
  bool SendProgress(int32_t value, int32_t secondValue);
  /// Sends the install result and waits for the parent's acknowledgement (at
  /// most the channel's request time-out); true only when it accepts.
  bool SendInstallResult(bool flag);
  /// Sends a text with its Action: the payload is the Action text, a NUL, the
  /// text and a NUL.
  bool SendText(const char* text, int32_t value, bool flag, const Action& action);
  /// Releases the reading thread's record, deletes the channel and ends the
  /// socket library's use; afterwards the client is not connected.
  void Close();

  bool IsConnected() const { return connected_; }
  /// The channel underneath, null once closed.
  CommChannel::CCommChannel* GetChannel() { return channel_; }

 private:
  explicit ParentProcessChannel(IEngine* engine) : engine_(engine) {}

  Tessaril::Thread::ThreadRecord* thread_ = nullptr;  // the channel's reading thread
  CommChannel::CCommChannel* channel_ = nullptr;      // owned; connecting role
  IEngine* engine_;                                    // told when the parent goes away
  bool connected_ = false;
  bool socketsStarted_ = false;                        // Close ends the socket library's use
};
