#pragma once

namespace fenno {

// "0.1.0", or "0.1.0 (git <description>)" when built from a clone. Defined
// in a file the build generates for the fenno binary only.
const char* versionText();

}  // namespace fenno
