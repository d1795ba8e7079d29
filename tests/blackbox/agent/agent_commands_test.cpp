// The one-shot agent commands, run as a process against a fake relay and a
// fake dispatcher.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_http_server.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

// googletest builds a new fixture for each test, so home directory, routes and recorded requests
// never carry over from one test to the next.
class AgentCommands : public ::testing::Test {
 protected:
  // A slot worktree inside the test's home directory.
  std::string slotDir(const std::string& name) {
    // The extra src level puts the working directory below the slot directory, so the command has
    // to walk upward to find the name: from work/fenno-slot-3/src it stops at fenno-slot-3.
    // Calling this twice with one name is fine, as create_directories accepts a directory that
    // exists.
    std::string dir = runner.home().file("work/" + name + "/src");
    std::filesystem::create_directories(dir);
    return dir;
  }
  FennoRunner runner;
  // Plays the relay in the register tests and the dispatcher in the done and opened-pr tests.
  FakeHttpServer peer;
};

TEST_F(AgentCommands, RegisterAndDeregisterSendTheRegistration) {
  peer.on("POST", "/register", FakeResponse::text(200, "ok"));
  // Serves the second run, whose relay URL already ends in a slash.
  peer.on("DELETE", "//register", FakeResponse::text(204, ""));
  auto r = runner.run({"agent", "register", "--relay", peer.url(), "--repo", "o/r", "--issue", "5",
                       "--branch", "main", "--url", "http://10.0.0.5:19999/wakeup"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "registered: relay=" + peer.url() + " repo=o/r url=http://10.0.0.5:19999/wakeup\n");
  // Neither --repo nor --issue is given: the default repository must show up in both output and
  // body, and the issue key must be left out of the body, not sent as zero.
  auto d = runner.run(
      {"agent", "deregister", "--relay", peer.url() + "/", "--branch", "feat/x", "--url", "http://h/w"});
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_EQ(d.out, "deregistered: relay=" + peer.url() + "/ repo=pelmark/fenno url=http://h/w\n");

  auto reqs = peer.requests();
  // Has to be an ASSERT, since the lines below index both entries.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"repo":"o/r","issue":5,"branch":"main","url":"http://10.0.0.5:19999/wakeup"})");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].path, "//register");  // plain concatenation keeps the double slash
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"repo":"pelmark/fenno","branch":"feat/x","url":"http://h/w"})");
}

TEST_F(AgentCommands, RegisterRefusals) {
  // The blanks in front and the newline at the end show that the relay's answer is quoted
  // untrimmed in the error message.
  peer.on("POST", "/register", FakeResponse::text(404, "  no such repo\n"));
  // The first three cases fail on their flags alone, --all being no substitute for --issue or
  // --branch here. The fourth has all it needs and fails on the relay's answer.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"agent", "register", "--all", "--url", "http://h/w"}, "one of --issue or --branch is required"},
      {{"agent", "register", "--issue", "5"}, "--url is required for register"},
      {{"agent", "deregister", "--issue", "5"}, "--url is required for deregister"},
      {{"agent", "register", "--relay", peer.url(), "--issue", "-3", "--url", "u"},
       "registering: relay returned HTTP 404:   no such repo\n"},
  };
  for (const auto& c : cases) {
    auto r = runner.run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // Searching backward from position 0 can match only there, so this is a test for a prefix.
    EXPECT_TRUE(r.err.rfind("Error: " + c.message + "\nUsage:\n", 0) == 0) << r.err;
    // The message is printed a second time, bare, as the end of the output. The size check runs
    // first because the subtraction is unsigned and would wrap on a shorter output. For "--url is
    // required for register", 30 characters, the last 31 are compared, newline included.
    EXPECT_TRUE(r.err.size() > c.message.size() &&
                r.err.compare(r.err.size() - c.message.size() - 1, std::string::npos, c.message + "\n") == 0)
        << r.err;
  }
  ASSERT_EQ(peer.requestCount(), 1u);  // only the last case reached the relay
  // The issue number goes out with its sign, and the branch that was not given has no key.
  EXPECT_EQ(peer.requests()[0].body, R"({"repo":"pelmark/fenno","issue":-3,"url":"u"})");
}

