// Reading outside JSON in time linear in its size. The library's own reader
// inserts each key of an ordered object by scanning the keys before it, so
// one object of 160,000 keys took half a minute; this reader builds the same
// value but finds repeated keys through an index once an object grows past a
// few keys. It also reports the keys an object held more than once, which
// several readers need (strict forms refuse them, platform callbacks refuse a
// repeated declared field).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace jsonx {

/// A key that appeared again in one object; `depth` is 1 for the top-level
/// object, 2 for an object inside it, and so on.
struct RepeatedKey {
  size_t depth = 0;
  std::string key;
};

struct ReadDocument {
  json value;
  /// Every repetition in the order the reader met it.
  std::vector<RepeatedKey> repeated;
};

/// How a syntax error is worded: the library's text ("syntax error while
/// parsing value - ..."), or the positioned form people read in forms and
/// manifests ("<what> at line L column C").
enum class ErrorWording { Library, Positioned };

/// Parses one JSON value, nesting checked first (check_nesting). The value
/// equals what the library's own parse gives: a repeated key keeps its first
/// place and its last value. Fails with the nesting text or the syntax error
/// in the chosen wording.
Result<ReadDocument> read_document(std::string_view text, ErrorWording wording = ErrorWording::Library);

/// The library's error text without its "[json.exception.…] " tag.
std::string library_error_text(const nlohmann::json::exception& e);

}  // namespace jsonx
