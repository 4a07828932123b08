// Linux stand-in for Darwin's fcopyfile (see Compat/CopyFile.h).
//
// The data goes by the fastest way the two file systems accept: inside the
// kernel (copy_file_range: a reflink or an in-kernel copy, no user buffer),
// else from the page cache to the target (sendfile), else through a buffer
// (read and write). Every way works on the descriptors' own offsets, so a
// later way goes on exactly where an earlier one stopped.
#include "Compat/CopyFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace {

// Bytes asked of one copy_file_range or sendfile call (the kernel moves at
// most about 2 GiB per call whatever is asked).
constexpr size_t kKernelStep = size_t(1) << 30;
// The buffer of the read-and-write way.
constexpr size_t kBufferSize = size_t(1) << 20;

// Errors by which a file system (or a filter on the system calls) refuses a
// way rather than report a failed transfer; the next way is tried. A real
// failure behind one of them shows again on the read-and-write way.
bool Refused(int error) {
  switch (error) {
    case EXDEV:       // two file systems the kernel cannot copy between
    case ENOSYS:      // no such call
    case EINVAL:      // the file system or the descriptors' kind do not take it
    case EOPNOTSUPP:  // (ENOTSUP on Linux)
    case ENOTTY:
    case EBADF:       // older kernels, for some descriptor kinds
    case ETXTBSY:
    case EPERM:       // a seccomp filter that forbids the call
    case ENOENT:      // seen on network shares before any byte moved
      return true;
    default:
      return false;
  }
}

enum class Step { kDone, kRefused, kFailed };

Step CopyInKernel(int from, int to) {
  bool moved = false;
  for (;;) {
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, kKernelStep, 0);
    if (n > 0) {
      moved = true;
      continue;
    }
    if (n == 0) {
      // The end of the source; before any byte moved it may also be a file
      // system that answers 0 for files it cannot copy, so a slower way
      // makes sure.
      return moved ? Step::kDone : Step::kRefused;
    }
    if (errno == EINTR) continue;
    return Refused(errno) ? Step::kRefused : Step::kFailed;
  }
}

Step CopyBySendfile(int from, int to) {
  for (;;) {
    ssize_t n = sendfile(to, from, nullptr, kKernelStep);
    if (n > 0) continue;
    if (n == 0) return Step::kDone;
    if (errno == EINTR) continue;
    return Refused(errno) ? Step::kRefused : Step::kFailed;
  }
}

Step CopyByReadWrite(int from, int to) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
  if (!buffer) {
    errno = ENOMEM;
    return Step::kFailed;
  }
  for (;;) {
    ssize_t n = read(from, buffer.get(), kBufferSize);
    if (n == 0) return Step::kDone;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Step::kFailed;
    }
    for (ssize_t written = 0; written < n;) {
      ssize_t w = write(to, buffer.get() + written, size_t(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Step::kFailed;
      }
      if (w == 0) {
        errno = EIO;
        return Step::kFailed;
      }
      written += w;
    }
  }
}

// Reserves the target's blocks for the rest of the source before a way that
// writes through the page cache, so that the file system can lay them out in
// one piece. Only a hint: the size stays, and a refusal changes nothing.
void ReserveTarget(int from, int to) {
  struct stat status;
  if (fstat(from, &status) != 0 || !S_ISREG(status.st_mode)) return;
  off_t readFrom = lseek(from, 0, SEEK_CUR);
  off_t writeAt = lseek(to, 0, SEEK_CUR);
  if (readFrom < 0 || writeAt < 0 || status.st_size <= readFrom) return;
  (void)fallocate(to, FALLOC_FL_KEEP_SIZE, writeAt, status.st_size - readFrom);
}

}  // namespace

int CompatCopyFileData(int from, int to, CompatCopyWay first) {
  // The source is read once from front to back: a larger read-ahead.
  off_t start = lseek(from, 0, SEEK_CUR);
  if (start >= 0) (void)posix_fadvise(from, start, 0, POSIX_FADV_SEQUENTIAL);
  int way = first;
  if (way <= kCompatCopyKernel) {
    Step step = CopyInKernel(from, to);
    if (step == Step::kDone) return 0;
    if (step == Step::kFailed) return -1;
    way = kCompatCopySendfile;
  }
  ReserveTarget(from, to);
  if (way <= kCompatCopySendfile) {
    Step step = CopyBySendfile(from, to);
    if (step == Step::kDone) return 0;
    if (step == Step::kFailed) return -1;
  }
  return CopyByReadWrite(from, to) == Step::kDone ? 0 : -1;
}

int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags) {
  if (state != nullptr || flags != COPYFILE_DATA) {
    errno = ENOTSUP;
    return -1;
  }
  return CompatCopyFileData(from, to, kCompatCopyKernel);
}
