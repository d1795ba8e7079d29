#pragma once

#include <optional>
#include <string>

namespace fenno::test {

// Sets (or with nullopt unsets) an environment variable of this process
// and restores the old state when it goes. Only while no other thread
// reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace fenno::test
