// Where the channel platforms' interfaces live. Each base is a named constant
// that an environment variable can replace, so tests (and a private
// deployment) can point an adapter at another server.
#pragma once

#include <string>
#include <string_view>

namespace channels::endpoints {

inline constexpr std::string_view kFeishuApiBase = "https://open.feishu.cn/open-apis";
inline constexpr std::string_view kFeishuApiBaseEnv = "VELTRIN_FEISHU_API_BASE";

inline constexpr std::string_view kWecomApiBase = "https://qyapi.weixin.qq.com/cgi-bin";
inline constexpr std::string_view kWecomApiBaseEnv = "VELTRIN_WECOM_API_BASE";

inline constexpr std::string_view kSalesmartlyApiBase = "https://api.salesmartly.com";
inline constexpr std::string_view kSalesmartlyApiBaseEnv = "VELTRIN_SALESMARTLY_API_BASE";

/// The iLink API root used when a personal-WeChat channel names none.
inline constexpr std::string_view kIlinkApiRoot = "https://ilinkai.weixin.qq.com";
inline constexpr std::string_view kIlinkApiRootEnv = "VELTRIN_ILINK_API_ROOT";

/// The value of `env_name` when set and not blank, else `fallback`; trailing
/// "/" characters removed either way.
std::string base(std::string_view env_name, std::string_view fallback);

inline std::string feishu_api_base() { return base(kFeishuApiBaseEnv, kFeishuApiBase); }
inline std::string wecom_api_base() { return base(kWecomApiBaseEnv, kWecomApiBase); }
inline std::string salesmartly_api_base() { return base(kSalesmartlyApiBaseEnv, kSalesmartlyApiBase); }
inline std::string ilink_default_root() { return base(kIlinkApiRootEnv, kIlinkApiRoot); }

}  // namespace channels::endpoints
