// Which names carry credentials: one rule for every place that decides by
// a name alone whether its value is a secret (the log's masking, and the
// sealing of MCP environments, knowledge-source headers and channel
// credentials).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace secrets {

/// The lower-case words of a name: split at every character that is not an
/// ASCII letter or digit ("_", "-", ".", blanks) and at case changes
/// ("apiKey", "XApiKey", "HTTPServer" give api|key, x|api|key, http|server).
std::vector<std::string> name_words(std::string_view name);

/// True for names whose value is a credential, judged by whole words, never
/// by fragments inside a word:
/// - a word that only ever names a secret, anywhere in the name: secret(s),
///   password, passwd, passphrase, pwd, credential(s), cookie, auth,
///   authorization, apikey (AWS_SECRET_ACCESS_KEY, CREDENTIALS_JSON,
///   AUTH_HEADER, MYSQL_PWD, Proxy-Authorization), but not the
///   working-folder variable PWD on its own;
/// - a last word key, token or pass (api_key, X-Api-Key, key, access_token,
///   DB_PASS);
/// - a last word that ends in secret, token, password, passwd, apikey,
///   passphrase or authorization (corpsecret, PGPASSWORD, X-Csrftoken,
///   x_apptoken, user.accesstoken, proxyauthorization).
/// So monkey, keyboard, X-Passthrough, max_tokens and token_count are no
/// secrets, and neither are ids such as appId or access_key_id.
bool is_secret_name(std::string_view name);

}  // namespace secrets
