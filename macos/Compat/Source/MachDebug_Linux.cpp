// Linux stand-ins for the Mach and dyld calls of the crash reports (see
// Compat/MachDebug.h for what each one does and does not do here).
#include "Compat/MachDebug.h"

#include <dirent.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Answers questions about the process's loaded objects, memory and threads, and turns a fatal
// signal into a call of one installed handler. compat_set_exception_handler starts a server thread
// and routes four signals to OnFault, which saves the thread's registers in g_fault, wakes the
// server through a pipe and stays parked. The server then calls the handler, which can ask
// thread_get_state for those registers. The image getters read a shared listing that
// _dyld_image_count rebuilds, so the count has to be taken before an index means anything.
struct Image {
  const void* header;
  intptr_t slide;
  std::string path;
};

std::mutex g_imagesLock;
std::vector<Image> g_images;      // the last listing of the process's objects
std::vector<Image> g_registered;  // images a test registered

// Called by dl_iterate_phdr for each object; returning 0 keeps the walk going. The main program
// comes with an empty name, so its path is read from /proc/self/exe instead.
int CollectObject(dl_phdr_info* info, size_t, void* data) {
  auto* images = static_cast<std::vector<Image>*>(data);
  const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
  std::string path = name;
  if (path.empty()) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminator, so the returned length bounds the string.
    if (length > 0) path.assign(self, static_cast<size_t>(length));
  }
  images->push_back({reinterpret_cast<const void*>(info->dlpi_addr), 0, path});
  return 0;
}

// The faulting thread's saved state and the exception it maps to.
struct Fault {
  // Goes from 0 to 1 once and is not reset, so the first fault keeps the fields below for itself.
  std::atomic<int> claimed{0};
  thread_act_t thread = 0;
  ucontext_t context;
  int type = 0;
  int64_t codes[2] = {0, 0};
};
Fault g_fault;
int g_faultPipe[2] = {-1, -1};
compat_exception_handler_t g_handler = nullptr;

// Runs the handler on an ordinary thread, outside signal context, where it is not held to
// async-signal-safe calls. The byte carries no data; its arrival means g_fault is filled.
void* ExceptionServer(void*) {
  char byte;
  while (read(g_faultPipe[0], &byte, 1) != 1) {
  }
  g_handler(g_fault.thread, g_fault.type, g_fault.codes, 2);
  _exit(1);  // the handler ends the process; this is the fallback
}

void OnFault(int signal, siginfo_t* info, void* context) {
  // A second fault (another thread, or the handler itself) waits for good.
  if (g_fault.claimed.exchange(1) != 0) {
    for (;;) pause();
  }
  // The kernel's thread id, the same numbering as mach_thread_self and task_threads, so
  // thread_get_state can match it.
  g_fault.thread = static_cast<thread_act_t>(syscall(SYS_gettid));
  memcpy(&g_fault.context, context, sizeof g_fault.context);
  const int64_t address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(info->si_addr));
  switch (signal) {
    case SIGSEGV:
      g_fault.type = EXC_BAD_ACCESS;
      // SEGV_ACCERR means the page is mapped but forbids the access: a write to a read-only page
      // gives KERN_PROTECTION_FAILURE, a read through a null pointer KERN_INVALID_ADDRESS.
      g_fault.codes[0] = info->si_code == SEGV_ACCERR ? KERN_PROTECTION_FAILURE : KERN_INVALID_ADDRESS;
      g_fault.codes[1] = address;
      break;
    case SIGBUS:
      g_fault.type = EXC_BAD_ACCESS;
      g_fault.codes[0] = KERN_PROTECTION_FAILURE;
      g_fault.codes[1] = address;
      break;
    case SIGILL:
      g_fault.type = EXC_BAD_INSTRUCTION;
      g_fault.codes[0] = EXC_I386_INVOP;
      g_fault.codes[1] = 0;
      break;
    default:  // SIGFPE
      g_fault.type = EXC_ARITHMETIC;
      g_fault.codes[0] = g_fault.codes[1] = EXC_I386_DIV;
      break;
  }
  // Has to come after g_fault is filled, since the server reads it as soon as it wakes. write is
  // async-signal-safe, so it may be used here.
  const char byte = 1;
  while (write(g_faultPipe[1], &byte, 1) != 1) {
  }
  for (;;) pause();  // as a thread stopped by its exception
}

}  // namespace

