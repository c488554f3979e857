// The message a start that failed leaves on the desktop. Started from a
// launcher or a menu, the program has no terminal: a failure written only to
// standard error would look like a program that never opened.
#pragma once

#include <string>

#include <gtk/gtk.h>

namespace shell {

/// Builds the error dialog for `detail` (the failure's own text), titled
/// `product`, worded in the language of the environment. Needs: GTK is
/// initialised; the caller shows it and owns it.
GtkWidget* build_start_failure_dialog(const std::string& product, const std::string& detail);

/// Shows that dialog and waits until the user closes it. Needs: the main
/// thread, with no main loop of its own running (it runs the dialog's).
void show_start_failure(const std::string& product, const std::string& detail);

}  // namespace shell
