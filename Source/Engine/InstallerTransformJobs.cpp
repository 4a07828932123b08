// The jobs that change a file's bytes between its read and its write.
#include <cstring>

#include "Engine/InstallerJobs.h"
#include "Engine/InstallerOgg.h"
#include "Engine/KVXArchive.h"
#include "Engine/PatchApply.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

constexpr uint32_t kOpenStoredBytes = 0x400;  // the stored bytes, not decoded

// The media error of a transform, or (tolerated) its warning line.
void ReportTransformFailure(StepReport& job, HZFile* file, const char* warning, const char* error) {
  const ByteString name = HZFile::GetName(file);
  const ByteString windowsName = ToWindowsPath(name);
  if (InstallerJob::IsTolerated()) {
    job.LogAndDetach(FormatString(warning, int(GetLastErrorCode()), windowsName.c_str()));
    return;
  }
  job.ReportFailure(InstallerStatus::ErrorWithAction(
      FormatLocalized(error, int(GetLastErrorCode()), windowsName.c_str(), GetPathRootOrUnknown(name).c_str()),
      Action(kActionFile, "")));
}

// Makes a memory stream the source of the file; `record` null: the stream
// owns growing bytes of its own. *memory keeps a handle on the stream when
// asked for.
bool AttachMemorySource(HZFile* file, KvxMemoryBuffer* record, HZFile** memory) {
  HZFile* unit = nullptr;
  const bool ok = ZFileOpenMemoryIOUnit(record, &unit) && HZFile::SetSource(file, unit, 0);
  if (ok && memory)
    *memory = unit;
  else
    (void)HZFile::Release(unit);
  return ok;
}

}  // namespace

void DecompressJob::SetStoredSource(const ByteString& name, HZArchive archive, const uint8_t digest[16]) {
  // Found by a search of every archive, the name might find another file.
  if (archive.IsNull()) return;
  storedName_ = name;
  storedArchive_ = archive;
  if (digest)
    std::memcpy(storedDigest_, digest, sizeof storedDigest_);
  else
    std::memset(storedDigest_, 0, sizeof storedDigest_);
}

bool DecompressJob::ReadStoredAgain(JobBuffer& stored, const StoredSource& again) {
  // A view of the mapped archive is read again as any read is, through the
  // file layer, into bytes of its own.
  if (!stored.MakeOwned()) return false;
  HZFile* raw = nullptr;
  if (KVXFile::OpenFromArchive(again.name, again.archive, again.digest, kOpenStoredBytes, &raw).level >
      InstallerStatus::kNotice)
    return false;
  uint32_t done = 0;
  const bool read = ZFileGetFileCompressedSize(raw) == int64_t(stored.Size()) &&
                    (stored.Size() == 0 || ZFileReadFile(raw, stored.Data(), stored.Size(), &done)) &&
                    done == stored.Size();
  (void)HZFile::Release(raw);
  return read;
}

bool DecompressJob::ExecuteStep() {
  HZFileJobData* source = InputAs<HZFileJobData>(0);
  Tessaril::Jobs::RefPtr<JobBuffer> plain;
  const bool flush = !outputFile_.empty() && !Tessaril::File::CanFlushVolumes();
  const bool decoded = Decode(*this, source ? source->GetFile() : nullptr, InputAs<JobBuffer>(1), outputFile_, flush,
                              StoredSource{storedName_, storedArchive_, storedDigest_}, &plain);
  if (decoded) SetOutput(plain.Get());
  // The handle reads through the record above and is of no further use:
  // it goes now, not with the job, and so do the stored bytes.
  if (source) source->Reset(nullptr);
  SetInput(1, nullptr);
  return decoded;
}

