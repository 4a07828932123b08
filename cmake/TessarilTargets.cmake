# Helpers that keep the per-platform source rules in one place.
#
# Sources follow one naming rule: Name_Win32.cpp is a Win32 body, built only in
# the win32 build; everything under macos/ is a POSIX body, built only in the
# posix build; Name_Linux.cpp under macos/Compat/ stands in for a Darwin call
# and is built only where the platform lacks it (everywhere but Apple).

# tessaril_platform_sources(OUT dir...) collects the .cpp files below each dir
# that belong to the current platform.
function(tessaril_platform_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.mm")
    foreach(f IN LISTS found)
      if(f MATCHES "_Win32\\.cpp$" AND NOT TESSARIL_WIN32)
        continue()
      endif()
      if(f MATCHES "/macos/" AND TESSARIL_WIN32)
        continue()
      endif()
      if(f MATCHES "_Linux\\.cpp$" AND APPLE)
        continue()
      endif()
      if(f MATCHES "\\.mm$")
        continue() # Objective-C++ arrives with the macOS front end
      endif()
      list(APPEND result "${f}")
    endforeach()
  endforeach()
  list(SORT result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(tessaril_warnings target)
  target_compile_options(${target} PRIVATE ${TESSARIL_WARNINGS})
endfunction()
