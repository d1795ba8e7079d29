// The decision log: the line, reading it back, and whole lines only after
// a kill -9 in the middle of heavy logging.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "dispatcher/decision_log.h"
#include "support/temp_dir.h"

namespace fenno {
namespace {

using namespace std::chrono_literals;

Decision sample() {
  Decision d;
  d.at = Time::fromUnix(1798761600, 250000000);  // 2027-01-01T00:00:00.25Z
  d.requestId = "4711";
  d.repo = "pelmark/fenno";
  d.issue = 12;
  d.sender = "alice";
  d.intent = "fix the build";
  d.outcome = DecisionOutcome::assigned;
  d.slot = "fenno-slot-1";
  d.assignment = 3;
  d.duration = 1500us;
  return d;
}

TEST(DecisionLog, OneObjectPerLine) {
  Decision d = sample();
  EXPECT_EQ(decisionLogLine(d),
            R"({"time":"2027-01-01T00:00:00.25Z","request_id":"4711","repo":"pelmark/fenno","issue":12,)"
            R"("sender":"alice","intent":"fix the build","outcome":"assigned","slot":"fenno-slot-1",)"
            R"("assignment":3,"duration_seconds":0.0015})"
            "\n");

  // A long intent is cut at 200 characters, not bytes; a line break in it
  // stays inside the JSON string; the reason appears when there is one.
  d.intent = std::string(150, 'a') + "\n";
  for (int i = 0; i < 100; ++i) d.intent += "\xc3\xa9";
  d.outcome = DecisionOutcome::refused;
  d.reason = "sender not allowed";
  const std::string line = decisionLogLine(d);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto back = parseDecisionLogLine(line);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->intent, std::string(150, 'a') + "\n" + [] {
    std::string s;
    for (int i = 0; i < 49; ++i) s += "\xc3\xa9";
    return s;
  }());
  EXPECT_EQ(back->outcome, DecisionOutcome::refused);
  EXPECT_EQ(back->reason, "sender not allowed");
  EXPECT_EQ(back->issue, 12);
  EXPECT_EQ(back->assignment, 3);
  EXPECT_EQ(back->duration, 1500us);
  EXPECT_EQ(formatRFC3339Nano(back->at), "2027-01-01T00:00:00.25Z");

  EXPECT_FALSE(parseDecisionLogLine(line.substr(0, line.size() - 1)).ok());  // no newline: cut
  EXPECT_FALSE(parseDecisionLogLine(line.substr(0, 40) + "\n").ok());
}

TEST(DecisionLog, AppendsAndReadsTheTailBack) {
  test::TempDir dir;
  const std::string path = dir.write("decisions.log", "older line that is not JSON\n");
  {
    auto log = DecisionLog::open(path);
    ASSERT_TRUE(log.ok()) << log.error().message();
    for (int i = 1; i <= 60; ++i) {
      Decision d = sample();
      d.issue = i;
      (*log)->onDecision(d);
    }
  }
  // A new log is not readable by every user (mask 022 or stricter).
  ASSERT_TRUE(DecisionLog::open(dir.file("new.log")).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  // A line still being written at the end is not read.
  {
    std::ofstream(path, std::ios::app) << R"({"time":"2027)";
  }
  auto tail = readDecisionLogTail(path, 50);
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front().issue, 11);
  EXPECT_EQ(tail.back().issue, 60);
  EXPECT_TRUE(readDecisionLogTail(dir.file("missing.log"), 50).empty());

  DecisionHistory history(3, tail);
  EXPECT_EQ(history.recent().front().issue, 60);
  EXPECT_EQ(history.recent().back().issue, 58);

  EXPECT_FALSE(DecisionLog::open(dir.file("no/such/dir/log")).ok());
}

// A line cut short by a killed process goes when the log is opened again.
TEST(DecisionLog, OpeningDropsACutLastLine) {
  const std::string whole = decisionLogLine(sample());
  const struct {
    std::string before, after;
  } cases[] = {
      {"", ""},
      {whole, whole},
      {whole + whole.substr(0, 30), whole},
      {whole.substr(0, 30), ""},
      {whole + std::string(10000, 'x'), whole},  // a cut line longer than one read
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir.write("decisions.log", c.before);
    ASSERT_TRUE(DecisionLog::open(path).ok());
    EXPECT_EQ(dir.read("decisions.log"), c.after) << c.before.size();
  }
}

// A child logs from four threads as fast as it can, with lines of many
// sizes, and is killed with SIGKILL mid-way. The kernel can cut the one
// write in progress where it crosses a page, so only the last line may be
// cut; opening the log again leaves whole lines only.
TEST(DecisionLog, KillNineLeavesOnlyWholeLines) {
  test::TempDir dir;
  const std::string path = dir.file("decisions.log");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = DecisionLog::open(path);
    if (!log.ok()) ::_exit(2);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&log, t] {
        Decision d = sample();
        for (int i = 0; i < 200000; ++i) {  // bounded: about ten seconds at most
          d.issue = i;
          d.sender = std::string(static_cast<std::size_t>(1 + (i * 37 + t) % 3000), 's');
          d.intent = std::string(static_cast<std::size_t>(i % 250), 'i');
          (*log)->onDecision(d);
        }
      });
    }
    for (auto& w : writers) w.join();
    ::_exit(0);
  }
  // Kill once a few megabytes are out.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  struct stat st {};
  while (std::chrono::steady_clock::now() < deadline) {
    if (::stat(path.c_str(), &st) == 0 && st.st_size > (8 << 20)) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill; status " << status;

  auto readAll = [&path] {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
  };
  const std::string killed = readAll();
  ASSERT_GT(killed.size(), std::size_t{8} << 20);
  const std::size_t lastWhole = killed.rfind('\n') + 1;
  ASSERT_TRUE(DecisionLog::open(path).ok());
  const std::string text = readAll();
  EXPECT_EQ(text, killed.substr(0, lastWhole));
  EXPECT_EQ(text.back(), '\n');
  std::size_t pos = 0;
  std::size_t lines = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "a cut line at byte " << pos;
    auto d = parseDecisionLogLine(std::string_view(text).substr(pos, end + 1 - pos));
    ASSERT_TRUE(d.ok()) << "line " << lines << ": " << d.error().message();
    pos = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 1000u);
}

}  // namespace
}  // namespace fenno
