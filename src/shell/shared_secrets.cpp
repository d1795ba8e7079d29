/*
 * Turns the shared secrets into what callers need: each accessor declares its setting and returns
 * the value, and the other two functions build on the control secret, one for the request header,
 * one for the hint after a refusal.
 */
#include "shell/shared_secrets.h"

#include "settings/settings.h"

namespace fenno {

const std::string& controlSecretSetting() {
  return declareSetting({"control_secret", "",
                         "bearer token of the dispatcher's /broadcast, /slot/free and /slot/opened-pr",
                         true});
}

const std::string& slotSecretSetting() {
  return declareSetting(
      {"slot_secret", "", "secret the dispatcher signs its messages to the slots' listeners with", true});
}

HttpHeaders controlAuthHeaders() {
  const std::string& secret = controlSecretSetting();
  // Without a secret no header is sent at all, not a "Bearer " with nothing after it.
  if (secret.empty()) return {};
  return {{"Authorization", "Bearer " + secret}};
}

std::string controlRefusalHint() {
  if (controlSecretSetting().empty()) {
    return " (no control secret is set: set FENNO_CONTROL_SECRET or control_secret in the settings file)";
  }
  const SettingValue* v = processSettings().find("control_secret");
  return " (the dispatcher refused the control secret from " + v->origin + ")";
}

}  // namespace fenno
