// Native file dialogs driven from worker threads: the desktop's portal
// chooser where the portal can be reached, GTK's own dialog elsewhere.
#include "shell/dialogs.h"

#include <cctype>
#include <future>
#include <memory>

#include "logs/log.h"
#include "platform/launch_folder.h"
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

// Hands the waiting worker the chosen paths, or nothing for any answer but Accept.
void answer_with(GtkFileChooser* chooser, gint response, Answer* answer) {
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(chooser);
  answer->set_value(std::move(paths));
}

// The one answer of a native chooser; the dialog owns its answer until then.
void on_native_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  answer_with(GTK_FILE_CHOOSER(dialog), response, answer.get());
  g_object_unref(dialog);
}

// The one answer of GTK's own dialog, which is destroyed with it.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  answer_with(GTK_FILE_CHOOSER(dialog), response, answer.get());
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// What either kind of chooser is asked to offer: several files, a name to
// save under, the folder to start in and the file-type filters.
void configure(GtkFileChooser* chooser, DialogKind kind, const FileDialogRequest& request) {
  gtk_file_chooser_set_select_multiple(chooser, kind == DialogKind::OpenFiles && request.multiple);
  if (kind == DialogKind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
  }
  if (request.start_folder) {
    gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  } else if (auto launched = launch_folder::get(); launched && kind != DialogKind::OpenFiles) {
    // Where GTK starts a folder or save dialog by itself, the working folder,
    // is the program's own now; the user expects the folder they started it in.
    gtk_file_chooser_set_current_folder(chooser, launched->c_str());
  }
  if (kind != DialogKind::OpenFolder) add_filters(chooser, request.filters);
}

// Shows the chooser on the main thread; `answer` is settled by its response.
// `portal`: the desktop portal can be reached, so the native chooser may use it.
void show_dialog(GtkWindow* parent, DialogKind kind, const FileDialogRequest& request, Answer* answer, bool portal) {
  const char* accept = kind == DialogKind::Save ? "_Save" : "_Open";
  if (portal) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), parent, action_of(kind), accept, "_Cancel");
    configure(GTK_FILE_CHOOSER(dialog), kind, request);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_native_response), answer);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return;
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), parent, action_of(kind), "_Cancel",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  configure(GTK_FILE_CHOOSER(dialog), kind, request);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), answer);
  gtk_widget_show(dialog);
}

}  // namespace

bool file_portal_reachable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  auto ask = [bus](const char* method, GVariant* parameters, const GVariantType* type) -> GVariant* {
    GError* call_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, type,
                                                  G_DBUS_CALL_FLAGS_NONE, kPortalProbeTimeoutMs, nullptr, &call_error);
    g_clear_error(&call_error);
    return reply;
  };
  bool reachable = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kPortalBusName), G_VARIANT_TYPE("(b)"))) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    reachable = has_owner != FALSE;
    g_variant_unref(owned);
  }
  if (!reachable) {
    // A portal the bus starts on demand counts as well.
    if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* iter = nullptr;
      const char* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      while (!reachable && g_variant_iter_next(iter, "&s", &name)) reachable = g_strcmp0(name, kPortalBusName) == 0;
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return reachable;
}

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
    logs::error("boot", "a file dialog was requested on the main thread; answering cancelled");
    return {};
  }
  // GTK's native chooser goes through the portal when the session asks for it
  // (GTK_USE_PORTAL, a sandbox); with no portal to answer it shows nothing and
  // never answers, or answers "cancelled" at once. Asked here, off the main
  // thread, because the bus may take a moment to answer.
  const bool portal = file_portal_reachable();
  auto* answer = new Answer();
  auto result = answer->get_future();
  post_to_main([parent = std::move(parent), kind, request, answer, portal] {
    show_dialog(parent(), kind, request, answer, portal);
  });
  return result.get();
}

}  // namespace shell
