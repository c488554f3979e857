// Web engine settings for the single-page window.
#include "shell/web_settings.h"

#include <unistd.h>

#include <string_view>
#include <system_error>

namespace shell {

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end; it.increment(error)) {
    // A node the user may not open leaves the engine on its software emulation all the same.
    if (std::string_view(it->path().filename().native()).starts_with("renderD") &&
        access(it->path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

void choose_painting(const std::filesystem::path& dri_folder) {
  if (has_render_node(dri_folder)) return;
  g_setenv(kCpuPaintingSwitch, "1", FALSE);
}

void tune_web_context(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void tune_settings(WebKitSettings* settings) { webkit_settings_set_enable_page_cache(settings, FALSE); }

}  // namespace shell
