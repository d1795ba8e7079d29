/*
 * Maps an exact path and then a method to a handler with its body limit, and fills in text and
 * JSON responses. Registering the same path and method again replaces the earlier route. lookup()
 * returns a pointer into the table, or null with a status that refuse() turns into an answer.
 */
#include "net/http_server_routes.h"

namespace fenno {

void ServerResponse::text(int code, std::string_view message) {
  status = code;
  contentType = "text/plain; charset=utf-8";
  body.assign(message);
  body.push_back('\n');
}

void ServerResponse::json(int code, std::string payload) {
  status = code;
  contentType = "application/json";
  body = std::move(payload);
}

void RouteTable::add(const std::string& path, const std::string& method, Handler handler,
                     std::size_t maxBody, bool onLoop) {
  PathRoutes& routes = routes_[path];
  Route route{std::move(handler), maxBody, onLoop};
  if (method.empty()) {
    routes.anyMethod = std::move(route);
  } else {
    routes.byMethod[method] = std::move(route);
  }
}

void RouteTable::addDeferred(const std::string& path, const std::string& method, DeferredHandler handler,
                             std::size_t maxBody) {
  PathRoutes& routes = routes_[path];
  // The plain handler stays null here, so `deferred` has to be tested before `handler` is called.
  Route route{nullptr, maxBody, true, std::move(handler)};
  if (method.empty()) {
    routes.anyMethod = std::move(route);
  } else {
    routes.byMethod[method] = std::move(route);
  }
}

void RouteTable::setNotFound(Handler handler, std::size_t maxBody) {
  notFound_ = Route{std::move(handler), maxBody};
}

const RouteTable::Route* RouteTable::lookup(const std::string& method, const std::string& path,
                                            int& status) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    // The fallback counts as a found route and leaves `status` untouched. It covers unknown paths
    // only: a known path with the wrong method still gives 405.
    if (notFound_) return &*notFound_;
    status = 404;
    return nullptr;
  }
  auto m = it->second.byMethod.find(method);
  if (m != it->second.byMethod.end()) return &m->second;
  // A handler for the exact method wins over the one registered with an empty method.
  if (it->second.anyMethod) return &*it->second.anyMethod;
  status = 405;
  return nullptr;
}

void RouteTable::refuse(int status, ServerResponse& res) {
  res.text(status, status == 405 ? "method not allowed" : "404 page not found");
}

}  // namespace fenno
