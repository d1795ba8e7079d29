#!/usr/bin/env python3
"""Chaos run on loopback: does every /claude request reach exactly one agent?

Starts the sandbox (relay and Forgejo), a dispatcher, two slot listeners in
worktrees fenno-slot-1 and fenno-slot-2 and two scripted agents. Each agent
follows its listener's log; for each dispatch WAKEUP line it records the
request (its `request` id when the message carries one, else repository,
issue and intent), works a short random time and runs `fenno agent done`.

N comments are posted, each on its own issue, one every INTERVAL seconds,
while the dispatcher is SIGKILLed K times and restarted with the same state
file (once with the file deleted) and one listener is SIGKILLed and
restarted. With --dead-slot a third slot dies for good (its listener is
SIGKILLed and its agent ends, whatever it was working on): the dispatcher's
leases must find it lost and give its work to another slot. After a bounded settle time every comment is put in one class,
from what the agents saw and the comments read back from the sandbox's
Forgejo: delivered to exactly one agent once, refused with a comment, lost
(neither), doubled (two agents, or one agent twice). Work that the dead slot's
agent had not finished when it died is not counted as a delivery: its
request must reach one of the living agents.

Everything listens on and talks to 127.0.0.1 only; every wait is bounded;
the run stops by itself and stops every process it started, by its PID,
also on Ctrl-C.

  bench/chaos/chaos.py BUILD_DIR [--n 200] [--k 4] [--interval 0.6] ...
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

REPO = "pelmark/fenno"
SLOTS = ["fenno-slot-1", "fenno-slot-2"]
DEAD_SLOT = "fenno-slot-3"  # with --dead-slot
USER = "alice"

# What the dispatcher's comments say, first match wins. A refusal tells the
# author the request will not run; the others acknowledge it on its way.
COMMENT_KINDS = [
    ("pick-up", re.compile(r"^Picked up by \*\*")),
    ("follow-up", re.compile(r"received your follow-up")),
    ("queued", re.compile(r"request has been queued")),
    ("queue update", re.compile(r"already queued")),
    ("stop", re.compile(r"^Stopping work")),
    ("refused", re.compile(r"queue is full|not queued|\blate\b|post it again|ask again|will not run|"
                           r"not be run|was not run|not run", re.I)),
]


def comment_kind(body):
    for kind, pattern in COMMENT_KINDS:
        if pattern.search(body):
            return kind
    return "other"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Stopped(Exception):
    """Ctrl-C, SIGTERM or the run's time bound."""


class Proc:
    """A child process of this run; stopped only through its own PID."""

    def __init__(self, name, args, log, env, cwd=None):
        self.name = name
        self.log = log
        self.f = open(log, "ab")
        # Its own session: a Ctrl-C reaches only this script, which then
        # stops each child itself.
        self.p = subprocess.Popen(args, stdout=self.f, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                  start_new_session=True)

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            try:
                os.kill(self.p.pid, sig)
            except ProcessLookupError:
                pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(self.p.pid, signal.SIGKILL)
            self.p.wait()
        if not self.f.closed:
            self.f.close()


