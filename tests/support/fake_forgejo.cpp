#include "support/fake_forgejo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "support/process_runner.h"

namespace fenno::test {

namespace {

std::string forgejoRoute(const std::string& apiPath) { return "/api/v1/" + apiPath; }

}  // namespace

FakeForgejo::FakeForgejo() : server_(FakeHttpServer::Mode::Https) {}

std::string FakeForgejo::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FakeForgejo::on(const std::string& method, const std::string& apiPath, FakeResponse response) {
  server_.on(method, forgejoRoute(apiPath), std::move(response));
}

void FakeForgejo::onQueries(const std::string& method, const std::string& apiPath,
                            std::map<std::string, FakeResponse> byQuery) {
  auto answers = std::make_shared<const std::map<std::string, FakeResponse>>(std::move(byQuery));
  server_.onHandler(method, forgejoRoute(apiPath), [answers](const RecordedRequest& req) {
    const auto it = answers->find(req.rawQuery);
    if (it == answers->end()) return FakeResponse::text(404, "no script for query " + req.rawQuery + "\n");
    return it->second;
  });
}

void FakeForgejo::onHandler(const std::string& method, const std::string& apiPath, FakeHandler handler) {
  server_.onHandler(method, forgejoRoute(apiPath), std::move(handler));
}

std::vector<std::string> FakeForgejo::requestLines() const {
  std::vector<std::string> lines;
  for (const auto& r : server_.requests()) {
    lines.push_back(r.method + " " + r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
  }
  return lines;
}

}  // namespace fenno::test
