# The Win32 backend of toolkit_gui (included by gui.cmake on Windows): forms
# are dialogs built from DIALOGEX resources; no Qt.
target_sources(toolkit_gui PRIVATE
  win32/Win32Backend.cpp
  win32/Win32Template.cpp
  win32/Win32Peers.h
)
target_link_libraries(toolkit_gui PUBLIC user32 gdi32)
