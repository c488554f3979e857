// Which variables of the program's environment a confined run receives.
#pragma once

#include <string_view>

namespace confinement {

/// The variables through which the user names the certificate
/// authorities a program is to trust (a company proxy that inspects TLS
/// gives its authority this way). Each names one file or folder;
/// SSL_CERT_DIR may list folders separated by ":". They pass into runs, and
/// a run gets what they name to read (skills/confined_run.h).
inline constexpr std::string_view kCertificateVariables[] = {
    "SSL_CERT_FILE", "SSL_CERT_DIR",  "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS",
    "GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "PIP_CERT",          "AWS_CA_BUNDLE",  "DENO_CERT",
};

/// Whether a variable of the program's environment passes into a confined
/// run: only what programs read to behave as the user expects (the search
/// path, language and locale, time zone, terminal, the user's name, the
/// virtual environment the program was started in, the certificate
/// authorities to trust), never the rest minus some names,
/// since no list of names finds every secret. Everything else a run has
/// its caller sets: its home and temporary folder, its proxy.
bool passes_into_runs(std::string_view name);

}  // namespace confinement
