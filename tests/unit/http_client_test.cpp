#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/http_transport_error.h"
#include "support/fake_http_server.h"
#include "support/net.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fenno {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

TEST(HttpClient, PostsJsonAndReadsTheWholeAnswer) {
  FakeHttpServer fake;
  FakeResponse answer = FakeResponse::json(201, "{\"id\":7}");
  answer.headers = {{"X-Total-Count", "3"}};
  fake.on("POST", "/api/v1/items", answer);

  // The query must arrive byte for byte: the plus in a+b is neither decoded nor escaped again. The
  // server records it apart from the path, so the answer is registered without it.
  Result<HttpResponse> r = HttpClient().postJSON(fake.url() + "/api/v1/items?page=2&q=a+b", "{\"k\":1}",
                                                 {{"Authorization", "token t1"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"id\":7}");
  // Header names are matched without regard to case: X-Total-Count is found as x-total-count.
  EXPECT_EQ(r->header("x-total-count"), "3");
  EXPECT_EQ(r->header("content-type"), "application/json");

  ASSERT_EQ(fake.requestCount(), 1u);
  test::RecordedRequest got = fake.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/api/v1/items");
  EXPECT_EQ(got.rawQuery, "page=2&q=a+b");
  EXPECT_EQ(got.body, "{\"k\":1}");
  EXPECT_EQ(got.header("authorization"), "token t1");
  EXPECT_EQ(got.header("content-type"), "application/json");
  // libcurl extras that a Go client never sends.
  EXPECT_EQ(got.header("expect"), "");
  EXPECT_EQ(got.header("accept"), "");
}

TEST(UrlForDisplay, HidesPasswordsAndLoneTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://fenno:pw@relay.example.org/x?y=1", "https://fenno:***@relay.example.org/x?y=1"},
      {"https://ghp_tok@git.example.org", "https://***@git.example.org"},
      {"http://a:b:c@h:8080", "http://a:***@h:8080"},
      {"http://h:8080/p@q?r=s@t", "http://h:8080/p@q?r=s@t"},  // an @ past the host is no user
      {"http://u:p@w@h/", "http://u:***@h/"},
      {"http://127.0.0.1:18081", "http://127.0.0.1:18081"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(urlForDisplay(url), shown) << url;

  // An error names the URL the same way.
  auto r = HttpClient(std::chrono::seconds(2)).get("http://user:s3cret@127.0.0.1:1/healthz");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Get \"http://user:***@127.0.0.1:1/healthz\": "))
      << r.error().message();
}

TEST(HttpClient, SendsEachMethodWithItsBody) {
  FakeHttpServer fake;
  // The empty method registers the answer for every method in the table below.
  fake.on("", "/x", FakeResponse::text(200, "answer"));
  struct Case {
    std::string method;
    std::string body;
    std::string wantBody;
    std::string wantLength;
  };
  // An empty wantLength means that no Content-Length was sent, which differs from "0", an empty
  // body that was announced. {"a":1} is 7 bytes. HEAD gets no body although the registered answer
  // has one.
  const std::vector<Case> cases = {
      {"GET", "", "answer", ""},    {"PUT", "{\"a\":1}", "answer", "7"},
      {"PATCH", "", "answer", "0"},  // PATCH always carries a (possibly empty) body
      {"DELETE", "", "answer", ""}, {"HEAD", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Without this the count below would include the earlier rows, and requests()[0] would be the
    // first row's request.
    fake.clearRequests();
    HttpRequest req;
    req.method = c.method;
    req.url = fake.url() + "/x";
    req.body = c.body;
    Result<HttpResponse> r = HttpClient().send(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.wantBody);
    ASSERT_EQ(fake.requestCount(), 1u);
    EXPECT_EQ(fake.requests()[0].method, c.method);
    EXPECT_EQ(fake.requests()[0].body, c.body);
    EXPECT_EQ(fake.requests()[0].header("content-length"), c.wantLength);
  }
}

TEST(HttpClient, FollowsRedirectsForGetOnly) {
  FakeHttpServer fake;
  FakeResponse moved;
  moved.status = 302;
  moved.headers = {{"Location", "/new"}};
  // /old answers any method but /new only GET, so the body "here" proves that the redirect was
  // followed. The Location is relative and must be resolved against the server's address.
  fake.on("", "/old", moved);
  fake.on("GET", "/new", FakeResponse::text(200, "here"));

  Result<HttpResponse> got = HttpClient().get(fake.url() + "/old");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "here");

  // A POST gets the 302 itself, as a result that is ok(): callers must look at the status, since
  // an answer outside 2xx is not an error here.
  Result<HttpResponse> posted = HttpClient().postJSON(fake.url() + "/old", "{}");
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  EXPECT_EQ(posted->status, 302);
  EXPECT_EQ(posted->header("location"), "/new");
}

TEST(HttpClient, TrustsTheCaNamedBySslCertFile) {
  FakeHttpServer fake(FakeHttpServer::Mode::Https);
  fake.on("GET", "/secure", FakeResponse::text(200, "ok"));
  // A named object, not a temporary, so that the setting lasts through the requests below.
  test::ScopedEnv file("SSL_CERT_FILE", test::testDataPath("tls/ca.pem"));

  // The host is checked as well as the signature, so the server's certificate has to cover both
  // the address and the name.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Result<HttpResponse> r =
        HttpClient().get("https://" + host + ":" + std::to_string(fake.port()) + "/secure");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(HttpClient, RefusesACertificateFromAnUnknownCa) {
  FakeHttpServer fake(FakeHttpServer::Mode::Https);
  test::ScopedEnv file("SSL_CERT_FILE", test::testDataPath("tls/other-ca.pem"));
  std::string url = fake.url() + "/secure";
  Result<HttpResponse> r = HttpClient().get(url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "Get \"" + url + "\": checking the certificate of 127.0.0.1: it is not signed by a trusted authority");
  // The handshake fails before the request is sent, so the server records nothing, and /secure
  // needs no registered answer.
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST(HttpClient, WordsTransportFailuresByPhase) {
  FakeHttpServer fake;
  FakeResponse slow = FakeResponse::text(200, "late");
  // Five seconds is far beyond the client's 200 ms, so the limit runs out after connecting but
  // before any header arrives, and the message names that phase.
  slow.delay = std::chrono::seconds(5);
  fake.on("GET", "/slow", slow);
  std::string slowURL = fake.url() + "/slow";
  Result<HttpResponse> timedOut = HttpClient(std::chrono::milliseconds(200)).get(slowURL);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().message(),
            "Get \"" + slowURL + "\": timed out after 0.2 seconds waiting for the response headers");

  test::ClosedPort closedPort;
  int port = closedPort.port();
  std::string closedURL = "http://127.0.0.1:" + std::to_string(port) + "/register";
  Result<HttpResponse> refused = HttpClient().postJSON(closedURL, "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Post \"" + closedURL + "\": connecting to 127.0.0.1:" +
                                           std::to_string(port) + ": connection refused");

  Result<HttpResponse> scheme = HttpClient().get("ftp://127.0.0.1/x");
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClient, RefusesHeadersThatWouldAddHeaders) {
  FakeHttpServer fake;
  std::string url = fake.url() + "/x";
  struct Case {
    std::string name, value, want;
  };
  // A line break would end the header and let the rest of the text pass as a header of its own.
  // The message for a bad value names only the header, which keeps the token out of error texts.
  const std::vector<Case> cases = {
      {"Authorization", "token a\r\nX-Evil: 1",
       "the value of the header \"Authorization\" holds a line break or control character"},
      {"X-Evil: 1\r\nX", "v", "the header name \"X-Evil: 1\\r\\nX\" is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HttpResponse> r = HttpClient().get(url, {{c.name, c.value}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.want);
  }
  // Both rows are refused before anything goes out.
  EXPECT_EQ(fake.requestCount(), 0u);
}

// Failures that loopback can't stage: name lookups, unreachable addresses,
// certificates for other names.
TEST(TransportFailure, NamesThePhaseAndWhatFailed) {
  // Gives the fields that the rows share; each row then sets just what its own failure adds.
  auto failure = [](CURLcode code) {
    TransportFailure f;
    f.code = code;
    f.host = "git.example.org";
    f.port = "443";
    return f;
  };
  struct Case {
    std::string name;
    TransportFailure f;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"lookup", failure(CURLE_COULDNT_RESOLVE_HOST),
                   "looking up the host name git.example.org: no address found"});
  {
    // The address that was tried is named instead of the host, with an IPv6 address in brackets so
    // that its colons can't be confused with the one before the port.
    TransportFailure f = failure(CURLE_COULDNT_CONNECT);
    f.remoteIP = "2001:db8::1";
    f.remotePort = 443;
    f.osErrno = ENETUNREACH;
    cases.push_back({"unreachable", f, "connecting to [2001:db8::1]:443: network is unreachable"});
  }
  {
    // One struct is changed step by step, and each push_back copies it as it stands, so the order
    // of these lines matters. While connecting, the shorter limit is named: 15000 ms wins over
    // 30000 ms. Once connected, timeoutMs is the limit reported, and headersReceived moves the
    // phase on to the body. 1500 ms prints as 1.5 seconds, 1000 ms as 1 second in the singular.
    TransportFailure f = failure(CURLE_OPERATION_TIMEDOUT);
    f.connectTimeoutMs = 30000;
    cases.push_back({"connect limit", f, "timed out after 30 seconds connecting to git.example.org:443"});
    f.timeoutMs = 15000;
    cases.push_back(
        {"client limit first", f, "timed out after 15 seconds connecting to git.example.org:443"});
    f.connected = true;
    f.timeoutMs = 1500;
    cases.push_back({"headers", f, "timed out after 1.5 seconds waiting for the response headers"});
    f.headersReceived = true;
    f.timeoutMs = 1000;
    cases.push_back({"body", f, "timed out after 1 second reading the body"});
  }
  {
    // The curl code is the same in both rows; sslVerifyResult tells them apart. Left unset, the
    // failure is worded as a name that doesn't match.
    TransportFailure f = failure(CURLE_PEER_FAILED_VERIFICATION);
    cases.push_back({"other name", f,
                     "checking the certificate of git.example.org: it is not valid for git.example.org"});
    f.sslVerifyResult = 10;
    cases.push_back(
        {"expired", f, "checking the certificate of git.example.org: it has expired or is not yet valid"});
  }
  {
    // The curl code covers many TLS failures, so the words "wrong version number" in curl's
    // message are what point to a plain HTTP answer.
    TransportFailure f = failure(CURLE_SSL_CONNECT_ERROR);
    f.curlMessage = "error:0A00010B:SSL routines::wrong version number";
    cases.push_back({"plain answer", f, "the server answered in plain HTTP, not HTTPS"});
  }
  {
    // curl gives this code whenever its write callback stops the transfer; bodyTooLarge says that
    // the size limit was the reason. 256 << 20 is 268,435,456 bytes, printed as 256 MiB.
    TransportFailure f = failure(CURLE_WRITE_ERROR);
    f.bodyTooLarge = true;
    f.maxBodyBytes = std::size_t{256} << 20;
    cases.push_back({"too large", f, "the response body is larger than 256 MiB"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeTransportFailure(c.f), c.want);
  }
}

TEST(UrlEscape, MatchesGo) {
  struct Case {
    std::string in, query, path;
  };
  // A space becomes + in a query but %20 in a path, and a path keeps &, =, +, :, @ and $. Both
  // escape the slash, so a branch such as feat/my-branch stays one path segment. Text outside
  // ASCII is escaped byte by byte: ü is C3 BC in UTF-8.
  const std::vector<Case> cases = {
      {"plain-text_1.2~", "plain-text_1.2~", "plain-text_1.2~"},  {"a b", "a+b", "a%20b"},
      {"feat/my-branch", "feat%2Fmy-branch", "feat%2Fmy-branch"}, {"a+b=c&d", "a%2Bb%3Dc%26d", "a+b=c&d"},
      {"@:$,;?#", "%40%3A%24%2C%3B%3F%23", "@:$%2C%3B%3F%23"},    {"ü", "%C3%BC", "%C3%BC"},
      {"!abc:ex.org", "%21abc%3Aex.org", "%21abc:ex.org"},  // a Matrix room ID
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
  }
}

}  // namespace
}  // namespace fenno