TEST_F(AgentCommands, SlotInfo) {
  auto r = runner.run({"agent", "slot-info"}, {.dir = slotDir("fenno-slot-3")});
  EXPECT_EQ(r.exitCode, 0);
  // The port follows from the number in the name: 3 + 19998 = 20001.
  EXPECT_EQ(r.out, "slot=fenno-slot-3\nport=20001\n");
  r = runner.run({"agent", "slot-info", "--format", "json"}, {.dir = slotDir("fenno-slot-3")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\n  \"slot\": \"fenno-slot-3\",\n  \"port\": 20001\n}\n");

  // The home directory has no slot directory above it, so the walk ends at the root. The message
  // still quotes the path it started from.
  auto outside = runner.run({"agent", "slot-info"}, {.dir = runner.home().path()});
  EXPECT_EQ(outside.exitCode, 1);
  const std::string msg = "not inside a fenno-slot-N worktree (current path: " + runner.home().path() + ")";
  // The whole text is compared, so a change to this command's flags or their help has to be made
  // here too.
  EXPECT_EQ(outside.err, "Error: " + msg +
                             "\nUsage:\n  fenno agent slot-info [flags]\n\nFlags:\n"
                             "      --format string   output format: table or json (default \"table\")\n"
                             "  -h, --help            help for slot-info\n\n" +
                             msg + "\n");
}

TEST_F(AgentCommands, DoneNotifiesTheDispatcher) {
  // Only a body with exactly this slot and no other key gets the 200, so the exit code of the
  // first run also vouches for what was sent.
  peer.onHandler("POST", "/slot/free", [](const RecordedRequest& req) {
    return req.body == R"({"slot":"fenno-slot-2"})" ? FakeResponse::json(200, R"({"status":"ok"})")
                                                    : FakeResponse::text(404, "unknown slot\n");
  });
  // The slot name comes from the working directory, and the stray words at the end are ignored.
  auto inSlot = runner.run({"agent", "done", "--dispatcher-url", peer.url(), "extra", "words"},
                           {.dir = slotDir("fenno-slot-2")});
  EXPECT_EQ(inSlot.exitCode, 0) << inSlot.err;
  EXPECT_EQ(inSlot.out, "slot fenno-slot-2 marked free\n");

  // Outside a worktree --slot alone supplies the name, and the handler doesn't know this one.
  auto named = runner.run({"agent", "done", "--slot", "fenno-slot-9", "--dispatcher-url", peer.url()},
                          {.dir = runner.home().path()});
  EXPECT_EQ(named.exitCode, 1);
  // The blank line before the usage is the newline of the dispatcher's own answer, kept in the
  // message.
  EXPECT_TRUE(named.err.starts_with("Error: notifying dispatcher: HTTP 404: unknown slot\n\nUsage:"))
      << named.err;
  EXPECT_EQ(peer.requests()[1].header("content-type"), "application/json");

  auto undetected =
      runner.run({"agent", "done", "--dispatcher-url", peer.url()}, {.dir = runner.home().path()});
  EXPECT_TRUE(undetected.err.starts_with(
      "Error: --slot not set and could not auto-detect from path: not inside a fenno-slot-N worktree"))
      << undetected.err;
  // Still the two requests from before: without a slot name the command stops before it sends
  // anything.
  EXPECT_EQ(peer.requestCount(), 2u);

  peer.stop();
  // With a retry time of 0 the command gives up on the first failed connection instead of waiting
  // for the dispatcher to return.
  auto down = runner.run({"agent", "done", "--slot", "s", "--dispatcher-url", peer.url(), "--retry-for", "0"});
  EXPECT_TRUE(down.err.starts_with("Error: notifying dispatcher: Post \"" + peer.url() +
                                   "/slot/free\": connecting to "))
      << down.err;
}

TEST_F(AgentCommands, OpenedPr) {
  // Looks only for the slot name, because the number in the body changes from case to case.
  peer.onHandler("POST", "/slot/opened-pr", [](const RecordedRequest& req) {
    return req.body.find("fenno-slot-1") != std::string::npos ? FakeResponse::json(200, "{}")
                                                              : FakeResponse::text(404, "unknown slot\n");
  });
  const std::string dir = slotDir("fenno-slot-1");
  // The number may be written in hex, 0x1F being 1 * 16 + 15 = 31, and text after leading digits
  // is dropped, so 12abc counts as 12. Zero, negative numbers and text without a number are
  // refused.
  struct Case {
    std::string arg;
    std::string body;  // empty: refused before sending
  } cases[] = {{"180", R"({"pr":180,"slot":"fenno-slot-1"})"},
               {"0x1F", R"({"pr":31,"slot":"fenno-slot-1"})"},
               {"12abc", R"({"pr":12,"slot":"fenno-slot-1"})"},
               {"0", ""},
               {"-3", ""},
               {"abc", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // Makes the count and the first entry below belong to this run alone.
    peer.clearRequests();
    // "--" lets a negative number through as an argument, not a flag.
    auto r = runner.run({"agent", "opened-pr", "--dispatcher-url", peer.url(), "--", c.arg}, {.dir = dir});
    if (c.body.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(r.err.starts_with("Error: pr must be a positive integer, got \"" + c.arg + "\"\n"))
          << r.err;
      EXPECT_EQ(peer.requestCount(), 0u);
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      ASSERT_EQ(peer.requestCount(), 1u);
      EXPECT_EQ(peer.requests()[0].body, c.body);
      // Cuts the number out of the expected body: {"pr": takes six characters, so for 180 the
      // comma is at index 9 and 9 - 6 = 3 digits are taken. For 0x1F this gives 31, so the output
      // must name the number as read, not the argument as typed.
      EXPECT_EQ(r.out,
                "slot fenno-slot-1 recorded opened PR #" + c.body.substr(6, c.body.find(',') - 6) + "\n");
    }
  }
  // A refusal is reported bare, without the "notifying dispatcher" words.
  auto refused = runner.run({"agent", "opened-pr", "7", "--slot", "other", "--dispatcher-url", peer.url()});
  EXPECT_TRUE(refused.err.starts_with("Error: HTTP 404: unknown slot\n\nUsage:")) << refused.err;
  // The slot comes first: outside a worktree that error wins over a bad number.
  auto noSlot = runner.run({"agent", "opened-pr", "abc"}, {.dir = runner.home().path()});
  EXPECT_TRUE(noSlot.err.starts_with("Error: --slot not set and could not auto-detect")) << noSlot.err;
}

TEST_F(AgentCommands, HelpTexts) {
  // A group without a subcommand prints its help and counts as a success.
  auto group = runner.run({"agent"});
  EXPECT_EQ(group.exitCode, 0);
  EXPECT_TRUE(
      group.out.starts_with("Agent session utilities (relay registration, wakeup listener)\n\nUsage:\n"
                            "  fenno agent [command]\n\nAvailable Commands:\n"))
      << group.out;
  auto done = runner.run({"help", "agent", "done"});
  EXPECT_EQ(done.exitCode, 0);
  EXPECT_TRUE(
      done.out.starts_with("Marks this slot as free in the dispatcher, making it available for the next\n"))
      << done.out;
  EXPECT_NE(done.out.find("  fenno agent done [flags]\n"), std::string::npos);
  auto completion = runner.run({"completion", "bash"});
  EXPECT_EQ(completion.exitCode, 0);
  // Finding a subcommand's name shows that the script covers the agent group's commands, not just
  // the top level.
  EXPECT_NE(completion.out.find("opened-pr"), std::string::npos);
}

}  // namespace
}  // namespace fenno::test
