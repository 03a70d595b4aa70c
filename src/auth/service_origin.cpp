#include "auth/service_origin.h"

namespace sablo::auth {
namespace {
constexpr std::string_view kScheme = "https://";
}  // namespace

std::string_view service_base() {
    return SABLO_SERVICE_ORIGIN;
}

std::string_view service_host() {
    std::string_view base = service_base();
    if (base.starts_with(kScheme)) base.remove_prefix(kScheme.size());
    return base;
}

}  // namespace sablo::auth
