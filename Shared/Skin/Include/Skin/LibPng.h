// png.h for every user of libpng.
//
// The system's libpng is an ELF library with the platform's C calls in both
// builds. Seen with the Windows macros (the winelib compilers define them),
// png.h would declare its functions and callbacks with the Windows calling
// convention.
#pragma once

#pragma push_macro("_WIN32")
#pragma push_macro("WIN32")
#pragma push_macro("__WIN32__")
#pragma push_macro("__NT__")
#pragma push_macro("__CYGWIN__")
#undef _WIN32
#undef WIN32
#undef __WIN32__
#undef __NT__
#undef __CYGWIN__
#include <png.h>
#pragma pop_macro("__CYGWIN__")
#pragma pop_macro("__NT__")
#pragma pop_macro("__WIN32__")
#pragma pop_macro("WIN32")
#pragma pop_macro("_WIN32")
