// The voice commands behind the real dispatcher over a real application
// state, and helpers that lay out downloaded recogniser folders with the
// fake recogniser.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/command_state_test.h"
#include "voice/register_commands.h"

namespace voice_test {

namespace fs = std::filesystem;
using support::TempDir;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class StateTest : public support::CommandStateTest {
 protected:
  void register_commands(app::CommandTable& table) override { voice::register_commands(table); }

  fs::path sherpa_root() const { return data_dir() / "sherpa-models"; }

  /// A complete runtime holding the fake recogniser (with a lib folder
  /// beside its bin folder); answers the folder the fake is in.
  fs::path install_fake_runtime() {
    fs::path bin = sherpa_root() / "runtime" / "sherpa-onnx-v1" / "bin";
    fs::create_directories(bin);
    fs::create_directories(bin.parent_path() / "lib");
    fs::copy_file(fs::absolute(fs::path(__FILE__)).parent_path().parent_path() / "fakes" / "fake_sherpa_offline.py",
                  bin / "sherpa-onnx-offline");
    fs::permissions(bin / "sherpa-onnx-offline", fs::perms::owner_all);
    write_file(sherpa_root() / "runtime" / ".ready", "ready");
    return bin;
  }

  /// A complete tier folder with its files one level down.
  void install_tier(std::string_view tier, bool with_marker = true) {
    fs::path folder = sherpa_root() / "models" / std::string(tier);
    write_file(folder / "model-dir" / "tokens.txt", "a 1\n");
    write_file(folder / "model-dir" / "model.int8.onnx", "onnx");
    if (with_marker) write_file(folder / ".ready", "ready");
  }
};

}  // namespace voice_test
