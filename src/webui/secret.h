// Unguessable per-launch and per-connection texts (the page's key, a
// session's token) and their comparison. A secret made here is never
// written to the run log or a file; comparing takes the same time whatever
// the texts share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace klimora::webui {

// `bytes` random bytes from the system's cryptographic source, as lower-case
// hex. Raises std::runtime_error when the source fails.
std::string random_secret(std::size_t bytes = 32);

// Whether the offered text is the secret; false for an empty secret.
bool same_secret(std::string_view secret, std::string_view offered);

}  // namespace klimora::webui
