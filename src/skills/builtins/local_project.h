// The web search built-in's answer about the program's own project: when the
// model asks about "the current project", the folder the program runs in is
// summarised from its package manifests, git and README instead of the web.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skills::builtins {

/// The product's package name; a query holding it asks about this project.
inline constexpr std::string_view kProductPackageName = "veltrin";
/// The desktop shell's TOML package manifest, relative to a project folder,
/// and its file name alone (looked for directly in the folder as well).
inline constexpr std::string_view kShellManifestPath = "src/shell/manifest.toml";
inline constexpr std::string_view kShellManifestName = "manifest.toml";
/// Most README lines a summary quotes.
inline constexpr size_t kReadmeExcerptLines = 12;
/// How long one git command of the summary may run. A repository's
/// configuration can start a program that never ends.
inline constexpr std::chrono::milliseconds kGitTimeout{10000};

/// Bounds of one summary; tests shorten them.
struct LocalProjectLimits {
  std::chrono::milliseconds gitTimeout = kGitTimeout;
};

/// True when the lower-cased query names the product or speaks of the
/// current or local project ("当前项目", "本项目", "local project", "current
/// project").
bool mentions_local_project(std::string_view lowered_query);

/// The value of the first line "key = value" anywhere in a TOML text (table
/// headers are not considered): trimmed, surrounding double quotes removed.
std::optional<std::string> toml_key_value(std::string_view text, std::string_view key);

/// The first kReadmeExcerptLines lines of a README that are neither blank
/// nor headings ("#..."), each trimmed.
std::vector<std::string> readme_excerpt_lines(std::string_view text);

/// The nearest folder at or above `start` holding "package.json" or the shell
/// manifest (not through a link); none when even the root holds neither.
std::optional<std::filesystem::path> find_project_folder(const std::filesystem::path& start);

/// The summary of the project found from `start` upwards: status, provider
/// "Local project", query, project path, then whichever of the package.json
/// line, the manifest line, the git remote and latest commit, and the README
/// excerpt can be read (each left out on any failure; a file that is a link
/// or no regular file counts as unreadable). None when no project
/// folder is found.
///
/// The git facts come from running "git" twice in the folder, confined by
/// the kernel to reading the repository (the folder, or the folder above it
/// where the repository starts; each run ends after `limits.gitTimeout`).
/// Where that folder holds the program's data folder, git reads only its
/// ".git" folder and the project folder. The remote is shown without the
/// credentials of its user information. In their place stands one line
/// saying why git was not run when the kernel cannot confine programs
/// ("skills.localProject.gitUnconfined"), why the repository could not
/// be read without the data folder ("skills.localProject.gitHoldsDataFolder"),
/// or, where the git the search path finds is the user's own and its run
/// could not be given it, which git, where and why
/// ("skills.localProject.gitWithheld"); a folder in no repository has no
/// git element.
std::optional<std::string> local_project_summary_from(const std::filesystem::path& start, std::string_view query,
                                                      bool is_zh, const LocalProjectLimits& limits = {});

/// local_project_summary_from the folder the program was launched in
/// (launch_folder::get), not the process's working folder, which has moved
/// into a folder of the program's own; none when it cannot be determined.
std::optional<std::string> local_project_summary(std::string_view query, bool is_zh);

}  // namespace skills::builtins
