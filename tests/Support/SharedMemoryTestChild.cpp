// The second process of the shared-memory tests: opens the block of PATH and
// SIZE (given as its arguments), which the test holds open, checks the
// test's mark in byte 0, answers with its own in byte 1 and ends with 0.
// Other exit codes: 10 + the open's result when it did not open an existing
// block, 20 when the mark is missing, 100 for bad arguments.
#include <cstdlib>

#include "Tessaril/Process.h"
#include "Tessaril/SharedMemory.h"

int main() {
  const Tessaril::Process::CommandLine& line = Tessaril::Process::GetCommandLine();
  if (line.Count() < 3) return 100;
  const uint32_t size = uint32_t(std::strtoul(line.Get(2), nullptr, 10));
  Tessaril::Memory::SharedMemory* block = nullptr;
  const int result = Tessaril::Memory::SharedMemoryOpen(line.Get(1), size, &block);
  if (result != Tessaril::Memory::kSharedMemoryOpened) {
    Tessaril::Memory::SharedMemoryClose(block);
    return 10 + result;
  }
  uint8_t* bytes = static_cast<uint8_t*>(block->view);
  const bool marked = bytes[0] == 0x5A;
  if (marked) bytes[1] = 0xA5;
  Tessaril::Memory::SharedMemoryClose(block);
  return marked ? 0 : 20;
}
