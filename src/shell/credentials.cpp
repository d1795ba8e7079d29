#include "shell/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "os/files.h"
#include "base/json.h"
#include "base/text.h"
#include "shell/decode.h"
#include "shell/slot.h"
#include "shell/tea.h"

namespace fenno {

namespace {

// Held over load, merge and rewrite. Without it, two threads saving at once could start from the
// same old content, and the later write would undo the earlier.
std::mutex saveMutex;

// The file is rewritten from these fields alone, so a new field must be added here and in
// credentialsFromJson(), or the next save drops it.
Json credentialsToJson(const slotCredentials& c) {
  Json j = Json::object();
  if (!c.ForgejoToken.empty()) j["forgejo_token"] = c.ForgejoToken;
  if (!c.ForgejoUsername.empty()) j["forgejo_username"] = c.ForgejoUsername;
  if (!c.MatrixToken.empty()) j["matrix_token"] = c.MatrixToken;
  if (!c.MatrixMXID.empty()) j["matrix_mxid"] = c.MatrixMXID;
  return j;
}

// `path` names the slot's entry in the file.
Error credentialsFromJson(const Json& j, slotCredentials& c, std::string_view path) {
  if (auto err = jsonExpectObject(j, path)) return err;
  if (auto err = jsonGet(j, "forgejo_token", c.ForgejoToken, path)) return err;
  if (auto err = jsonGet(j, "forgejo_username", c.ForgejoUsername, path)) return err;
  if (auto err = jsonGet(j, "matrix_token", c.MatrixToken, path)) return err;
  return jsonGet(j, "matrix_mxid", c.MatrixMXID, path);
}

}  // namespace

std::string homeDir() { return getenvString("HOME"); }

std::string credentialsPath() {
  std::string fromEnv = getenvString("FENNO_CREDENTIALS_PATH");
  if (!fromEnv.empty()) return fromEnv;
  std::string home = homeDir();
  // Without HOME the path is relative to the working directory.
  return (home.empty() ? std::string() : home + "/") + ".config/fenno/credentials.json";
}

Result<std::map<std::string, slotCredentials>> loadAllCredentials() {
  const std::string path = credentialsPath();
  auto content = readWholeFile(path);
  if (!content.ok()) {
    // A missing file counts as no entries, which lets the first save create it. Other failures are
    // returned, and saveSlotCredentials() then stops before it replaces a file it could not read.
    if (isNotExist(content.error())) return std::map<std::string, slotCredentials>{};
    return content.error();
  }
  auto parsed = decodeFirstJsonValue(*content);
  if (!parsed.ok()) return wrapError("parsing " + path + ": ", parsed.error());
  std::map<std::string, slotCredentials> out;
  const Json& doc = *parsed;
  if (auto err = jsonExpectObject(doc)) return wrapError("parsing " + path + ": ", err);
  // A document that is just null also counts as no entries.
  if (doc.is_null()) return out;
  for (const auto& [name, value] : doc.items()) {
    slotCredentials c;
    if (auto err = credentialsFromJson(value, c, jsonPathMember({}, name))) {
      return wrapError("parsing " + path + ": ", err);
    }
    out[name] = std::move(c);
  }
  return out;
}

Result<slotCredentials> loadSlotCredentials(const std::string& name) {
  auto all = loadAllCredentials();
  if (!all.ok()) return all.error();
  auto it = all->find(name);
  // An unknown slot gives empty credentials, not an error, so callers have to test the field they
  // need.
  return it == all->end() ? slotCredentials{} : it->second;
}

Error saveSlotCredentials(const std::string& name, const std::string& forgejoToken,
                          const std::string& forgejoUsername, const std::string& matrixToken,
                          const std::string& matrixMXID) {
  std::lock_guard<std::mutex> lock(saveMutex);
  auto all = loadAllCredentials();
  if (!all.ok()) return all.error();
  slotCredentials& entry = (*all)[name];
  if (!forgejoToken.empty()) entry.ForgejoToken = forgejoToken;
  if (!forgejoUsername.empty()) entry.ForgejoUsername = forgejoUsername;
  if (!matrixToken.empty()) entry.MatrixToken = matrixToken;
  if (!matrixMXID.empty()) entry.MatrixMXID = matrixMXID;

  Json doc = Json::object();
  for (const auto& [entryName, creds] : *all) doc[entryName] = credentialsToJson(creds);

  const std::string path = credentialsPath();
  if (auto err = makeParentDirs(path, 0700)) return err;
  // The file is in place once renamed; a directory that could not be synced
  // is no reason to report the save as failed. A credentials file linked in
  // from elsewhere stays where the user keeps it. Tokens are for its owner
  // alone, however the file was made before.
  ReplaceError replaced = replaceFileAtomically(
      path, jsonEncodeIndent(doc) + "\n", {.newFileMode = 0600, .keptModeBits = 0700, .throughLink = true});
  return replaced.step == ReplaceStep::SyncDir ? Error() : replaced.error;
}

std::string tokenFromTeaConfig(const std::string& host) {
  std::string home = homeDir();
  if (home.empty()) return "";
  auto logins = readTeaLogins(home + "/.config/tea/config.yml");
  for (const auto& login : logins) {
    auto urlHost = urlHostname(login.URL);
    if (!urlHost.ok()) continue;
    // The first login for the host decides, even if its token is empty; logins whose URL has no
    // readable host are passed over.
    if (*urlHost == host) return login.Token;
  }
  return "";
}

namespace {

// The member pointer lets one lookup serve both token kinds. No slot, an unreadable file and an
// unset field all give "", so the resolvers go on to their next source.
std::string slotCredentialField(std::string slotCredentials::*field) {
  auto slot = currentSlotInfo();
  if (!slot.ok() || slot->name.empty()) return "";
  auto creds = loadSlotCredentials(slot->name);
  if (!creds.ok()) return "";
  return (*creds).*field;
}

}  // namespace

// Unlike resolveForgejoToken(), this does not consult the slot's stored credentials.
Result<std::string> resolveToken(const std::string& host) {
  if (auto t = getenvString("FORGEJO_TOKEN"); !t.empty()) return t;
  if (auto t = tokenFromTeaConfig(host); !t.empty()) return t;
  return makeError("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveForgejoToken(const std::string& host) {
  if (auto t = getenvString("FORGEJO_TOKEN"); !t.empty()) return t;
  // The slot's own token wins over the tea login; `host` matters only for the latter.
  if (auto t = slotCredentialField(&slotCredentials::ForgejoToken); !t.empty()) return t;
  if (auto t = tokenFromTeaConfig(host); !t.empty()) return t;
  return makeError(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'fenno forgejo provision --save', or configure tea");
}

Result<std::string> resolveMatrixToken() {
  if (auto t = getenvString("MATRIX_TOKEN"); !t.empty()) return t;
  if (auto t = slotCredentialField(&slotCredentials::MatrixToken); !t.empty()) return t;
  // Comes last, so the bot token is used only when neither the environment nor the slot has a
  // Matrix token.
  if (auto t = getenvString("MATRIX_BOT_TOKEN"); !t.empty()) return t;
  return makeError(
      "no Matrix token found; set MATRIX_TOKEN, run 'fenno matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

}  // namespace fenno
