// Writing large JSON answers straight into their text, and carrying such a
// text as a value. A list of thousands of records built as a tree first
// costs an allocation per key and value and a second pass to print it; the
// writer appends the same bytes dump() would print, in one pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace jsonx {

/// Appends compact JSON to `out`. Keys and values are written in call
/// order; commas are the writer's business. Texts are escaped exactly as
/// dump() escapes them (invalid UTF-8 replaced).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  /// The key of the next value inside an object.
  Writer& key(std::string_view name);

  Writer& text(std::string_view value);
  Writer& text(const std::string& value) { return text(std::string_view(value)); }
  Writer& text(const char* value) { return text(std::string_view(value)); }
  Writer& text(const std::optional<std::string>& value);  // none: null
  Writer& integer(int64_t value);
  Writer& integer(const std::optional<int64_t>& value);  // none: null
  Writer& boolean(bool value);
  Writer& null();

 private:
  void before_value();
  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

/// A JSON text already written, as a value whose dump() is that text
/// unchanged. Only a whole answer may be raw (dump() does not look inside
/// arrays and objects for one); read it back with parse(dump(value)).
json raw(std::string text);
/// As raw, taking the bytes without a copy (a list of many megabytes is
/// written straight into them; see large_buffer).
json raw(std::vector<std::uint8_t> bytes);
bool is_raw(const json& value);

/// A value's JSON text, owned. A raw value hands over its own bytes, so a
/// list of many megabytes is not copied once more on its way out (on a
/// virtual machine the fresh pages of each copy cost more than the copy).
class WrittenText {
 public:
  explicit WrittenText(json value);
  std::string_view view() const;

 private:
  std::string text_;                // a value written out
  std::vector<std::uint8_t> bytes_;  // or a raw value's bytes
  bool raw_ = false;
};

/// Texts at least this long are written into a buffer that asks the kernel
/// for huge pages: a fresh buffer of a hundred megabytes otherwise costs
/// tens of thousands of page faults, which take longer than the copy itself
/// (on a virtual machine, several times longer). Smaller ones, such as the
/// answers of ordinary sessions, stay ordinary allocations.
inline constexpr size_t kHugeBufferBytes = size_t{8} << 20;

/// An empty byte buffer with room for `size` bytes, its memory advised as
/// above when it is that large.
std::vector<std::uint8_t> large_buffer(size_t size);
/// Gives that advice for the memory of a buffer of `size` bytes at `data`
/// that nothing has written yet; nothing for a smaller one.
void advise_huge_pages(const void* data, size_t size);

}  // namespace jsonx
