#include "toolkit/gui/Strings.h"

std::vector<String> TStrings::SplitLines(const String& text) {
    std::vector<String> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(text.substr(start, i - start));
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    // A final break only ends the last line; text after the last break is one
    // more line.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}
