// Test support: a ProfileStore kept in memory, with a log of the writes.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config.h"

namespace cw {

class MemoryProfileStore : public ProfileStore {
 public:
  using Key = std::pair<std::u16string, std::u16string>;
  std::map<Key, std::u16string> values;
  std::vector<Key> writes;

  std::u16string ReadText(const std::u16string& section, const std::u16string& key, std::size_t capacity) override {
    auto it = values.find({section, key});
    if (it == values.end()) return std::u16string();
    return it->second.substr(0, capacity - 1);
  }
  std::uint32_t ReadInt(const std::u16string& section, const std::u16string& key) override {
    auto it = values.find({section, key});
    if (it == values.end()) return 0;
    std::uint32_t v = 0;
    for (char16_t c : it->second) {
      if (c < u'0' || c > u'9') break;
      v = v * 10 + static_cast<std::uint32_t>(c - u'0');
    }
    return v;
  }
  void WriteText(const std::u16string& section, const std::u16string& key, const std::u16string& value) override {
    values[{section, key}] = value;
    writes.push_back({section, key});
  }
  std::u16string Get(const std::u16string& section, const std::u16string& key) const {
    auto it = values.find({section, key});
    return it == values.end() ? u"<missing>" : it->second;
  }
};

}  // namespace cw
