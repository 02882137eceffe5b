// The rules of the two kinds of backup that need no window: the name
// proposed for a backup of selected files, whether a backup password is
// set, which selected paths go to the engine and in what order, where the
// whole-area backup goes below the folder the user chose, and the computer
// name the settings keep.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "verifier.h"

namespace cw {

// The folder made below the chosen one for whole-area backups.
constexpr char16_t kBackupFolderName[] = u"Cordwain";
// A folder choice shorter than this ("C:" or less) is no folder to use.
constexpr std::size_t kBackupChoiceMinChars = 3;
// The configuration keeps at most this many characters of the computer name.
constexpr std::size_t kComputerNameMaxChars = 15;

// "BackUp_%s.exe" with the day of `local` written "%Y%m%d":
// BackUp_20051231.exe for 31 December 2005.
std::u16string BackupArchiveName(const std::tm& local);

// Whether the record's backup verifier counts as a backup password. The
// Backup button takes a verifier whose first four bytes are zero as unset,
// the password tab one whose first three are.
bool BackupPasswordSetForBackup(const Verifier& backup);
bool BackupPasswordSetForTab(const Verifier& backup);

// The selected paths handed to a backup or an export: from the last selected
// to the first, without "." and ".." entries and without those for which
// `exists` says false.
template <typename String, typename Exists>
std::vector<String> SourcesLastToFirst(const std::vector<String>& selected, Exists exists) {
  std::vector<String> sources;
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    const std::size_t slash = it->find_last_of(static_cast<typename String::value_type>('\\'));
    const String name = slash == String::npos ? *it : it->substr(slash + 1);
    const bool dot = name.size() <= 2 && !name.empty() &&
                     name.find_first_not_of(static_cast<typename String::value_type>('.')) == String::npos;
    if (!dot && exists(*it)) sources.push_back(*it);
  }
  return sources;
}

// Whether a folder the user chose may hold backups (at least three
// characters: "C:\" and longer).
bool AcceptableBackupChoice(const std::u16string& chosen);

// The backup folder below `chosen`: chosen + "\" + "Cordwain", with one
// backslash between them also when `chosen` ends with one ("C:\").
std::u16string BackupFolderBelow(const std::u16string& chosen);

// The computer name as the configuration keeps it: its first 15 characters.
std::u16string KeptComputerName(const std::u16string& name);

}  // namespace cw
