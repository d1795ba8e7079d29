#pragma once

// The shared secrets between the dispatcher, its slots' listeners and the
// commands that call the dispatcher's control routes. Each comes from a flag
// where the command has one, else from its setting (FENNO_CONTROL_SECRET,
// FENNO_SLOT_SECRET, or the settings files); settings declared secret are
// never printed, and no flag shows a secret as its default.

#include <string>

#include "net/http_client.h"

namespace fenno {

// The setting control_secret (declared on first use).
const std::string& controlSecretSetting();
// The setting slot_secret: the listener's secret, and the dispatcher's for
// every slot without one of its own.
const std::string& slotSecretSetting();

// "Authorization: Bearer <control secret>" when the setting gives one.
HttpHeaders controlAuthHeaders();

// Appended to a 401 from the dispatcher: what the caller has to set.
std::string controlRefusalHint();

}  // namespace fenno
