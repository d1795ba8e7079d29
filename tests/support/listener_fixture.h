#pragma once

// What every test of a running wakeup listener starts from: a fake relay
// that takes the listener's registration and its removal, a home for the
// process and a client for its endpoints.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/process_runner.h"

namespace fenno::test {

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.on("POST", "/register", FakeResponse::text(200, ""));
    relay.on("DELETE", "/register", FakeResponse::text(200, ""));
  }
  // The listener's own address, once `port` is known.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  FennoRunner runner;
  FakeHttpServer relay;
  HttpClient client{std::chrono::seconds(5)};
  int port = 0;
};

}  // namespace fenno::test
