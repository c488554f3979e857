// Native open, folder and save dialogs for program code on worker threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/shell.h"

namespace shell {

enum class DialogKind { OpenFiles, OpenFolder, Save };

/// Shows a native dialog on the main thread and blocks the calling worker
/// thread until the user answers; never runs a nested loop. Returns the
/// chosen paths (file-system bytes); empty when cancelled. `parent` is
/// evaluated on the main thread and may return null. Needs: not the main
/// thread (it answers empty there, with an error line).
std::vector<std::string> run_file_dialog(std::function<GtkWindow*()> parent, DialogKind kind,
                                         const FileDialogRequest& request);

/// "*.[pP][dD][fF]" for "pdf": a pattern that matches the extension in any
/// letter case.
std::string extension_pattern(const std::string& extension);

}  // namespace shell
