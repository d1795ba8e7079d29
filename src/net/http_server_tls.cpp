/*
 * Switches an HttpServer to TLS by loading the certificate chain and key into one context,
 * checking that they belong together, and only then replacing the server's connection factory, so
 * an error leaves the server as it was.
 */
#include "net/http_server_tls.h"

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/http_server_impl.h"

namespace fenno {

namespace ssl = boost::asio::ssl;
using TlsStream = ssl::stream<boost::asio::ip::tcp::socket>;

Error useTls(HttpServer& server, std::string_view certChainPem, std::string_view keyPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // With these versions off, TLS 1.2 is the oldest a client can negotiate.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(certChainPem.data(), certChainPem.size()), ec);
  if (ec) return makeError("TLS setup: reading the certificate: " + ec.message());
  ctx->use_private_key(boost::asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return makeError("TLS setup: reading the private key: " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return makeError("TLS setup: the key does not match the certificate");
  HttpServer::Impl& s = *server.impl_;
  s.tls = true;
  // Connections receive the context by reference, and the `ctx` captured here keeps it alive as
  // long as the factory exists. The server's state is captured by reference, so it must outlive
  // the factory.
  s.makeConn = [&s, ctx](http_server_detail::EventLoop& loop,
                         boost::asio::ip::tcp::socket socket) -> std::shared_ptr<http_server_detail::ConnBase> {
    return std::make_shared<http_server_detail::Conn<TlsStream>>(s, loop, std::move(socket), *ctx);
  };
  return Error();
}

}  // namespace fenno
