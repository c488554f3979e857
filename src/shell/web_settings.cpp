// Web engine settings for the single-page window.
#include "shell/web_settings.h"

namespace shell {

void tune_web_context(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void tune_settings(WebKitSettings* settings) { webkit_settings_set_enable_page_cache(settings, FALSE); }

}  // namespace shell
