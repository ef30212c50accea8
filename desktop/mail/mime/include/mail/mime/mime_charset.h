// MIME charsets for the desktop's mail. The desktop works in the machine's
// ANSI code page (codepage/ansi_codepage.h); mail travels in MIME charsets.
// Out of the code page, text goes through UTF-16 and a reverse lookup in
// the national tables, so each code page has a fixed target charset; back,
// encoded words and UTF-8 come through UTF-16 to the code page.
//
// Traces go to the trace log (vqtrace.h). UI thread or any thread: nothing
// here keeps state between calls.
#pragma once

#include <cstddef>
#include <string>

// A text file in the ANSI code page becomes a temporary file (prefix "cmx",
// or "cmq" once quoted-printable) in the MIME charset that suits the code
// page (UTF-8 where that charset lacks one of the text's characters), in
// canonical CR LF lines with full stops at line starts doubled;
// charset and encoding say what it is ("US-ASCII" and "7bit" for plain
// ASCII). A missing input is created empty. On failure outPath is the input
// path and the answer false. The caller deletes outPath when it differs from
// the input path.
bool mime_convert_text_file(const std::string& path, std::string& outPath, std::string& charset,
                            std::string& encoding);

// A header value in the ANSI code page becomes RFC 2047 encoded words (a
// leading space, folded on character boundaries, each word at most 75
// characters) in the code page's charset, or in UTF-8 where that charset
// lacks one of its characters; pure ASCII stays as it is. Line breaks in
// the value never reach the header: a run of CR and LF becomes one blank.
void mime_encode_header(std::string& value);

// A parameter value in the ANSI code page in the extended form of RFC
// 2231: "UTF-8''" and its UTF-8, each byte other than a letter, a digit or
// one of !#$&+-.^_`|~ written as % and two hex digits. Empty when the code
// page is unknown.
std::string mime_extended_parameter(const std::string& value);

// Trimmed, encoded words decoded, in the ANSI code page. Line breaks that
// the decoding brings become blanks.
void mime_decode_header(std::string& value);

// UTF-8 to UTF-16. With out null: the number of UTF-16 units the data
// makes (a character beyond the Basic Multilingual Plane takes a surrogate
// pair), 0 when it is empty. With out: decodes into at most count units and
// answers count when that took exactly all the data, else out[0] = 0 and 0.
// A byte that does not begin a well-formed sequence stands for itself
// (U+0080 to U+00FF), traced once per call. Data that ends inside a
// character (a lead byte without all its continuation bytes) answers 0 in
// both forms.
unsigned utf8_to_unicode(const unsigned char* data, unsigned length, char16_t* out, unsigned count);

// Text as the mail's readers show it, never lost for one bad character: as
// utf8_to_unicode, except that the bytes of a character cut short at the
// end stand for themselves, as broken bytes do elsewhere.
std::u16string utf8_text_to_utf16(const std::string& utf8);

// RFC 2047 "B" encoded words of the data in the charset: " =?charset?B?",
// base64, "?=", each word at most 75 characters long (at most 45 bytes of
// data, fewer for a charset name longer than 8) and ending on a character
// boundary of the charset (in ISO-2022 charsets each word starts and ends
// in ASCII), words joined by CR LF. Allocated with the IMAP
// library's fs_get: release it with fs_give. outLength gets its length.
char* rfc822_binary2047(const unsigned char* data, unsigned long length, const char* charset,
                        unsigned long* outLength);
