// The notice a window shows once its page is no longer loaded again.
#include "shell/page_stopped.h"

#include "i18n/catalogue.h"

namespace shell {

namespace {

constexpr const char* kTextName = "page-stopped-text";
constexpr const char* kButtonName = "page-stopped-button";

GtkWidget* find_named(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
    found = find_named(GTK_WIDGET(item->data), name);
  }
  g_list_free(children);
  return found;
}

void on_clicked(GtkButton*, gpointer held) { (*static_cast<std::function<void()>*>(held))(); }

/// The page's own ground and text colours, so the notice does not flash the
/// other theme at a user who chose one.
void paint_like_the_page(GtkWidget* box, bool dark) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider,
                                  dark ? "box { background-color: #17191e; color: #e6e8ed; }"
                                       : "box { background-color: #f4f5f7; color: #1d2230; }",
                                  -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(box), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

GtkWidget* build_page_stopped_notice(PageLook look, std::function<void()> load_again) {
  const bool is_zh = look.is_zh;
  GtkWidget* ground = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  paint_like_the_page(ground, look.dark);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(box, TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(box), 32);
  paint_like_the_page(box, look.dark);

  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning-symbolic", GTK_ICON_SIZE_DIALOG);
  GtkWidget* text = gtk_label_new(std::string(i18n::lookup(is_zh, "shell.pageStopped")).c_str());
  gtk_widget_set_name(text, kTextName);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 56);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(text), TRUE);
  GtkWidget* button = gtk_button_new_with_label(std::string(i18n::lookup(is_zh, "shell.loadPageAgain")).c_str());
  gtk_widget_set_name(button, kButtonName);
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  gtk_style_context_add_class(gtk_widget_get_style_context(button), GTK_STYLE_CLASS_SUGGESTED_ACTION);

  auto* held = new std::function<void()>(std::move(load_again));
  g_signal_connect_data(button, "clicked", G_CALLBACK(on_clicked), held,
                        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        GConnectFlags(0));
  gtk_box_pack_start(GTK_BOX(box), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(ground), box, TRUE, TRUE, 0);
  gtk_widget_show_all(ground);
  return ground;
}

std::string page_stopped_text(GtkWidget* notice) {
  GtkWidget* label = find_named(notice, kTextName);
  return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

void press_load_again(GtkWidget* notice) {
  GtkWidget* button = find_named(notice, kButtonName);
  if (button != nullptr) gtk_button_clicked(GTK_BUTTON(button));
}

std::string page_stopped_button(GtkWidget* notice) {
  GtkWidget* button = find_named(notice, kButtonName);
  return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

}  // namespace shell
