// Which sandbox the tools' runs get, and why namespaces failed, in words the
// page can say.
#include "startup/run_sandbox.h"

#include <cerrno>
#include <charconv>

#include "app/command.h"
#include "skills/confined_run.h"

namespace boot {

std::string_view namespace_failure_reason(std::string_view missing_line) {
  // Layers are joined by "; "; the namespace layer is the one that says so.
  constexpr std::string_view kNamespaces = "no namespaces of their own: ";
  const size_t start = missing_line.find(kNamespaces);
  if (start == std::string_view::npos) return "";
  std::string_view layer = missing_line.substr(start);
  layer = layer.substr(0, layer.find("; "));
  constexpr std::string_view kCode = "(os error ";
  const size_t code_at = layer.rfind(kCode);
  if (code_at == std::string_view::npos) return "";
  const std::string_view digits = layer.substr(code_at + kCode.size());
  int code = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), code).ec != std::errc()) return "";
  switch (code) {
    case ENOSPC: return "namespace-limit";
    case EPERM:
    case EACCES: return "refused";
    case EUSERS: return "nesting";
    case ENOMEM: return "no-memory";
    default: return "";
  }
}

json build_run_sandbox() {
  const skills::execution::RunMode found = skills::execution::run_mode();
  return json{{"mode", found.mode},
              {"restriction", found.restriction},
              {"missing", found.missing},
              {"reason", std::string(namespace_failure_reason(found.missing))}};
}

Result<json> handle_get_run_sandbox(const app::Call&) { return build_run_sandbox(); }

}  // namespace boot