extern "C" {

// Loaded objects come first and registered ones after them: with 5 objects and 2 registered images
// the result is 7, and indexes 5 and 6 are the registered ones.
uint32_t _dyld_image_count(void) {
  std::lock_guard<std::mutex> hold(g_imagesLock);
  g_images.clear();
  dl_iterate_phdr(CollectObject, &g_images);
  g_images.insert(g_images.end(), g_registered.begin(), g_registered.end());
  return static_cast<uint32_t>(g_images.size());
}

const struct mach_header* _dyld_get_image_header(uint32_t index) {
  std::lock_guard<std::mutex> hold(g_imagesLock);
  return index < g_images.size() ? static_cast<const mach_header*>(g_images[index].header) : nullptr;
}

intptr_t _dyld_get_image_vmaddr_slide(uint32_t index) {
  std::lock_guard<std::mutex> hold(g_imagesLock);
  return index < g_images.size() ? g_images[index].slide : 0;
}

// The pointer leads into the listing itself and is good only until the next _dyld_image_count,
// which clears it.
const char* _dyld_get_image_name(uint32_t index) {
  std::lock_guard<std::mutex> hold(g_imagesLock);
  return index < g_images.size() ? g_images[index].path.c_str() : nullptr;
}

// Shows up in the listing only after the next _dyld_image_count.
void compat_dyld_add_image(const void* header, intptr_t slide, const char* path) {
  std::lock_guard<std::mutex> hold(g_imagesLock);
  g_registered.push_back({header, slide, path ? path : ""});
}

void compat_dyld_remove_images(void) {
  std::lock_guard<std::mutex> hold(g_imagesLock);
  g_registered.clear();
}

task_t mach_task_self(void) { return static_cast<task_t>(getpid()); }

thread_act_t mach_thread_self(void) { return static_cast<thread_act_t>(syscall(SYS_gettid)); }

// The kernel does the copying, so an unreadable address comes back as an error instead of raising
// a fault in the caller. The task is ignored: the source is this process.
kern_return_t mach_vm_read_overwrite(task_t, mach_vm_address_t address, mach_vm_size_t size, mach_vm_address_t data,
                                     mach_vm_size_t* outsize) {
  iovec local = {reinterpret_cast<void*>(static_cast<uintptr_t>(data)), static_cast<size_t>(size)};
  iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(address)), static_cast<size_t>(size)};
  const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got < 0) return KERN_INVALID_ADDRESS;
  if (outsize) *outsize = static_cast<mach_vm_size_t>(got);
  return KERN_SUCCESS;
}

// The caller owns the array and gives it back through vm_deallocate. The spare element keeps the
// allocation non-empty when no thread is listed.
kern_return_t task_threads(task_t, thread_act_array_t* threads, mach_msg_type_number_t* count) {
  if (!threads || !count) return KERN_INVALID_ARGUMENT;
  std::vector<thread_act_t> ids;
  if (DIR* folder = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(folder))
      if (entry->d_name[0] != '.') ids.push_back(static_cast<thread_act_t>(atoi(entry->d_name)));
    closedir(folder);
  }
  *threads = static_cast<thread_act_t*>(malloc((ids.size() + 1) * sizeof(thread_act_t)));
  if (!*threads) return KERN_FAILURE;
  for (size_t i = 0; i < ids.size(); ++i) (*threads)[i] = ids[i];
  *count = static_cast<mach_msg_type_number_t>(ids.size());
  return KERN_SUCCESS;
}

