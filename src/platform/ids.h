// Record ids: prefix, "_", and a random version-4 UUID in lower-case form.
#pragma once

#include <string>
#include <string_view>

namespace ids {

/// A fresh random UUID, 36 characters, 8-4-4-4-12 lower-case hex digits.
std::string new_uuid();

/// "prefix_" followed by a new UUID.
std::string new_prefixed_id(std::string_view prefix);

}  // namespace ids
