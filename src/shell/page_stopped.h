// What the window shows in place of its page when the page's web process
// keeps ending and the window stops loading it again by itself: a page
// that ends its process at once would otherwise keep the machine busy, and
// a window left on the dead page's last frame takes no typing and says
// nothing. The user reads why, in the interface's language and on the
// page's light or dark ground, and may load the page again.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace shell {

/// The page's look, as it last told the window.
struct PageLook {
  bool is_zh = false;
  bool dark = false;
};

/// The notice, with a button that calls `load_again` (on the main thread).
/// Needs: GTK is initialised; called on the main thread. The widget holds
/// `load_again` for its life.
GtkWidget* build_page_stopped_notice(PageLook look, std::function<void()> load_again);

/// The notice's text and its button's label, as shown, and a press of the
/// button (for tests).
std::string page_stopped_text(GtkWidget* notice);
std::string page_stopped_button(GtkWidget* notice);
void press_load_again(GtkWidget* notice);

}  // namespace shell
