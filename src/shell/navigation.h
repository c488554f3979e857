// Keeps the window on the app's own page: links meant for a new window and
// navigations to any other origin are cancelled and, when they are web or
// contact addresses, handed to the desktop opener.
#pragma once

#include <webkit2/webkit2.h>

namespace shell {

/// Adds the page script that turns a new-window link click (target "_blank",
/// or Ctrl or Shift held) into a new-window request the policy below sees.
void install_link_interception(WebKitUserContentManager* manager);

/// Connects the view's navigation policy.
void connect_navigation_policy(WebKitWebView* view);

}  // namespace shell
