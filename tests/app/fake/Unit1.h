#pragma once
// A stand-in for the main window, compiled with the real entry point
// (app/main.cpp) so the entry point's error paths can be driven: what its
// constructor does is chosen by the environment variable FAKE_FORM.
#include "toolkit/gui/Forms.h"

/// Window thread.
class TForm1 : public TForm {
public:
    /// Builds the real window description, then acts as FAKE_FORM says.
    explicit TForm1(TComponent* Owner);
};

/// Set by Application->CreateForm.
extern TForm1* Form1;
