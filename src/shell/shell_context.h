// What the window is built from: fixed product facts, the window options, the
// embedded asset table and the switches read from the environment at start.
#pragma once

#include <span>
#include <string>

#include "app/assets.h"
#include "platform/result.h"

namespace shell {

/// The origin the page is served from; commands are taken only from it.
inline constexpr const char* kAppOrigin = "app://veltrin";
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "veltrin";

struct WindowOptions {
  std::string label = "main";
  std::string title = "Veltrin";
  std::string page = "index.html";
  int width = 1280;
  int height = 820;
  int min_width = 1040;
  int min_height = 720;
  bool visible = false;  // shown by the page, "boot-ready" or the fallback
};

struct ShellContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::span<const assets::Asset> assets;
  WindowOptions window;
  /// WebKit's process sandbox; VELTRIN_WEBKIT_SANDBOX=0 turns it off (it
  /// cannot start inside some containers).
  bool sandbox = true;
  /// A WebDriver launched us (it sets WEBKIT_INSPECTOR_SERVER): allow
  /// automation and hand the driver the main view.
  bool automation = false;
};

/// Builds the context from the embedded configuration, the embedded assets
/// and the environment. Fails when the asset table has no index.html.
Result<ShellContext> build_context();

/// True when `uri` belongs to the app's own origin.
bool is_app_uri(std::string_view uri);

}  // namespace shell
