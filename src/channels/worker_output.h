// The output readers of the personal-WeChat worker: each copies one pipe of
// the child into the application log, line by line.
#pragma once

#include <string_view>

#include "logs/area.h"

namespace channels {

/// Log area of the personal-WeChat worker's lines.
inline constexpr logs::Area kWechatPersonalArea = "wechat_personal";

/// Thread bodies for the worker's standard output and standard error. Read
/// `fd` line by line (lines of any length), trim each, skip blank ones and
/// log the rest in kWechatPersonalArea: at WARN when `level` is exactly
/// "WARN", else at INFO. Stop silently at the end of the stream, a read
/// error, or the first line that is not valid UTF-8; close `fd`.
void worker_stdout_pump(std::string_view level, int fd);
void worker_stderr_pump(std::string_view level, int fd);

}  // namespace channels
