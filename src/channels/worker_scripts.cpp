// Lookup and writing out of the embedded worker scripts.
#include "channels/worker_scripts.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/embedded_files.h"

namespace worker_scripts {

Result<std::string> find(std::string_view name) { return embedded_files::read(name); }

Result<std::filesystem::path> prepare(std::string_view name, const std::filesystem::path& data_dir) {
  std::error_code ec;
  const std::string text = TRY(find(name));
  const std::filesystem::path folder = data_dir / "workers";
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path target = folder / std::string(name);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::strerror(errno));
  out.write(text.data(), std::streamsize(text.size()));
  out.close();
  if (!out) return fail(std::strerror(errno));
  return target;
}

}  // namespace worker_scripts
