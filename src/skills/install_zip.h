// Installing a skill package from ZIP bytes (a picked file or a download):
// size limit, extraction into a temporary folder, exactly one manifest, then
// the folder installation of that manifest's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace skills::install {

/// Largest ZIP accepted, picked or downloaded (50 MiB; equal is accepted).
inline constexpr uint64_t kMaxSkillZipBytes = 52'428'800;
/// Most bytes one ZIP may unpack to, so a small archive cannot fill the disk.
inline constexpr uint64_t kMaxExtractedBytes = 268'435'456;

struct ZipLimits {
  uint64_t max_zip_bytes = kMaxSkillZipBytes;
  uint64_t max_extracted_bytes = kMaxExtractedBytes;
};

/// Installs the one package inside the ZIP `bytes`. Too many bytes answer
/// "skills.install.zipTooLarge" before anything is written. Extraction runs
/// in `data_dir`/tmp/skill_zip_<uuid>, removed afterwards whatever happened;
/// its failures (the installation's included) answer "skills.install.
/// installFailed" for `source_label`, ": " and the inner text. The caller
/// holds the connection.
Status install_zip_bytes(const sqlite::Connection& connection, const std::filesystem::path& data_dir,
                         std::string_view bytes, std::string_view source_label, bool is_zh,
                         const ZipLimits& limits = {});

/// Extracts `bytes` into `temp_dir`, finds exactly one manifest (none:
/// "skills.install.noManifestZip", several: "skills.install.multipleManifests",
/// both always Chinese) and installs the folder that holds it.
Status extract_skill_zip(std::string_view bytes, const std::filesystem::path& temp_dir,
                         const sqlite::Connection& connection, const std::filesystem::path& data_dir, bool is_zh,
                         uint64_t max_extracted_bytes = kMaxExtractedBytes);

/// Every "skill.json" and "SKILL.md" below `folder`, folders searched
/// recursively; "__MACOSX" and names starting with "." are skipped and not
/// entered. Fails with the operating system's text.
Result<std::vector<std::filesystem::path>> find_manifest_files(const std::filesystem::path& folder);

}  // namespace skills::install
