// fenno-sandbox: a relay and a Forgejo stand-in on loopback, for trying
// fenno without a Forgejo server (see README, "The demo").
#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "os/files.h"
#include "net/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "os/signals.h"
#include "base/text.h"
#include "cli/command.h"
#include "sandbox/forgejo.h"
#include "sandbox/relay.h"
#include "sandbox/status.h"
#include "sandbox/tls.h"

namespace {

using fenno::Error;
using fenno::makeError;

struct ServeFlags {
  int relayPort = 0;
  int forgejoPort = 0;
  std::string certFile;
  std::vector<std::string> users;   // token=login
  std::vector<std::string> issues;  // owner/name#N=title
};

// Flags are checked and the certificate is written before either server starts, so a bad flag
// returns an error with nothing listening. After that it blocks until a termination signal
// arrives.
Error serve(const ServeFlags& f) {
  fenno::sandbox::Relay relay;
  fenno::sandbox::Forgejo forgejo;
  std::string firstLogin;
  for (const auto& u : f.users) {
    // The first '=' splits the text, so a login may hold more of them: "t=a=b" gives token "t" and
    // login "a=b".
    auto eq = u.find('=');
    if (eq == std::string::npos) return makeError("--user wants token=login, got " + fenno::quote(u));
    forgejo.addUser(u.substr(0, eq), u.substr(eq + 1));
    // The first user with a non-empty login becomes the author of the issues seeded below; without
    // one the author stays empty.
    if (firstLogin.empty()) firstLogin = u.substr(eq + 1);
  }
  for (const auto& i : f.issues) {
    // In "o/r#12=Fix" hash is 3 and eq is 6, so the digits are the two characters from index 4,
    // and the rest after '=' is the title. A first '=' that comes before the '#' is refused.
    auto hash = i.find('#'), eq = i.find('=');
    if (hash == std::string::npos || eq == std::string::npos || eq < hash) {
      return makeError("--issue wants owner/name#N=title, got " + fenno::quote(i));
    }
    int64_t number = 0;
    auto digits = std::string_view(i).substr(hash + 1, eq - hash - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "12x". Empty or overflowing digits set ec, and the last test refuses 0 and negative numbers.
    if (ec != std::errc() || end != digits.data() + digits.size() || number <= 0) {
      return makeError("--issue wants owner/name#N=title, got " + fenno::quote(i));
    }
    forgejo.addIssue(i.substr(0, hash), number, i.substr(eq + 1), firstLogin);
  }
  // The callback keeps a reference to relay, which is declared before forgejo and so is destroyed
  // after it.
  forgejo.setPublish([&relay](const std::string& record) { relay.publish(record); });
  forgejo.setObserver([](const fenno::sandbox::Forgejo::Comment& c) {
    fenno::stdoutWrite("[forgejo] comment on " + c.repo + "#" + std::to_string(c.issue) + " by " + c.user +
                       ": " + c.body + "\n");
  });
  // A record that does not parse as JSON is logged with "?" as its event, and a delivery status of
  // 0 is shown as "unreachable".
  relay.setObserver([](const fenno::sandbox::Relay::Delivery& d) {
    auto parsed = fenno::jsonParse(d.body);
    std::string event = parsed.ok() ? fenno::jsonString(*parsed, "event") : "?";
    fenno::stdoutWrite("[relay] " + event + " -> " + d.url + " (" +
                       (d.status ? "HTTP " + std::to_string(d.status) : std::string("unreachable")) + ")\n");
  });
  // Forgejo speaks HTTPS, as the real one does, with a certificate made now
  // for 127.0.0.1; clients trust it through SSL_CERT_FILE.
  auto cert = fenno::sandbox::SelfSignedCert::generate("127.0.0.1");
  if (!cert.ok()) return cert.error();
  // Only the certificate is written, not its key, and it is on disk before the addresses are
  // printed, so a client started on seeing them can already load it.
  if (auto err = fenno::writeFreshFile(f.certFile, (*cert)->pem(), 0644)) {
    return fenno::wrapError("writing the certificate: ", err);
  }
  if (auto err = relay.start("127.0.0.1", f.relayPort)) return err;
  if (auto err = forgejo.start("127.0.0.1", f.forgejoPort, *cert)) return err;
  fenno::stdoutWrite("relay listening on " + relay.url() + "\nforgejo certificate in " + f.certFile +
                     "\nforgejo listening on " + forgejo.url() + "\n");

  // Nothing sets this flag, so it gives the wait no reason to end.
  std::atomic<bool> never{false};
  fenno::waitTerminationSignal(never);
  relay.stop();
  forgejo.stop();
  return {};
}

struct PostFlags {
  std::string forgejo, token, repo;
  int64_t issue = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Has to run before any thread starts: a new thread inherits its creator's signal mask, which
  // leaves SIGINT and SIGTERM to the wait in serve().
  fenno::blockTerminationSignals();
  cli::Command root("fenno-sandbox", "Local stand-ins of the webhook relay and Forgejo for trying fenno");

  // The parser writes through raw pointers into this object, and the run callback's copy of the
  // shared_ptr keeps it alive until the command has run.
  auto serveFlags = std::make_shared<ServeFlags>();
  auto& serveCmd = root.add("serve", "Run the relay and Forgejo stand-ins on 127.0.0.1 until SIGINT/SIGTERM");
  serveCmd.flagInt("relay-port", &serveFlags->relayPort, 0, "relay port (0: any free port)");
  serveCmd.flagInt("forgejo-port", &serveFlags->forgejoPort, 0, "Forgejo port (0: any free port)");
  serveCmd.flagString("cert-file", &serveFlags->certFile, "forgejo-cert.pem",
                      "file to write the Forgejo certificate to (PEM, for SSL_CERT_FILE)");
  serveCmd.flagStringArray("user", &serveFlags->users, "a Forgejo user as token=login (repeatable)");
  serveCmd.flagStringArray("issue", &serveFlags->issues, "an issue as owner/name#N=title (repeatable)");
  serveCmd.run = [serveFlags](cli::Invocation&) { return serve(*serveFlags); };

  auto postFlags = std::make_shared<PostFlags>();
  auto& post = root.add("comment <body>", "Post a comment through the Forgejo stand-in's API");
  post.args = cli::ArgRule::exactly(1);
  post.flagString("forgejo", &postFlags->forgejo, "", "Forgejo stand-in base URL");
  post.flagString("token", &postFlags->token, "", "token of the posting user");
  post.flagString("repo", &postFlags->repo, "pelmark/fenno", "repository");
  post.flagInt64("issue", &postFlags->issue, 1, "issue number");
  post.run = [postFlags](cli::Invocation& inv) -> Error {
    fenno::Json body = fenno::Json::object();
    body["body"] = inv.args[0];
    auto resp = fenno::sharedHttpClient().postJSON(
        postFlags->forgejo + "/api/v1/repos/" + postFlags->repo + "/issues/" +
            std::to_string(postFlags->issue) + "/comments",
        fenno::jsonEncode(body), {{"Authorization", "token " + postFlags->token}});
    if (!resp.ok()) return resp.error();
    // An HTTP error still arrives as an ok result, so the status is checked apart from the
    // transport error. Creating a comment answers 201; any other status is reported with the
    // response body.
    if (resp->status != 201) {
      return makeError("Forgejo returned HTTP " + std::to_string(resp->status) + ": " + fenno::trimSpace(resp->body));
    }
    return {};
  };

  auto& get = root.add("get <url>", "GET a URL on this host and print the answer");
  get.args = cli::ArgRule::exactly(1);
  get.run = [](cli::Invocation& inv) -> Error {
    auto resp = fenno::sharedHttpClient().get(inv.args[0]);
    if (!resp.ok()) return resp.error();
    fenno::stdoutWrite(resp->body);
    return {};
  };

  auto& status = root.add("status <dispatcher-url>", "Print a dispatcher's slots and queue as tables");
  status.args = cli::ArgRule::exactly(1);
  status.run = [](cli::Invocation& inv) -> Error {
    // Both answers are fetched and formatted before anything is printed, so a failure leaves no
    // partial table on stdout.
    auto slots = fenno::sharedHttpClient().get(inv.args[0] + "/slots");
    if (!slots.ok()) return slots.error();
    auto queue = fenno::sharedHttpClient().get(inv.args[0] + "/queue");
    if (!queue.ok()) return queue.error();
    auto text = fenno::sandbox::statusTables(slots->body, queue->body);
    if (!text.ok()) return text.error();
    fenno::stdoutWrite(*text);
    return {};
  };

  return cli::execute(root, std::vector<std::string>(argv + 1, argv + argc));
}
