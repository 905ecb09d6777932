# toolkit_gui: the application object, forms and controls (Forms.h, StdCtrls.h,
# Controls.h, Graphics.h), over a window-system backend (GuiBackend.h): Qt
# Widgets in qt/ by default, Win32 in win32/ on Windows.
if(WIN32)
  set(TOOLKIT_GUI_BACKEND "win32" CACHE STRING "Window-system backend of toolkit_gui: qt or win32")
else()
  set(TOOLKIT_GUI_BACKEND "qt" CACHE STRING "Window-system backend of toolkit_gui: qt or win32")
endif()

add_library(toolkit_gui STATIC
  gui/Controls.cpp
  gui/Forms.cpp
  gui/Graphics.cpp
  gui/StdCtrls.cpp
)
target_link_libraries(toolkit_gui PUBLIC project_options toolkit_rtl)

if(TOOLKIT_GUI_BACKEND STREQUAL "qt")
  find_package(Qt6 REQUIRED COMPONENTS Widgets UiTools)
  target_sources(toolkit_gui PRIVATE
    qt/QtBackend.cpp
    qt/QtForm.cpp
    qt/QtPeers.h
  )
  # Qt stays out of the toolkit's public headers; only the backend and its
  # tests (through qt/QtPeers.h) see it.
  target_link_libraries(toolkit_gui PUBLIC Qt6::Widgets PRIVATE Qt6::UiTools)
  set_target_properties(toolkit_gui PROPERTIES AUTOMOC OFF)
elseif(TOOLKIT_GUI_BACKEND STREQUAL "win32")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/win32/win32.cmake)
    include(win32/win32.cmake)
  else()
    message(FATAL_ERROR "TOOLKIT_GUI_BACKEND=win32 needs toolkit/win32/win32.cmake")
  endif()
else()
  message(FATAL_ERROR "TOOLKIT_GUI_BACKEND must be qt or win32")
endif()
