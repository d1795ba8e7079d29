#pragma once

// The exact-path route table behind HttpServer.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "net/http_server.h"

namespace fenno {

class RouteTable {
 public:
  struct Route {
    Handler handler;
    std::size_t maxBody = 0;
    bool onLoop = false;  // runs on the event loop, not on the pool
    DeferredHandler deferred;  // set: runs on the loop and answers through a DeferredReply
  };

  void add(const std::string& path, const std::string& method, Handler handler, std::size_t maxBody,
           bool onLoop = false);
  void addDeferred(const std::string& path, const std::string& method, DeferredHandler handler,
                   std::size_t maxBody);
  void setNotFound(Handler handler, std::size_t maxBody);
  // The route for a request, or null with `status` 404 (unknown path) or
  // 405 (known path, no handler for the method).
  const Route* lookup(const std::string& method, const std::string& path, int& status) const;
  // Answers a request that found no route.
  static void refuse(int status, ServerResponse& res);

 private:
  struct PathRoutes {
    std::map<std::string, Route> byMethod;
    std::optional<Route> anyMethod;
  };
  std::map<std::string, PathRoutes> routes_;
  std::optional<Route> notFound_;
};

}  // namespace fenno
