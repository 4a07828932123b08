// Mach and dyld calls of the crash reports: loaded images, reads of the
// task's own memory, threads and their register state, and a crash route.
//
// On Darwin these are the system's <mach/mach.h> and <mach-o/dyld.h>; the
// crash route there is a Mach exception port, which the installer never sets
// up. Elsewhere MachDebug_Linux.cpp stands in:
//   - the image list is the process's ELF objects (dl_iterate_phdr), whose
//     headers are not Mach-O, plus images a test registers with
//     compat_dyld_add_image (a Mach-O header in memory and its file);
//   - mach_vm_read_overwrite reads the process's own memory
//     (process_vm_readv), so a bad address fails instead of faulting;
//   - threads are the kernel's thread ids; thread_suspend and thread_resume
//     cannot stop another Linux thread and only answer success;
//   - thread_get_state gives the x86_64 state of the thread that faulted,
//     saved by the crash route's signal handler;
//   - compat_set_exception_handler turns SIGSEGV, SIGBUS, SIGILL and SIGFPE
//     into a call of the handler on a thread of its own, while the faulting
//     thread waits, as a Mach exception server would see it.
#pragma once

#include "Compat/Mach.h"
#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <mach-o/dyld.h>
#include <mach/mach.h>
#else
#include <stdint.h>

struct mach_header;  // opaque: read by offsets

typedef mach_port_t task_t;
typedef mach_port_t thread_act_t;
typedef thread_act_t* thread_act_array_t;
typedef uint32_t mach_msg_type_number_t;
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;
typedef int thread_state_flavor_t;
typedef uint32_t* thread_state_t;

#define KERN_INVALID_ADDRESS 1
#define KERN_PROTECTION_FAILURE 2
#define KERN_INVALID_ARGUMENT 4

#define EXC_BAD_ACCESS 1
#define EXC_BAD_INSTRUCTION 2
#define EXC_ARITHMETIC 3
#define EXC_I386_INVOP 1
#define EXC_I386_DIV 1

/// The x86_64 thread state: rax rbx rcx rdx rdi rsi rbp rsp r8-r15 rip rflags
/// cs fs gs, 64 bits each.
#define x86_THREAD_STATE64 4
#define x86_THREAD_STATE64_COUNT 42  // in 32-bit words

extern "C" {
uint32_t _dyld_image_count(void);
const struct mach_header* _dyld_get_image_header(uint32_t index);
intptr_t _dyld_get_image_vmaddr_slide(uint32_t index);
const char* _dyld_get_image_name(uint32_t index);

task_t mach_task_self(void);
thread_act_t mach_thread_self(void);
kern_return_t mach_vm_read_overwrite(task_t task, mach_vm_address_t address, mach_vm_size_t size,
                                     mach_vm_address_t data, mach_vm_size_t* outsize);
kern_return_t task_threads(task_t task, thread_act_array_t* threads, mach_msg_type_number_t* count);
kern_return_t thread_suspend(thread_act_t thread);
kern_return_t thread_resume(thread_act_t thread);
kern_return_t thread_get_state(thread_act_t thread, thread_state_flavor_t flavor, thread_state_t state,
                               mach_msg_type_number_t* count);
kern_return_t vm_deallocate(task_t task, uintptr_t address, uintptr_t size);
}
#endif

#if !TESSARIL_OS_DARWIN
extern "C" {
/// Registers an image for the image list (tests): its Mach-O header in memory,
/// the slide and the file it was read from.
void compat_dyld_add_image(const void* header, intptr_t slide, const char* path);
void compat_dyld_remove_images(void);

/// The crash route's handler: the faulting thread, the Mach exception type and
/// its codes.
typedef void (*compat_exception_handler_t)(thread_act_t thread, int type, const int64_t* codes, int codeCount);
/// Routes the process's faults to the handler; false when it cannot.
bool compat_set_exception_handler(compat_exception_handler_t handler);
}
#endif
