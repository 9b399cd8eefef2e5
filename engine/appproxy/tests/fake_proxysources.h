/*
 * Keeps registry values in one flat list and the WinHTTP records beside it, with a single mutex
 * over all of it. A test changes them through the setters while the code under test reads through
 * the ProxySources overrides. Reads hand out copies, so a result stays valid after a later change.
 * Keys and names are compared exactly, including case.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "engine/appproxy/proxysources.h"

namespace zorv::appproxy {

// An in-memory registry and WinHTTP records, safe to change while an engine reads them. A value
// read as another type than it was stored with cannot be read, as in the registry; subkeys are
// listed in the order their first value was set.
class FakeProxySources : public ProxySources {
 public:
  using Value = std::variant<uint32_t, std::string, std::vector<uint8_t>>;

  void Set(Hive root, const std::string& key, const std::string& name, Value v) {
    std::lock_guard lock(mu_);
    for (auto& e : values_) {
      if (e.root == root && e.key == key && e.name == name) {
        // Replacing in place keeps the entry's position, and with it the SubKeys order. It also
        // keeps root, key and name unique, so a lookup can stop at its first match.
        e.value = std::move(v);
        return;
      }
    }
    values_.push_back({root, key, name, std::move(v)});
  }
  void Remove(Hive root, const std::string& key, const std::string& name) {
    std::lock_guard lock(mu_);
    std::erase_if(values_,
                  [&](const entry& e) { return e.root == root && e.key == key && e.name == name; });
  }
  void SetIEConfig(std::optional<IEProxyConfig> c) {
    std::lock_guard lock(mu_);
    ie_ = std::move(c);
  }
  void SetDefaultProxy(std::optional<DefaultProxyConfig> c) {
    std::lock_guard lock(mu_);
    def_ = std::move(c);
  }
  int WinHttpReads() {
    std::lock_guard lock(mu_);
    return winhttpReads_;
  }

  std::optional<uint32_t> ReadDWord(Hive root, const std::string& key,
                                    const std::string& name) override {
    // No lock here: read() takes mu_ itself, and std::mutex must not be locked twice by one
    // thread.
    return read<uint32_t>(root, key, name);
  }
  std::optional<std::string> ReadText(Hive root, const std::string& key,
                                      const std::string& name) override {
    return read<std::string>(root, key, name);
  }
  std::optional<std::vector<uint8_t>> ReadBinary(Hive root, const std::string& key,
                                                 const std::string& name) override {
    return read<std::vector<uint8_t>>(root, key, name);
  }
  std::vector<std::string> SubKeys(Hive root, const std::string& key) override {
    std::lock_guard lock(mu_);
    // The separator keeps "AB\C" from passing as a child of "A". An empty key gives an empty
    // prefix, which lists the top level.
    std::string prefix = key.empty() ? "" : key + "\\";
    std::vector<std::string> out;
    for (const auto& e : values_) {
      if (e.root != root || !e.key.starts_with(prefix) || e.key.size() == prefix.size()) continue;
      // For key "A" and entry "A\B\C" the prefix is 2 long and the next separator is at 3, so one
      // character, "B", is taken. With no further separator find() gives npos, and substr() clamps
      // the huge count to the end of the string.
      std::string sub =
          e.key.substr(prefix.size(), e.key.find('\\', prefix.size()) - prefix.size());
      if (std::ranges::find(out, sub) == out.end()) out.push_back(sub);
    }
    return out;
  }
  std::optional<IEProxyConfig> CurrentUserIEConfig() override {
    std::lock_guard lock(mu_);
    // Counts attempts, also when no record is set; both WinHTTP readers share this counter.
    ++winhttpReads_;
    return ie_;
  }
  std::optional<DefaultProxyConfig> DefaultProxy() override {
    std::lock_guard lock(mu_);
    ++winhttpReads_;
    return def_;
  }

 private:
  struct entry {
    Hive root;
    std::string key;
    std::string name;
    Value value;
  };

  template <class T>
  std::optional<T> read(Hive root, const std::string& key, const std::string& name) {
    std::lock_guard lock(mu_);
    for (const auto& e : values_) {
      if (e.root == root && e.key == key && e.name == name) {
        if (const T* v = std::get_if<T>(&e.value)) return *v;
        // A stored value of another type ends the search, and the caller cannot tell it from a
        // missing one.
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::mutex mu_;
  std::vector<entry> values_;
  std::optional<IEProxyConfig> ie_;
  std::optional<DefaultProxyConfig> def_;
  int winhttpReads_ = 0;
};

}  // namespace zorv::appproxy
