#pragma once
// The plug-in's three Korean messages. They are not string keys: they are
// kept as bytes in the Korean code page (CP949) and handed to the host as
// platform-encoded C strings (encoding -1), so they read right only on a
// Korean system, as the plug-in always has.

// "프레임을 선택하세요!": no single frame is selected.
inline constexpr const char kKelvoSelectFrameMessage[] =
    "\xC7\xC1\xB7\xB9\xC0\xD3\xC0\xBB \xBC\xB1\xC5\xC3\xC7\xCF\xBC\xBC\xBF\xE4!";

// "텍스트 프레임이 아닙니다. 선택된 프레임을 확인하십시요!)": the selected frame
// holds no text. It ends in "!)" as shipped.
inline constexpr const char kKelvoNotTextFrameMessage[] =
    "\xC5\xD8\xBD\xBA\xC6\xAE \xC7\xC1\xB7\xB9\xC0\xD3\xC0\xCC \xBE\xC6\xB4\xD5\xB4\xCF\xB4\xD9. "
    "\xBC\xB1\xC5\xC3\xB5\xC8 "
    "\xC7\xC1\xB7\xB9\xC0\xD3\xC0\xBB \xC8\xAE\xC0\xCE\xC7\xCF\xBD\xCA\xBD\xC3\xBF\xE4!)";

// "실패하였습니다. 경로를 찾을 수 없습니다.": a script file is missing or the
// script runner refused it.
inline constexpr const char kKelvoScriptNotFoundMessage[] =
    "\xBD\xC7\xC6\xD0\xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9. \xB0\xE6\xB7\xCE\xB8\xA6 "
    "\xC3\xA3\xC0\xBB \xBC\xF6 "
    "\xBE\xF8\xBD\xC0\xB4\xCF\xB4\xD9.";
