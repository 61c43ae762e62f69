// The two most recently used results of the tool server, shared by all
// tools: paging and re-presenting a result never run its search again. One
// lock guards lookups and inserts only; the results themselves are
// immutable once remembered and shared between calls.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace tarnik::qor::mcp {

template <typename... Kinds>
class ResultCache {
 public:
  static constexpr size_t kCapacity = 2;

  // The result under the key when it is of the asked kind (then it becomes
  // the most recently used); null otherwise, and nothing changes.
  template <typename T>
  std::shared_ptr<const T> Remembered(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      const auto* value = std::get_if<std::shared_ptr<const T>>(&it->second);
      if (value == nullptr) return nullptr;
      std::shared_ptr<const T> result = *value;
      entries_.splice(entries_.begin(), entries_, it);
      return result;
    }
    return nullptr;
  }

  // Puts the result first under the key (replacing any), keeping at most
  // two results; returns it.
  template <typename T>
  std::shared_ptr<const T> Remember(const std::string& key, std::shared_ptr<const T> result) {
    std::lock_guard lock(mutex_);
    entries_.remove_if([&](const Entry& e) { return e.first == key; });
    entries_.emplace_front(key, result);
    while (entries_.size() > kCapacity) entries_.pop_back();
    return result;
  }

  size_t Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  using Entry = std::pair<std::string, std::variant<std::shared_ptr<const Kinds>...>>;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace tarnik::qor::mcp
