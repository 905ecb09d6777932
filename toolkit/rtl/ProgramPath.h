#pragma once
// The running program's own path.
#include "toolkit/rtl/SysUtils.h"

/// The path of the running program's executable, for advice that names it
/// (setcap on Linux); "<program>" where the platform cannot tell. Any thread.
String ProgramPath();
