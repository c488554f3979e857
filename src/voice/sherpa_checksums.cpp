// Pinned archive digests and the override file.
#include "voice/sherpa_checksums.h"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/env.h"
#include "platform/launch_folder.h"
#include "platform/text.h"

namespace voice::sherpa::download {

namespace {

// Archives without an entry are fetched over HTTPS only.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPinned{{
    {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2",
     "7d1efa2138a65b0b488df37f8b89e3d91a60676e416f515b952358d83dfd347e"},
    {"sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20.tar.bz2",
     "27ffbd9ee24ad186d99acc2f6354d7992b27bcab490812510665fa8f9389c5f8"},
}};

std::optional<std::string> from_override_file(std::string_view archive_name) {
  auto file_name = env::get(kChecksumFileEnv);
  if (!file_name || file_name->empty()) return std::nullopt;
  // A relative name means what it meant where the program was started.
  std::ifstream in(launch_folder::resolve(*file_name));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string digest;
    std::string name;
    if (!(fields >> digest >> name)) continue;
    if (!name.empty() && name.front() == '*') name.erase(0, 1);  // sha256sum's binary mark
    if (name == archive_name) return text::ascii_lower(digest);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> expected_sha256(std::string_view archive_name) {
  if (auto pinned = from_override_file(archive_name)) return pinned;
  for (const auto& [name, digest] : kPinned) {
    if (name == archive_name) return std::string(digest);
  }
  return std::nullopt;
}

}  // namespace voice::sherpa::download
