#include "platform/paths.h"

#include "platform/text.h"

namespace paths {

std::string display(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace paths