class Agent:
    """A scripted agent: follows its listener's log and works off each dispatch."""

    def __init__(self, run, index):
        self.run = run
        self.slot = run.slots[index]
        self.log = os.path.join(run.work, self.slot + ".log")
        self.listener_url = f"http://127.0.0.1:{run.lports[index]}"
        self.rng = random.Random(run.args.seed * 10 + index)
        self.lock = threading.Lock()
        self.cv = threading.Condition(self.lock)
        self.deliveries = []   # (key, time, message)
        self.todo = []         # messages not yet worked on
        self.current = None    # the message being worked on
        self.finishing = None  # the message whose `agent done` runs
        self.overlaps = 0      # dispatches that came while busy with another request
        self.overlap_seen = []  # (time, issue worked on, issue dispatched)
        self.stops = 0
        self.done_ok = 0
        self.done_refused = []  # (status line) of done calls that failed
        self.finished = set()   # ids of the dispatches whose `agent done` succeeded
        self.dead = False       # ended for good with its slot (--dead-slot)
        self.stopping = False
        self.child = None
        self.threads = [threading.Thread(target=self.follow, daemon=True),
                        threading.Thread(target=self.work, daemon=True)]

    def start(self):
        for t in self.threads:
            t.start()

    def idle(self):
        with self.lock:
            return self.current is None and self.finishing is None and not self.todo

    def follow(self):
        pos, buf = 0, b""
        while not self.stopping:
            try:
                with open(self.log, "rb") as f:
                    f.seek(pos)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            pos += len(chunk)
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                self.handle(line.decode("utf-8", "replace"))
            time.sleep(0.001 if self.run.armed_at is not None else 0.02)

    def handle(self, line):
        if not line.startswith("WAKEUP "):
            return
        try:
            m = json.loads(line[len("WAKEUP "):])
        except ValueError:
            return
        if not isinstance(m, dict):
            return
        with self.cv:
            if m.get("event") == "dispatch":
                self.run.fire_armed_kill()
                self.deliveries.append((self.run.request_key(m), time.monotonic(), m))
                # While `agent done` runs, the next dispatch may come first.
                if self.current is not None or self.todo:
                    self.overlaps += 1
                    busy = self.current or self.todo[0]
                    self.overlap_seen.append((time.monotonic() - self.run.t0, busy.get("issue"), m.get("issue")))
                self.todo.append(m)
                self.cv.notify_all()
            elif m.get("event") == "stop":
                self.stops += 1
                issue = m.get("issue")
                self.todo = [t for t in self.todo if t.get("issue") != issue]
                if self.current is not None and self.current.get("issue") == issue:
                    self.current = None
                    self.cv.notify_all()

    def work(self):
        lo, hi = self.run.args.work
        while True:
            with self.cv:
                while not self.todo and not self.stopping:
                    self.cv.wait(0.2)
                if self.stopping:
                    return
                self.current = self.todo.pop(0)
                job = self.current
                until = time.monotonic() + self.rng.uniform(lo, hi)
                # A stop for this issue ends the work early, without a done.
                while self.current is job and not self.stopping and time.monotonic() < until:
                    self.cv.wait(max(0.0, until - time.monotonic()))
                if self.current is not job or self.stopping:
                    continue
                self.current, self.finishing = None, job
            self.done(job)
            with self.cv:
                self.finishing = None

    def done(self, job):
        cmd = [self.run.fenno, "agent", "done", "--slot", self.slot, "--dispatcher-url", self.run.dispatcher_url,
               "--listener-url", self.listener_url]
        if self.run.args.done_with_assignment and job.get("assignment") is not None:
            cmd += ["--assignment", str(job["assignment"])]
        with self.lock:  # so that stop() sees every child it must end
            if self.stopping:
                return
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.run.env,
                                 start_new_session=True)
            self.child = p
        try:
            out, _ = p.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
        with self.lock:
            self.child = None
            if p.returncode == 0:
                self.done_ok += 1
                self.finished.add(id(job))
            elif not self.stopping:
                self.done_refused.append(out.decode("utf-8", "replace").strip().splitlines()[-1:] or [""])

    def die(self):
        """Ends for good, never in the middle of an `agent done` (whose
        outcome the count could not tell)."""
        with self.cv:
            while self.finishing is not None:
                self.cv.wait(0.05)
            self.dead = True
            self.stopping = True
            self.cv.notify_all()

    def counted(self):
        """The deliveries that count: all of them, or for a dead agent only
        the work it finished before it died."""
        with self.lock:
            if not self.dead:
                return list(self.deliveries)
            return [d for d in self.deliveries if id(d[2]) in self.finished]

    def stop(self):
        with self.cv:
            self.stopping = True
            self.cv.notify_all()
            child = self.child
        if child is not None and child.poll() is None:
            try:
                os.kill(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for t in self.threads:
            t.join(timeout=5)


class Run:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.fenno = os.path.join(self.build, "fenno")
        self.sandbox = os.path.join(self.build, "fenno-sandbox")
        for exe in (self.fenno, self.sandbox):
            if not os.access(exe, os.X_OK):
                raise SystemExit(f"chaos: {exe} is missing; build first (make build)")
        self.work = tempfile.mkdtemp(prefix="fenno-chaos-")
        self.procs = []
        self.agents = []
        self.events = []
        self.posted = []        # (comment id, issue, time, dispatcher phase)
        self.phase = "starting"  # the dispatcher's: up, down, starting
        self.disp = None
        self.armed_at = None  # --kill-on-dispatch: when the kill was armed
        self.fired = threading.Event()
        self.t0 = time.monotonic()
        self.slots = SLOTS + ([DEAD_SLOT] if args.dead_slot else [])

    # -- helpers ---------------------------------------------------------

    def note(self, what):
        self.events.append((time.monotonic() - self.t0, what))
        if self.args.verbose:
            print(f"  {time.monotonic() - self.t0:7.1f}s {what}", flush=True)

    def request_key(self, m):
        if m.get("request") not in (None, ""):
            return ("request", str(m["request"]))
        return ("issue", m.get("repo"), m.get("issue"), m.get("intent"))

    def child_env(self):
        # Nothing of the caller's fenno settings may leak in: every address
        # the children use is given on their command lines.
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith("FENNO_") or k.startswith("MATRIX_") or k == "FORGEJO_TOKEN")}
        home = os.path.join(self.work, "home")
        os.makedirs(home, exist_ok=True)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   FENNO_SYSTEM_CONFIG=os.path.join(self.work, "no-system-config.yml"),
                   SSL_CERT_FILE=os.path.join(self.work, "cert.pem"))
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(k, None)
        env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
        return env

    def start_proc(self, name, args, log, cwd=None):
        p = Proc(name, args, log, self.env, cwd)
        self.procs.append(p)
        return p

    def api(self, method, path, body=None, token="dispatcher-token"):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.forgejo + path, data, method=method,
                                     headers={"Authorization": "token " + token,
                                              "Content-Type": "application/json"})
        with self.opener.open(req, timeout=10) as r:
            return json.loads(r.read())

    def local_get(self, url):
        with self.opener.open(url, timeout=5) as r:
            return json.loads(r.read())

    # -- the services ----------------------------------------------------

    def start_sandbox(self):
        cert = os.path.join(self.work, "cert.pem")
        self.env = self.child_env()
        cmd = [self.sandbox, "serve", "--cert-file", cert, "--user", f"{USER}-token={USER}",
               "--user", "dispatcher-token=fenno-bot"]
        for s in self.slots:
            cmd += ["--user", f"token-{s}={s}-bot"]
        # Each comment goes on an issue of its own, which must exist.
        for i in range(1, self.args.n + 1):
            cmd += ["--issue", f"{REPO}#{i}=chaos task {i}"]
        self.sb = self.start_proc("sandbox", cmd, os.path.join(self.work, "sandbox.log"))
        if not wait_for(lambda: "forgejo listening on" in self.sb.text() or not self.sb.alive(), 15):
            raise SystemExit("chaos: the sandbox did not start:\n" + self.sb.text())
        text = self.sb.text()
        self.relay = re.search(r"relay listening on (\S+)", text).group(1)
        self.forgejo = re.search(r"forgejo listening on (\S+)", text).group(1)
        ctx = ssl.create_default_context(cafile=cert)
        # No proxy, whatever the caller's environment says: loopback only.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                  urllib.request.HTTPSHandler(context=ctx))

    def start_listener(self, i):
        slot = self.slots[i]
        tree = os.path.join(self.work, "worktrees", slot)
        os.makedirs(tree, exist_ok=True)
        err = os.path.join(self.work, slot + ".err")
        start = os.path.getsize(err) if os.path.exists(err) else 0
        p = self.start_proc(slot + " listener",
                            [self.fenno, "agent", "wakeup", "--relay", self.relay, "--repo", REPO,
                             "--branch", "chaos-" + slot, "--slot", slot, "--port", str(self.lports[i]),
                             "--listen-address", "127.0.0.1",
                             "--url", f"http://127.0.0.1:{self.lports[i]}/wakeup",
                             "--dispatcher-url", self.dispatcher_url,
                             "--log-file", os.path.join(self.work, slot + ".log")],
                            err, cwd=tree)
        if not wait_for(lambda: "wakeup listener ready" in p.text()[start:] or not p.alive(), 15):
            raise SystemExit(f"chaos: listener {slot} did not start:\n" + p.text())
        if not p.alive():
            raise SystemExit(f"chaos: listener {slot} ended:\n" + p.text())
        return p

    def start_dispatcher(self):
        cmd = [self.fenno, "dispatcher", "run", "--repo", REPO, "--relay", self.relay,
               "--port", str(self.dport), "--listen-address", "127.0.0.1", "--url", self.dispatcher_url,
               "--forgejo-url", self.forgejo, "--forgejo-token", "dispatcher-token",
               "--state-file", self.state]
        # The dead slot is named first, so that it is the first free one
        # asked and has work in hand when it dies.
        order = sorted(range(len(self.slots)), key=lambda i: self.slots[i] != DEAD_SLOT)
        for i in order:
            s = self.slots[i]
            cmd += ["--slot", f"{s}=http://127.0.0.1:{self.lports[i]}", "--slot-token", f"{s}=token-{s}"]
        if self.args.dead_slot:
            # Leases short enough for the run to see the dead slot lost.
            cmd += ["--slot-probe-interval", "1s", "--slot-lost-after", "5s"]
        cmd += self.args.dispatcher_arg
        log = os.path.join(self.work, "dispatcher.log")
        start = os.path.getsize(log) if os.path.exists(log) else 0
        self.phase = "starting"
        p = self.start_proc("dispatcher", cmd, log)
        self.disp = p
        if wait_for(lambda: "dispatcher: listening on" in p.text()[start:] or not p.alive(), 20):
            if p.alive():
                self.phase = "up"
                return p
        self.note("dispatcher did not start: " + " / ".join(p.text()[start:].strip().splitlines()[-3:]))
        return p

    def fire_armed_kill(self):
        if self.armed_at is not None and not self.fired.is_set():
            self.fired.set()
            try:
                os.kill(self.disp.p.pid, self.args.signal)
            except ProcessLookupError:
                pass

    def kill_dispatcher(self):
        self.phase = "down"
        self.disp.stop(self.args.signal)

    # -- the load --------------------------------------------------------

    def post(self, issue):
        phase = self.phase
        t = time.monotonic()
        try:
            c = self.api("POST", f"/api/v1/repos/{REPO}/issues/{issue}/comments",
                         {"body": f"/claude chaos task {issue}"}, token=f"{USER}-token")
            self.posted.append((int(c["id"]), issue, t, phase))
        except (OSError, ValueError, KeyError) as e:  # Forgejo itself never goes down here
            self.note(f"posting on issue {issue} failed: {e}")

    def all_comments(self):
        out, seen, page = [], set(), 1
        while page <= 1000:
            items = self.api("GET", f"/api/v1/repos/{REPO}/issues/comments"
                                    f"?since=2000-01-01T00%3A00%3A00%2B00%3A00&page={page}&limit=50")
            fresh = [c for c in items if c.get("id") not in seen]
            seen.update(c.get("id") for c in items)
            out += fresh
            if len(items) < 50 or not fresh:
                break
            page += 1
        return out

    def quiet(self):
        """No queued work, no busy slot, no agent at work."""
        try:
            q = self.local_get(self.dispatcher_url + "/queue")
            s = self.local_get(self.dispatcher_url + "/slots")
        except (OSError, ValueError):
            return False
        slots = s.get("slots", s) if isinstance(s, dict) else {}
        dead = {ag.slot for ag in self.agents if ag.dead}
        busy = [v for k, v in slots.items() if isinstance(v, dict) and v.get("status") not in ("free", None)
                and not (k in dead and v.get("status") == "lost")]
        return not q and not busy and all(a.idle() or a.dead for a in self.agents)

    def main(self):
        a = self.args
        self.note(f"work directory {self.work}")
        self.start_sandbox()
        self.lports = [free_port() for _ in self.slots]
        self.dport = free_port()
        self.dispatcher_url = f"http://127.0.0.1:{self.dport}"
        self.state = os.path.join(self.work, "dispatcher-state.json")
        self.listeners = [self.start_listener(i) for i in range(len(self.slots))]
        self.agents = [Agent(self, i) for i in range(len(self.slots))]
        for ag in self.agents:
            ag.start()
        self.start_dispatcher()
        self.note("dispatcher started")

        # Kills spread evenly over the posting span; the middle one loses
        # the state file; the listener goes down once, between two kills.
        span = a.n * a.interval
        kills = [span * (j + 1) / (a.k + 1) for j in range(a.k)]
        wipe = (a.k - 1) // 2 if a.k else -1
        if a.k:
            after = kills[wipe] + a.down
            listener_kill = (after + (kills[wipe + 1] if wipe + 1 < a.k else span)) / 2
        else:
            listener_kill = span / 2
        start = time.monotonic()
        restart_at = listener_back_at = None
        kill_no, listener_done, issue = 0, False, 0
        # The dead slot dies a third into the posting, with work in hand if
        # it has any by then (waiting up to 20 s for some).
        dead_at = span / 3 if a.dead_slot else None
        while issue < a.n or restart_at is not None or listener_back_at is not None:
            now = time.monotonic() - start
            due = kill_no < len(kills) and restart_at is None and now >= kills[kill_no]
            if due and a.kill_on_dispatch and self.armed_at is None:
                # The next dispatch an agent sees fires the kill, so that it
                # falls between a hand-out and its acknowledgement.
                self.fired.clear()
                self.armed_at = now
            if due and (self.armed_at is None or self.fired.is_set() or now - self.armed_at > 5):
                fired = self.fired.is_set()
                self.armed_at = None
                self.kill_dispatcher()
                self.note(f"dispatcher {self.args.signal.name} #{kill_no + 1}"
                          + (" on a dispatch" if fired else ""))
                if kill_no == wipe:
                    for p in (self.state, self.state + ".tmp"):
                        if os.path.exists(p):
                            os.remove(p)
                    self.note("state file deleted")
                restart_at = now + a.down
                kill_no += 1
            if restart_at is not None and now >= restart_at:
                self.start_dispatcher()
                self.note("dispatcher restarted" + ("" if self.phase == "up" else " (not serving)"))
                restart_at = None
            if not listener_done and listener_back_at is None and now >= listener_kill:
                self.listeners[1].stop(self.args.signal)
                self.note(f"{SLOTS[1]} listener {self.args.signal.name}")
                listener_back_at = now + a.down
            if listener_back_at is not None and now >= listener_back_at:
                self.listeners[1] = self.start_listener(1)
                self.note(f"{SLOTS[1]} listener restarted")
                listener_back_at, listener_done = None, True
            if dead_at is not None and now >= dead_at:
                ag = self.agents[2]
                if ag.current is not None or now - dead_at > 20:
                    ag.die()
                    self.listeners[2].stop(signal.SIGKILL)
                    with ag.lock:
                        left = ([ag.current] if ag.current is not None else []) + list(ag.todo)
                    self.note(f"{DEAD_SLOT} dead for good (listener SIGKILL, agent ended), "
                              f"{len(left)} unfinished: " + " ".join(f"#{m.get('issue')}" for m in left))
                    dead_at = None
            if issue < a.n and now >= issue * a.interval:
                issue += 1
                self.post(issue)
            time.sleep(0.005)
        self.note(f"all {len(self.posted)} comments posted")

        # Settle: until every comment is delivered or refused and nothing
        # moves, or the settle time is up; then a calm wait, in which a late
        # sweep that hands something out again would show as a double.
        end = time.monotonic() + a.settle
        settled = False
        while time.monotonic() < end and not settled:
            settled = self.quiet() and self.all_accounted()
            if not settled:
                time.sleep(0.5)
        self.note("all delivered or refused, nothing at work" if settled
                  else f"settle time of {a.settle:g}s over")
        if settled:
            time.sleep(a.calm)
            self.note(f"after {a.calm:g}s more")
        self.report()

    def all_accounted(self):
        counted = [d for ag in self.agents for d in ag.counted()]
        delivered = {k for (k, _, _) in counted}
        delivered |= {("issue", m.get("repo"), m.get("issue"), m.get("intent")) for (_, _, m) in counted}
        try:
            refused = {c["issue"] for c in self.bot_comments() if c["kind"] == "refused"}
        except (OSError, ValueError):
            return False
        for cid, issue, _, _ in self.posted:
            if ("request", str(cid)) not in delivered and self.issue_key(issue) not in delivered \
                    and issue not in refused:
                return False
        return True

    def issue_key(self, issue):
        return ("issue", REPO, issue, f"chaos task {issue}")

    def bot_comments(self):
        out = []
        for c in self.all_comments():
            if (c.get("user") or {}).get("login") == USER:
                continue
            url = c.get("issue_url") or c.get("pull_request_url") or ""
            try:
                issue = int(url.rstrip("/").split("/")[-1])
            except ValueError:
                issue = 0
            out.append({"issue": issue, "kind": comment_kind(c.get("body", "")), "body": c.get("body", "")})
        return out

    # -- the result ------------------------------------------------------

    def report(self):
        a = self.args
        # A delivery names its comment by request id; one whose id is not a
        # comment posted here (or that has none) is matched by its issue and
        # intent, each issue having one comment.
        ids = {str(cid) for cid, _, _, _ in self.posted}
        by_key, foreign = {}, 0
        for ag in self.agents:
            for key, _, m in ag.counted():
                if key[0] == "request" and key[1] not in ids:
                    foreign += 1
                    key = ("issue", m.get("repo"), m.get("issue"), m.get("intent"))
                by_key.setdefault(key, []).append(ag.slot)
        comments = self.bot_comments()
        kinds_by_issue = {}
        for c in comments:
            kinds_by_issue.setdefault(c["issue"], []).append(c["kind"])
        classes = {"once": [], "refused": [], "lost": [], "doubled": []}
        unacked, double_acked, refused_and_run = [], [], []
        for cid, issue, _, phase in self.posted:
            got = by_key.get(("request", str(cid)), []) + by_key.get(self.issue_key(issue), [])
            kinds = kinds_by_issue.get(issue, [])
            label = f"{cid}(#{issue},{phase})"
            if len(got) == 1:
                classes["once"].append(label)
            elif len(got) > 1:
                classes["doubled"].append(f"{label}:{'+'.join(got)}")
            elif "refused" in kinds:
                classes["refused"].append(label)
            else:
                classes["lost"].append(label + ("q" if "queued" in kinds else ""))
            acks = sum(k in ("pick-up", "follow-up") for k in kinds)
            if got and acks == 0:
                unacked.append(label)
            if acks > 1:
                double_acked.append(label)
            if got and "refused" in kinds:
                refused_and_run.append(label)

        commit = self.args.commit or "unknown"
        print()
        print(f"chaos: N={a.n} K={a.k} signal={a.signal.name} interval={a.interval:g}s "
              f"work={a.work[0]:g}-{a.work[1]:g}s down={a.down:g}s settle<={a.settle:g}s seed={a.seed} commit={commit}")
        if not self.args.verbose:
            for t, what in self.events:
                print(f"  {t:7.1f}s {what}")
        print()
        print("| comment ids | count |")
        print("|---|---|")
        print(f"| delivered to exactly one agent once | {len(classes['once'])} |")
        print(f"| refused with a comment | {len(classes['refused'])} |")
        print(f"| lost (neither) | {len(classes['lost'])} |")
        print(f"| doubled (two agents, or twice) | {len(classes['doubled'])} |")
        print()
        kinds = {}
        for c in comments:
            kinds[c["kind"]] = kinds.get(c["kind"], 0) + 1
        print("dispatcher comments by kind: " + (", ".join(f"{k} {v}" for k, v in sorted(kinds.items())) or "none"))
        others = sorted({c["body"].splitlines()[0][:80] for c in comments if c["kind"] == "other"})
        for o in others[:5]:
            print(f"  other: {o}")
        posted_down = sum(1 for p in self.posted if p[3] != "up")
        print(f"comments posted while the dispatcher was down or starting: {posted_down}")
        if foreign:
            print(f"dispatches whose request id is no comment posted here (matched by issue): {foreign}")
        print(f"delivered without a pick-up or follow-up comment: {len(unacked)}; "
              f"with two or more: {len(double_acked)}; delivered and refused: {len(refused_and_run)}")
        print(f"dispatches that reached a busy agent: {sum(ag.overlaps for ag in self.agents)}; "
              f"stops: {sum(ag.stops for ag in self.agents)}; agent done: "
              f"{sum(ag.done_ok for ag in self.agents)} ok, "
              f"{sum(len(ag.done_refused) for ag in self.agents)} failed")
        for ag in self.agents:
            if ag.overlap_seen:
                print(f"  {ag.slot} got work while busy (time, busy with #, given #): "
                      + " ".join(f"{t:.1f}s:#{b}:#{g}" for t, b, g in ag.overlap_seen[:12]))
            for line in ag.done_refused[:3]:
                print(f"  {ag.slot} done failed: {line[0] if line else ''}")
        print(f"lost after a queued comment: {sum(x.endswith('q') for x in classes['lost'])}")
        for name in ("lost", "doubled"):
            if classes[name]:
                print(f"{name} (comment id(#issue,dispatcher when posted), q: queued): " + " ".join(classes[name]))
        if unacked:
            print("delivered without acknowledgement: " + " ".join(unacked[:40]))
        self.result = {k: len(v) for k, v in classes.items()}

    def stop(self):
        for ag in self.agents:
            ag.stop()
        # Last started first, so services withdraw from the relay while it runs.
        for p in reversed(self.procs):
            p.stop(signal.SIGTERM)
        if self.args.keep:
            print(f"chaos: kept {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def work_range(text):
    lo, _, hi = text.partition("-")
    lo, hi = float(lo), float(hi or lo)
    if lo < 0 or hi < lo:
        raise argparse.ArgumentTypeError("expected MIN-MAX seconds, MIN <= MAX")
    return (lo, hi)


def main():
    env = os.environ.get
    ap = argparse.ArgumentParser(description="Chaos run of the dispatcher on loopback.")
    ap.add_argument("build", help="build directory with fenno and fenno-sandbox")
    ap.add_argument("--quick", action="store_true", help="a smoke run: N=20, K=1 unless given")
    ap.add_argument("--n", type=int, default=None, help="comments to post (CHAOS_N, default 200)")
    ap.add_argument("--k", type=int, default=None, help="dispatcher SIGKILLs (CHAOS_K, default 4)")
    ap.add_argument("--interval", type=float, default=float(env("CHAOS_INTERVAL", "0.6")),
                    help="seconds between comments (CHAOS_INTERVAL)")
    ap.add_argument("--work", type=work_range, default=work_range(env("CHAOS_WORK", "0.3-1.3")),
                    help="MIN-MAX seconds an agent works on a request (CHAOS_WORK)")
    ap.add_argument("--signal", type=lambda v: signal.Signals["SIG" + v.upper().removeprefix("SIG")],
                    default=signal.SIGKILL, help="KILL (default) or TERM, a clean stop, for the stops")
    ap.add_argument("--kill-on-dispatch", action="store_true",
                    help="each dispatcher stop waits (up to 5 s) for the next dispatch an agent sees, and comes "
                         "right after it: between a hand-out and its acknowledgement")
    ap.add_argument("--down", type=float, default=float(env("CHAOS_DOWN", "3")),
                    help="seconds a killed process stays down (CHAOS_DOWN)")
    ap.add_argument("--settle", type=float, default=None,
                    help="longest wait after the last comment (CHAOS_SETTLE, default 90, 20 with --quick)")
    ap.add_argument("--calm", type=float, default=None,
                    help="seconds to wait on once all is delivered or refused, before the count (CHAOS_CALM; "
                         "default 65, so a periodic sweep of the dispatcher comes after the last request; "
                         "5 with --quick)")
    ap.add_argument("--seed", type=int, default=int(env("CHAOS_SEED", "0")) or int(time.time()) % 100000,
                    help="seed of the agents' work times (CHAOS_SEED; printed with the table)")
    ap.add_argument("--done-with-assignment", action="store_true",
                    help="agents pass the dispatch's assignment to `agent done`")
    ap.add_argument("--dead-slot", action="store_true",
                    help="a third slot whose listener and agent die for good a third into the run; the "
                         "dispatcher gets leases of 1s probes and 5s to lost")
    ap.add_argument("--dispatcher-arg", action="append", default=[], help="extra flag for dispatcher run")
    ap.add_argument("--commit", default=env("CHAOS_COMMIT", ""), help="commit id to print with the table")
    ap.add_argument("--keep", action="store_true", help="keep the work directory and its logs")
    ap.add_argument("--verbose", action="store_true", help="print the events as they happen")
    ap.add_argument("--strict", action="store_true", help="exit 1 when a comment is lost or doubled")
    args = ap.parse_args()
    if args.n is None:
        args.n = int(env("CHAOS_N", "20" if args.quick else "200"))
    if args.k is None:
        args.k = int(env("CHAOS_K", "1" if args.quick else "4"))
    if args.settle is None:
        args.settle = float(env("CHAOS_SETTLE", "20" if args.quick else "90"))
    if args.calm is None:
        args.calm = float(env("CHAOS_CALM", "5" if args.quick else "65"))
    if args.n < 1 or args.k < 0 or args.interval <= 0:
        ap.error("need N >= 1, K >= 0 and an interval above 0")

    def interrupt(*_):
        raise Stopped()

    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)
    # A hard bound on the whole run, whatever happens.
    budget = args.n * args.interval + args.k * (args.down + 20) + args.settle + args.calm + 120
    signal.signal(signal.SIGALRM, interrupt)
    signal.alarm(int(budget))
    run = None
    status = 0
    try:
        random.seed(args.seed)
        run = Run(args)
        run.main()
        r = run.result
        if args.strict and (r["lost"] or r["doubled"]):
            status = 1
    except Stopped:
        print("chaos: stopped before the count (interrupted or over the time bound)", file=sys.stderr)
        status = 130
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if run is not None:
            run.stop()
    return status


if __name__ == "__main__":
    sys.exit(main())
