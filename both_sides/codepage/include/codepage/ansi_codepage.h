// The machine's ANSI code page and the conversions between it and UTF-16
// (the desktop's MultiByteToWideChar and WideCharToMultiByte with CP_ACP),
// served through iconv.
//
// The code page is a machine setting, as on Windows: HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\Nls\CodePage" value "ACP" (a decimal
// string or a DWORD), read afresh on every call; 1252 when it is missing.
#pragma once

#include <cstddef>
#include <string>

namespace mailmime {

constexpr unsigned kDefaultAnsiCodePage = 1252;
constexpr char kCodePageKey[] = "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
constexpr char kCodePageValue[] = "ACP";

unsigned AnsiCodePage();

// iconv's name for a Windows code page number ("CP1252", "UTF-8", ...).
std::string CodePageCharset(unsigned codePage);

// Bytes of the code page to UTF-16, by length (a NUL is a character like any
// other). A sequence the code page does not define becomes U+FFFD, except
// that code page 1252 keeps its five unassigned bytes as the C1 controls of
// the same value, as Windows does. False only when iconv does not know the
// code page.
bool MultiByteToUtf16(unsigned codePage, const char* data, size_t length, std::u16string* out);
// UTF-16 to the code page; a character the code page cannot hold (a lone
// surrogate among them) becomes '?'. False only when iconv does not know
// the code page.
bool Utf16ToMultiByte(unsigned codePage, const char16_t* data, size_t length, std::string* out);

// The offset of the first character of `data` that starts at or after
// `from`, walking the code page's characters from the start (an undefined
// byte counts as a character of its own); `length` when none does.
size_t CharacterStartFrom(unsigned codePage, const char* data, size_t length, size_t from);

}  // namespace mailmime
