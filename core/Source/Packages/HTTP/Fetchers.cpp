// The general-purpose download callbacks: text collectors and the file fetcher.
#include "Tessaril/URL/Fetchers.h"

#include "Tessaril/String.h"

namespace Tessaril {
namespace URL {

// Collects downloaded bodies in memory or writes them to disk, and lets a thread wait for the end
// of a transfer. The HTTP client pushes chunks through OnData, where a false result stops the
// transfer, and then reports the end through OnComplete. The text and file fetchers settle their
// results there before they signal, so a woken thread reads final values. The file fetcher writes
// to a .part file beside the target and swaps it in only after a successful end.
BlockingCallback::BlockingCallback() { Lock::EventCreate(&done_); }

BlockingCallback::~BlockingCallback() { Lock::EventClose(&done_); }

void BlockingCallback::WaitForCompletion() { (void)Lock::EventWaitForever(&done_); }

void BlockingCallback::Complete(DownloadStatus status) {
  status_ = status;
  Lock::EventSignal(&done_);
}

}  // namespace URL
}  // namespace Tessaril

namespace {

void AppendBytes(Tessaril::Sys::String* text, const void* bytes, int32_t count) {
  if (bytes && count > 0) text->append(static_cast<const char*>(bytes), size_t(count));
}

}  // namespace

namespace Vantor {

// A null name becomes an empty string, and the bytes go to the fetcher's own text_ unless target_
// is pointed elsewhere.
TextFetcher::TextFetcher(const char* name, Tessaril::Lock::Event* event, uint32_t userData)
    : callerEvent_(event), userData_(userData), name_(name ? name : ""), target_(&text_) {}

bool TextFetcher::OnData(const void* bytes, int32_t count) {
  AppendBytes(target_, bytes, count);
  return true;
}

void TextFetcher::OnComplete(Tessaril::URL::DownloadStatus status) {
  // 204 means No Content, so a successful answer of that kind leaves the target empty, whatever it
  // held before.
  if (status == Tessaril::URL::kDownloadOk && httpCode_ == 204) target_->clear();
  status_ = status;
  if (callerEvent_) Tessaril::Lock::EventSignal(callerEvent_);
  Complete(status);
}

FileFetcher::FileFetcher(const char* path, bool createFolder, Tessaril::Lock::Event* event, uint32_t userData)
    : callerEvent_(event), userData_(userData), createFolder_(createFolder), path_(path ? path : "") {}

// An open file here means OnComplete never ran, because that sets file_ to null; the partial
// download is then closed and removed.
FileFetcher::~FileFetcher() {
  if (file_) {
    (void)Tessaril::File::Close(file_);
    (void)Tessaril::File::Delete(TemporaryPath(path_).c_str());
  }
}

Tessaril::Sys::String FileFetcher::TemporaryPath(const Tessaril::Sys::String& path) { return path + ".part"; }

bool FileFetcher::Refuse() {
  writing_ = false;
  return false;
}

bool FileFetcher::OpenTarget() {
  // The folder: everything up to and including the last separator.
  const char* name = Tessaril::String::FindFileName(path_.c_str());
  // FindFileName points into path_, so the difference is the length of the folder part. A bare
  // file name gives 0 and skips the folder check.
  const size_t folderLength = size_t(name - path_.c_str());
  if (folderLength >= Tessaril::File::kPathBufferSize) return false;
  if (folderLength > 0) {
    const Tessaril::Sys::String folder(path_, 0, folderLength);
    if (Tessaril::File::GetPathKind(folder.c_str()) != Tessaril::File::kPathDirectory) {
      if (!createFolder_ || !Tessaril::File::CreateDirectoryEx(folder.c_str(), false, true)) return false;
    }
  }
  return Tessaril::File::Open(TemporaryPath(path_).c_str(),
                              Tessaril::File::kOpenRead | Tessaril::File::kOpenWrite |
                                  Tessaril::File::kOpenCreateAlways,
                              &file_);
}

bool FileFetcher::OnData(const void* bytes, int32_t count) {
  writing_ = true;
  if (path_.empty()) return Refuse();
  if (!file_ && !OpenTarget()) {
    // Nulled so that neither OnComplete nor the destructor closes a handle that was never opened.
    file_ = nullptr;
    return Refuse();
  }
  // Tested after the open, so an empty chunk still creates the file.
  if (count <= 0) return true;
  if (progress_) {
    bytesSoFar_ += count;
    progress_(bytesSoFar_, contentLength_);
  }
  if (!Tessaril::File::WriteCount(file_, bytes, uint32_t(count))) return Refuse();
  if (!progress_) bytesSoFar_ += count;
  return true;
}

void FileFetcher::OnComplete(Tessaril::URL::DownloadStatus status) {
  if (file_) {
    const Tessaril::Sys::String temporary = TemporaryPath(path_);
    // A failed close counts as a failed download, even when the transfer itself reported success.
    bool kept = Tessaril::File::Close(file_);
    file_ = nullptr;
    if (status == Tessaril::URL::kDownloadOk && kept) {
      // The finished body replaces the target only now.
      if (Tessaril::File::GetPathKind(path_.c_str()) == Tessaril::File::kPathFile)
        kept = Tessaril::File::Delete(path_.c_str());
      kept = kept && Tessaril::File::Move(temporary.c_str(), path_.c_str());
      // Changing the status here makes the check below delete the temporary file and the last step
      // clear the path.
      if (!kept) status = Tessaril::URL::kDownloadFailed;
    }
    if (status != Tessaril::URL::kDownloadOk) (void)Tessaril::File::Delete(temporary.c_str());
  }
  // After a failure path_ is empty, so a later OnData refuses at once.
  if (status != Tessaril::URL::kDownloadOk) path_.clear();
  status_ = status;
  if (callerEvent_) Tessaril::Lock::EventSignal(callerEvent_);
  Complete(status);
}

}  // namespace Vantor

HttpPostCallback::HttpPostCallback(const Tessaril::Sys::String& body, uint32_t timeoutMs)
    : timeoutMs_(timeoutMs), body_(body) {}

bool HttpPostCallback::OnData(const void* bytes, int32_t count) {
  if (count > 0) {
    AppendBytes(&response_, bytes, count);
    responseSize_ += uint32_t(count);
  }
  return true;
}

namespace System_Streaming {

HttpCallback::HttpCallback() { response_.reserve(1024); }

bool HttpCallback::OnData(const void* bytes, int32_t count) {
  if (count > 0) {
    AppendBytes(&response_, bytes, count);
    responseSize_ += uint32_t(count);
  }
  return true;
}

// Also puts the time limit back to 60 seconds, so a different limit has to be set again after this
// call.
void HttpCallback::Reset() {
  response_.clear();
  responseSize_ = 0;
  status_ = Tessaril::URL::kDownloadOk;
  timeoutMs_ = 60000;
}

}  // namespace System_Streaming
