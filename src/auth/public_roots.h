#pragma once
// The publicly trusted web root certificates that the service client trusts, compiled in at
// build time from the Mozilla list of Debian's ca-certificates. Nothing is read at run time.

#include <string_view>

namespace sablo::auth {

// The certificates, PEM, concatenated.
std::string_view public_roots_pem();

}  // namespace sablo::auth
