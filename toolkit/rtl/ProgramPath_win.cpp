/*
 * Asks Windows for the path, a null module meaning the process's executable.
 */
#include "toolkit/rtl/ProgramPath.h"

#include <windows.h>

String ProgramPath() {
    char buf[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    return n > 0 ? String(buf, n) : String("<program>");
}
