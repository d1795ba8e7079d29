#pragma once

// HTTPS for an HttpServer: the sandbox's Forgejo stand-in and the test
// fakes serve with it. It lives in a library of its own (fenno_net_tls)
// so that fenno itself never links OpenSSL.

#include <string_view>

#include "base/error.h"
#include "net/http_server.h"

namespace fenno {

// Makes `server` speak TLS with this certificate chain and private key
// (PEM text). Call before serve(). Errors: "TLS setup: the key does not
// match the certificate" and the like.
Error useTls(HttpServer& server, std::string_view certChainPem, std::string_view keyPem);

}  // namespace fenno
