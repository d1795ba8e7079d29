#!/usr/bin/env python3
"""Chaos run on loopback: does every /claude request reach exactly one agent?

Starts the sandbox (relay and Forgejo), a dispatcher, two slot listeners and
two scripted agents (threads that follow each listener's log and run
`fenno agent done` a moment after each dispatch). Posts N comments, each on
its own issue, one every INTERVAL seconds, while the dispatcher is SIGKILLed
K times and restarted with the same state file (once with the file deleted)
and one listener is SIGKILLed and restarted. Then waits, bounded, for the
work to drain and counts per comment (issue): delivered to exactly one agent
once, refused with a comment, lost, doubled.

Everything listens on 127.0.0.1; every wait is bounded; the run stops by
itself and stops every process it started (by PID).

  bench/chaos.py BUILD_DIR [--n 200] [--k 4] [--interval 0.6] [--work 0.8]
"""
import argparse
import json
import os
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
import urllib.request

REPO = "pelmark/fenno"
SLOTS = ["fenno-slot-1", "fenno-slot-2"]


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


class Proc:
    """A child we started; stopped only by its PID."""

    def __init__(self, args, log, env=None, cwd=None):
        self.log = log
        self.f = open(log, "ab")
        self.p = subprocess.Popen(args, stdout=self.f, stderr=subprocess.STDOUT, env=env, cwd=cwd)

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self, sig=signal.SIGKILL):
        if self.p.poll() is None:
            self.p.send_signal(sig)
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.f.close()


class Agent(threading.Thread):
    """Follows a listener's log; each dispatch is work that ends with `agent done`."""

    def __init__(self, run, slot, log, listener_url):
        super().__init__(daemon=True)
        self.run_ = run
        self.slot = slot
        self.log = log
        self.listener_url = listener_url
        self.deliveries = []  # (issue, request, assignment, intent)
        self.busy_until = 0.0
        self.stopped = threading.Event()
        self.work = []  # dispatches in hand, oldest first
        self.lock = threading.Lock()
        self.done_failures = 0

    def run(self):
        pos = 0
        buf = b""
        while not self.stopped.is_set():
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
            with self.lock:
                due = bool(self.work) and time.monotonic() >= self.busy_until
            if due:
                self.finish()
            time.sleep(0.05)

    def handle(self, line):
        if not line.startswith("WAKEUP "):
            return
        try:
            m = json.loads(line[len("WAKEUP "):])
        except ValueError:
            return
        if m.get("event") == "dispatch":
            with self.lock:
                self.deliveries.append((m.get("issue"), m.get("request"), m.get("assignment"), m.get("intent")))
                # A new assignment is more work; a follow-up joins the one in hand.
                a = m.get("assignment")
                if a is None or all(w.get("assignment") != a for w in self.work):
                    self.work.append(m)
                    if len(self.work) == 1:
                        self.busy_until = time.monotonic() + self.run_.args.work
        elif m.get("event") == "stop":
            with self.lock:
                a = m.get("assignment")
                self.work = [w for w in self.work if a is None or w.get("assignment") != a]

    def finish(self):
        with self.lock:
            item = self.work[0]
        cmd = [self.run_.fenno, "agent", "done", "--slot", self.slot, "--dispatcher-url", self.run_.dispatcher_url,
               "--listener-url", self.listener_url, "--retry-for", "60s"]
        if item.get("assignment"):
            cmd += ["--assignment", str(item["assignment"])]
        r = subprocess.run(cmd, capture_output=True, timeout=90)
        with self.lock:
            if r.returncode != 0:
                self.done_failures += 1
            if self.work and self.work[0] is item:
                self.work.pop(0)
            if self.work:
                self.busy_until = time.monotonic() + self.run_.args.work


