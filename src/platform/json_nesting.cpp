// The nesting check of outside JSON text and the depth of a value.
#include "platform/json_nesting.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace jsonx {

Status check_nesting(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Counting before comparing lets exactly max_depth levels pass: with 512, the 513th open
      // bracket fails.
      if (++depth > max_depth) return fail("JSON nesting is deeper than " + std::to_string(max_depth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test above keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return {};
}

size_t nesting_depth(const json& value) {
  size_t deepest = 0;
  std::vector<std::pair<const json*, size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [at, depth] = pending.back();
    pending.pop_back();
    if (!at->is_structured()) continue;
    // depth counts the containers around this one: in [[1]] the outer array gives 1, the inner 2,
    // and the number is skipped.
    deepest = std::max(deepest, depth + 1);
    for (const json& member : *at) pending.emplace_back(&member, depth + 1);
  }
  return deepest;
}

}  // namespace jsonx
