# tessaril_mac_widgets: the pieces of MacInstaller below its controller, in
# Objective-C++ on AppKit (GNUstep's here): the sheets' widgets (KXProgress,
# RolloverImageButton, PathView), their rules without AppKit (SheetTexts) and
# the links of their messages (URLAdditions), the installer-data image and data
# additions, the pages' font body (MacOSFont) and the platform services of
# the application (the game launch, the completion notice, the user's
# preferred languages). Where Darwin's font activation and AppleScript are
# missing, the stand-ins of macos/Compat/AppKit/Source serve them.
#
# An object library, so that every category reaches the program (a static
# archive would drop a member nothing names). It defines no body of the
# front-end bridge: the application's bridge has them all.
set(TESSARIL_MAC_WIDGETS_DIR ${CMAKE_CURRENT_LIST_DIR})

# tessaril_mac_sheet_texts: the sheets' rules that need no AppKit (SheetTexts),
# a layer of their own so that their tests run without GNUstep's GUI.
tessaril_layer(tessaril_mac_sheet_texts ${TESSARIL_MAC_WIDGETS_DIR}/SheetTexts.cpp)
tessaril_warnings(tessaril_mac_sheet_texts_objects)
target_include_directories(tessaril_mac_sheet_texts_objects PUBLIC ${TESSARIL_MAC_WIDGETS_DIR})
target_link_libraries(tessaril_mac_sheet_texts_objects PUBLIC tessaril_engine tessaril_base)

find_package(Freetype REQUIRED)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
file(GLOB TESSARIL_MAC_WIDGETS_SOURCES CONFIGURE_DEPENDS
  ${TESSARIL_MAC_WIDGETS_DIR}/KXProgress.mm
  ${TESSARIL_MAC_WIDGETS_DIR}/RolloverImageButton.mm
  ${TESSARIL_MAC_WIDGETS_DIR}/PathView.mm
  ${TESSARIL_MAC_WIDGETS_DIR}/URLAdditions.mm
  ${TESSARIL_MAC_WIDGETS_DIR}/InstallerDataAdditions.mm
  ${TESSARIL_MAC_WIDGETS_DIR}/MacOSFont.mm
  ${TESSARIL_MAC_WIDGETS_DIR}/PlatformServices_MacOSX.mm
  ${TESSARIL_MAC_WIDGETS_DIR}/PreferredLanguages_MacOSX.mm)
if(APPLE)
  file(GLOB TESSARIL_MAC_COMPAT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/macos/Compat/AppKit/Source/*_Darwin.mm)
else()
  file(GLOB TESSARIL_MAC_COMPAT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/macos/Compat/AppKit/Source/*_Linux.mm)
endif()
list(APPEND TESSARIL_MAC_WIDGETS_SOURCES ${TESSARIL_MAC_COMPAT_SOURCES})
list(SORT TESSARIL_MAC_WIDGETS_SOURCES)
tessaril_layer(tessaril_mac_widgets ${TESSARIL_MAC_WIDGETS_SOURCES})
tessaril_warnings(tessaril_mac_widgets_objects)
target_include_directories(tessaril_mac_widgets_objects
  PUBLIC ${TESSARIL_MAC_WIDGETS_DIR} ${CMAKE_SOURCE_DIR}/macos/Compat/AppKit/Include
  ${CMAKE_SOURCE_DIR}/macos/Compat/Include)
target_link_libraries(tessaril_mac_widgets_objects PUBLIC tessaril_mac_sheet_texts tessaril_pages tessaril_skin
  tessaril_controller tessaril_engine
  tessaril_base Freetype::Freetype PkgConfig::FONTCONFIG)
if(APPLE)
  target_link_libraries(tessaril_mac_widgets_objects PUBLIC "-framework ApplicationServices")
endif()
tessaril_objcxx_appkit(tessaril_mac_widgets_objects)