class Run:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.fenno = os.path.join(self.build, "fenno")
        self.sandbox = os.path.join(self.build, "fenno-sandbox")
        self.work = tempfile.mkdtemp(prefix="fenno-chaos-")
        self.procs = []
        self.events = []

    def note(self, what):
        self.events.append((round(time.monotonic() - self.t0, 1), what))

    def start_sandbox(self):
        users = ["alice-token=alice", "dispatcher-token=fenno-bot"] + [f"token-{s}={s}-bot" for s in SLOTS]
        cmd = [self.sandbox, "serve", "--cert-file", os.path.join(self.work, "cert.pem")]
        for u in users:
            cmd += ["--user", u]
        self.sb = Proc(cmd, os.path.join(self.work, "sandbox.log"))
        self.procs.append(self.sb)
        if not wait_for(lambda: "forgejo listening on" in self.sb.text(), 10):
            raise SystemExit("sandbox did not start:\n" + self.sb.text())
        t = self.sb.text()
        self.relay = re.search(r"relay listening on (\S+)", t).group(1)
        self.forgejo = re.search(r"forgejo listening on (\S+)", t).group(1)
        self.env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.work, "cert.pem"))
        self.ctx = ssl.create_default_context(cafile=os.path.join(self.work, "cert.pem"))

    def start_listener(self, i):
        slot = SLOTS[i]
        d = os.path.join(self.work, slot)
        os.makedirs(d, exist_ok=True)
        p = Proc([self.fenno, "agent", "wakeup", "--relay", self.relay, "--branch", "chaos-" + slot, "--port",
                  str(self.lports[i]), "--slot", slot, "--url", f"http://127.0.0.1:{self.lports[i]}/wakeup",
                  "--log-file", os.path.join(self.work, slot + ".log")],
                 os.path.join(self.work, slot + ".err"), env=self.env, cwd=d)
        self.procs.append(p)
        if not wait_for(lambda: "wakeup listener ready" in p.text(), 10):
            raise SystemExit("listener did not start:\n" + p.text())
        return p

    def start_dispatcher(self):
        cmd = [self.fenno, "dispatcher", "run", "--repo", REPO, "--relay", self.relay, "--port", str(self.dport),
               "--url", self.dispatcher_url, "--forgejo-url", self.forgejo, "--forgejo-token", "dispatcher-token",
               "--state-file", self.state]
        for i, s in enumerate(SLOTS):
            cmd += ["--slot", f"{s}=http://127.0.0.1:{self.lports[i]}", "--slot-token", f"{s}=token-{s}"]
        cmd += self.args.dispatcher_arg
        p = Proc(cmd, os.path.join(self.work, "dispatcher.log"), env=self.env)
        self.procs.append(p)
        start = len(p.text())
        wait_for(lambda: "dispatcher: listening on" in p.text()[start:] or p.p.poll() is not None, 15)
        return p

    def comment(self, issue):
        body = json.dumps({"body": f"/claude chaos task {issue}"}).encode()
        req = urllib.request.Request(f"{self.forgejo}/api/v1/repos/{REPO}/issues/{issue}/comments", body,
                                     {"Authorization": "token alice-token", "Content-Type": "application/json"})
        urllib.request.urlopen(req, context=self.ctx, timeout=10).read()

    def all_comments(self):
        out, page = [], 1
        while page < 1000:
            url = (f"{self.forgejo}/api/v1/repos/{REPO}/issues/comments?since=2000-01-01T00%3A00%3A00Z"
                   f"&page={page}&limit=50")
            req = urllib.request.Request(url, headers={"Authorization": "token dispatcher-token"})
            items = json.loads(urllib.request.urlopen(req, context=self.ctx, timeout=10).read())
            out += items
            if len(items) < 50:
                break
            page += 1
        return out

    def queue_empty_and_idle(self):
        try:
            q = json.loads(urllib.request.urlopen(self.dispatcher_url + "/queue", timeout=5).read())
            s = json.loads(urllib.request.urlopen(self.dispatcher_url + "/slots", timeout=5).read())
        except Exception:
            return False
        slots = s.get("slots", s) if isinstance(s, dict) else {}
        busy = [v for v in slots.values() if isinstance(v, dict) and v.get("status") == "busy"]
        return not q and not busy and all(not a.work for a in self.agents)

    def main(self):
        a = self.args
        self.t0 = time.monotonic()
        self.start_sandbox()
        self.lports = [free_port(), free_port()]
        self.dport = free_port()
        self.dispatcher_url = f"http://127.0.0.1:{self.dport}"
        self.state = os.path.join(self.work, "state.json")
        self.listeners = [self.start_listener(i) for i in range(2)]
        self.agents = [Agent(self, SLOTS[i], os.path.join(self.work, SLOTS[i] + ".log"),
                             f"http://127.0.0.1:{self.lports[i]}") for i in range(2)]
        for ag in self.agents:
            ag.start()
        self.disp = self.start_dispatcher()

        span = a.n * a.interval
        kills = [span * (j + 1) / (a.k + 1) for j in range(a.k)]
        wipe = a.k // 2  # which restart loses its state file
        listener_kill = span * 0.5 + a.interval / 2
        down = a.down
        posted = 0
        start = time.monotonic()
        pending_restart = None
        listener_restart = None
        kill_no = 0
        up_since = -down
        while posted < a.n:
            now = time.monotonic() - start
            if kill_no < len(kills) and now >= max(kills[kill_no], up_since + down) and pending_restart is None:
                self.disp.kill(signal.SIGKILL)
                self.note(f"dispatcher SIGKILL #{kill_no + 1}")
                if kill_no == wipe:
                    for p in (self.state, self.state + ".tmp"):
                        if os.path.exists(p):
                            os.remove(p)
                    self.note("state file deleted")
                pending_restart = now + down
                kill_no += 1
            if pending_restart is not None and now >= pending_restart:
                self.disp = self.start_dispatcher()
                self.note("dispatcher restarted")
                pending_restart = None
                up_since = time.monotonic() - start
            if listener_restart is None and now >= listener_kill:
                self.listeners[1].kill(signal.SIGKILL)
                self.note("listener 2 SIGKILL")
                listener_restart = now + down
            if listener_restart is not None and listener_restart > 0 and now >= listener_restart:
                self.listeners[1] = self.start_listener(1)
                self.note("listener 2 restarted")
                listener_restart = -1
            if now >= posted * a.interval:
                posted += 1
                try:
                    self.comment(posted)
                except Exception as e:  # Forgejo itself never goes down here
                    self.note(f"comment {posted} failed: {e}")
            time.sleep(0.01)
        if pending_restart is not None:
            time.sleep(max(0.0, pending_restart - (time.monotonic() - start)))
            self.disp = self.start_dispatcher()
            self.note("dispatcher restarted")
        if listener_restart is not None and listener_restart > 0:
            self.listeners[1] = self.start_listener(1)
            self.note("listener 2 restarted")
        self.note("all comments posted")
        drained = wait_for(self.queue_empty_and_idle, a.drain, step=0.5)
        time.sleep(2)
        self.note("drained" if drained else "drain wait ended")
        self.report()

    def report(self):
        a = self.args
        delivered = {}
        for ag in self.agents:
            for (issue, _req, _asg, _intent) in ag.deliveries:
                if isinstance(issue, int):
                    delivered.setdefault(issue, []).append(ag.slot)
        refusals = {}
        for c in self.all_comments():
            login = (c.get("user") or {}).get("login", "")
            if login == "alice":
                continue
            n = int((c.get("issue_url") or c.get("pull_request_url") or "0").rstrip("/").split("/")[-1] or 0)
            body = c.get("body", "")
            if "queue is full" in body or "late" in body or "post it again" in body.lower():
                refusals[n] = refusals.get(n, 0) + 1
        once = refused = lost = doubled = 0
        lost_ids, doubled_ids = [], []
        for i in range(1, a.n + 1):
            d = delivered.get(i, [])
            if len(d) == 1:
                once += 1
            elif len(d) > 1:
                doubled += 1
                doubled_ids.append(i)
            elif refusals.get(i):
                refused += 1
            else:
                lost += 1
                lost_ids.append(i)
        print(f"chaos: N={a.n} K={a.k} interval={a.interval}s work={a.work}s down={a.down}s")
        for t, what in self.events:
            print(f"  {t:7.1f}s {what}")
        print("| delivered once | refused with a comment | lost | doubled |")
        print("|---|---|---|---|")
        print(f"| {once} | {refused} | {lost} | {doubled} |")
        if lost_ids:
            print("lost:", " ".join(map(str, lost_ids)))
        if doubled_ids:
            print("doubled:", " ".join(map(str, doubled_ids)))
        print("agent done failures:", sum(ag.done_failures for ag in self.agents))
        self.result = (once, refused, lost, doubled)

    def stop(self):
        for ag in getattr(self, "agents", []):
            ag.stopped.set()
        for p in self.procs:
            p.kill(signal.SIGTERM)
        if self.args.keep:
            print("kept", self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--k", type=int, default=4)
    ap.add_argument("--interval", type=float, default=0.6)
    ap.add_argument("--work", type=float, default=0.8)
    ap.add_argument("--down", type=float, default=3.0, help="seconds a killed process stays down")
    ap.add_argument("--drain", type=float, default=120.0, help="longest wait for the work to drain")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--dispatcher-arg", action="append", default=[], help="extra flag for dispatcher run")
    args = ap.parse_args()
    run = Run(args)
    # A hard bound on the whole run, whatever happens.
    budget = args.n * args.interval + args.drain + 120
    timer = threading.Timer(budget, lambda: os.kill(os.getpid(), signal.SIGTERM))
    timer.daemon = True
    timer.start()
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        run.main()
    except KeyboardInterrupt:
        print("chaos: stopped at the time bound", file=sys.stderr)
    finally:
        run.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
