// After the memory shutdown the chain is gone: allocations yield null (the
// throwing new throws), reallocation returns the old block, frees are ignored
// and block sizes read 0. A program of its own: nothing may allocate after.
#include <cstdio>
#include <new>

#include "Tessaril/Memory.h"

using namespace Tessaril::Memory;

static int g_failures = 0;
static int g_passes = 0;

static void Check(bool ok, const char* what) {
  if (ok) {
    ++g_passes;
  } else {
    ++g_failures;
    std::printf("FAILED: %s\n", what);
  }
}

int main() {
  void* kept = nullptr;
  Check(Allocate(&kept, 32), "allocation before the shutdown");

  Shutdown();

  void* block = reinterpret_cast<void*>(1);
  Check(!Allocate(&block, 16) && block == nullptr, "allocate after shutdown yields null");
  void* result = nullptr;
  Check(!ReallocateTagged(&result, kept, 64, 0, __FILE__, __LINE__, "test") && result == kept,
        "reallocate after shutdown returns the old block");
  Check(GetBlockSize(kept) == 0, "block size after shutdown is 0");
  Free(kept);  // ignored
#if TESSARIL_REPLACE_GLOBAL_NEW
  Check(::operator new(8, std::nothrow) == nullptr, "nothrow new after shutdown is null");
  bool threw = false;
  try {
    (void)::operator new(8);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  Check(threw, "new after shutdown throws bad_alloc");
  ::operator delete(nullptr);
#endif
  std::printf("%d passed, %d failed\n", g_passes, g_failures);
  return g_failures == 0 ? 0 : 1;
}
