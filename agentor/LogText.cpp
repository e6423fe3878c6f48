/*
 * Collects trace lines for the log view, whose edit control is given the same capacity.
 */
#include "agentor/LogText.h"

bool LogText::add(std::string_view line) {
    if (line.size() + _text.size() + 2 >= capacity) {
        _text.assign(line);
        return false;
    }
    _text.append(line);
    if (!_text.empty() && _text.back() == '\n') {
        _text.pop_back();
        _text.append("\r\n");
    }
    return true;
}
