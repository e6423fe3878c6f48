#pragma once
// Warning boxes of Agentor and OstraSetup: German when the user's language is German, else English.
#include <windows.h>

#include <string>

inline bool userLanguageIsGerman() {
    return PRIMARYLANGID(GetUserDefaultLangID()) == LANG_GERMAN;
}

// The texts are UTF-8 in the source.
inline std::wstring wideFromUtf8(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    return wide;
}

// One language's caption and text of a box.
struct BoxText {
    const char* caption;
    const char* text;
};

inline const BoxText& localized(const BoxText& german, const BoxText& english) {
    return userLanguageIsGerman() ? german : english;
}

// A warning box without owner window; returns when the user closed it.
inline void showWarningBox(const std::wstring& caption, const std::wstring& text) {
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
}
