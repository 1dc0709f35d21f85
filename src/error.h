// The error value every fallible operation returns.
#pragma once

#include <expected>
#include <string>

namespace chorusdeck {

// An Error names the failed operation first ("BasicBot.Say: msg was empty.")
// or carries the platform's own text unchanged.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

using Status = std::expected<void, Error>;  // none on success
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace chorusdeck
