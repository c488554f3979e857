// Web engine settings for the single-page window.
#include "shell/web_settings.h"

#include <glob.h>

namespace shell {

bool software_rendering_only() {
  glob_t found{};
  int result = ::glob("/dev/dri/renderD*", 0, nullptr, &found);
  bool none = result != 0 || found.gl_pathc == 0;
  globfree(&found);
  return none;
}

void tune_web_context(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void tune_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (software_rendering_only()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace shell
