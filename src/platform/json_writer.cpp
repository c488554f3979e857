// The streaming JSON writer and the raw JSON value.
#include "platform/json_writer.h"

#include <sys/mman.h>

#include <cstdint>

#include "platform/text.h"

namespace jsonx {

namespace {

/// Marks a binary value as JSON text (no binary value is ever sent otherwise).
constexpr std::uint64_t kRawSubtype = 0x52;

void append_escaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
          out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// Puts the comma in front of an item, so closing a container has none to take back. For [1,2] the
// 1 finds the flag true and only clears it; the 2 finds it false and writes the comma. A value
// after a key writes none, as the key already did this step.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  // Each end needs its own begin, since popping an empty stack is undefined. The parent's flag was
  // cleared when this container began, so the next sibling gets its comma.
  first_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  first_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::text(std::string_view value) {
  before_value();
  if (text::is_valid_utf8(value)) {
    append_escaped(out_, value);
  } else {
    // Rare: the library's own replacement keeps the bytes identical to dump().
    out_ += dump(json(std::string(value)));
  }
  return *this;
}

Writer& Writer::text(const std::optional<std::string>& value) {
  // null() does the before_value step itself; doing it here too would write a second comma.
  if (!value) return null();
  return text(std::string_view(*value));
}

Writer& Writer::integer(int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::integer(const std::optional<int64_t>& value) {
  if (!value) return null();
  return integer(*value);
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

json raw(std::string text) {
  // The room is reserved up front so the insert does not reallocate and lose the advised memory.
  std::vector<std::uint8_t> bytes = large_buffer(text.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  bytes.insert(bytes.end(), data, data + text.size());
  return raw(std::move(bytes));
}

json raw(std::vector<std::uint8_t> bytes) { return json::binary(std::move(bytes), kRawSubtype); }

void advise_huge_pages(const void* data, size_t size) {
  if (size < kHugeBufferBytes) return;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Rounds inwards to whole 2 MiB blocks, so the advice stays within the buffer: 8 MiB starting at
  // address 3 MiB gives the range from 4 MiB to 10 MiB.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  // Advice only: where the kernel has no huge page to give, ordinary pages
  // come as before.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::vector<std::uint8_t> large_buffer(size_t size) {
  std::vector<std::uint8_t> bytes;
  // reserve leaves the memory unwritten, so the advice comes before the first page faults.
  bytes.reserve(size);
  advise_huge_pages(bytes.data(), bytes.capacity());
  return bytes;
}

bool is_raw(const json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kRawSubtype;
}

WrittenText::WrittenText(json value) : raw_(is_raw(value)) {
  if (raw_) {
    // Moves the vector out of the binary value without copying the bytes; raw_ was settled before
    // this empties it.
    bytes_ = std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
  } else {
    text_ = dump(value);
  }
}

// The view points into this object's own storage and must not outlive it.
std::string_view WrittenText::view() const {
  if (!raw_) return text_;
  return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
}

}  // namespace jsonx
