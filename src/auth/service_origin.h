#pragma once
// The one https origin of the Sablo service, a build setting, and its host name.

#include <string_view>

namespace sablo::auth {

// "https://" and a host, no port, path or trailing slash.
std::string_view service_base();

// The host part of service_base().
std::string_view service_host();

}  // namespace sablo::auth
