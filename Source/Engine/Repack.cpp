// The `repack` operation, its attribute table and the converters.
#include "Engine/Repack.h"

#include <cstdlib>
#include <cstring>

#include "Engine/AttributeParser.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallJobGraphs.h"
#include "Engine/InstallerState.h"
#include "Engine/KVXArchive.h"
#include "Engine/RepackTarget.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Kavex/ZFileApi.h"

namespace {

using Attributes = AttributeParser<Repack>;

// The digests of an operation that names none.
const uint8_t kNoDigests[kRepackInputCount][16] = {};

// The longest wait for a file to be written while too many bytes are in
// flight; a cancel or a failed job is seen after it at the latest.
constexpr uint32_t kBytesInFlightWaitMs = 20;

// Input and channel are template arguments, so each table row can be a plain function pointer and
// needs no stored data.
template <int32_t Input, int32_t Channel>
InstallerStatus SetInputOn(Repack& op, const char* value) {
  op.SetInput(Input, Channel, value);
  return InstallerStatus();
}

template <int32_t Input>
InstallerStatus SetDigestOf(Repack& op, const char* value) {
  op.SetDigest(Input, value);
  return InstallerStatus();
}

// The eight rows inputN_channel0 ... inputN_channel7 of input N.
#define TESSARIL_CHANNEL_ROW(N, M) {"input" #N "_channel" #M, &SetInputOn<N, M>}
// N must be a literal digit, because it is both turned into text for the attribute name and used
// as a template argument. Row (2, 5) is "input2_channel5" and calls SetInput(2, 5, value).
#define TESSARIL_CHANNEL_ROWS(N)                                                                        \
  TESSARIL_CHANNEL_ROW(N, 0), TESSARIL_CHANNEL_ROW(N, 1), TESSARIL_CHANNEL_ROW(N, 2),                   \
      TESSARIL_CHANNEL_ROW(N, 3), TESSARIL_CHANNEL_ROW(N, 4), TESSARIL_CHANNEL_ROW(N, 5),               \
      TESSARIL_CHANNEL_ROW(N, 6), TESSARIL_CHANNEL_ROW(N, 7)

// Each operation gets its own converter object. SetConverterTo refuses a second one, so giving the
// type twice is an error.
template <class T>
InstallerStatus Choose(Repack& op) {
  return op.SetConverterTo(std::unique_ptr<Converter>(new T()));
}

InstallerStatus SetTypeRow(Repack& op, const char* value) { return op.SetType(value); }

InstallerStatus SetOutputRow(Repack& op, const char* value) {
  op.SetOutputName(value);
  return InstallerStatus();
}
InstallerStatus SetSizeRow(Repack& op, const char* value) {
  op.SetSize(value);
  return InstallerStatus();
}
InstallerStatus SetOptionsRow(Repack& op, const char* value) {
  op.SetOptions(value);
  return InstallerStatus();
}

// "from" and "input0" are the same setting, as are "md5" and "md5_input0". The short name "input1"
// stands for channel 1, not 0. Inputs 2 to 7 have no short name and are set through the channel
// rows.
const Attributes& AttributeTable() {
  static const Attributes table({
      {"type", &SetTypeRow},
      {"from", &SetInputOn<0, 0>},
      {"input0", &SetInputOn<0, 0>},
      {"input1", &SetInputOn<1, 1>},
      {"md5", &SetDigestOf<0>},
      {"md5_input0", &SetDigestOf<0>},
      {"md5_input1", &SetDigestOf<1>},
      {"md5_input2", &SetDigestOf<2>},
      {"md5_input3", &SetDigestOf<3>},
      {"md5_input4", &SetDigestOf<4>},
      {"md5_input5", &SetDigestOf<5>},
      {"md5_input6", &SetDigestOf<6>},
      {"md5_input7", &SetDigestOf<7>},
      {"to", &SetOutputRow},
      {"size", &SetSizeRow},
      {"options", &SetOptionsRow},
      TESSARIL_CHANNEL_ROWS(0),
      TESSARIL_CHANNEL_ROWS(1),
      TESSARIL_CHANNEL_ROWS(2),
      TESSARIL_CHANNEL_ROWS(3),
      TESSARIL_CHANNEL_ROWS(4),
      TESSARIL_CHANNEL_ROWS(5),
      TESSARIL_CHANNEL_ROWS(6),
      TESSARIL_CHANNEL_ROWS(7),
  });
  return table;
}

#undef TESSARIL_CHANNEL_ROWS
#undef TESSARIL_CHANNEL_ROW

// Most values name no symbol; they are taken as they are, sparing the
// expansion's second copy.
ByteString Expanded(const char* value) {
  if (!value) return ByteString();
  const size_t plain = std::strcspn(value, "{");  // the length too, when there is no brace
  if (!value[plain]) return ByteString(value, plain);
  return GetSymbols().Expand(value);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Attributes

InstallerStatus Repack::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // The operation is handed out even when parsing failed, so the caller has to look at the status
  // and not at whether out is set.
  std::unique_ptr<Repack> op(new Repack());
  InstallerStatus status = AttributeTable().ParseAttributes(*op, attributes);
  out = std::move(op);
  return status;
}

// Expands the value and compares it exactly, case included, with the known names. The matching row
// installs its converter; an unknown name is returned as an unrecognised attribute and leaves
// converter_ unset.
InstallerStatus Repack::SetType(const char* value) {
  using Setter = InstallerStatus (*)(Repack&);
  static const struct {
    const char* name;
    Setter set;
  } types[] = {
      {"raw", &Choose<PassthroughConverter>},   {"emptyfile", &Choose<EmptyFileConverter>},
      {"kvxcopy", &Choose<KavexCopyConverter>}, {"deletemarker", &Choose<DeleteMarkerConverter>},
      {"ogg", &Choose<OggConverter>},           {"patch", &Choose<PatchConverter>},
      {"copypatch", &Choose<CopyPatchConverter>},
  };
  const ByteString type = Expanded(value);
  for (const auto& row : types)
    if (type == row.name) return row.set(*this);
  return UnrecognizedAttribute(type.c_str());
}

// Most of the storage is made only when needed: paths_ holds inputs 0 and 1, and the first request
// for input 2 or higher allocates the full array and moves both into it. From then on paths_ is no
// longer read, so code that needs a path has to go through the accessors or test allPaths_ first,
// as Execute does.
ByteString& Repack::InputPath(int32_t input) {
  if (!allPaths_ && input >= 2) {
    allPaths_.reset(new ByteString[kRepackInputCount]);
    allPaths_[0] = std::move(paths_[0]);
    allPaths_[1] = std::move(paths_[1]);
  }
  return allPaths_ ? allPaths_[input] : paths_[input];
}

// Reading never allocates. Asking for input 2 or higher while only the small array exists gives a
// shared empty string, the same answer as for an input that was not set.
const ByteString& Repack::GetInputPath(int32_t input) const {
  static const ByteString kNone;
  return allPaths_ ? allPaths_[input] : input < 2 ? paths_[input] : kNone;
}

// A second value for the same input replaces both its path and its channel.
void Repack::SetInput(int32_t input, int32_t channel, const char* path) {
  InputPath(input) = Expanded(path);
  channels_[input] = channel;
}

// 32 hexadecimal digits, high digit first; other characters count as 0 and a
// shorter value leaves the remaining bytes 0.
void Repack::SetDigest(int32_t input, const char* hex) {
  const ByteString text = Expanded(hex);
  // Allocated at the first digest, with all bytes zero, so inputs without a digest read the same
  // here as in kNoDigests.
  if (!digests_) digests_.reset(new uint8_t[kRepackInputCount][16]());
  uint8_t* digest = digests_[input];
  // The loop below only sets bits, so a digest given a second time would otherwise mix with the
  // first.
  std::memset(digest, 0, 16);
  // Two digits fill one byte: for "a3" the first gives 0xA0 and the second completes it to 0xA3.
  // Digits after the 32nd are ignored.
  for (size_t i = 0; i < 32 && i < text.size(); ++i) {
    const int nibble = HexValue(text[i]);
    digest[i / 2] = uint8_t(digest[i / 2] | (i % 2 ? nibble : nibble << 4));
  }
}

// Never null: an operation without digests gets 16 zero bytes from the static table.
const uint8_t* Repack::GetDigest(int32_t input) const { return (digests_ ? digests_.get() : kNoDigests)[input]; }

void Repack::SetOutputName(const char* value) { outputName_ = Expanded(value); }

// Reads the size and an optional "?" right behind it that marks it as approximate: "1200?" gives
// 1200 and sets approximate_. A null or empty value gives 0.
void Repack::SetSize(const char* value) {
  // A plain number is read in place, without a copy.
  const bool symbolic = value && std::strchr(value, '{');
  // Owns the expanded characters that digits and end point into, so it must live until the last
  // line of the method.
  const ByteString text = symbolic ? GetSymbols().Expand(value) : ByteString();
  const char* digits = symbolic ? text.c_str() : (value ? value : "");
  // Up to 18 plain digits cannot overflow and read as strtoll reads them.
  const char* end = digits;
  long long size = 0;
  while (end - digits < 18 && *end >= '0' && *end <= '9') size = size * 10 + (*end++ - '0');
  // Falls back to strtoll when no digit was found, as with a sign or leading space, or when a 19th
  // digit follows. It starts again from the beginning, so "-1" is read as -1, and a number too
  // large is clamped to the limit of long long.
  if (end == digits || (*end >= '0' && *end <= '9')) {
    char* stop = nullptr;
    size = std::strtoll(digits, &stop, 10);
    end = stop;
  }
  size_ = size;
  approximate_ = end && *end == '?';
}

void Repack::SetOptions(const char* value) { options_ = Expanded(value); }

// Takes ownership. When a converter is already set, the new one is destroyed on return and the
// first stays in use.
InstallerStatus Repack::SetConverterTo(std::unique_ptr<Converter> converter) {
  if (converter_)
    return InstallerStatus::Error(
        "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
  converter_ = std::move(converter);
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// Phases

InstallerStatus Repack::RequireTarget(const char* tag, RepackTarget** target) const {
  *target = GetInstallerState().GetRepackTarget();
  if (*target) return InstallerStatus();
  // Callers use the target as soon as the status is not fatal, so the status returned for a null
  // target has to count as fatal.
  return InstallerStatus::Error(FormatString("Repack target was unspecified. (%s)", tag));
}

// Besides checking, this fills in the defaults the later phases build on.
// CalculateDiskSpaceAndInstallDuration uses converter_ without a test, so it must run after this.
InstallerStatus Repack::Validate() {
  const ByteString& path0 = GetInputPath(0);
  // Without a "to" attribute the file keeps the path of input 0 as its output name.
  if (outputName_.empty()) outputName_ = path0;
  if (!converter_) converter_.reset(new PassthroughConverter());
  // Only inputs 0 and 1 count: the later ones are patches of a patch repack.
  const int32_t count = int32_t(!path0.empty()) + int32_t(!GetInputPath(1).empty());
  if (!converter_->AcceptsInputCount(count))
    return InstallerStatus::Error(FormatString("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                               ToWindowsPath(path0).c_str(), count));
  // A missing size is only a warning, because the estimate below has a stand-by value for it.
  if (size_ < 0)
    return InstallerStatus::Warning(
        FormatString("No size was given for \"%s\". (Repack::Validate)", ToWindowsPath(path0).c_str()));
  return InstallerStatus();
}

InstallerStatus Repack::CalculateDiskSpaceAndInstallDuration() {
  RepackTarget* target = nullptr;
  InstallerStatus status = RequireTarget("Repack::CalculateDiskSpaceAndInstallDuration", &target);
  if (status.IsFatal()) return status;
  // With no size known, one byte and a weight of 1 are used, so a negative number never reaches
  // the unsigned disk size.
  if (size_ < 0) {
    SetDiskSize(1);
    SetDurationWeight(1.0f);
    return status;
  }
  // Sizes of 4 GiB and more stay whole: the disk size is 64-bit.
  const double size = double(size_);
  // The converter's factor is applied first, then the target's: a size of 1000 with factors 0.5
  // and 2 gives 1000. The result passes through float, which holds 24 significant bits, so it is
  // an estimate and not an exact byte count: 16777217 with both factors 1 becomes 16777216.
  const double disk = double(target->GetDiskSpaceFactor()) * double(float(converter_->GetDiskSpaceFactor() * size));
  SetDiskSize(uint64_t(float(disk)));
  SetDurationWeight(target->GetDurationFactor() * float(converter_->GetDurationFactor() * size));
  return status;
}

// The target does the comparison, since it sees the output names of all operations that ask it;
// this method passes its own name and script line.
InstallerStatus Repack::ConflictCheck() {
  RepackTarget* target = nullptr;
  InstallerStatus status = RequireTarget("Repack::ConflictCheck", &target);
  return status.IsFatal() ? status : target->ConflictCheck(outputName_.c_str(), GetScriptLine());
}

InstallerStatus Repack::Preflight() {
  RepackTarget* target = nullptr;
  InstallerStatus status = RequireTarget("Repack::Preflight", &target);
  return status.IsFatal() ? status : target->Preflight(outputName_.c_str());
}

InstallerStatus Repack::Postflight() {
  RepackTarget* target = nullptr;
  InstallerStatus status = RequireTarget("Repack::Postflight", &target);
  return status.IsFatal() ? status : target->Postflight(outputName_.c_str());
}

// No progress range is pushed for this operation. Its duration weight travels to the converter in
// RepackSettings, filled in by Execute.
void Repack::BeginProgress(bool& pushed) { pushed = false; }

InstallerStatus Repack::Execute() {
  RepackTarget* target = nullptr;
  InstallerStatus status = RequireTarget("Repack::Execute", &target);
  if (status.IsFatal()) return status;
  // Validate installs a default converter, so this is reached only when that phase did not run.
  if (!converter_) return InstallerStatus::Error("Repack has no converter. (Repack::Execute)");
  // The inputs borrow this operation's arrays and do not own them. The last member is the number
  // of paths that may be read: 2 for the small array, kRepackInputCount once the full one exists.
  // The digest table has its full size in either case.
  const RepackInputs inputs{allPaths_ ? allPaths_.get() : paths_, channels_, digests_ ? digests_.get() : kNoDigests,
                            allPaths_ ? kRepackInputCount : 2};
  RepackOutput output;
  output.target = target;
  output.name = outputName_;
  output.options = options_;
  RepackSettings settings;
  settings.size = size_;
  settings.approximate = approximate_;
  settings.weight = GetDurationWeight();
  return converter_->Repack(inputs, output, settings);
}

// The answer depends on the converter, so it can change once the type is parsed or Validate has
// set the default. Until then the operation waits for what was queued before it.
int32_t Repack::GetExecutionFlags() const {
  return converter_ ? converter_->GetExecutionFlags() : int32_t(FileOperation::kWaitBefore);
}

// ---------------------------------------------------------------------------
// Converters

InstallerStatus Converter::RunSingleInput(GraphBuilder builder, const RepackInputs& inputs,
                                          const RepackOutput& output, const RepackSettings& settings) {
  // A copy, because the settings are const here and FindInputFile fills in input0 with what it
  // learns about the file. The builder gets this copy, not the caller's settings.
  RepackSettings found0 = settings;
  const HZArchive found = FindInputFile(inputs.Path(0), inputs.digests[0], inputs.channels[0], &found0.input0);
  const uint32_t flags = output.target->SelectCompression(output.name.c_str(), 1);
  InstallerJobController& jobs = GetInstallerState().GetJobController();
  // The steps before and after this call are common to the converters that use this method; the
  // builder alone decides which jobs are made for the file.
  InstallerStatus status = builder(found, flags, jobs, inputs, output, found0);
  // The test is wider than the fatal one below: a plain warning from the builder also withdraws
  // the output, although the method then goes on to the queue limits.
  if (status.level > InstallerStatus::kNotice) {
    // Nothing of the file was queued: its placeholder must not replace what
    // stands at the path (inside `nonfatal` the install goes on), nor may
    // a move delete its source.
    OutputWithdrawal withdrawal;
    // The input's path is passed only when the archive handle is null; for an input that came with
    // an archive an empty path is given.
    withdrawal.Arm(output.target, output.name, found.IsNull() ? inputs.Path(0) : ByteString());
  }
  if (status.IsFatal()) return status;
  // The queue is bounded twice: by its jobs (down to the low mark), and by
  // the bytes its files hold in memory, since a few large files under the job
  // size limit would otherwise fill memory long before 200 jobs are queued.
  if (jobs.IsAboveHighWaterMark()) status.Merge(WaitForJobs(true));
  while (!status.IsFatal() && GetBytesInFlight() > kMaxBytesInFlight) {
    // Below the low mark the wait returns after one pass (collecting what
    // ran, reading the statuses); in between, wait for a file to be written.
    // Draining the pipeline instead would leave the pools idle until this
    // thread has queued files again.
    status.Merge(WaitForJobs(true));
    // The result is not needed, because the loop reads the byte count again. A wait that times out
    // goes back to WaitForJobs, which is where a cancel or a failed job shows up in the status and
    // ends the loop.
    if (!status.IsFatal()) (void)WaitForBytesInFlight(kMaxBytesInFlight, kBytesInFlightWaitMs);
  }
  return status;
}

// The converters that call RunSingleInput differ only in the graph builder they pass. Finding the
// input, choosing the compression, withdrawing a failed output and bounding the queue are shared,
// so a change there affects them all.
InstallerStatus PassthroughConverter::Repack(const RepackInputs& inputs, const RepackOutput& output,
                                             const RepackSettings& settings) {
  return RunSingleInput(&BuildPassthroughGraph, inputs, output, settings);
}

InstallerStatus KavexCopyConverter::Repack(const RepackInputs& inputs, const RepackOutput& output,
                                           const RepackSettings& settings) {
  return RunSingleInput(&BuildKavexCopyGraph, inputs, output, settings);
}

InstallerStatus OggConverter::Repack(const RepackInputs& inputs, const RepackOutput& output,
                                     const RepackSettings& settings) {
  return RunSingleInput(&BuildOggGraph, inputs, output, settings);
}

// RunSingleInput looks up input 0 only; the patches in the other inputs reach the builder through
// the inputs argument.
InstallerStatus PatchConverter::Repack(const RepackInputs& inputs, const RepackOutput& output,
                                       const RepackSettings& settings) {
  return RunSingleInput(&BuildPatchGraph, inputs, output, settings);
}

InstallerStatus CopyPatchConverter::Repack(const RepackInputs& inputs, const RepackOutput& output,
                                           const RepackSettings& settings) {
  return RunSingleInput(&BuildCopyPatchGraph, inputs, output, settings);
}

// Takes no input and queues no jobs: the marker is created in the target's archive before this
// returns, under the output name.
InstallerStatus DeleteMarkerConverter::Repack(const RepackInputs&, const RepackOutput& output,
                                              const RepackSettings&) {
  HZArchive archive;
  InstallerStatus status = output.target->GetKVXArchive(&archive);
  if (status.IsFatal()) return status;
  if (!ZFileCreateDeleteMarker(archive, output.name.c_str())) {
    char name[1024] = "<unknown>";
    // The buffer is set again after a failed call, since that call may already have changed it.
    if (!ZFileGetArchiveName(archive, name, sizeof name)) std::strcpy(name, "<unknown>");
    status.Merge(InstallerStatus::ErrorWithAction(
        FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                        ToWindowsPath(name).c_str()),
        Action(kActionFile, "")));
  }
  return status;
}

// Creates the file by opening and closing it with nothing written in between, directly on the
// calling thread and without the job queue.
InstallerStatus EmptyFileConverter::Repack(const RepackInputs&, const RepackOutput& output, const RepackSettings&) {
  TargetOpenResult opened = output.target->Open(output.name.c_str(), "", 0, output.options.c_str(), 0);
  InstallerStatus status = opened.status;
  if (status.IsFatal()) return status;
  // A fatal open has already returned, so the handle is used only after an open that went through.
  // One that came with a warning is discarded, a normal one is closed, and either result is merged
  // so that a failure at this point is reported too.
  status.Merge(status.level > InstallerStatus::kNotice ? output.target->DiscardFile(opened.handle)
                                                       : output.target->Close(opened.handle));
  return status;
}
