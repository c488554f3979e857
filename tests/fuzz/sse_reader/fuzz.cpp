// A provider's event stream in two arbitrary splits: the reader must never
// crash, and how the bytes are split must not change what it answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat/sse_reader.h"

namespace {

struct Run {
  std::string outcome;
  std::string content;
};

Run read_in_pieces(std::string_view bytes, size_t split) {
  chat::stream::SseLineReader reader(false, {[] { return Result<bool>(false); }, [](const std::string&) {}});
  Run run;
  for (std::string_view piece : {bytes.substr(0, split), bytes.substr(split)}) {
    auto fed = reader.feed(piece);
    if (!fed.ok()) {
      run.outcome = "error: " + fed.error();
      break;
    }
    run.outcome = std::to_string(static_cast<int>(*fed));
    if (*fed != chat::stream::SseLineReader::Outcome::NeedMore) break;
  }
  run.content = reader.content();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Run whole = read_in_pieces(bytes, size);
  Run split = read_in_pieces(bytes, size / 2);
  if (whole.outcome != split.outcome || whole.content != split.content) std::abort();
  return 0;
}
