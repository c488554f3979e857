// Assembles the shell context.
#include "shell/shell_context.h"

#include "app/app_config.h"
#include "platform/env.h"
#include "platform/text.h"

namespace shell {

namespace {

bool has_index(std::span<const assets::Asset> table) {
  for (const auto& asset : table) {
    if (asset.path == "/index.html") return true;
  }
  return false;
}

}  // namespace

Result<ShellContext> build_context() {
  ShellContext context;
  AppConfig config = app_config::load();
  context.product_name = config.appName;
  context.version = config.version;
  context.identifier = config.identifier;
  context.window.title = config.appName;
  context.assets = assets::embedded();
  if (!has_index(context.assets)) return fail("asset not found: index.html");
  context.sandbox = env::get("VELTRIN_WEBKIT_SANDBOX").value_or("1") != "0";
  context.automation = !env::get("WEBKIT_INSPECTOR_SERVER").value_or("").empty();
  return context;
}

bool is_app_uri(std::string_view uri) {
  std::string origin_slash = std::string(kAppOrigin) + "/";
  return uri == kAppOrigin || text::starts_with(uri, origin_slash);
}

}  // namespace shell
