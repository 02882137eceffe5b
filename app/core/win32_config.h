// The configuration file through the system's private-profile functions.
#pragma once

#include <string>

#include "config.h"

namespace cw {

class PrivateProfileStore : public ProfileStore {
 public:
  explicit PrivateProfileStore(std::wstring path) : path_(std::move(path)) {}
  std::u16string ReadText(const std::u16string& section, const std::u16string& key, std::size_t capacity) override;
  std::uint32_t ReadInt(const std::u16string& section, const std::u16string& key) override;
  void WriteText(const std::u16string& section, const std::u16string& key, const std::u16string& value) override;

 private:
  std::wstring path_;
};

// The configuration object of the work folder: "%svxcfgf.vxf".
class WorkConfig {
 public:
  explicit WorkConfig(const std::wstring& workFolder);
  Config& get() { return config_; }
  Config* operator->() { return &config_; }

 private:
  PrivateProfileStore store_;
  Config config_;
};

}  // namespace cw
