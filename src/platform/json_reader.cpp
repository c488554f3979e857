// A SAX builder for ordered JSON whose key insertion does not scan the
// object: small objects are searched directly, larger ones through an index
// built on first need.
#include "platform/json_reader.h"

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/json_nesting.h"

namespace jsonx {

namespace {

/// Objects up to this many members are searched member by member: cheaper
/// than an index for the objects real documents hold.
constexpr size_t kIndexFrom = 16;

class LinearBuilder {
 public:
  explicit LinearBuilder(std::vector<RepeatedKey>& repeated) : repeated_(repeated) {}

  json& root() { return root_; }

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(json::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(json::number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(value) != nullptr; }
  bool string(json::string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))) != nullptr; }

  bool start_object(std::size_t) {
    open_.push_back(Frame{put(json::value_t::object), {}, {}});
    return true;
  }
  bool key(json::string_t& value) {
    open_.back().key = std::move(value);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(Frame{put(json::value_t::array), {}, {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  struct Frame {
    json* container;
    std::string key;  // the key of the member about to be read (objects)
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  /// Places a value where the reader stands and answers where it went; a
  /// container's members are read into that place. The parent container
  /// never grows while a child is open, so the place stays valid.
  template <class Value>
  json* put(Value&& value) {
    if (open_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    Frame& frame = open_.back();
    if (frame.container->is_array()) {
      auto& array = *frame.container->get_ptr<json::array_t*>();
      array.emplace_back(std::forward<Value>(value));
      return &array.back();
    }
    auto& object = *frame.container->get_ptr<json::object_t*>();
    if (json* existing = find(frame, object)) {
      repeated_.push_back({open_.size(), frame.key});
      *existing = json(std::forward<Value>(value));
      return existing;
    }
    if (frame.index) frame.index->emplace(frame.key, object.size());
    // The vector's own emplace_back: the ordered map's emplace would search
    // every key before it.
    object.json::object_t::Container::emplace_back(std::move(frame.key), json(std::forward<Value>(value)));
    return &object.back().second;
  }

  /// The member already holding the frame's pending key, if any.
  static json* find(Frame& frame, json::object_t& object) {
    if (!frame.index && object.size() >= kIndexFrom) {
      frame.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      frame.index->reserve(object.size() * 2);
      size_t position = 0;
      for (const auto& member : object) frame.index->emplace(member.first, position++);
    }
    if (frame.index) {
      auto found = frame.index->find(frame.key);
      if (found == frame.index->end()) return nullptr;
      return &(object.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
    }
    for (auto& member : object) {
      if (member.first == frame.key) return &member.second;
    }
    return nullptr;
  }

  json root_;
  std::vector<Frame> open_;
  std::vector<RepeatedKey>& repeated_;
};


}  // namespace

std::string library_error_text(const nlohmann::json::exception& e) {
  std::string text = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag; keep the position and reason.
  if (auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    text.erase(0, close + 2);
  }
  return text;
}

Result<ReadDocument> read_document(std::string_view text, ErrorWording wording) {
  TRY(check_nesting(text));
  ReadDocument document;
  LinearBuilder builder(document.repeated);
  try {
    json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(wording == ErrorWording::Positioned ? positioned_parse_error(e) : library_error_text(e));
  } catch (const nlohmann::json::exception& e) {
    return fail(library_error_text(e));
  }
  document.value = std::move(builder.root());
  return document;
}

}  // namespace jsonx
