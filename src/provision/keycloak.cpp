/*
 * Creates a Keycloak user by running the admin tool inside the Keycloak pod. The options pass
 * through three layers: keycloakAddUserScript() builds one bash script, keycloakKubectlArgs()
 * wraps it in a kubectl command, and runKeycloakAddUser() runs that and turns its exit status into
 * an Error.
 */
#include "provision/keycloak.h"

#include <memory>

#include <fmt/format.h>

#include "base/log.h"
#include "os/process.h"
#include "base/quote.h"

namespace fenno {

namespace {

// These paths and the localhost address are resolved inside the pod, not on the machine that runs
// this command.
constexpr const char* kcadmPath = "/opt/bitnami/keycloak/bin/kcadm.sh";
constexpr const char* kcadmConfig = "/tmp/kcadm.config";
constexpr const char* kcadmServer = "http://localhost:8080";

constexpr const char* keycloakAddUserLongHelp =
    "Creates a Keycloak user with the given email address, enabling them to log in\n"
    "via Google SSO. The user is created with emailVerified=true and no password —\n"
    "they authenticate exclusively through Google.\n"
    "\n"
    "Runs kcadm.sh inside the Keycloak pod via kubectl exec, so no local credentials\n"
    "or port-forwarding are required.\n"
    "\n"
    "Example:\n"
    "  fenno keycloak add-user --email jane.doe@gmail.com\n"
    "  fenno keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe";

}  // namespace

std::string keycloakAddUserScript(const keycloakAddUserOptions& opts) {
  std::string login = fmt::format(
      "{} config credentials --config {} --server {} --realm master --user keycloak --password "
      "\"$KEYCLOAK_ADMIN_PASSWORD\"",
      kcadmPath, kcadmConfig, kcadmServer);
  // The values are quoted because the whole script is one string that bash parses: a last name
  // like O'Brien would otherwise open a quote. The email serves as the username too.
  std::string create = fmt::format(
      "{} create users --config {} -r {} -s email={} -s username={} -s enabled=true -s emailVerified=true "
      "-s firstName={} -s lastName={}",
      kcadmPath, kcadmConfig, shellQuote(opts.realm), shellQuote(opts.email), shellQuote(opts.email),
      shellQuote(opts.firstName), shellQuote(opts.lastName));
  // The login stores its session in the config file that the create command reads, so it has to
  // come first; "&&" skips the creation when the login fails.
  return login + " && " + create;
}

std::vector<std::string> keycloakKubectlArgs(const keycloakAddUserOptions& opts) {
  // "--" ends kubectl's own options. The script must stay a single element, since "bash -c" takes
  // just one argument as its script; namespace and workload are separate elements outside that
  // script and need no shell quoting.
  return {"kubectl", "-n", opts.ns, "exec", opts.workload, "--", "bash", "-c", keycloakAddUserScript(opts)};
}

Error runKeycloakAddUser(const keycloakAddUserOptions& opts) {
  if (opts.email.empty()) return makeError("--email is required");
  ProcessOptions po;
  // Neither stream is captured, so the errors below rest on the run result and the exit status,
  // not on the tool's own text.
  po.captureStdout = false;
  po.captureStderr = false;
  auto result = runProcess(keycloakKubectlArgs(opts), po);
  if (!result.ok()) return wrapError("kubectl exec failed: ", result.error());
  // kubectl exec passes on the exit code of the remote command, so a failed login or creation in
  // the pod also ends up here.
  if (result->exitCode != 0) return wrapError("kubectl exec failed: ", exitStatusError(*result));
  stdoutWrite(fmt::format("user {} created in realm {}\n", opts.email, opts.realm));
  return {};
}

void addKeycloakCommands(cli::Command& root) {
  cli::Command& group = root.add("keycloak", "Keycloak administration utilities");
  cli::Command& cmd =
      group.add("add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO");
  cmd.longHelp = keycloakAddUserLongHelp;

  // Shared with the run callback, because the flags write into these fields after this function
  // has returned.
  auto opts = std::make_shared<keycloakAddUserOptions>();
  cmd.flagString("email", &opts->email, "", "Google account email address (required)");
  cmd.flagString("first-name", &opts->firstName, "", "First name (optional)");
  cmd.flagString("last-name", &opts->lastName, "", "Last name (optional)");
  cmd.flagString("realm", &opts->realm, "kube", "Keycloak realm to add the user to");
  cmd.flagString("namespace", &opts->ns, "authentication", "Kubernetes namespace of the Keycloak pod");
  cmd.flagString("workload", &opts->workload, "statefulset/keycloak",
                 "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  cmd.run = [opts](cli::Invocation&) { return runKeycloakAddUser(*opts); };
}

}  // namespace fenno
