# toolkit_rtl: strings, exceptions, conversions, streams, Windows calls and
# paths. Used by the engine and the window; no GUI.
#
# Platform code sits in *_posix.cpp / *_win.cpp; everything else is portable.
# On Windows the Windows calls of WinApi.h are the real ones, so only the file
# stream and the home directory need a Windows source.
add_library(toolkit_rtl STATIC
  Classes.cpp
  SysUtils.cpp
  SharePath.cpp
  WinPath.cpp
)
if(WIN32)
  target_sources(toolkit_rtl PRIVATE
    FileStream_win.cpp
    WinPath_win.cpp
  )
else()
  target_sources(toolkit_rtl PRIVATE
    FileStream_posix.cpp
    WinApi_posix.cpp
    WinPath_posix.cpp
  )
  # 64-bit file offsets on 32-bit POSIX systems too: uploads may pass 2 GiB.
  set_source_files_properties(FileStream_posix.cpp PROPERTIES COMPILE_DEFINITIONS _FILE_OFFSET_BITS=64)
endif()
target_link_libraries(toolkit_rtl PUBLIC project_options Threads::Threads)
if(WIN32)
  # Windows error codes and texts for the streams (and the window's error box);
  # <windows.h> without min/max macros and without the old winsock.h that
  # would clash with Asio's winsock2.h; Windows 7 as the oldest target.
  target_sources(toolkit_rtl PRIVATE WinErrors_win.cpp)
  target_compile_definitions(toolkit_rtl PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  target_link_libraries(toolkit_rtl PUBLIC shell32)
endif()
