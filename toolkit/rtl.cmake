# toolkit_rtl: strings, exceptions, conversions, streams, Windows calls and
# paths. Used by the engine and the window; no GUI.
add_library(toolkit_rtl STATIC
  Classes.cpp
)
target_link_libraries(toolkit_rtl PUBLIC project_options Threads::Threads)
