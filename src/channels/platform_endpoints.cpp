// Platform interface bases with their environment overrides.
#include "channels/platform_endpoints.h"

#include "platform/env.h"
#include "platform/text.h"

namespace channels::endpoints {

std::string base(std::string_view env_name, std::string_view fallback) {
  std::string value = text::trim(env::get(env_name).value_or(""));
  if (value.empty()) value = std::string(fallback);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace channels::endpoints
