#pragma once
// Shared test fixture: sets or clears environment variables and puts every one
// back as it was when the guard goes (in reverse order, so a variable set twice
// ends as it started). The environment is process-wide: tests using this run
// one at a time, as GoogleTest runs them.
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  // One variable for the guard's lifetime; nullptr clears it.
  EnvGuard(const char* name, const char* value) { set(name, value); }
  ~EnvGuard() { restore(); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets `name` to `value` (nullptr: clears it), remembering the old value.
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::string& value) { set(name, value.c_str()); }
  void clear(const std::string& name) { set(name, nullptr); }

  // Puts every variable back now; the guard may be used again afterwards.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velmora::testing
