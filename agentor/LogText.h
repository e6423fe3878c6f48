#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The trace text shown in the log view: bounded, and started anew by the line that would fill it.
class LogText {
public:
    static constexpr size_t capacity = 640000;

    // line ends with "\n"; appended lines get "\r\n" so the edit control breaks them. False when the
    // line started a new text instead.
    bool add(std::string_view line);
    const std::string& text() const { return _text; }

private:
    std::string _text;
};
