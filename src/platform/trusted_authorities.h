// Whom the program's own HTTPS trusts: the system's certificate authorities,
// and what the user named the way every other client on the machine takes
// it. Behind a company proxy that inspects TLS, its authority is given in
// SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR (hashed folders, separated by
// ":"); the program trusts those beside the system's, as the runs it starts
// do. VELTRIN_CA_FILE, the program's own, replaces the system's bundle (a
// private mirror's authority, a test's own certificate).
#pragma once

#include <string>
#include <string_view>

typedef void CURL;

namespace trusted_authorities {

inline constexpr std::string_view kProgramFile = "VELTRIN_CA_FILE";
inline constexpr std::string_view kUserFile = "SSL_CERT_FILE";
inline constexpr std::string_view kUserFolders = "SSL_CERT_DIR";

/// Sets whom the exchange on `easy` trusts, from the variables as they are
/// now (env.h). Verification itself is never turned off here.
void apply(CURL* easy);

/// Whether the failed handshake of `easy` ended on a certificate whose
/// issuer is not trusted here (an unknown or self-signed authority), for
/// the server or a TLS proxy.
bool issuer_unknown(CURL* easy);

/// The words a failure about an unknown issuer adds: which variables name
/// an authority to trust (English; catalogue texts say it in the user's
/// language where a caller words the failure itself).
std::string unknown_issuer_hint();

}  // namespace trusted_authorities
