#pragma once

// Deployment defaults: the effective value of each setting (environment,
// configuration files, then the value compiled in at configure time; see
// settings/settings.h). Flags given on the command line override them.

#include <string>

namespace fenno {

class Settings;

const std::string& defaultForgejoHost();
const std::string& defaultForgejoURL();  // https:// + the Forgejo host unless set
const std::string& defaultRelayURL();
const std::string& defaultMatrixURL();
const std::string& defaultMatrixDomain();
const std::string& defaultSourcebotHost();
const std::string& defaultEmailDomain();
const std::string& defaultRepo();

// Declares the settings above; the process's settings call it once.
void declareDeploymentSettings(Settings& settings);

}  // namespace fenno
