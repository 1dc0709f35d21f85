// Test support: sets or unsets one environment variable for the scope of
// one object, and restores what it was.
#pragma once

#include <optional>
#include <string>

namespace chorusdeck::testing {

class ScopedVariable {
 public:
  // `value` none: the variable is unset.
  ScopedVariable(std::string name, std::optional<std::string> value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace chorusdeck::testing
