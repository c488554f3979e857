#include "platform/trusted_authorities.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/env.h"
#include "platform/launch_folder.h"

namespace trusted_authorities {

namespace {

// A relative name means what it meant where the program was started.
std::string as_started(std::string_view name) { return launch_folder::resolve(std::string(name)).string(); }

// Adds the user's authorities to the store curl filled with the system's
// (or VELTRIN_CA_FILE's). One that cannot be read is left out, as OpenSSL's
// own clients do, rather than failing every exchange.
CURLcode add_user_authorities(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_OK;
  if (auto file = env::get(kUserFile); file && !file->empty()) {
    (void)X509_STORE_load_file(store, as_started(*file).c_str());
  }
  if (auto folders = env::get(kUserFolders); folders && !folders->empty()) {
    size_t start = 0;
    while (start <= folders->size()) {
      size_t end = folders->find(':', start);
      if (end == std::string::npos) end = folders->size();
      const std::string folder = folders->substr(start, end - start);
      start = end + 1;
      if (!folder.empty()) (void)X509_STORE_load_path(store, as_started(folder).c_str());
    }
  }
  // A file that did not load leaves its reasons queued, where the next
  // handshake's failure would be misread.
  ERR_clear_error();
  return CURLE_OK;
}

bool names_something(std::string_view variable) {
  auto value = env::get(variable);
  return value && !value->empty();
}

bool is_issuer_error(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

}  // namespace

void apply(CURL* easy) {
  if (auto authorities = env::get(kProgramFile); authorities && !authorities->empty()) {
    const std::string file = as_started(*authorities);
    curl_easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file.c_str());
  }
  // Only when the user named some: the callback costs curl its cache of the
  // system's authorities.
  if (names_something(kUserFile) || names_something(kUserFolders)) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_user_authorities);
  }
}

bool issuer_unknown(CURL* easy) {
  long result = 0;
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result) == CURLE_OK && is_issuer_error(result)) return true;
  result = 0;
  return curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &result) == CURLE_OK && is_issuer_error(result);
}

std::string unknown_issuer_hint() {
  return "the certificate's issuer is not trusted here; to trust a certificate authority of your own (a company "
         "proxy's, say), name its PEM file in SSL_CERT_FILE or a folder of them in SSL_CERT_DIR and start the "
         "program again";
}

}  // namespace trusted_authorities
