#pragma once

// Stand-ins for what the Forgejo tools talk to: the Forgejo API over HTTPS
// (test CA); with them, the `kubectl` stub and git working copies.

#include <map>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/git_workdir.h"
#include "support/stub_kubectl.h"

namespace fenno::test {

// The Forgejo REST API: a FakeHttpServer over HTTPS whose routes are written
// below /api/v1/.
class FakeForgejo {
 public:
  FakeForgejo();

  // "127.0.0.1:PORT", the value for --host.
  std::string host() const;
  FakeHttpServer& http() { return server_; }

  // apiPath without the /api/v1/ prefix: "repos/o/n/issues/1".
  void on(const std::string& method, const std::string& apiPath, FakeResponse response);
  // Answers by the raw query string; an unscripted query gets 404.
  void onQueries(const std::string& method, const std::string& apiPath, std::map<std::string, FakeResponse> byQuery);
  void onHandler(const std::string& method, const std::string& apiPath, FakeHandler handler);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // "GET /api/v1/repos/o/n/pulls?state=open&limit=20" per request, in order.
  std::vector<std::string> requestLines() const;

 private:
  FakeHttpServer server_;
};

}  // namespace fenno::test
