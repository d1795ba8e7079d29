#pragma once

// Signed messages between the dispatcher and a slot's listener, in the form
// webhook senders use: the sender puts the time (Unix seconds) in
// X-Fenno-Timestamp and "sha256=" + hex HMAC-SHA256(secret, time + "." +
// body) in X-Fenno-Signature; the body itself is sent unchanged. The
// receiver takes a message only within a few minutes of its time, so one
// that was captured can't be replayed later.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace fenno {

inline constexpr const char* timestampHeaderName = "X-Fenno-Timestamp";
inline constexpr const char* signatureHeaderName = "X-Fenno-Signature";
// How far a message's time may lie from the receiver's clock, either way.
inline constexpr std::chrono::seconds signatureWindow{300};

// The current time in Unix seconds.
int64_t unixSecondsNow();

// Loads libcrypto, so that a service with a secret fails at start rather
// than at its first message.
Error requireCrypto();

// "sha256=<64 hex digits>" for `body` sent at `unixSeconds`.
Result<std::string> messageSignature(std::string_view secret, int64_t unixSeconds, std::string_view body);

// The two headers that sign `body`, sent at `unixSeconds`.
Result<HttpHeaders> signatureHeaders(std::string_view secret, std::string_view body, int64_t unixSeconds);

// No error when the headers' values sign `body` with `secret` and the time
// lies within the window around `nowUnix`; else why not, in words fit for a
// log line ("signature does not match").
Error checkSignature(std::string_view secret, std::string_view timestamp, std::string_view signature,
                     std::string_view body, int64_t nowUnix);

// A listener proves that it holds its slot's secret: the dispatcher puts a
// fresh random challenge in X-Fenno-Challenge of its /healthz request, and
// the answer carries X-Fenno-Signature: "sha256=" + hex HMAC-SHA256(secret,
// "healthz." + challenge + "." + body). The prefix keeps such an answer from
// ever passing as a signed message (whose signed text begins with digits).
inline constexpr const char* challengeHeaderName = "X-Fenno-Challenge";
inline constexpr std::size_t maxChallengeBytes = 128;

// 32 hex digits from the system's random source.
Result<std::string> newChallenge();

// The signature of a /healthz answer `body` to `challenge`.
Result<std::string> healthzSignature(std::string_view secret, std::string_view challenge, std::string_view body);

// No error when `signature` is that signature; else why not, for a log line.
Error checkHealthzSignature(std::string_view secret, std::string_view challenge, std::string_view signature,
                            std::string_view body);

// Whether two secrets are equal, in time that does not depend on where they
// differ (only on their lengths).
bool secretsEqual(std::string_view a, std::string_view b);

}  // namespace fenno
