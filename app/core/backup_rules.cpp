#include "backup_rules.h"

#include <algorithm>

namespace cw {

std::u16string BackupArchiveName(const std::tm& local) {
  char day[32] = {};
  std::u16string name = u"BackUp_";
  if (std::strftime(day, sizeof day, "%Y%m%d", &local) != 0) {
    for (const char* c = day; *c != '\0'; ++c) name.push_back(static_cast<char16_t>(*c));
  }
  return name + u".exe";
}

bool BackupPasswordSetForBackup(const Verifier& backup) {
  return std::any_of(backup.begin(), backup.begin() + 4, [](std::uint8_t b) { return b != 0; });
}

bool BackupPasswordSetForTab(const Verifier& backup) {
  return std::any_of(backup.begin(), backup.begin() + 3, [](std::uint8_t b) { return b != 0; });
}

bool AcceptableBackupChoice(const std::u16string& chosen) { return chosen.size() >= kBackupChoiceMinChars; }

std::u16string BackupFolderBelow(const std::u16string& chosen) {
  std::u16string folder = chosen;
  if (folder.empty() || folder.back() != u'\\') folder.push_back(u'\\');
  return folder + kBackupFolderName;
}

std::u16string KeptComputerName(const std::u16string& name) { return name.substr(0, kComputerNameMaxChars); }

}  // namespace cw