// Stops nothing: other threads may go on running until the matching thread_resume.
kern_return_t thread_suspend(thread_act_t) { return KERN_SUCCESS; }

kern_return_t thread_resume(thread_act_t) { return KERN_SUCCESS; }

// Has registers only for the thread that faulted; another thread gets KERN_FAILURE. count holds
// the room in state on entry and the amount filled on success.
kern_return_t thread_get_state(thread_act_t thread, thread_state_flavor_t flavor, thread_state_t state,
                               mach_msg_type_number_t* count) {
  if (flavor != x86_THREAD_STATE64 || !state || !count || *count < x86_THREAD_STATE64_COUNT) return KERN_INVALID_ARGUMENT;
  if (!g_fault.claimed.load() || thread != g_fault.thread) return KERN_FAILURE;
#if defined(__x86_64__)
  const greg_t* g = g_fault.context.uc_mcontext.gregs;
  // The order is the layout of x86_THREAD_STATE64, ending in cs, fs, gs. Linux packs these as cs,
  // gs, fs from the low bits up, so fs is taken from bit 32 before gs from bit 16.
  const uint64_t words[21] = {
      static_cast<uint64_t>(g[REG_RAX]), static_cast<uint64_t>(g[REG_RBX]), static_cast<uint64_t>(g[REG_RCX]),
      static_cast<uint64_t>(g[REG_RDX]), static_cast<uint64_t>(g[REG_RDI]), static_cast<uint64_t>(g[REG_RSI]),
      static_cast<uint64_t>(g[REG_RBP]), static_cast<uint64_t>(g[REG_RSP]), static_cast<uint64_t>(g[REG_R8]),
      static_cast<uint64_t>(g[REG_R9]),  static_cast<uint64_t>(g[REG_R10]), static_cast<uint64_t>(g[REG_R11]),
      static_cast<uint64_t>(g[REG_R12]), static_cast<uint64_t>(g[REG_R13]), static_cast<uint64_t>(g[REG_R14]),
      static_cast<uint64_t>(g[REG_R15]), static_cast<uint64_t>(g[REG_RIP]), static_cast<uint64_t>(g[REG_EFL]),
      static_cast<uint64_t>(g[REG_CSGSFS] & 0xFFFF), static_cast<uint64_t>((g[REG_CSGSFS] >> 32) & 0xFFFF),
      static_cast<uint64_t>((g[REG_CSGSFS] >> 16) & 0xFFFF)};
  memcpy(state, words, sizeof words);
  *count = x86_THREAD_STATE64_COUNT;
  return KERN_SUCCESS;
#else
  return KERN_FAILURE;
#endif
}

// Takes only memory from malloc, such as the array of task_threads; the size is not used.
kern_return_t vm_deallocate(task_t, uintptr_t address, uintptr_t) {
  free(reinterpret_cast<void*>(address));
  return KERN_SUCCESS;
}

bool compat_set_exception_handler(compat_exception_handler_t handler) {
  // One handler per process: a later call installs nothing and tells whether it names the handler
  // already set.
  if (!handler || g_handler) return g_handler == handler;
  if (pipe(g_faultPipe) != 0) return false;
  g_handler = handler;
  pthread_t server;
  if (pthread_create(&server, nullptr, ExceptionServer, nullptr) != 0) return false;
  pthread_detach(server);
  // The handler runs on a stack of its own, so that a stack overflow reports too.
  static char alternate[64 * 1024];
  stack_t stack = {};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  (void)sigaltstack(&stack, nullptr);
  struct sigaction action = {};
  action.sa_sigaction = OnFault;
  // SA_SIGINFO passes the fault address and saved context that OnFault copies. SA_ONSTACK uses the
  // alternate stack, which sigaltstack sets for the calling thread alone.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &action, nullptr);
  return true;
}

}  // extern "C"
