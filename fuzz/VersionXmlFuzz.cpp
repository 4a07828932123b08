// The two XML documents of component detection on hostile text. Byte 0
// picks the reader:
//   0: a component description ("TessarilComponent.xml"): every record
//      keeps the located path and codes of at most four characters;
//   1: a record-text document over a fixed list of candidate records: a
//      record claims a candidate once, so candidates and texts together
//      never exceed the list.
#include <cstring>

#include "FuzzInput.h"
#include "Version/Version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const uint64_t reader = in.Take(1);
  // The text in a block of exactly its size.
  std::vector<char> text(in.data, in.data + in.size);
  const char* bytes = text.empty() ? "" : text.data();
  using Version::FourCharCode;
  if (reader % 2 == 0) {
    Version::ComponentRecordList records;
    (void)Version::ParseComponentXml(&records, "located", bytes, text.size());
    for (const auto& record : records) {
      if (std::strcmp(record.path.c_str(), "located") != 0) fuzz::Fail();
      if (record.program.ToString().size() > 4 || record.component.ToString().size() > 4) fuzz::Fail();
      if (record.program == FourCharCode("FP2")) fuzz::Fail();
    }
  } else {
    const Version::ComponentRecordList candidates = {{FourCharCode("F2"), FourCharCode("enUS"), "a", "1"},
                                                     {FourCharCode("F2"), FourCharCode("Game"), "b", "2"},
                                                     {FourCharCode("RoR"), FourCharCode(""), "c", "3"}};
    Version::RecordTextReader records(candidates);
    (void)records.Parse(bytes, text.size());
    if (records.GetCandidates().size() + records.GetTexts().size() > candidates.size()) fuzz::Fail();
  }
  return 0;
}
