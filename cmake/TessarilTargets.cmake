# Helpers that keep the per-platform source rules in one place.
#
# Sources follow one naming rule: Name_Win32.cpp is a Win32 body, built only in
# the win32 build; everything under macos/ is a POSIX body, built only in the
# posix build; Name_Linux.cpp under macos/Compat/ stands in for a Darwin call
# and is built only where the platform lacks it (everywhere but Apple).
# Objective-C++ (*.mm) belongs to the macOS layer and builds only in posix.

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
      if(f MATCHES "\\.mm$" AND TESSARIL_WIN32)
        continue()
      endif()
      list(APPEND result "${f}")
    endforeach()
  endforeach()
  list(SORT result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# tessaril_suffixed_sources(OUT dir) collects the .cpp files below dir of the
# layers above the libraries (the engine, Shared/), whose per-platform bodies
# carry a suffix: Name_Win32.cpp only in the win32 build, Name_Posix.cpp only
# in the posix build.
function(tessaril_suffixed_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(TESSARIL_WIN32)
    list(FILTER found EXCLUDE REGEX "_Posix\\.cpp$")
  else()
    list(FILTER found EXCLUDE REGEX "_Win32\\.cpp$")
  endif()
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# tessaril_layer(name sources...) makes one layer of the system: the real
# library NAME_objects, which takes the layer's sources, include folders and
# compile settings, and the target NAME that programs and higher layers link.
# NAME_objects is an object library: every module's static initialiser (its
# service registration) must reach the program even when nothing names the
# module. Object files reach only the target that links an object library
# directly, so NAME hands its objects on in its link interface: linking the
# highest layer a program uses brings every layer below it, each once.
# With TESSARIL_LAYER_STATIC (the fuzz build) NAME_objects is a static
# library instead, so that a program links only the objects it calls.
function(tessaril_layer name)
  if(TESSARIL_LAYER_STATIC)
    add_library(${name}_objects STATIC ${ARGN})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${name}_objects)
  else()
    add_library(${name}_objects OBJECT ${ARGN})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${name}_objects $<TARGET_OBJECTS:${name}_objects>)
  endif()
endfunction()

function(tessaril_warnings target)
  target_compile_options(${target} PRIVATE ${TESSARIL_WARNINGS})
endfunction()

# tessaril_objcxx_foundation(target) compiles the target's *.mm files against
# Foundation and links it into the target's users (only they load GNUstep):
# GNUstep's on Linux (its headers as system headers, so that our warnings
# stay ours), the system's framework on Apple.
function(tessaril_objcxx_foundation target)
  if(APPLE)
    target_link_libraries(${target} PUBLIC "-framework Foundation")
    return()
  endif()
  find_program(TESSARIL_GNUSTEP_CONFIG gnustep-config REQUIRED)
  execute_process(COMMAND ${TESSARIL_GNUSTEP_CONFIG} --objc-flags OUTPUT_VARIABLE objc_flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${TESSARIL_GNUSTEP_CONFIG} --base-libs OUTPUT_VARIABLE base_libs
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(objc_flags UNIX_COMMAND "${objc_flags}")
  separate_arguments(base_libs UNIX_COMMAND "${base_libs}")
  set(options)
  set(includes)
  foreach(flag IN LISTS objc_flags)
    if(flag MATCHES "^-I(.+)$")
      if(EXISTS "${CMAKE_MATCH_1}" AND NOT CMAKE_MATCH_1 STREQUAL ".")
        list(APPEND includes "${CMAKE_MATCH_1}")
      endif()
    elseif(flag MATCHES "^-(D|f)")
      list(APPEND options "${flag}")
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:OBJCXX>:${options}>")
  target_include_directories(${target} SYSTEM PRIVATE "$<$<COMPILE_LANGUAGE:OBJCXX>:${includes}>")
  tessaril_link_gnustep_libraries(${target} "${base_libs}")
endfunction()

# tessaril_objcxx_appkit(target): the same, with the GUI library (AppKit)
# linked into the target's users too.
function(tessaril_objcxx_appkit target)
  tessaril_objcxx_foundation(${target})
  if(APPLE)
    target_link_libraries(${target} PUBLIC "-framework AppKit")
    return()
  endif()
  execute_process(COMMAND ${TESSARIL_GNUSTEP_CONFIG} --gui-libs OUTPUT_VARIABLE gui_libs
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(gui_libs UNIX_COMMAND "${gui_libs}")
  tessaril_link_gnustep_libraries(${target} "${gui_libs}")
endfunction()

# Links the target's users with the libraries and library folders (-l, -L)
# among gnustep-config's flags.
function(tessaril_link_gnustep_libraries target flags)
  set(libraries)
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-l|^-L")
      list(APPEND libraries "${flag}")
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${libraries})
endfunction()
