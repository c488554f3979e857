// One line from an MCP server (or any outside JSON): parsing never crashes,
// nesting stays within the limit, and what is written reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"
#include "platform/json_nesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto strict = jsonx::parse_unique_keys(line);
  auto parsed = jsonx::parse(line);
  if (strict.ok() && !parsed.ok()) std::abort();
  if (!parsed.ok()) return 0;
  if (jsonx::nesting_depth(*parsed) > jsonx::kMaxNestingDepth) std::abort();
  std::string written = jsonx::dump(*parsed);
  auto again = jsonx::parse(written);
  if (!again.ok() || jsonx::dump(*again) != written) std::abort();
  if (jsonx::dump(jsonx::sorted(*again)) != jsonx::dump(jsonx::sorted(*parsed))) std::abort();
  if (parsed->is_object()) {
    (void)jsonx::get_string(*parsed, "jsonrpc");
    (void)jsonx::get_int(*parsed, "id");
    (void)jsonx::optional_string(*parsed, "method");
  }
  return 0;
}