bool DecompressJob::Decode(StepReport& report, HZFile* file, JobBuffer* stored, const ByteString& outputFile,
                           bool flush, const StoredSource& again, Tessaril::Jobs::RefPtr<JobBuffer>* plain) {
  bool decoded = false;
  ReadRetry retry;
  bool reopen = false;
  // A decode that fails may have been given damaged bytes: they are read
  // again, as the read job retries a failed read.
  while (file && stored) {
    KvxMemoryBuffer record = {stored->Size(), stored->Data()};
    const bool attached = AttachMemorySource(file, &record, nullptr);
    const int64_t size = HZFile::GetSize(file);
    if (!attached || size < 0 || size > 0xFFFFFFFF) break;
    // Bytes that go into the file here are given back at once.
    Tessaril::Jobs::RefPtr<JobBuffer> output(outputFile.empty()
                                                 ? new JobBuffer(static_cast<uint32_t>(size), nullptr)
                                                 : new JobBuffer(static_cast<uint32_t>(size), JobBuffer::kBrief));
    if (!output->IsAllocated()) break;
    uint32_t done = 0;
    decoded = size == 0 || (ZFileSetFilePointer(file, 0, 0) == 0 &&
                            ZFileReadFile(file, output->Data(), output->Size(), &done) && done == output->Size());
    // Pages of the mapped archive that went away read as zeros: whatever
    // they decoded to is not the file.
    if (stored->IsViewDamaged()) decoded = false;
    if (decoded) {
      // Flushed on this thread while the file is open, where the commit
      // would flush each file on fewer threads; where it flushes whole
      // volumes instead, that flush covers this file too.
      if (!outputFile.empty()) {
        output->SetFilled(Tessaril::File::FillEmptyFile(outputFile.c_str(), output->Data(), output->Size(), flush),
                          flush);
        output->GiveUpFilledBytes();
      }
      *plain = output;
      break;
    }
    if (again.name.empty() || retry.Next(InstallerStatus(), false, &reopen) != ReadRetry::kRetry ||
        !ReadStoredAgain(*stored, again))
      break;
  }
  if (!decoded)
    ReportTransformFailure(report, file, "WARNING: error %d decompressing %s from disk ",
                           "{MediaError%dReading%sonDisk%s} : DecompressJob::Execute()");
  return decoded;
}

bool CompressJob::ExecuteStep() {
  HZFileJobData* compressor = InputAs<HZFileJobData>(0);
  JobBuffer* plain = InputAs<JobBuffer>(1);
  HZFile* stream = compressor ? compressor->GetFile() : nullptr;
  if (stream && plain) {
    // The stored form goes to a memory stream that grows as it is written:
    // data that does not compress, with its sector table, is larger than
    // the plain length.
    HZFile* memory = nullptr;
    bool ok = ZFileSetFileSize(stream, plain->Size()) && AttachMemorySource(stream, nullptr, &memory) &&
              ZFileWriteFile(stream, plain->Data(), plain->Size());
    const int64_t storedSize = HZFile::GetFileCompressedSize(stream);
    ok = ok && storedSize >= 0 && storedSize <= 0xFFFFFFFF;
    if (ok) {
      Tessaril::Jobs::RefPtr<JobBuffer> output(new JobBuffer(static_cast<uint32_t>(storedSize), stream));
      uint32_t done = 0;
      ok = output->IsAllocated() &&
           (storedSize == 0 || (HZFile::Read(memory, output->Data(), 0, output->Size(), &done) &&
                                done == output->Size()));
      if (ok) SetOutput(output.Get());
    }
    (void)HZFile::Release(memory);
    if (ok) return true;
  }
  ReportTransformFailure(*this, stream, "WARNING: error %d compressing %s ",
                         "{MediaError%dReading%sonDisk%s} : CompressJob::Execute");
  return false;
}

bool PatchJob::ExecuteStep() {
  JobBuffer* old = InputAs<JobBuffer>(0);
  JobBuffer* patch = InputAs<JobBuffer>(1);
  PatchJobParams* params = InputAs<PatchJobParams>(2);
  if (!old || !patch || !params) return false;
  Tessaril::Jobs::RefPtr<JobBuffer> output(new JobBuffer());
  const InstallerStatus status = VNUpdate::ApplyPatchData(params->name.c_str(), old->Data(), old->Size(),
                                                          patch->Data(), patch->Size(), output->Bytes());
  if (status.level >= InstallerStatus::kError) {
    ReportFailure(status);
    return false;
  }
  SetOutput(output.Get());
  return true;
}

int32_t AddPatchJobToGraph(Tessaril::Jobs::JobGraph& graph, const ByteString& patchName, uint32_t line) {
  Tessaril::Jobs::RefPtr<PatchJob> job(new PatchJob(line));
  job->SetInput(2, new PatchJobParams(patchName, 0));
  return graph.AddJob(job);
}

bool OggVorbisToWavJob::ExecuteStep() {
  JobBuffer* ogg = InputAs<JobBuffer>(0);
  if (!ogg) return false;
  Tessaril::Jobs::RefPtr<JobBuffer> output(new JobBuffer());
  if (!InstallerDecompressOgg(ogg->Data(), ogg->Size(), output->Bytes()).IsFatal()) {
    SetOutput(output.Get());
    return true;
  }
  ReportFailure(InstallerStatus::ErrorWithAction(
      FormatLocalized("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)"),
      Action(kActionFile, "")));
  return false;
}
