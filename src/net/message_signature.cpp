/*
 * Signs and checks messages with HMAC-SHA256 under a shared secret. Messages and health answers
 * both go through signatureOver(), which joins a prefix, a dot and the body; the prefix is a time
 * stamp for messages and a challenge for health answers. The checking functions compute the
 * expected signature again and compare it through secretsEqual(). The crypto library is reached
 * through crypto(), whose failure comes back as an ordinary error.
 */
#include "net/message_signature.h"

#include <sys/random.h>

#include <charconv>
#include <climits>

#include "net/crypto_api.h"

namespace fenno {

namespace {

Result<const CryptoApi*> crypto() {
  std::string why;
  const CryptoApi* api = cryptoApi(&why);
  if (api == nullptr) return makeError(why);
  return api;
}

// The high half of each byte comes first, so 0xaf becomes "af" and n bytes give 2n digits.
std::string hexOf(const unsigned char* bytes, unsigned int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

// The signature over the time stamp exactly as it travels.
Result<std::string> signatureOver(std::string_view secret, std::string_view timestamp, std::string_view body) {
  auto api = crypto();
  if (!api.ok()) return api.error();
  // The HMAC call takes the key length as an int, so a longer secret has to be refused before the
  // cast below.
  if (secret.size() > INT_MAX) return makeError("signing: secret too long");
  // For time stamp 1700000000 and body "hi" the signed text is "1700000000.hi", which ties the
  // body to its time.
  std::string signed_(timestamp);
  signed_.push_back('.');
  signed_.append(body);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if ((*api)->hmac((*api)->sha256(), secret.data(), static_cast<int>(secret.size()),
                   reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), md,
                   &mdLen) == nullptr) {
    return makeError("signing: HMAC failed");
  }
  return "sha256=" + hexOf(md, mdLen);
}

}  // namespace

int64_t unixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error requireCrypto() { return crypto().error(); }

Result<std::string> messageSignature(std::string_view secret, int64_t unixSeconds, std::string_view body) {
  return signatureOver(secret, std::to_string(unixSeconds), body);
}

// The header and the signature are built from the same `unixSeconds`; if they differed,
// checkSignature() would refuse the message.
Result<HttpHeaders> signatureHeaders(std::string_view secret, std::string_view body, int64_t unixSeconds) {
  auto sig = messageSignature(secret, unixSeconds, body);
  if (!sig.ok()) return sig.error();
  return HttpHeaders{{timestampHeaderName, std::to_string(unixSeconds)}, {signatureHeaderName, *sig}};
}

Error checkSignature(std::string_view secret, std::string_view timestamp, std::string_view signature,
                     std::string_view body, int64_t nowUnix) {
  if (timestamp.empty() || signature.empty()) return makeError("not signed");
  int64_t at = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), at);
  // The whole text must be a number: "12x" parses as 12 but stops before the end. from_chars
  // accepts a minus sign, so that is refused separately.
  if (ec != std::errc() || end != timestamp.data() + timestamp.size() || timestamp.front() == '-') {
    return makeError("malformed timestamp");
  }
  // Checked before the signature: an old message is refused whatever it says.
  const int64_t window = signatureWindow.count();
  // Both edges are accepted, and clocks may differ in either direction. With a window of 300 and a
  // current time of 1000, 700 through 1300 pass.
  if (at < nowUnix - window || at > nowUnix + window) {
    return makeError("timestamp outside the " + std::to_string(window / 60) + "-minute window");
  }
  // Uses the received text rather than the parsed number, since "007" and "7" parse alike but sign
  // differently.
  auto want = signatureOver(secret, timestamp, body);
  if (!want.ok()) return want.error();
  if (!secretsEqual(*want, signature)) return makeError("signature does not match");
  return {};
}

Result<std::string> newChallenge() {
  unsigned char bytes[16];
  // A short read counts as failure too, so a challenge is always made of 16 random bytes, written
  // as 32 hex digits.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return makeError("reading random bytes failed");
  return hexOf(bytes, sizeof bytes);
}

Result<std::string> healthzSignature(std::string_view secret, std::string_view challenge, std::string_view body) {
  // The signed text is "healthz.", the challenge, a dot and the body. checkSignature() takes only
  // digits as a time stamp, so a health signature cannot pass there with this prefix as its time
  // stamp.
  std::string prefix = "healthz.";
  prefix.append(challenge);
  return signatureOver(secret, prefix, body);
}

Error checkHealthzSignature(std::string_view secret, std::string_view challenge, std::string_view signature,
                            std::string_view body) {
  if (signature.empty()) return makeError("the answer is not signed");
  auto want = healthzSignature(secret, challenge, body);
  if (!want.ok()) return want.error();
  if (!secretsEqual(*want, signature)) return makeError("the answer is signed with another secret");
  return {};
}

bool secretsEqual(std::string_view a, std::string_view b) {
  // Lengths must match first, because the comparison below reads `a.size()` bytes from both. Two
  // empty values are equal without loading the library.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  auto api = crypto();
  // Without the library nothing can be compared safely: unequal.
  if (!api.ok()) return false;
  return (*api)->memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace fenno
