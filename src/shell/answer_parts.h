// A command's answer that the page takes in parts. Handing the page a text
// costs the window's thread work that grows with its size (turning the
// UTF-8 into a script string, then copying it to the page's process): one
// answer of 30 MB held Stop for two seconds and every frame for one. So an
// answer longer than kAnswerPartBytes goes as a small record naming it, and
// the page asks for its parts one by one, a few at a time; whatever else
// the window has to do (Stop's answer, a frame) comes between two parts.
//
// The text is written and cut where the command ran; the window's thread
// only keeps it and hands out one part per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace jsonx {
class WrittenText;
}

namespace shell {

/// The longest answer that reaches the page in one message, and the most a
/// part of a longer one carries, in bytes of UTF-8. The window's thread
/// hands on a part of this size in well under a millisecond.
inline constexpr size_t kAnswerPartBytes = 64 * 1024;

/// Where the parts of `text` end: each at most `part_bytes` long and none
/// cut inside a UTF-8 sequence, so every part is text of its own. The last
/// end is text.size(); empty for an empty text. Needs: part_bytes >= 4.
std::vector<size_t> answer_part_ends(std::string_view text, size_t part_bytes = kAnswerPartBytes);

/// The answers the page is taking, by the id the page got for each. Used on
/// the main thread only.
class AnswerParts {
 public:
  /// One part, and the text it lies in, kept alive while the part is used.
  struct Part {
    std::shared_ptr<const jsonx::WrittenText> text;
    std::string_view bytes;
  };

  /// Keeps `text` cut at `ends` (answer_part_ends) until the page took
  /// every part; returns the id the page asks by.
  std::string open(std::shared_ptr<const jsonx::WrittenText> text, std::vector<size_t> ends);
  /// Part `index` of the answer `id`. The answer is forgotten once each of
  /// its parts was taken. Fails for an id not kept (never given, taken
  /// whole, or dropped with its page) and for an index past the last part.
  Result<Part> take(std::string_view id, size_t index);
  /// Forgets the answer `id` with the parts not yet taken: the page no
  /// longer wants it. Nothing for an id not kept.
  void forget(std::string_view id);
  /// Forgets every answer: the page that would take them is gone.
  void clear();
  /// How many answers are kept.
  size_t size() const { return open_.size(); }

 private:
  struct Answer {
    std::shared_ptr<const jsonx::WrittenText> text;
    std::vector<size_t> ends;
    std::vector<bool> taken;
    size_t left = 0;
  };
  std::map<std::string, Answer, std::less<>> open_;
  uint64_t next_id_ = 0;
};

}  // namespace shell
