// The desktop opener: hands a web or contact address, a folder or a file to
// the desktop's default handler ("xdg-open"), started without a shell and not
// waited for. The window sends links here that must not open inside it.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace opener {

/// True for an absolute URL whose scheme is http, https, mailto or tel (any
/// letter case) and that holds no control characters or spaces. These are
/// the only addresses the opener hands on.
bool is_openable_url(std::string_view url);

/// Starts "xdg-open <url>". Fails with "refusing to open: {url}" for an
/// address that is not openable, or with the start error of the child.
Status open_url(std::string_view url);

/// Starts "xdg-open <folder>" to show a folder in the file manager. The
/// folder must exist; a relative path is made absolute first so it can never
/// be read as an option. Fails with the file-system or start error text.
Status reveal_folder(const std::filesystem::path& folder);

/// Starts "xdg-open <file>" to open a file with its default application (a
/// downloaded package goes to the package installer). A relative path is made
/// absolute first so it can never be read as an option. Fails only when the
/// path cannot be made absolute or the opener cannot be started; what the
/// opener then does is not observed.
Status open_file(const std::filesystem::path& file);

}  // namespace opener
