// fat32_names.cpp - long names, short names and case for FAT32.
#include "fat32_names.h"

#include <cstring>

#include "fat32_layout.h"

namespace cw::hoststack::fat {

bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t b = static_cast<uint8_t>(in[i]);
    uint32_t cp;
    size_t extra;
    if (b < 0x80) {
      cp = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (extra > 0 && i + extra >= in.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t c = static_cast<uint8_t>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

std::string Utf16ToUtf8(const std::u16string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // unpaired surrogate from a damaged entry
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

char16_t UpperCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

std::u16string UpperCase(const std::u16string& text) {
  std::u16string upper(text);
  for (char16_t& c : upper) c = UpperCase(c);
  return upper;
}

void DropTrailingBlanksAndPeriods(std::u16string* name) {
  while (!name->empty() && (name->back() == u' ' || name->back() == u'.')) name->pop_back();
}

bool NormalizeLongName(std::u16string* name) {
  DropTrailingBlanksAndPeriods(name);
  if (name->empty() || name->size() > kMaxLongNameUnits) return false;
  for (char16_t c : *name) {
    if (c < 0x20) return false;
    switch (c) {
      case u'"': case u'*': case u'/': case u':': case u'<':
      case u'>': case u'?': case u'\\': case u'|':
        return false;
      default:
        break;
    }
  }
  return true;
}

namespace {

// Characters a short name may hold besides upper-case letters and digits.
bool IsShortNameSpecial(char16_t c) {
  return std::strchr("$%'-_@~`!(){}^#&", static_cast<char>(c)) != nullptr && c != 0;
}

bool IsShortNameChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         (c < 0x80 && IsShortNameSpecial(c));
}

// Case of one part of a name as stored: 0 = no letters or all upper,
// 1 = all lower, -1 = mixed.
int PartCase(const std::u16string& part) {
  bool upper = false;
  bool lower = false;
  for (char16_t c : part) {
    if (c >= u'A' && c <= u'Z') upper = true;
    if (c >= u'a' && c <= u'z') lower = true;
  }
  if (upper && lower) return -1;
  return lower ? 1 : 0;
}

// A name that fits 8.3 as it is: stored without long-name entries.
bool TryPlainShortName(const std::u16string& name, ShortNameChoice* choice) {
  const size_t dot = name.find(u'.');
  std::u16string base = name.substr(0, dot);
  std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::u16string::npos && ext.empty()) return false;
  if (ext.find(u'.') != std::u16string::npos) return false;
  for (char16_t c : base + ext) {
    if (!IsShortNameChar(UpperCase(c)) || c >= 0x80) return false;
  }
  const int baseCase = PartCase(base);
  const int extCase = PartCase(ext);
  if (baseCase < 0 || extCase < 0) return false;
  std::memset(choice->name11, ' ', 11);
  for (size_t i = 0; i < base.size(); ++i) choice->name11[i] = static_cast<uint8_t>(UpperCase(base[i]));
  for (size_t i = 0; i < ext.size(); ++i) choice->name11[8 + i] = static_cast<uint8_t>(UpperCase(ext[i]));
  if (choice->name11[0] == kEntryFree) choice->name11[0] = kEntryKanji05;
  choice->caseFlags = static_cast<uint8_t>((baseCase == 1 ? kCaseLowerBase : 0) |
                                           (extCase == 1 ? kCaseLowerExt : 0));
  choice->needsLongName = false;
  return true;
}

}  // namespace

namespace {

// Tails below this are tried without being kept: most bases have a name or
// two, and only those many names share are worth an entry.
constexpr uint32_t kTailsKeptFrom = 8;
constexpr uint32_t kMaxTail = 999999;

}  // namespace

ShortNameTails::Basis* ShortNameTails::Find(const std::string& basis) {
  const auto it = bases_.find(basis);
  return it != bases_.end() ? &it->second : nullptr;
}

void ShortNameTails::Took(const std::string& basis, uint32_t tail) {
  if (tail >= kTailsKeptFrom) bases_[basis].next = tail + 1;
}

void ShortNameTails::Freed(const uint8_t* name11) {
  if (bases_.empty()) return;
  // "PREFIX~n" in the base: a basis whose base begins with PREFIX and whose
  // extension is the same may have made it (the prefix is the basis's base
  // cut to leave room for the tail).
  const std::string base(reinterpret_cast<const char*>(name11), 8);
  const size_t tilde = base.rfind('~');
  if (tilde == std::string::npos) return;
  uint32_t tail = 0;
  size_t i = tilde + 1;
  for (; i < 8 && name11[i] >= '0' && name11[i] <= '9'; ++i) tail = tail * 10 + (name11[i] - '0');
  if (i == tilde + 1 || tail == 0) return;
  std::string ext(reinterpret_cast<const char*>(name11) + 8, 3);
  ext.erase(ext.find_last_not_of(' ') + 1);
  const std::string prefix = base.substr(0, tilde);
  for (auto& [basis, kept] : bases_) {
    const size_t dot = basis.find('.');
    if (tail < kept.next && prefix.size() <= dot && basis.compare(0, prefix.size(), prefix) == 0 &&
        basis.compare(dot + 1, std::string::npos, ext) == 0) {
      kept.holes.insert(tail);
    }
  }
}

bool ChooseShortName(const std::u16string& longName,
                     const std::function<bool(const uint8_t* name11)>& taken,
                     ShortNameChoice* choice, ShortNameTails* tails) {
  if (TryPlainShortName(longName, choice)) {
    if (!taken(choice->name11)) return true;
    // The same 8.3 name in another case is taken already; fall through to a
    // generated name with long-name entries.
  }
  choice->caseFlags = 0;
  choice->needsLongName = true;

  // Upper case, OEM characters only, blanks removed.
  std::u16string upper = UpperCase(longName);
  std::string converted;
  for (char16_t c : upper) {
    if (c == u' ') continue;
    if (c == u'.') {
      converted += '.';
    } else if (IsShortNameChar(c)) {
      converted += static_cast<char>(c);
    } else {
      converted += '_';
    }
  }
  size_t start = converted.find_first_not_of('.');
  converted = start == std::string::npos ? std::string() : converted.substr(start);

  std::string base;
  std::string ext;
  const size_t lastDot = converted.rfind('.');
  const size_t firstDot = converted.find('.');
  base = converted.substr(0, firstDot == std::string::npos ? converted.size() : firstDot);
  if (lastDot != std::string::npos) ext = converted.substr(lastDot + 1);
  // Periods inside the extension part cannot occur (it follows the last
  // period); a base cut at the first period has none either.
  if (base.size() > 8) base.resize(8);
  if (ext.size() > 3) ext.resize(3);
  if (base.empty()) base.push_back('_');

  // Puts the name with tail `n` into the choice: true when it is free.
  const auto freeWith = [&](uint32_t n) {
    std::string tail = "~";
    tail.append(std::to_string(n));
    std::string tailed = base.substr(0, std::min(base.size(), 8 - tail.size()));
    tailed.append(tail);
    std::memset(choice->name11, ' ', 11);
    std::memcpy(choice->name11, tailed.data(), tailed.size());
    std::memcpy(choice->name11 + 8, ext.data(), ext.size());
    if (choice->name11[0] == kEntryFree) choice->name11[0] = kEntryKanji05;
    return !taken(choice->name11);
  };
  const std::string basis = base + "." + ext;
  if (ShortNameTails::Basis* kept = tails != nullptr ? tails->Find(basis) : nullptr) {
    while (!kept->holes.empty()) {
      const uint32_t n = *kept->holes.begin();
      kept->holes.erase(kept->holes.begin());
      if (freeWith(n)) return true;
    }
    for (; kept->next <= kMaxTail; ++kept->next) {
      if (freeWith(kept->next)) {
        ++kept->next;
        return true;
      }
    }
    return false;
  }
  for (uint32_t n = 1; n <= kMaxTail; ++n) {
    if (freeWith(n)) {
      if (tails != nullptr) tails->Took(basis, n);
      return true;
    }
  }
  return false;
}

size_t ShortNameUnits(const uint8_t* name11, uint8_t caseFlags, char16_t* out) {
  size_t baseLength = 8;
  while (baseLength > 0 && name11[baseLength - 1] == ' ') --baseLength;
  size_t extLength = 3;
  while (extLength > 0 && name11[8 + extLength - 1] == ' ') --extLength;
  // Bytes above 0x7F come from volumes written elsewhere; they are shown
  // as the Latin-1 characters of the same value.
  const auto unit = [](uint8_t b, bool lower) {
    return static_cast<char16_t>(lower && b >= 'A' && b <= 'Z' ? b + 0x20 : b);
  };
  size_t n = 0;
  for (size_t i = 0; i < baseLength; ++i) {
    const uint8_t b = i == 0 && name11[0] == kEntryKanji05 ? kEntryFree : name11[i];
    out[n++] = unit(b, (caseFlags & kCaseLowerBase) != 0);
  }
  if (extLength > 0) {
    out[n++] = u'.';
    for (size_t i = 0; i < extLength; ++i) out[n++] = unit(name11[8 + i], (caseFlags & kCaseLowerExt) != 0);
  }
  return n;
}

std::string ShortNameText(const uint8_t* name11, uint8_t caseFlags) {
  char16_t units[kMaxShortNameUnits];
  return Utf16ToUtf8(std::u16string(units, ShortNameUnits(name11, caseFlags, units)));
}

}  // namespace cw::hoststack::fat
