#pragma once

#include <optional>
#include <string>

namespace fenno {

// The PEM certificates a Go program would trust given SSL_CERT_FILE and
// SSL_CERT_DIR: the named file (or the first system bundle found) plus every
// file of each named directory (or the system directories). nullopt when
// neither variable is set: the TLS library's own default then applies.
// Cached per pair of values.
std::optional<std::string> caBundleFromEnv();

}  // namespace fenno
