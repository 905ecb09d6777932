// The program's entry point: brings up the application object, creates the
// main window and runs the message loop. Whatever escapes is shown here; the
// exit code is 0 in every case.
#include <exception>

#include "Unit1.h"
#include "toolkit/gui/Forms.h"
#include "toolkit/rtl/SysUtils.h"

#ifdef _WIN32
#include <windows.h>
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
#else
int main()
#endif
{
    try {
        Application->Initialize();
        Application->CreateForm<TForm1>(&Form1);
        Application->Run();
    } catch (const std::exception& exception) {
        Application->ShowException(exception);
    } catch (...) {
        // Not of the exception family: it carries no message to show. It goes
        // through the family's own path, raised and caught as an Exception.
        try {
            throw Exception(String());
        } catch (const Exception& exception) {
            Application->ShowException(exception);
        }
    }
    return 0;
}
