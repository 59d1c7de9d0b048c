// Wide strings of TAVLNX_64 (32-bit wchar_t) and the firmware's UTF-16 names,
// converted unit by unit. UTF-16 text is addressed as bytes: names stand at
// any offset, so units are copied, never read through a char16_t pointer.
#pragma once

#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace fw::tav {

// A wide copy of an 8-bit text, owned by the caller; the shared slot keeps
// one more copy as a cache until freewidestr.
std::wstring ConvertToWide(const char* text);
// The last string ConvertToWide made.
const wchar_t* SharedWideString();
void freewidestr();
// Unit by unit to 8 bits, as prompts are compared with script texts and names
// written to the raw files.
std::string Narrow(const std::wstring& w);

// Console text. A stream that has no orientation yet, or a wide one, gets it
// through the wide functions (the program's banner orients stdout first); a
// stream that other code has made byte-oriented (a test's own printf) gets
// the same text as multibyte bytes, since glibc would drop wide text there.
void WideOut(FILE* stream, const std::wstring& text);
void WideVPrintf(FILE* stream, const wchar_t* format, va_list ap);
// The text as multibyte bytes of the locale ('?' for what it cannot hold),
// written with fwrite: for files that receive wide text as bytes.
void PutMultibyte(FILE* file, const std::wstring& text);

FILE* _tfopen(const wchar_t* name, const wchar_t* mode);
// The first token of text; each call starts afresh.
wchar_t* wcstok(wchar_t* text, const wchar_t* delimiters);

void _Nmemcpy(void* utf16, const wchar_t* wide, size_t bytes);
void _Wmemcpy(wchar_t* wide, const void* utf16, size_t bytes);
void _Nwstrcpy(wchar_t* wide, const void* utf16);
void _Wnstrcpy(void* utf16, const wchar_t* wide);
int wnstrcmp(const wchar_t* wide, const void* utf16);
size_t _Wstrlen(const void* utf16);

}  // namespace fw::tav
