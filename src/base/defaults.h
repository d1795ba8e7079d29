#pragma once

// Deployment defaults, fixed at configure time (see README).
namespace fenno {
extern const char* const defaultForgejoHost;
extern const char* const defaultForgejoURL;
extern const char* const defaultRelayURL;
extern const char* const defaultMatrixURL;
extern const char* const defaultMatrixDomain;
extern const char* const defaultSourcebotHost;
extern const char* const defaultEmailDomain;
extern const char* const defaultRepo;
}  // namespace fenno
