#include "vd_request.h"

#include <cwctype>

namespace vd {
namespace {

constexpr wchar_t kBlanks[] = L" \t";

std::wstring Trim(const std::wstring& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::wstring::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Splits the first blank-separated word off `text`; false when there is none.
bool TakeFirst(std::wstring* text, std::wstring* word) {
  *text = Trim(*text);
  if (text->empty()) return false;
  const std::size_t end = text->find_first_of(kBlanks);
  *word = text->substr(0, end);
  *text = end == std::wstring::npos ? std::wstring() : text->substr(end);
  return true;
}

// Splits the last blank-separated word off `text`; false when there is none.
bool TakeLast(std::wstring* text, std::wstring* word) {
  *text = Trim(*text);
  if (text->empty()) return false;
  const std::size_t start = text->find_last_of(kBlanks);
  *word = start == std::wstring::npos ? *text : text->substr(start + 1);
  *text = start == std::wstring::npos ? std::wstring() : text->substr(0, start);
  return true;
}

}  // namespace

bool ParseMountCommandLine(const std::wstring& commandLine, MountRequest* request) {
  // The program's own name, quoted or not.
  std::wstring rest;
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const std::size_t close = commandLine.find(L'"', 1);
    if (close == std::wstring::npos) return false;
    rest = commandLine.substr(close + 1);
  } else {
    const std::size_t end = commandLine.find_first_of(kBlanks);
    if (end == std::wstring::npos) return false;
    rest = commandLine.substr(end);
  }

  std::wstring verb, device, letter, size;
  if (!TakeFirst(&rest, &verb) || _wcsicmp(verb.c_str(), L"/mount") != 0) return false;
  if (!TakeFirst(&rest, &device) || !TakeLast(&rest, &letter) || !TakeLast(&rest, &size)) return false;

  wchar_t* end = nullptr;
  const long number = wcstol(device.c_str(), &end, 10);
  if (end == device.c_str() || *end != 0 || number < 0 || number > 3) return false;
  const unsigned long long mib = wcstoull(size.c_str(), &end, 10);
  if (end == size.c_str() || (*end != L'M' && *end != L'm') || end[1] != 0 || size[0] == L'-') return false;
  if (letter.size() != 2 || letter[1] != L':') return false;
  const wchar_t upper = static_cast<wchar_t>(std::towupper(letter[0]));
  if (upper < L'A' || upper > L'Z') return false;

  std::wstring image = Trim(rest);
  if (image.size() >= 2 && image.front() == L'"' && image.back() == L'"') image = image.substr(1, image.size() - 2);
  if (image.empty() || image.find(L'"') != std::wstring::npos) return false;

  request->device = static_cast<int>(number);
  request->image = image;
  request->sizeMiB = mib;
  request->letter = upper;
  return true;
}

bool NarrowExactly(const std::wstring& text, UINT codePage, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  const int length = static_cast<int>(text.size());
  // UTF-8 and UTF-7 take neither the flag nor the default-character check;
  // every character has an exact form there.
  const bool unicode = codePage == CP_UTF8 || codePage == CP_UTF7;
  const DWORD flags = unicode ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = unicode ? nullptr : &usedDefault;
  const int n = WideCharToMultiByte(codePage, flags, text.c_str(), length, nullptr, 0, nullptr, usedDefaultOut);
  if (n <= 0 || usedDefault) return false;
  std::string narrow(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(codePage, flags, text.c_str(), length, &narrow[0], n, nullptr, usedDefaultOut) != n ||
      usedDefault) {
    return false;
  }
  // Without best fit, a character with no form still comes out as the
  // code page's default; converting back tells an exact result from that.
  const int back = MultiByteToWideChar(codePage, 0, narrow.c_str(), n, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(back > 0 ? back : 0), L'\0');
  if (back <= 0 || MultiByteToWideChar(codePage, 0, narrow.c_str(), n, &wide[0], back) != back || wide != text) {
    return false;
  }
  *out = std::move(narrow);
  return true;
}

}  // namespace vd
