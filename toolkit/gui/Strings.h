#pragma once
// A list of text lines, as a memo shows them.
// Backend-neutral: no Qt or Win32 types here.
#include <vector>

#include "toolkit/rtl/SysUtils.h"

/// A list of text lines.
class TStrings {
public:
    virtual ~TStrings() = default;

    /// Appends line as a new last line. Which threads may call it depends on
    /// the list: a memo's lines accept it from any thread.
    virtual void Add(const String& line) = 0;
    /// Number of lines. Window thread only for a memo's lines.
    virtual int Count() const = 0;
    /// Line index (0-based); raises Exception when out of range. Window thread
    /// only for a memo's lines.
    virtual String Strings(int index) const = 0;
    /// Same as Strings(index).
    String operator[](int index) const { return Strings(index); }
    /// Every line followed by a line break ("\r\n" on Windows, "\n" elsewhere).
    /// Window thread only for a memo's lines.
    virtual String Text() const = 0;
    /// Replaces every line: text is split at CR, LF and CR LF; a break at the
    /// very end ends the last line and starts no new one, so "a\n" is the one
    /// line "a" and "" is no line. Window thread only for a memo's lines.
    virtual void SetText(const String& text) = 0;
    /// Removes every line. Window thread only for a memo's lines.
    virtual void Clear() { SetText(String()); }

    /// The splitting rule of SetText, for lists that store lines. Any thread.
    static std::vector<String> SplitLines(const String& text);
};
