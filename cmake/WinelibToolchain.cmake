# Builds Win32 programs with Wine's winelib compilers. The result is an ELF
# winelib module (name.exe.so plus a name.exe launcher) that runs under wine.
# The host stays Linux for CMake, so libraries are found in the multiarch tree.
set(CMAKE_C_COMPILER winegcc)
set(CMAKE_CXX_COMPILER wineg++)
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
set(TESSARIL_WIN32 ON CACHE BOOL "Build the Win32 bodies with winelib" FORCE)
