/*
 * Builds the whole status page as one HTML string from a StatusView. renderStatusPage writes the
 * fixed head and a header, lets three render functions append the slots, the queue and the
 * decisions to the same string, and ends with the script. The helpers named for cells return
 * finished HTML, which callers insert as it is; plain text has to pass htmlEscape on its way in.
 * Ages, and what counts as today, are measured from the view's own now, so the cells of one page
 * agree with each other.
 */
#include "dispatcher/status_page.h"

#include <fmt/format.h>

#include "base/text.h"
#include "dispatcher/decision_log.h"

namespace fenno {

namespace {

// Leaves the body element open; renderStatusPage closes it after the script. The badge classes
// here have to match the outcome names that renderDecisions writes.
constexpr const char* pageHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>fenno dispatcher</title>
<style>
:root{--fg:#1b1f24;--muted:#5b636e;--bg:#fff;--line:#d8dde3;--busy:#9a5b00;--busy-bg:#fff3d6;--free:#1a7f37;--free-bg:#dcf5e3;--lost:#b42318;--lost-bg:#fde4e1}
@media (prefers-color-scheme:dark){:root{--fg:#e6e9ed;--muted:#9aa4af;--bg:#111418;--line:#2c333b;--busy:#f0b54a;--busy-bg:#3a2b0c;--free:#5fd07f;--free-bg:#10301b;--lost:#ff8f83;--lost-bg:#3d1512}}
*{box-sizing:border-box}
body{margin:0;padding:1rem;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--fg);background:var(--bg)}
header{display:flex;flex-wrap:wrap;align-items:baseline;gap:.25rem 1rem;margin-bottom:.5rem}
h1{font-size:1.3rem;margin:0}
h2{font-size:1.05rem;margin:1.4rem 0 .4rem}
.muted,#live{color:var(--muted);font-size:.85rem}
#live.stale{color:var(--lost)}
.scroll{overflow-x:auto;-webkit-overflow-scrolling:touch}
table{border-collapse:collapse;width:100%;min-width:22rem}
th,td{text-align:left;padding:.35rem .6rem .35rem 0;border-bottom:1px solid var(--line);vertical-align:top}
th{font-size:.8rem;font-weight:600;color:var(--muted);text-transform:uppercase;letter-spacing:.03em}
td.intent{max-width:28rem;overflow-wrap:anywhere}
a{color:inherit}
.badge{display:inline-block;padding:.05rem .45rem;border-radius:.6rem;font-size:.8rem;font-weight:600}
.busy{color:var(--busy);background:var(--busy-bg)}
.free{color:var(--free);background:var(--free-bg)}
.lost,.refused,.stopped{color:var(--lost);background:var(--lost-bg)}
.assigned,.follow-up,.drained{color:var(--free);background:var(--free-bg)}
.queued,.queue-updated,.late{color:var(--busy);background:var(--busy-bg)}
.nowrap{white-space:nowrap}
.empty{color:var(--muted);font-style:italic}
</style>
</head>
<body>
)html";

// The script keeps its reference to the live element across updates, which works because that
// element sits in the header, outside the replaced state element. The next timer is set only once
// a fetch has succeeded or failed, so a slow answer can't make fetches pile up.
constexpr const char* pageScript = R"html(<script>
// Fetches this page again every few seconds and swaps its state in; the
// server escaped every text, so nothing here builds HTML from data.
(function () {
  var live = document.getElementById('live');
  function tick() {
    fetch(location.pathname, {cache: 'no-store'})
      .then(function (r) { if (!r.ok) throw new Error('HTTP ' + r.status); return r.text(); })
      .then(function (text) {
        var fresh = new DOMParser().parseFromString(text, 'text/html').getElementById('state');
        if (fresh) document.getElementById('state').replaceWith(document.adoptNode(fresh));
        live.textContent = 'live, updated ' + new Date().toLocaleTimeString();
        live.className = 'live';
      })
      .catch(function () {
        live.textContent = 'not updating: the dispatcher does not answer';
        live.className = 'stale';
      })
      .finally(function () { setTimeout(tick, 3000); });
  }
  tick();
})();
</script>
)html";

// Owner and name as Forgejo allows them: the link never leaves the
// repository's pages whatever an event named.
bool linkableRepo(const std::string& repo) {
  auto slash = repo.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size()) return false;
  // A leading dot in either part is refused, which also rules out "." and ".." as path steps that
  // would climb out of the repository.
  if (repo[0] == '.' || repo[slash + 1] == '.') return false;
  for (std::size_t i = 0; i < repo.size(); ++i) {
    const char c = repo[i];
    // Only the first slash is skipped. In "a/b/c" the slash at index 3 reaches the character check
    // and the name is refused.
    if (i == slash) continue;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Returns the inside of a cell, already escaped. The page's own repository is left out of the
// text: issue 12 there reads "#12", and in another repository "owner/name#12".
std::string issueCell(const StatusView& v, const std::string& repo, int64_t issue) {
  if (repo.empty() && issue == 0) return "<span class=\"muted\">chat</span>";
  const std::string text = htmlEscape(repo == v.repo ? "" : repo) + "#" + std::to_string(issue);
  // Without a link base, a well-formed repository or a positive number, the reference stays
  // readable as plain text.
  if (v.forgejoURL.empty() || !linkableRepo(repo) || issue <= 0) return text;
  const std::string href = trimTrailingSlashes(v.forgejoURL) + "/" + repo + "/issues/" + std::to_string(issue);
  return "<a href=\"" + htmlEscape(href) + "\">" + text + "</a>";
}

std::string timeText(const Time& t) {
  if (t.isZero()) return "";
  return formatTime(toLocal(t), "%Y-%m-%d %H:%M:%S");
}

// The time of day for today's, the date too for older ones; the whole
// time in the tooltip.
std::string shortTimeCell(const StatusView& v, const Time& t) {
  // Both days are taken in local time, so the change from time to date falls at local midnight,
  // not at 24 hours of age.
  const std::string day = formatTime(toLocal(t), "%Y-%m-%d");
  const bool today = day == formatTime(toLocal(v.now), "%Y-%m-%d");
  const std::string shown = formatTime(toLocal(t), today ? "%H:%M:%S" : "%Y-%m-%d %H:%M");
  return "<td class=\"nowrap\" title=\"" + htmlEscape(timeText(t)) + "\">" + htmlEscape(shown) + "</td>";
}

// A time later than the view's now shows as "0s", since shortDuration raises negative values to
// zero.
std::string sinceCell(const StatusView& v, const Time& t) {
  if (t.isZero()) return "<span class=\"muted\">unknown</span>";
  return "<span title=\"" + htmlEscape(timeText(t)) + "\">" + shortDuration(v.now.unixSec - t.unixSec) +
         "</span>";
}

void renderSlots(std::string& out, const StatusView& v) {
  bool assignments = false;
  // One slot with an assignment number gives the whole table that column. The header and both
  // kinds of row have to follow this flag, or the cells shift under the wrong headings.
  for (const PageSlot& s : v.slots) assignments = assignments || s.assignment > 0;
  out += "<h2>Slots</h2>\n<div class=\"scroll\"><table id=\"slots\">\n<tr><th>Slot</th><th>State</th><th>Issue</th>";
  out += assignments ? "<th>Assignment</th>" : "";
  out += "<th>Running for</th></tr>\n";
  for (const PageSlot& s : v.slots) {
    std::string state = s.busy ? "<span class=\"badge busy\">busy</span>" : "<span class=\"badge free\">free</span>";
    if (s.marked) state.clear();
    if (s.lost) state += std::string(state.empty() ? "" : " ") + "<span class=\"badge lost\">lost</span>";
    // Carries the state as plain words for whoever reads the markup: a busy slot that is also lost
    // gives "busy lost", a marked one just "lost".
    const std::string dataState = s.marked ? "lost" : std::string(s.busy ? "busy" : "free") + (s.lost ? " lost" : "");
    out += "<tr data-slot=\"" + htmlEscape(s.name) + "\" data-state=\"" + dataState +
           "\"><td class=\"nowrap\">" + htmlEscape(s.name) + "</td><td class=\"nowrap\">" + state + "</td>";
    // A marked slot still shows its issue and time, even when it is no longer busy.
    if (s.busy || s.marked) {
      out += "<td>" + issueCell(v, s.repo, s.issue) + "</td>";
      if (assignments) out += "<td>" + (s.assignment > 0 ? std::to_string(s.assignment) : "") + "</td>";
      out += "<td class=\"nowrap\">" + sinceCell(v, s.since) + "</td>";
    } else {
      // The slot holds only the number of the pull request, so it is shown as one of the
      // dispatcher's own repository. Forgejo numbers issues and pull requests in one sequence, so
      // the issue link serves both.
      std::string pr = s.openedPR > 0 ? "<span class=\"muted\">opened PR " + issueCell(v, v.repo, s.openedPR) +
                                            "</span>"
                                      : "";
      out += "<td>" + pr + "</td>" + (assignments ? "<td></td>" : "") + "<td></td>";
    }
    out += "</tr>\n";
  }
  out += "</table></div>\n";
}

void renderQueue(std::string& out, const StatusView& v) {
  out += "<h2>Queue</h2>\n";
  // The paragraph takes over the table's id, so the queue can be found under the same id whether
  // or not it is empty.
  if (v.queue.empty()) {
    out += "<p class=\"empty\" id=\"queue\">Nothing waits.</p>\n";
    return;
  }
  out += "<div class=\"scroll\"><table id=\"queue\">\n"
         "<tr><th>#</th><th>Issue</th><th>Intent</th><th>From</th><th>Waiting since</th></tr>\n";
  std::size_t pos = 0;
  for (const PageQueued& q : v.queue) {
    // The intent is cut before it is escaped; the other way round, the cut could split a character
    // reference and count its letters as text.
    out += "<tr><td>" + std::to_string(++pos) + "</td><td>" + issueCell(v, q.repo, q.issue) +
           "</td><td class=\"intent\">" + htmlEscape(cutRunes(q.intent, decisionIntentChars)) + "</td><td>" +
           htmlEscape(q.sender) + "</td><td>" + sinceCell(v, q.since) + "</td></tr>\n";
  }
  out += "</table></div>\n";
}

void renderDecisions(std::string& out, const StatusView& v) {
  out += "<h2>Last decisions</h2>\n";
  if (v.decisions.empty()) {
    out += "<p class=\"empty\" id=\"decisions\">No decision yet.</p>\n";
    return;
  }
  out += "<div class=\"scroll\"><table id=\"decisions\">\n"
         "<tr><th>Time</th><th>Issue</th><th>Sender</th><th>Outcome</th></tr>\n";
  for (const Decision& d : v.decisions) {
    const std::string outcome = decisionOutcomeName(d.outcome);
    // The outcome name goes in unescaped, both as CSS class and as text, so it has to stay a plain
    // word without spaces or markup characters.
    std::string cell = "<span class=\"badge " + outcome + "\">" + outcome + "</span>";
    if (!d.slot.empty()) cell += " " + htmlEscape(d.slot);
    if (!d.reason.empty()) cell += " <span class=\"muted\">" + htmlEscape(d.reason) + "</span>";
    out += "<tr>" + shortTimeCell(v, d.at) + "<td>" + issueCell(v, d.repo, d.issue) + "</td><td>" +
           htmlEscape(d.sender) + "</td><td>" + cell + "</td></tr>\n";
  }
  out += "</table></div>\n";
}

}  // namespace

// Works in one pass over the bytes, so the ampersands it writes are not escaped again; calling it
// twice on a text would do that. UTF-8 sequences pass unchanged, as their bytes never equal the
// five ASCII characters.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Shows the two largest units and drops the rest without rounding. For 11100 seconds, 11100 / 3600
// is 3 and the remaining 300 / 60 is 5, giving "3h 05m"; 90000 gives "1d 01h".
std::string shortDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h {:02}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d {:02}h", seconds / 86400, seconds % 86400 / 3600);
}

std::string renderStatusPage(const StatusView& v) {
  std::string out = pageHead;
  std::size_t busy = 0;
  for (const PageSlot& s : v.slots) busy += s.busy ? 1 : 0;
  out += "<header><h1>fenno dispatcher</h1><span class=\"muted\">" + htmlEscape(v.repo) +
         "</span><span id=\"live\">as of " + htmlEscape(timeText(v.now)) + "</span></header>\n";
  // The script swaps this element as a whole, so whatever should refresh has to be inside it, the
  // summary included.
  out += "<main id=\"state\">\n";
  out += fmt::format("<p class=\"muted\" id=\"summary\">{} of {} slots busy, {} waiting</p>\n", busy,
                     v.slots.size(), v.queue.size());
  renderSlots(out, v);
  renderQueue(out, v);
  renderDecisions(out, v);
  out += "</main>\n";
  // Has to come after the header and the state element, because the script looks up the live
  // element as soon as it runs.
  out += pageScript;
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace fenno
