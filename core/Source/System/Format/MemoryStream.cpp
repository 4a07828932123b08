// MemoryStream: platform-neutral code only.
#include "Tessaril/MemoryStream.h"

#include <cstring>

size_t MemoryStream::Read(void* destination, size_t elementSize, size_t count, void* stream) {
  MemoryStream* self = static_cast<MemoryStream*>(stream);
  if (elementSize == 0 || self->position >= self->size) return 0;
  const size_t left = self->size - self->position;
  // Whole elements only; computed by division so that a huge count cannot overflow.
  const size_t elements = left / elementSize < count ? left / elementSize : count;
  const size_t bytes = elements * elementSize;
  std::memcpy(destination, self->data + self->position, bytes);
  self->position += static_cast<uint32_t>(bytes);
  return bytes;
}

int MemoryStream::Seek(void* stream, int64_t offset, int origin) {
  MemoryStream* self = static_cast<MemoryStream*>(stream);
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = self->position; break;
    case 2: base = self->size; break;
    default: return 0;
  }
  // The whole 64-bit offset counts: a far offset must not wrap onto a near one.
  if (offset < -base || offset > static_cast<int64_t>(self->size) - base) return -1;
  self->position = static_cast<uint32_t>(base + offset);
  return 0;
}

int MemoryStream::Close(void*) { return 0; }

long MemoryStream::Tell(void* stream) { return static_cast<long>(static_cast<MemoryStream*>(stream)->position); }
