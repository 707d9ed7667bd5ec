// Restores environment variables a test changes. Each variable is saved the
// first time the guard touches it and put back (value or unset) when the
// guard dies, also when the test failed half-way.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kel::test {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Saves the named variables now, without changing them.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) save(n);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }

 private:
  void save(const char* name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* v = ::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kel::test
