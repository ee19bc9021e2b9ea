// The one rule for an activation token that reaches the program from outside (a second
// launch's hand-over, the panel, the desktop portal's shortcut press): at most
// kMaxActivationToken bytes of printable ASCII without blanks. Any other token is no token.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellora {

inline constexpr std::size_t kMaxActivationToken = 1024;

inline bool usable_activation_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxActivationToken) return false;
  for (const char c : token) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace pellora
