// WebDriver support: when WebKitWebDriver starts the program, the driver's
// session gets the main view instead of a new window.
#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace shell {

/// The name a WebDriver session asks for as its browserName.
inline constexpr const char* kAutomationName = "veltrin";

/// Allows automation on `context`; each session started reports our name and
/// `version` ("major.minor.micro") and is given the view that `main_view`
/// returns. The main view must have been created "is-controlled-by-automation".
void enable_automation(WebKitWebContext* context, const std::string& version,
                       std::function<WebKitWebView*()> main_view);

}  // namespace shell
