// Answers WebKit's automation signals.
#include "shell/automation.h"

#include <cstdio>

#include "logs/log.h"

namespace shell {

namespace {

struct AutomationData {
  unsigned major = 0, minor = 0, micro = 0;
  std::function<WebKitWebView*()> main_view;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<AutomationData*>(data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* automation = static_cast<AutomationData*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationName);
  webkit_application_info_set_version(info, automation->major, automation->minor, automation->micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), automation);
  logs::info("boot", "automation session started");
}

}  // namespace

void enable_automation(WebKitWebContext* context, const std::string& version,
                       std::function<WebKitWebView*()> main_view) {
  auto* data = new AutomationData{};  // lives as long as the context: the whole process
  std::sscanf(version.c_str(), "%u.%u.%u", &data->major, &data->minor, &data->micro);
  data->main_view = std::move(main_view);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), data);
}

}  // namespace shell
