// The toolkit's floor for bench/boot.sh: a bare GTK 3 window with one WebKit
// view showing a trivial page, nothing else. The page reports its first
// frame through a script message; the program stamps it on standard error
// the way the product stamps "boot-ready", so both are timed alike.
//
// The engine settings that lower the product's own cost (see
// src/shell/web_settings.h: painting, cache model, page cache) are applied
// here too when VELTRIN_BARE_TUNED=1, so the floor is measured both ways.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/web_settings.h"

namespace {

constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head>
<body><p>bare window</p><script>
requestAnimationFrame(() => setTimeout(() => window.webkit.messageHandlers.bare.postMessage('first-frame'), 0));
</script></body></html>)HTML";

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void on_message(WebKitUserContentManager*, JSCValue*, gpointer) {
  static bool seen = false;
  if (seen) return;
  seen = true;
  std::fprintf(stderr, "boot-ready received at %lld\n", now_ms());
}

}  // namespace

int main(int argc, char** argv) {
  const char* tuned_switch = std::getenv("VELTRIN_BARE_TUNED");
  const bool tuned = tuned_switch != nullptr && std::strcmp(tuned_switch, "1") == 0;
  if (tuned) shell::choose_painting();
  gtk_init(&argc, &argv);
  const char* sandbox = std::getenv("VELTRIN_WEBKIT_SANDBOX");

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, sandbox == nullptr || std::strcmp(sandbox, "0") != 0);
  if (tuned) shell::tune_web_context(context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  WebKitSettings* settings = webkit_settings_new();
  if (tuned) shell::tune_settings(settings);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
