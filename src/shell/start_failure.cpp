// The start-failure dialog.
#include "shell/start_failure.h"

#include "platform/locale.h"

namespace shell {

GtkWidget* build_start_failure_dialog(const std::string& product, const std::string& detail) {
  const bool zh = locale::system_is_zh();
  std::string headline = zh ? product + " 无法启动" : product + " could not start";
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), product.c_str());
  // The detail names paths and system errors: let the user copy it.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* item = labels; item != nullptr; item = item->next) {
    if (GTK_IS_LABEL(item->data)) gtk_label_set_selectable(GTK_LABEL(item->data), TRUE);
  }
  g_list_free(labels);
  return dialog;
}

void show_start_failure(const std::string& product, const std::string& detail) {
  GtkWidget* dialog = build_start_failure_dialog(product, detail);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace shell
