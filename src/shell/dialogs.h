// Native open, folder and save dialogs for program code on worker threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/shell.h"

namespace shell {

enum class DialogKind { OpenFiles, OpenFolder, Save };

/// The desktop portal that answers file dialogs on the session bus.
inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
/// How long the session bus may take to say whether that portal is there.
inline constexpr int kPortalProbeTimeoutMs = 2000;

/// Whether the file-chooser portal runs, or can be started, on the session
/// bus. False without a session bus or when the bus knows no such portal.
/// Blocks for at most two bus round trips; call it off the main thread.
bool file_portal_reachable();

/// Shows a native dialog on the main thread and blocks the calling worker
/// thread until the user answers; never runs a nested loop. The portal's
/// chooser is used only where the portal can be reached; elsewhere GTK's own
/// file dialog, which always shows and always answers. Returns the
/// chosen paths (file-system bytes); empty when cancelled. `parent` is
/// evaluated on the main thread and may return null. Needs: not the main
/// thread (it answers empty there, with an error line).
std::vector<std::string> run_file_dialog(std::function<GtkWindow*()> parent, DialogKind kind,
                                         const FileDialogRequest& request);

/// "*.[pP][dD][fF]" for "pdf": a pattern that matches the extension in any
/// letter case.
std::string extension_pattern(const std::string& extension);

}  // namespace shell
