/*
 * Asks each outside party the dispatcher depends on whether it will play its part, and turns every
 * failure into one line of text. Each check returns an empty string when it has nothing to report,
 * and startupWarnings runs them one after another and keeps the texts that are not empty. No check
 * stops another, so one start can report a bad token, an unwritable directory and a wrong slot
 * together. The configuration line is built separately and makes no requests.
 */
#include "dispatcher/startup_checks.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "os/files.h"
#include "base/json.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/message_signature.h"

namespace fenno {

namespace {

std::string checkToken(const HttpClient& client, const StartupFacts& f) {
  const std::string url = trimTrailingSlashes(f.forgejoURL) + "/api/v1/user";
  auto resp = client.get(url, {{"Authorization", "token " + f.forgejoToken}});
  // No answer says nothing about the token, so the text is "not checked" rather than "refused". Of
  // the statuses below, 401 alone is taken as a refusal.
  if (!resp.ok()) return "Forgejo token not checked: " + resp.error().message();
  if (resp->status == 401) {
    return fmt::format("Forgejo refused the token (GET {}: HTTP {}); acknowledgements will fail", url,
                       resp->status);
  }
  // Forgejo answers 403 here to a valid token without this scope; comments
  // need other scopes, so that is no sign they will fail.
  if (resp->status == 403) {
    return fmt::format("Forgejo token not checked: it lacks the read:user scope (GET {}: HTTP 403: {})", url,
                       trimSpace(resp->body));
  }
  if (resp->status < 200 || resp->status >= 300)
    return fmt::format("Forgejo token not checked: GET {}: HTTP {}", url, resp->status);
  return "";
}

// Forgejo tells one user's permission on a repository only to site admins,
// the repository's admins and that user; the repository's `permissions`
// say whether the token's account is an admin there.
std::string checkWritersRight(const HttpClient& client, const StartupFacts& f) {
  // Without the option no permission is looked up, so the request is spared.
  if (!f.allowWriters) return "";
  const std::string url = trimTrailingSlashes(f.forgejoURL) + "/api/v1/repos/" + f.repo;
  auto resp = client.get(url, {{"Authorization", "token " + f.forgejoToken}});
  if (!resp.ok()) return "--allow-writers not checked: " + resp.error().message();
  if (resp->status != 200)
    return fmt::format("--allow-writers not checked: GET {}: HTTP {}", url, resp->status);
  auto parsed = jsonParsePrefix(resp->body);
  const Json* perms = nullptr;
  if (parsed.ok() && parsed->is_object()) {
    auto it = parsed->find("permissions");
    // Points into parsed, which has to stay alive and unchanged for as long as perms is used. An
    // answer that is no JSON object, or whose permissions is no object, leaves it null and ends as
    // "not checked".
    if (it != parsed->end() && it->is_object()) perms = &*it;
  }
  if (perms == nullptr) return fmt::format("--allow-writers not checked: GET {} sent no permissions", url);
  auto admin = perms->find("admin");
  // An admin member that is missing or not a boolean counts as no admin right, so an unexpected
  // answer gives the warning instead of silence.
  if (admin != perms->end() && admin->is_boolean() && admin->get<bool>()) return "";
  return fmt::format(
      "--allow-writers: the Forgejo token lacks admin rights on {} (neither site nor repository admin), and "
      "Forgejo answers others' permission only to admins (HTTP 403): every commenter not listed with "
      "--allow-user will be refused",
      f.repo);
}

std::string checkStateDir(const std::string& stateFile) {
  if (stateFile.empty()) return "";
  const std::string dir = dirOf(stateFile);
  // The directory is tested and not the file, because saving creates a temporary file beside the
  // state file and renames it over: that takes write and search permission on the directory.
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return "";
  return fmt::format("state file directory {} is not writable ({}); state will not be saved", dir,
                     errnoText(errno));
}

// Probes exactly what routing will ask (the slot's URL + "/healthz").
std::string checkSlot(const HttpClient& client, const SlotConfig& slot) {
  const std::string url = slot.URL + "/healthz";
  HttpHeaders headers;
  std::string challenge;
  // Only a slot with a secret gets a challenge. The string is kept after it is copied into the
  // headers, since the signature in the answer is checked against it further down.
  if (!slot.Secret.empty()) {
    auto made = newChallenge();
    if (!made.ok()) return fmt::format("slot {}: {}", slot.Name, made.error().message());
    challenge = std::move(*made);
    headers.emplace_back(challengeHeaderName, challenge);
  }
  auto resp = client.get(url, std::move(headers));
  if (!resp.ok()) return fmt::format("slot {}: {}", slot.Name, resp.error().message());
  if (resp->status != 200)
    return fmt::format("slot {}: GET {}: HTTP {}", slot.Name, urlForDisplay(url), resp->status);
  auto parsed = jsonParsePrefix(resp->body);
  // An unreadable body, one that is no object and one without a slot name all come out as an empty
  // name, which the next test reports.
  std::string reported = parsed.ok() && parsed->is_object() ? jsonString(*parsed, "slot") : "";
  if (reported.empty())
    return fmt::format("slot {}: the listener at {} does not name its slot", slot.Name, urlForDisplay(slot.URL));
  // The name is compared before the signature, so two listeners with swapped URLs are reported as
  // the wrong slot and not as a wrong secret.
  if (reported != slot.Name) {
    return fmt::format("slot {}: the listener at {} is slot {}", slot.Name, urlForDisplay(slot.URL),
                       quote(reported));
  }
  if (!slot.Secret.empty()) {
    // The signature is checked over the body as received, not over the parsed JSON, whose
    // re-encoding could differ in bytes.
    if (Error why = checkHealthzSignature(slot.Secret, challenge, resp->header("x-fenno-signature"), resp->body))
      return fmt::format("slot {}: the listener at {} does not prove the slot's secret ({}): no work goes to it "
                         "until it is started with the same secret",
                         slot.Name, urlForDisplay(slot.URL), why.message());
  }
  return "";
}

}  // namespace

// Both base URLs pass through urlForDisplay, and the Forgejo token is left out of the line. An
// empty state path is written as "(not kept)", so that it can't be mistaken for a missing value.
std::string startupConfigLine(const StartupFacts& f) {
  std::vector<std::string> names;
  for (const SlotConfig& s : f.slots) names.push_back(s.Name);
  return fmt::format("dispatcher: config port={} url={} slots={} forgejo={} state={} matrix={}", f.port,
                     urlForDisplay(f.url), join(names, ","), urlForDisplay(f.forgejoURL), f.stateFile.empty() ? "(not kept)" : f.stateFile,
                     f.matrixIntake ? "on" : "off");
}

std::vector<std::string> startupWarnings(const HttpClient& client, const StartupFacts& f) {
  std::vector<std::string> out;
  // Lets each check be passed straight in: an empty text means it passed and is dropped.
  auto add = [&](std::string w) {
    if (!w.empty()) out.push_back(std::move(w));
  };
  add(checkToken(client, f));
  add(checkWritersRight(client, f));
  add(checkStateDir(f.stateFile));
  for (const SlotConfig& s : f.slots) {
    if (hasSuffix(s.URL, "/"))
      add(fmt::format("slot {}: the URL {} ends with \"/\", so requests go to {}/healthz and {}/wakeup; "
                      "give it without the slash",
                      s.Name, s.URL, s.URL, s.URL));
    add(checkSlot(client, s));
  }
  return out;
}

}  // namespace fenno
