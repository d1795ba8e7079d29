// Signed records, allowed sources and bearer tokens: the rules behind who may
// post to the two services, with the peer given directly.
#include <gtest/gtest.h>

#include <cctype>

#include "base/text.h"

#include "net/message_signature.h"
#include "net/request_guards.h"
#include "net/source_list.h"

namespace fenno {
namespace {

// The clock and the body are fixed and passed in by hand, so the time windows below don't depend
// on when the test runs. The digest written out in the next test covers both values: change either
// and it has to be computed again.
constexpr int64_t kNow = 1700000000;
constexpr const char* kBody = R"({"event":"stop","issue":7,"repo":"pelmark/fenno"})";

// The signed text is the decimal time, a dot and then the raw body. Taking the expected digest
// from another implementation means that a change to this layout fails here, even if signing and
// checking still agree with each other.
TEST(MessageSignature, MatchesAnIndependentHmac) {
  // Python: hmac.new(b"s3cret", b"1700000000." + body, hashlib.sha256).hexdigest()
  auto sig = messageSignature("s3cret", kNow, kBody);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(*sig, "sha256=1d1b08244120333ffb2b1d2906cbb799c724e6bb844f123731138dc54c061531");
  // The argument order differs from messageSignature: here the body comes before the time.
  auto headers = signatureHeaders("s3cret", kBody, kNow);
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(*headers, (HttpHeaders{{"X-Fenno-Timestamp", "1700000000"}, {"X-Fenno-Signature", *sig}}));
}

// The signed text starts with "healthz." and the challenge, where a record has its time stamp. An
// answer therefore fits only the challenge it was made for, and the body's final newline is part
// of what is signed.
TEST(HealthzSignature, MatchesAnIndependentHmacAndChecks) {
  // Python: hmac.new(b"k3y", b"healthz.00ff." + body, hashlib.sha256).hexdigest()
  const std::string body = "{\"slot\":\"fenno-slot-1\",\"status\":\"ok\"}\n";
  auto sig = healthzSignature("k3y", "00ff", body);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(*sig, "sha256=2c9e8a4d6d90dbf468bd0ab1f34e2be83bbbdc6e4d30519a13504bdf9b3ebc72");
  EXPECT_FALSE(checkHealthzSignature("k3y", "00ff", *sig, body));
  // A different challenge and a changed body get the same message as a wrong secret, because each
  // shows up only as a digest that doesn't match. A missing signature is told apart.
  EXPECT_EQ(checkHealthzSignature("k3y", "00fe", *sig, body).message(), "the answer is signed with another secret");
  EXPECT_EQ(checkHealthzSignature("k3y", "00ff", *sig, body + " ").message(),
            "the answer is signed with another secret");
  EXPECT_EQ(checkHealthzSignature("k3y", "00ff", "", body).message(), "the answer is not signed");
  auto a = newChallenge();
  auto b = newChallenge();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each row is checked at kNow. The signatures for other times are made for exactly the time stamp
// their row sends, so those rows are decided by the window and not by a digest mismatch.
TEST(MessageSignature, CheckTable) {
  const std::string good = *messageSignature("s3cret", kNow, kBody);
  // The window is 300 seconds, inclusive, in the past: 1699999700 still passes and 1699999699
  // doesn't. A time 301 seconds ahead is refused as well.
  const std::string old = *messageSignature("s3cret", kNow - 301, kBody);
  const std::string edge = *messageSignature("s3cret", kNow - 300, kBody);
  const std::string ahead = *messageSignature("s3cret", kNow + 301, kBody);
  struct Case {
    const char* name;
    std::string timestamp;
    std::string signature;
    std::string body;
    std::string secret;
    const char* error;  // empty: accepted
  };
  // The signature covers the time stamp as text: "01700000000" is the same number as the signed
  // time but still doesn't match. A time that isn't plain digits is reported as malformed, even
  // next to an otherwise good signature. The substr(7) calls cut off "sha256=", which is seven
  // characters long, and the comparison wants both that prefix and lower-case hex.
  const Case cases[] = {
      {"valid", "1700000000", good, kBody, "s3cret", ""},
      {"at the window's edge", "1699999700", edge, kBody, "s3cret", ""},
      {"replayed after the window", "1699999699", old, kBody, "s3cret",
       "timestamp outside the 5-minute window"},
      {"from the future", "1700000301", ahead, kBody, "s3cret", "timestamp outside the 5-minute window"},
      {"body changed", "1700000000", good, R"({"event":"stop","issue":8,"repo":"pelmark/fenno"})", "s3cret",
       "signature does not match"},
      {"body with a trailing newline", "1700000000", good, std::string(kBody) + "\n", "s3cret",
       "signature does not match"},
      {"time stamp moved", "1700000001", good, kBody, "s3cret", "signature does not match"},
      {"other secret", "1700000000", good, kBody, "s3cret2", "signature does not match"},
      {"upper-case hex", "1700000000", "sha256=" + upper(good.substr(7)), kBody, "s3cret",
       "signature does not match"},
      {"no scheme", "1700000000", good.substr(7), kBody, "s3cret", "signature does not match"},
      {"leading zero in the time", "01700000000", good, kBody, "s3cret", "signature does not match"},
      {"malformed time", "17000000x0", good, kBody, "s3cret", "malformed timestamp"},
      {"negative time", "-1", good, kBody, "s3cret", "malformed timestamp"},
      {"no time", "", good, kBody, "s3cret", "not signed"},
      {"no signature", "1700000000", "", kBody, "s3cret", "not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = checkSignature(c.secret, c.timestamp, c.signature, c.body, kNow);
    // A false Error means success, so it is turned into an empty string to compare with the
    // accepted rows.
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
}

TEST(SourceList, ContainsTable) {
  auto list = SourceList::parse(
      {"10.0.0.0/8", "192.0.2.7", "198.51.100.0/23", "fd00::/8", "2001:db8::1", "::ffff:203.0.113.0/120"},
      "--allow-from");
  ASSERT_TRUE(list.ok()) << list.error().message();
  struct Case {
    const char* address;
    bool in;
  };
  // Text that can't be matched as an address, including an empty string or one with a zone such as
  // %eth0, is simply not in the list; contains() has no error to report.
  const Case cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true},     {"11.0.0.1", false},
      {"192.0.2.7", true},       {"192.0.2.8", false},         {"198.51.100.1", true},
      {"198.51.101.255", true},  {"198.51.102.0", false},      {"fd12:3456::1", true},
      {"fe00::1", false},        {"2001:db8::1", true},        {"2001:db8::2", false},
      {"::ffff:10.1.2.3", true},  // IPv4 peer on a dual-stack socket
      {"203.0.113.9", true},     {"203.0.114.9", false},       {"::a00:1", false},  // IPv4-compatible, not mapped
      {"127.0.0.1", false},      {"not an address", false},    {"", false},
      {"fd00::1%eth0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(list->contains(c.address), c.in) << c.address;
  // containsPeer() takes the peer with its port, and IPv6 in brackets, while contains() takes the
  // bare address.
  EXPECT_TRUE(list->containsPeer("10.1.2.3:40000"));
  EXPECT_TRUE(list->containsPeer("[fd00::5]:40000"));
  EXPECT_FALSE(list->containsPeer("[fe80::5]:40000"));

  // A prefix length of zero is valid and matches every address of its family; one such block is
  // given for IPv4 and one for IPv6.
  auto everyone = SourceList::parse({"0.0.0.0/0", "::/0"}, "--allow-from");
  ASSERT_TRUE(everyone.ok());
  EXPECT_TRUE(everyone->contains("8.8.8.8"));
  EXPECT_TRUE(everyone->contains("2001:db8::9"));
  EXPECT_TRUE(SourceList::parse({}, "--allow-from")->empty());
}

// One bad entry fails the whole parse, even after a good one, and the message quotes that entry
// along with the option's name. The limits are 32 bits for IPv4 and 128 for IPv6. A mapped block
// needs at least 96, since a /95 would reach beyond the IPv4-mapped range.
TEST(SourceList, RefusesWhatIsNoBlock) {
  for (const char* bad : {"10.0.0/8", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8/8", "fd00::/129",
                          "::ffff:10.0.0.0/95", "relay.example.org", "10.0.0.0/ 8", "", "fe80::1%eth0/64"}) {
    auto r = SourceList::parse({"192.0.2.1", bad}, "--allow-from");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid --allow-from \"" + std::string(bad) +
                                       "\": expected an address or CIDR block such as 10.0.0.0/8 or fd00::/8");
  }
}

TEST(SourceList, LoopbackListenAddresses) {
  for (const char* local : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackListenAddress(local)) << local;
  for (const char* open : {"", "0.0.0.0", "::", "192.0.2.1", "fd00::1", "example.org"})
    EXPECT_FALSE(isLoopbackListenAddress(open)) << open;
  EXPECT_EQ(listenAddressText("", 19999), "0.0.0.0:19999");
  EXPECT_EQ(listenAddressText("::", 19999), "[::]:19999");
  EXPECT_EQ(listenAddressText("192.0.2.1", 1), "192.0.2.1:1");
}

// Builds a POST as the server would hand it over. The peer is "address:port", the form in which
// the guards read remoteAddr.
ServerRequest record(const std::string& peer, const std::string& body, HttpHeaders headers = {}) {
  ServerRequest req;
  req.method = "POST";
  req.path = "/wakeup";
  req.remoteAddr = peer;
  req.body = body;
  for (auto& [k, v] : headers) req.headers.add(k, v);
  return req;
}

// With a secret set, a record carrying either signature header must pass the signature check,
// wherever it comes from. Only a record with neither header is judged by its source: loopback
// passes, and so does a listed block. Without a secret the headers are ignored and the source
// alone decides, and with neither secret nor sources anyone may post.
TEST(RecordGuard, WhoMayPostTable) {
  RecordGuard none;
  RecordGuard secret{"s3cret", {}};
  RecordGuard both{"s3cret", *SourceList::parse({"192.0.2.0/24"}, "--allow-from")};
  RecordGuard sourcesOnly{"", *SourceList::parse({"192.0.2.0/24"}, "--allow-from")};
  const HttpHeaders signedNow = *signatureHeaders("s3cret", kBody, kNow);
  // 600 seconds is twice the window, so this one fails on age although its secret is right.
  // signedOther is the reverse: a current time with the wrong secret.
  const HttpHeaders signedOld = *signatureHeaders("s3cret", kBody, kNow - 600);
  const HttpHeaders signedOther = *signatureHeaders("other", kBody, kNow);
  struct Case {
    const char* name;
    const RecordGuard* guard;
    const char* peer;
    HttpHeaders headers;
    const char* error;
  };
  const Case cases[] = {
      {"no guard, anyone", &none, "198.51.100.1:1", {}, ""},
      {"no guard, a bad signature is not looked at", &none, "198.51.100.1:1", signedOther, ""},
      {"unsigned from loopback", &secret, "127.0.0.1:5", {}, ""},
      {"unsigned from IPv6 loopback", &secret, "[::1]:5", {}, ""},
      {"unsigned from elsewhere", &secret, "198.51.100.1:1", {}, "not signed, and not from an allowed source"},
      {"signed from elsewhere", &secret, "198.51.100.1:1", signedNow, ""},
      {"replayed from elsewhere", &secret, "198.51.100.1:1", signedOld, "timestamp outside the 5-minute window"},
      {"wrong secret, even from loopback", &secret, "127.0.0.1:5", signedOther, "signature does not match"},
      {"only the time stamp", &secret, "127.0.0.1:5", {{"X-Fenno-Timestamp", "1700000000"}}, "not signed"},
      {"unsigned from an allowed source", &both, "192.0.2.99:1", {}, ""},
      {"unsigned from a mapped allowed source", &both, "[::ffff:192.0.2.99]:1", {}, ""},
      {"unsigned from outside the sources", &both, "192.0.3.1:1", {}, "not signed, and not from an allowed source"},
      {"sources only: outside", &sourcesOnly, "192.0.3.1:1", {}, "not an allowed source"},
      {"sources only: loopback", &sourcesOnly, "127.0.0.1:1", {}, ""},
      {"sources only: signature headers change nothing", &sourcesOnly, "192.0.3.1:1", signedNow,
       "not an allowed source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.guard->check(record(c.peer, kBody, c.headers), kNow);
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
}

// The scheme matches in either case and ends at one space. In "Bearer  c0ntrol" the second space
// counts as part of the token, and "Bearer " has an empty token, so both are wrong secrets rather
// than malformed headers. A token that is a prefix of the secret, or extends it, is refused too.
TEST(CheckBearer, Table) {
  struct Case {
    const char* authorization;  // null: no header
    const char* error;
  };
  const Case cases[] = {
      {"Bearer c0ntrol", ""},
      {"bearer c0ntrol", ""},
      {nullptr, "no Authorization header"},
      {"token c0ntrol", "Authorization is not a bearer token"},
      {"Bearer", "Authorization is not a bearer token"},
      {"Bearer c0ntrol2", "wrong control secret"},
      {"Bearer c0ntro", "wrong control secret"},
      {"Bearer  c0ntrol", "wrong control secret"},
      {"Bearer ", "wrong control secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "(none)");
    ServerRequest req = record("127.0.0.1:1", "{}");
    if (c.authorization) req.headers.add("authorization", c.authorization);
    Error err = checkBearer(req, "c0ntrol");
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
}

}  // namespace
}  // namespace fenno
