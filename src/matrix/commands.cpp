/*
 * Declares the two Matrix chat commands and connects their flags to the functions that send and
 * read messages. Registration only fills in help, flags and a run callback; when a command is
 * invoked, the callback passes the parsed options and the room argument to its run function. That
 * function checks the input, resolves the access token and leaves the HTTP work to the send and
 * read calls.
 */
#include "matrix/commands.h"

#include <memory>

#include <fmt/format.h>

#include "settings/defaults.h"
#include "os/files.h"
#include "matrix/send_read.h"
#include "shell/credentials.h"
#include "shell/output.h"

namespace fenno {

namespace {

// Shared by the help of both commands; it describes what resolveMatrixToken does, so the two must
// be kept in step.
constexpr const char* matrixTokenOrderHelp =
    "Token resolution order:\n"
    "  1. $MATRIX_TOKEN env var\n"
    "  2. ~/.config/fenno/credentials.json for the current slot\n"
    "  3. $MATRIX_BOT_TOKEN env var (legacy)";

struct matrixSendOptions {
  std::string homeserver;
  std::string body;
  bool fromStdin = false;
};

struct matrixReadOptions {
  std::string homeserver;
  int limit = 50;
  std::string format;
};

Error runMatrixSend(const matrixSendOptions& opts, const std::string& room) {
  // Emptiness stands for "not given", so an explicit --body \"\" together with --stdin is
  // accepted.
  if (opts.fromStdin && !opts.body.empty()) return makeError("--body and --stdin are mutually exclusive");
  std::string text = opts.body;
  if (opts.fromStdin) {
    auto in = readAllStdin();
    if (!in.ok()) return wrapError("reading stdin: ", in.error());
    text = std::move(*in);
  }
  // Covers a missing --body and empty input alike. It comes before the token lookup, so an
  // unusable message fails without needing credentials.
  if (text.empty()) return makeError("message body is empty; use --body or --stdin");
  auto token = resolveMatrixToken();
  if (!token.ok()) return token.error();
  return matrixSendMessage(opts.homeserver, *token, room, text);
}

Error runMatrixRead(const matrixReadOptions& opts, const std::string& room) {
  auto token = resolveMatrixToken();
  if (!token.ok()) return token.error();
  // The format is reduced to a yes or no here; the reader knows only JSON or plain lines.
  return matrixGetMessages(opts.homeserver, *token, room, opts.limit, wantsJson(opts.format));
}

}  // namespace

void addMatrixCommands(cli::Command& root) {
  cli::Command& send = root.add("matrix-send <room-id>", "Send a message to a Matrix room");
  send.args = cli::ArgRule::exactly(1);
  // The arguments fill the {} marks in order: the token help, then the domain once for each
  // example. A new example with a mark needs another argument, and a literal brace has to be
  // doubled.
  send.longHelp = fmt::format(
      "Send a text message to a Matrix room via the Client-Server API.\n"
      "\n"
      "The room ID should be in the form !roomid:server (internal ID) or\n"
      "#alias:server (room alias).\n"
      "\n"
      "{}\n"
      "\n"
      "Examples:\n"
      "  fenno matrix-send '!abc123:{}' --body \"Hello\"\n"
      "  cat reply.md | fenno matrix-send '!abc123:{}' --stdin",
      matrixTokenOrderHelp, defaultMatrixDomain(), defaultMatrixDomain());
  // The flags keep plain pointers into this struct, and the callback's copy of the shared pointer
  // keeps it alive after this function returns. Capturing by reference would leave both dangling.
  auto sendOpts = std::make_shared<matrixSendOptions>();
  send.flagString("homeserver", &sendOpts->homeserver, defaultMatrixURL(), "Matrix homeserver base URL");
  send.flagString("body", &sendOpts->body, "", "message body text");
  send.flagBool("stdin", &sendOpts->fromStdin, false, "read message body from stdin");
  // at(0) is there because the argument rule above demands exactly one argument.
  send.run = [sendOpts](cli::Invocation& inv) { return runMatrixSend(*sendOpts, inv.args.at(0)); };

  cli::Command& readCmd = root.add("matrix-read <room-id>", "Read recent messages from a Matrix room");
  readCmd.args = cli::ArgRule::exactly(1);
  readCmd.longHelp = fmt::format(
      "Fetch and print recent messages from a Matrix room in chronological order.\n"
      "\n"
      "The room is an ID (!roomid:server) or an alias (#alias:server), which is\n"
      "looked up in the homeserver's room directory first.\n"
      "\n"
      "{}\n"
      "\n"
      "Examples:\n"
      "  fenno matrix-read '!abc123:{}'\n"
      "  fenno matrix-read '!abc123:{}' --limit 100\n"
      "\n"
      "With --format json it prints one JSON array of the messages, oldest first,\n"
      "each an object with the keys event_id, sender, origin_server_ts (milliseconds\n"
      "since the Unix epoch), time (the same instant in RFC 3339, UTC), msgtype and\n"
      "body.",
      matrixTokenOrderHelp, defaultMatrixDomain(), defaultMatrixDomain());
  // Owned by the read callback in the same way as the send options.
  auto readOpts = std::make_shared<matrixReadOptions>();
  readCmd.flagString("homeserver", &readOpts->homeserver, defaultMatrixURL(), "Matrix homeserver base URL");
  // This default and the one in matrixReadOptions are both 50 and should change together.
  readCmd.flagInt("limit", &readOpts->limit, 50, "number of messages to fetch");
  readCmd.flagString("format", &readOpts->format, "table", formatFlagHelp);
  readCmd.flagValues("format", {"table", "json"});
  readCmd.run = [readOpts](cli::Invocation& inv) { return runMatrixRead(*readOpts, inv.args.at(0)); };
}

}  // namespace fenno
