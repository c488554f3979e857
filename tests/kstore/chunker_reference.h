// The chunker as it was before it streamed, kept as the reference its
// replacement is compared with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kstore_test::reference {

std::vector<std::string> chunk_text(std::string_view text);
std::vector<std::string> split_long_block(std::string_view text, std::string_view context);

}  // namespace kstore_test::reference
