// Long answers kept for the page, cut into parts it takes one by one.
#include "shell/answer_parts.h"

#include <cassert>
#include <utility>

#include "platform/json_writer.h"

namespace shell {

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::vector<size_t> answer_part_ends(std::string_view text, size_t part_bytes) {
  assert(part_bytes >= 4);
  std::vector<size_t> ends;
  ends.reserve(text.size() / part_bytes + 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start + part_bytes;
    if (end >= text.size()) {
      end = text.size();
    } else {
      // Back to the first byte of the sequence the cut would split; a
      // sequence is at most four bytes, so a part never ends up empty.
      while (end > start + 1 && is_continuation(text[end])) --end;
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

std::string AnswerParts::open(std::shared_ptr<const jsonx::WrittenText> text, std::vector<size_t> ends) {
  std::string id = "answer-" + std::to_string(++next_id_);
  Answer answer;
  answer.text = std::move(text);
  answer.left = ends.size();
  answer.taken.assign(ends.size(), false);
  answer.ends = std::move(ends);
  open_.emplace(id, std::move(answer));
  return id;
}

Result<AnswerParts::Part> AnswerParts::take(std::string_view id, size_t index) {
  auto it = open_.find(id);
  if (it == open_.end()) return fail("no answer " + std::string(id) + " is waiting to be taken");
  Answer& answer = it->second;
  if (index >= answer.ends.size()) {
    return fail("answer " + std::string(id) + " has " + std::to_string(answer.ends.size()) + " parts");
  }
  const size_t start = index == 0 ? 0 : answer.ends[index - 1];
  Part part{answer.text, answer.text->view().substr(start, answer.ends[index] - start)};
  if (!answer.taken[index]) {
    answer.taken[index] = true;
    --answer.left;
  }
  if (answer.left == 0) open_.erase(it);
  return part;
}

void AnswerParts::forget(std::string_view id) {
  auto it = open_.find(id);
  if (it != open_.end()) open_.erase(it);
}

void AnswerParts::clear() { open_.clear(); }

}  // namespace shell
