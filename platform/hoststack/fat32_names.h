// fat32_names.h - names on a FAT32 volume: UTF-8/UTF-16 conversion, the
// upper-casing used for case-insensitive lookup, long-name validation and
// the generation of 8.3 short names for long names.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

namespace cw::hoststack::fat {

// Strict UTF-8 to UTF-16 (false on malformed input) and back.
bool Utf8ToUtf16(const std::string& in, std::u16string* out);
std::string Utf16ToUtf8(const std::u16string& in);

// Upper case of one unit: ASCII, Latin-1, Greek and Cyrillic letters; other
// units are returned as they are.
char16_t UpperCase(char16_t c);
std::u16string UpperCase(const std::u16string& text);

// Removes the trailing blanks and periods the platform drops from a name.
void DropTrailingBlanksAndPeriods(std::u16string* name);

// Checks a long name and brings it to its stored form: trailing blanks and
// periods removed (as the platform does), then non-empty, at most 255
// units, none of the reserved characters " * / : < > ? \ | or control
// characters, and not "." or "..". False when the name cannot be stored.
bool NormalizeLongName(std::u16string* name);

// Result of choosing the directory entries for a long name.
struct ShortNameChoice {
  uint8_t name11[11];   // blank-padded 8 + 3, first byte 0xE5 stored as 0x05
  uint8_t caseFlags;    // kCaseLowerBase / kCaseLowerExt when no long entries are needed
  bool needsLongName;   // long-name entries must precede the short entry
};

// Where generated short names look for a free numeric tail, per basis
// (the upper-cased base of at most 8 characters and the extension a tail
// is put to), for the bases whose names went past the first few tails. A
// folder keeps one: without it every new name of a basis many names share
// ("Holiday Photo 0001.jpg", ...) tries each tail taken before it, and
// filling a folder takes time growing with the square of its size. Of a
// kept basis every tail below `next` is taken but those in `holes`;
// whoever removes a short name from the folder tells Freed, which adds its
// tail to the holes of the bases it may belong to, so the smallest free
// tail is still the one chosen.
class ShortNameTails {
 public:
  struct Basis {
    uint32_t next = 1;
    std::set<uint32_t> holes;  // below `next`, perhaps free
  };
  // The basis "BASE.EXT" when kept, else null.
  Basis* Find(const std::string& basis);
  // Keeps `basis` once a name of it took `tail` and every tail below.
  void Took(const std::string& basis, uint32_t tail);
  // The short name `name11` (blank-padded 8 + 3) left the folder.
  void Freed(const uint8_t* name11);
  void Clear() { bases_.clear(); }
  size_t Count() const { return bases_.size(); }

 private:
  std::unordered_map<std::string, Basis> bases_;
};

// Chooses the short name for `longName` (already normalized). A name that
// is a valid 8.3 name whose base and extension are each all upper or all
// lower case is stored as a short entry alone, lower case kept through the
// case flags. Any other name gets a generated short name: upper-cased,
// blanks and leading periods dropped, characters outside the short-name set
// (and every non-ASCII character, the OEM set being taken as ASCII) turned
// into '_', the base cut at the first period to at most 8 characters, the
// extension taken from after the last period (at most 3), and a numeric
// tail "~n" with the smallest n for which `taken` reports the name free,
// looked for through `tails` when given (and kept there).
// False when no tail up to ~999999 is free.
bool ChooseShortName(const std::u16string& longName,
                     const std::function<bool(const uint8_t* name11)>& taken,
                     ShortNameChoice* choice, ShortNameTails* tails = nullptr);

// The 8.3 text of a stored short name ("README.TXT"), with the case flags
// applied when `caseFlags` is given.
std::string ShortNameText(const uint8_t* name11, uint8_t caseFlags = 0);

// Most UTF-16 units of a short name's text: eight, a period and three.
constexpr size_t kMaxShortNameUnits = 8 + 1 + 3;

// The same text as UTF-16 units in `out` (room for kMaxShortNameUnits);
// returns their number. Needs no allocation, for lookups that pass every
// entry of a directory.
size_t ShortNameUnits(const uint8_t* name11, uint8_t caseFlags, char16_t* out);

}  // namespace cw::hoststack::fat
