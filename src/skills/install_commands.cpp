// Handlers of the install commands: dialogs, reading or downloading the
// package, then the installation and the listing under the database lock.
#include "skills/install_commands.h"

#include <optional>
#include <system_error>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/command.h"
#include "app/skill_record.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "skills/install_folder.h"
#include "skills/install_url.h"
#include "skills/install_zip.h"
#include "skills/skill_files.h"

namespace skills {

namespace {

// Each handler settles its input before it takes the database lock, so an open dialog, a file read
// or a download does not hold up other users of the connection. The lock taken last is held from
// the installation through the listing, so the returned catalogue is the one this install left. A
// failing step returns its error at once through TRY, and nothing is listed then.
Result<json> catalogue_list(const sqlite::Connection& db) { return skills_to_json(TRY(query_skills(db))); }

}  // namespace

Result<json> install_external_skill_from_directory(const app::Call& call) {
  auto picked = call.shell.pick_folder(FileDialogRequest{});
  if (!picked) return json(nullptr);
  // The lock is taken only after this conversion, so a bad dialog entry fails without touching the
  // database.
  const std::filesystem::path folder = TRY(paths::from_dialog_entry(*picked));
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  TRY(install::install_from_folder(*db, call.state->data_dir_path, folder, is_zh));
  return catalogue_list(*db);
}

Result<json> install_external_skill_from_zip(const app::Call& call) {
  FileDialogRequest request;
  request.filters.push_back(FileFilter{"Skill ZIP", {"zip"}});
  auto picked = call.shell.pick_files(request);
  if (picked.empty()) return json(nullptr);
  // Only the first picked file is installed; further ones are ignored.
  const std::filesystem::path file = TRY(paths::from_dialog_entry(picked.front()));
  // A file far past the limit is refused before it is read into memory.
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // A failed size query is not an error here: the read below then reports what is wrong with the
  // file. install_zip_bytes checks the size again, on the bytes really read.
  if (!ec && size > install::kMaxSkillZipBytes) {
    auto db = TRY(call.state->db.lock());
    return fail(std::string(i18n::lookup(i18n::ui_language_is_zh(*db), "skills.install.zipTooLarge")));
  }
  auto bytes = TRY(files::read_bytes(file));
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  TRY(install::install_zip_bytes(*db, call.state->data_dir_path, bytes, paths::display(file), is_zh));
  return catalogue_list(*db);
}

Result<json> install_external_skill_from_url(const app::Call& call) {
  const std::string url = TRY(install::parse_absolute_url(call.args.text("url")));
  bool is_zh = false;
  {
    // This block releases the lock before the download; only the language is carried out of it,
    // and it serves for all later texts.
    auto db = TRY(call.state->db.lock());
    is_zh = i18n::ui_language_is_zh(*db);
  }
  if (!install::is_http_url(url)) return fail(std::string(i18n::lookup(is_zh, "skills.install.urlScheme")));
  const std::string download_url = install::resolve_skill_download_url(url);
  auto bytes = TRY(install::download_skill_zip(*call.state->http_client, download_url, is_zh));
  auto db = TRY(call.state->db.lock());
  // The label is the address really fetched, so a failure names the download address, not the page
  // the user pasted.
  TRY(install::install_zip_bytes(*db, call.state->data_dir_path, bytes, download_url, is_zh));
  return catalogue_list(*db);
}

}  // namespace skills
