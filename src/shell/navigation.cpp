// Link interception in the page and the navigation policy of the view.
#include "shell/navigation.h"

#include <string>

#include "logs/log.h"
#include "opener/opener.h"
#include "shell/shell_context.h"

namespace shell {

namespace {

// Runs after the page's own handlers (a bubbling listener on window), so a
// click the page already handled (defaultPrevented) is left alone, and so are
// other buttons and Alt or Meta clicks. The link becomes a navigation of this
// frame, which the policy below cancels and hands to the opener: one place
// decides what leaves the app (window.open is not asked about under a
// WebDriver, so it cannot be that place).
constexpr const char* kLinkScript = R"JS(
(() => {
  const openable = /^(https?|mailto|tel):/i;
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const anchor = start && start.closest('a[href]');
    if (!anchor || typeof anchor.href !== 'string') return;
    const newWindow = (anchor.getAttribute('target') || '').toLowerCase() === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newWindow || !openable.test(anchor.href)) return;
    event.preventDefault();
    window.location.assign(anchor.href);
  });
})();
)JS";

// Pages of our own origin and the documents that inherit it.
bool stays_inside(std::string_view uri) {
  return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
         uri.rfind(std::string("blob:") + kAppOrigin + "/", 0) == 0;
}

void hand_to_opener(std::string_view uri) {
  if (!opener::is_openable_url(uri)) return;
  auto started = opener::open_url(uri);
  if (!started.ok()) logs::warn("boot", "cannot open link: " + started.error());
}

bool user_initiated(WebKitNavigationAction* action) {
  auto type = webkit_navigation_action_get_navigation_type(action);
  return webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
         type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw_uri != nullptr ? raw_uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The app has one window: a new-window request only ever leaves the app.
    webkit_policy_decision_ignore(decision);
    hand_to_opener(uri);
    return TRUE;
  }
  if (stays_inside(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Only what the user started goes to the browser: a frame or a script of
  // the page loading another origin on its own is just stopped.
  if (user_initiated(action)) hand_to_opener(uri);
  return TRUE;
}

}  // namespace

void install_link_interception(WebKitUserContentManager* manager) {
  WebKitUserScript* script = webkit_user_script_new(kLinkScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void connect_navigation_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace shell
