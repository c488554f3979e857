// GtkFileChooserNative driven from worker threads.
#include "shell/dialogs.h"

#include <cctype>
#include <future>
#include <memory>

#include "logs/log.h"
#include "shell/main_thread.h"

namespace shell {

namespace {

using Answer = std::promise<std::vector<std::string>>;

GtkFileChooserAction action_of(DialogKind kind) {
  switch (kind) {
    case DialogKind::OpenFolder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case DialogKind::Save:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case DialogKind::OpenFiles:
      break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// Every chosen item, as its local path or, when it has none (a network
// location the desktop does not mount), as its URI, so the command can say
// why it cannot use it instead of the item vanishing from the answer.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    GFile* file = G_FILE(item->data);
    char* text = g_file_get_path(file);
    if (text == nullptr) text = g_file_get_uri(file);
    if (text != nullptr) paths.emplace_back(text);
    g_free(text);
  }
  g_slist_free_full(files, g_object_unref);
  return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  answer->set_value(std::move(paths));
  g_object_unref(dialog);
}

void show_dialog(GtkWindow* parent, DialogKind kind, const FileDialogRequest& request, Answer* answer) {
  const char* accept = kind == DialogKind::Save ? "_Save" : "_Open";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action_of(kind), accept, "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, kind == DialogKind::OpenFiles && request.multiple);
  if (kind == DialogKind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
  }
  if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  if (kind != DialogKind::OpenFolder) add_filters(chooser, request.filters);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), answer);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::string extension_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(byte));
      pattern += static_cast<char>(std::toupper(byte));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::vector<std::string> run_file_dialog(std::function<GtkWindow*()> parent, DialogKind kind,
                                         const FileDialogRequest& request) {
  if (on_main_thread()) {
    logs::error("shell", "a file dialog was requested on the main thread; answering cancelled");
    return {};
  }
  auto* answer = new Answer();
  auto result = answer->get_future();
  post_to_main([parent = std::move(parent), kind, request, answer] { show_dialog(parent(), kind, request, answer); });
  return result.get();
}

}  // namespace shell
