// bzlib.h for every user of libbz2.
//
// The system's libbz2 is an ELF library with the platform's C calls in both
// builds. Seen with _WIN32, bzlib.h would declare its functions as pointers
// to be loaded from a DLL with the Windows calling convention.
#pragma once

//
// windows.h (rpcndr.h) defines `small` as a type, which bzlib.h uses as a
// parameter name: it is set aside while bzlib.h is read.
#pragma push_macro("_WIN32")
#pragma push_macro("WIN32")
#pragma push_macro("small")
#undef _WIN32
#undef WIN32
#undef small
#include <bzlib.h>
#pragma pop_macro("small")
#pragma pop_macro("WIN32")
#pragma pop_macro("_WIN32")
