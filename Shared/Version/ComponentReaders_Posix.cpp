// POSIX body of the resource reader: the macOS build reads no Windows
// modules.
#include "Version/ComponentReaders.h"

namespace Version {

bool ReadResourceComponents(const char* path, ComponentRecordList* records) {
  return ReadNoComponents(path, records);
}

}  // namespace Version
