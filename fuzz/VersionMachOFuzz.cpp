// The Mach-O reader of component detection on hostile files: the input is
// the whole file, searched in memory for the component section (thin or
// universal, either width and byte order), whose text then goes through the
// component description parser. A section found must lie inside the input
// and keep to the size limit.
#include <cstdio>

#include "FuzzInput.h"
#include "Version/ComponentReaders.h"
#include "Version/Version.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A damaged file's message goes to the C library's error stream; sent on
  // for every input it would fill the log. The sanitizers and libFuzzer
  // report through streams of their own.
  if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Version::MachOMemoryInput input(data, size);
  uint64_t offset = 0;
  uint32_t length = 0;
  if (Version::FindMachOSection(input, &offset, &length) &&
      (length > Version::kMaxComponentTextSize || offset > size || length > size - offset))
    fuzz::Fail();
  Version::String text;
  if (!Version::ReadMachOSectionText(&text, input)) return 0;
  if (text.size() > length) fuzz::Fail();
  Version::ComponentRecordList records;
  (void)Version::ParseComponentXml(&records, "fuzz", text.data(), text.size());
  return 0;
}
