/*
 * Pure rules behind the file manager's shell operations, working on UTF-16 paths with callbacks in
 * place of file-system queries. The shell's source list and flags are built before an operation
 * runs. After it, FileOperationLogLines asks the given state callback what exists at each path and
 * writes lines only for what that state shows. The import checks pair SameDrive and ImportCode
 * with AdmitImport, which sums sizes from the given size callback and stops at the first refusal.
 * Folder and drive comparisons share one local upper-casing function.
 */
#include "file_operation_rules.h"

#include <algorithm>
#include <limits>

#include "security_record.h"

namespace cw {
namespace {

// Upper case of the letters that path names commonly hold (ASCII, Latin-1,
// Greek and Cyrillic), enough to compare folder names without regard to
// case the way the file system does.
char16_t UpperPathChar(char16_t c) {
  // Each range maps to upper case by a fixed offset; code points left out of a range, such as 0xF7
  // and 0x3C2, come back unchanged.
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  // This block sits 0x50 above its upper case rather than 0x20, so 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  // Sizes are compared first, so names of different length never match, even when one is a prefix
  // of the other.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return UpperPathChar(x) == UpperPathChar(y);
         });
}

// A path as the log shows it inside the area: without its drive ("X:"),
// unless it has no more than that.
std::u16string WithoutDrive(const std::u16string& path) { return path.size() <= 2 ? path : path.substr(2); }

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

}  // namespace

std::u16string BuildSourceBuffer(const std::vector<std::u16string>& sources) {
  std::size_t units = 1;
  // One unit for the final terminator plus each path's length and its own terminator: {"ab", "c"}
  // gives 1 + 3 + 2 = 6 units.
  for (const std::u16string& source : sources) units += source.size() + 1;
  std::u16string buffer(units, u'\0');
  std::size_t at = 0;
  for (const std::u16string& source : sources) {
    // The buffer is already all zeros, so only the path characters are copied; advancing by length
    // + 1 leaves each terminator in place.
    std::copy(source.begin(), source.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    at += source.size() + 1;
  }
  return buffer;
}

bool LiesDirectlyIn(const std::u16string& path, const std::u16string& folder) {
  const std::size_t slash = path.rfind(u'\\');
  // A path with no backslash, or one that ends in a backslash, names no entry inside a folder and
  // is refused.
  if (slash == std::u16string::npos || slash + 1 == path.size()) return false;
  std::u16string bare = folder;
  while (!bare.empty() && bare.back() == u'\\') bare.pop_back();
  return !bare.empty() && SameIgnoringCase(path.substr(0, slash), bare);
}

unsigned FileOperationFlags(int code, const std::vector<std::u16string>& sources, const std::u16string& destination) {
  // Only the first source is tested; later sources never change the flag.
  if (code == kFileOpCopy && !sources.empty() && LiesDirectlyIn(sources.front(), destination)) {
    return kFileOpRenameOnCollision;
  }
  return 0;
}

std::u16string CopyName(const std::u16string& name, int attempt) {
  if (attempt <= 1) return u"Copy of " + name;
  std::u16string number;
  // Digits come out lowest first and each is inserted at the front, so 13 yields "3" and then
  // "13".
  for (int n = attempt; n > 0; n /= 10) number.insert(number.begin(), static_cast<char16_t>(u'0' + n % 10));
  return u"Copy (" + number + u") of " + name;
}

std::vector<std::u16string> FileOperationLogLines(int code, const std::vector<std::u16string>& sources,
                                                  const std::u16string& destination, bool sameDrive, bool finished,
                                                  const PathStateOf& stateOf) {
  std::vector<std::u16string> lines;
  switch (code) {
    case kFileOpMove:
    case kFileOpCopy: {
      // An unfinished copy returns no lines at all.
      if (!finished && code == kFileOpCopy) break;
      // With sameDrive set the destination is kept whole; otherwise X:\docs becomes \docs and X:
      // becomes \.
      std::u16string target = sameDrive ? destination : destination.size() <= 2 ? u"\\." : destination.substr(2);
      if (stateOf(destination) == PathState::kFolder) target += u"\\.";
      const std::u16string word = code == kFileOpMove ? u"Move " : u"Copy ";
      bool inside = sameDrive;
      for (const std::u16string& source : sources) {
        // The comparison is exact, so x and X differ; once set, inside stays set for every later
        // source.
        if (!source.empty() && !destination.empty() && source.front() == destination.front()) inside = true;
        // When unfinished, a source that is still present is taken as not moved and skipped.
        if (!finished && stateOf(source) != PathState::kAbsent) continue;
        lines.push_back(word + Quoted(inside ? WithoutDrive(source) : source) + u"->" + Quoted(target));
      }
      break;
    }
    case kFileOpDelete:
      for (const std::u16string& source : sources) {
        // Deletions consult the state whether or not the shell finished.
        if (stateOf(source) == PathState::kAbsent) lines.push_back(u"Delete " + Quoted(WithoutDrive(source)));
      }
      break;
    case kFileOpRename:
      // Only the first source is considered.
      if (!sources.empty() && stateOf(sources.front()) == PathState::kAbsent) {
        lines.push_back(u"Rename " + Quoted(WithoutDrive(sources.front())) + u"->" + Quoted(WithoutDrive(destination)));
      }
      break;
    default:
      break;
  }
  return lines;
}

std::u16string RunningLogArgument(const std::u16string& path) {
  // For X:\docs\a.txt the first three units are dropped and a backslash is put in front, giving
  // \docs\a.txt.
  if (path.size() <= 3) return std::u16string();
  std::u16string argument(1, u'\\');
  argument.append(path, 3, std::u16string::npos);
  return argument;
}

bool SameDrive(const std::u16string& target, const std::u16string& firstSource) {
  // Unlike the log's inside test, case is ignored here through UpperPathChar.
  return !target.empty() && !firstSource.empty() && UpperPathChar(target.front()) == UpperPathChar(firstSource.front());
}

int ImportCode(int code, std::uint8_t options) {
  if (code == kFileOpMove || code == kFileOpCopy) return code;
  return (options & kOptionMoveOnImport) != 0 ? kFileOpMove : kFileOpCopy;
}

ImportAdmission AdmitImport(const std::vector<std::u16string>& sources, std::uint64_t freeBytes, bool sameDriveMove,
                            bool mounted, const SourceSizeOf& sizeOf) {
  // Neither of these cases calls the size callback.
  if (!mounted || sameDriveMove) return ImportAdmission::kOk;
  std::uint64_t total = 0;
  for (const std::u16string& source : sources) {
    bool overLimit = false;
    const std::uint64_t size = sizeOf(source, &overLimit);
    if (overLimit) return ImportAdmission::kOverFileLimit;
    // A sum that wraps cannot fit any drive.
    if (size > std::numeric_limits<std::uint64_t>::max() - total) return ImportAdmission::kInsufficientSpace;
    total += size;
    // Strictly greater, so a total equal to freeBytes fits; the test follows every source and
    // stops at the first one that tips the sum over.
    if (total > freeBytes) return ImportAdmission::kInsufficientSpace;
  }
  return ImportAdmission::kOk;
}

}  // namespace cw
