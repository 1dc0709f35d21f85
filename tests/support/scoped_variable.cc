/*
 * Saves the variable's old value before the constructor overwrites it, so that the destructor can
 * put it back, or unset it when there was none.
 */
#include "support/scoped_variable.h"

#include <cstdlib>
#include <utility>

#include "os/process.h"

namespace chorusdeck::testing {

ScopedVariable::ScopedVariable(std::string name,
                               std::optional<std::string> value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  (void)SetVariable(name_, value);
}

ScopedVariable::~ScopedVariable() { (void)SetVariable(name_, saved_); }

}  // namespace chorusdeck::testing
