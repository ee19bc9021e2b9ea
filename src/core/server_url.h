// Normalisation of the server address that users type into the settings.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace pellora {

// Turns a typed server address into the stored canonical form: trimmed, "https://" put in
// front when the text has no "://", parsed as an absolute URL, http or https only, every
// trailing "/" removed. The error is the one-line reason shown to the user.
Result<std::string> normalize_server_url(std::string_view input);

}  // namespace pellora
