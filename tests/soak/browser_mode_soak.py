#!/usr/bin/env python3
"""Browser mode under a long mixed load, for the thread-sanitizer build.

Starts the reference cloud service and `dosarin --serve` on a fresh data directory, signs
in with the demo account, then runs client threads of mixed calls (add, search, register
with a prescription, toggle, add and delete reminders, reveal a phone, synchronise) for a
while, with the alarm scheduler checking every half second, the automatic synchronisation
looking every two seconds and one client reading the event stream. Then it checks:

- no thread-sanitizer report and no "database is locked" in either process's standard
  error, and no "database is locked" in any answer; no call failed that should not have;
- every registration is whole (its medications and reminders all there) or absent, and a
  failed one left nothing behind; added patients are there, deleted reminders are not;
- the counts agree: GetPatientCount with the patients listed, GetActiveReminderCount with
  the active reminders listed, nothing waits to be uploaded after a last synchronisation,
  and, on the stopped store, no medication or reminder without its patient;
- both processes end with status 0 on SIGTERM.

Usage: browser_mode_soak.py PATH/TO/dosarin PATH/TO/dosarin-cloud [--seconds 60] [--threads 8]
                            [--keep]
Exit status 0 when every check holds; the processes' logs stay in the printed folder on
failure (and with --keep).
"""
import argparse
import http.client
import http.server
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO_EMAIL = "demo@pharmacy.test"
DEMO_APP_CODE = "DEMO-APP-2026"
with open(os.path.join(ROOT, "cloud", "demo-accounts.json")) as f:
    SECURITY_CODE = next(a["security_code"] for a in json.load(f)["accounts"]
                         if a["email"] == DEMO_EMAIL)

problems = []
problems_lock = threading.Lock()


def problem(text):
    with problems_lock:
        if len(problems) < 200:
            problems.append(text)


class ProbeHandler(http.server.BaseHTTPRequestHandler):
    """The connectivity probe's target: 200 to everything."""

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_HEAD

    def log_message(self, *args):
        pass


def start(label, argv, work, env, pattern):
    """Starts a process with its standard error in <work>/<label>.log; waits for the line
    on standard output that matches pattern and returns (process, match)."""
    err = open(os.path.join(work, f"{label}.log"), "wb")
    proc = subprocess.Popen(argv, cwd=work, env=env, stdout=subprocess.PIPE, stderr=err,
                            text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        m = re.search(pattern, line)
        if m:
            return proc, m
    proc.kill()
    raise SystemExit(f"{label} did not start; see {work}/{label}.log")


def stop(proc, label):
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
        problem(f"{label} did not end within 60 s of SIGTERM")
    if code != 0:
        problem(f"{label} ended with status {code}")


class Client:
    """One keep-alive connection to the bridge, as a client that is not a browser talks to
    it: the token as a bearer token, a JSON body, no Origin header."""

    def __init__(self, port, token):
        self.port, self.token, self.conn = port, token, None

    def call(self, name, *args):
        body = json.dumps({"name": name, "args": list(args)})
        headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"}
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
                self.conn.request("POST", "/bridge/call", body, headers)
                answer = self.conn.getresponse()
                text = answer.read().decode()
                break
            except (OSError, http.client.HTTPException) as e:
                self.conn = None
                if attempt == 1:
                    problem(f"{name}: connection failed: {e!r}")
                    return None, f"connection failed: {e!r}"
        if "database is locked" in text:
            problem(f"{name}: answer mentions database is locked: {text[:300]}")
        try:
            data = json.loads(text)
        except ValueError:
            problem(f"{name}: status {answer.status}, not JSON: {text[:300]}")
            return None, "not JSON"
        if answer.status != 200 or "error" in data:
            return None, data.get("error", f"status {answer.status}")
        return data.get("result"), None

    def must(self, name, *args):
        result, error = self.call(name, *args)
        if error is not None:
            problem(f"{name} failed: {error}")
        return result


# Five wrong security codes in a row lock every reveal out for a minute. Wrong codes go one
# at a time, at most three since the last right code; while any is counted, the right code
# that resets the count goes under the same lock, so the back-end never sees five in a row.
WRONG_CODES_BEFORE_A_RIGHT_ONE = 3
wrong_codes = {"since_right": 0}
wrong_codes_lock = threading.Lock()


class Worker(threading.Thread):
    # (operation, weight)
    MIX = [("save", 4), ("search", 3), ("register", 4), ("toggle", 3), ("remind", 1),
           ("delete", 2), ("reveal", 3), ("sync", 1)]

    def __init__(self, index, port, token, deadline):
        super().__init__(name=f"worker{index}")
        self.index, self.deadline = index, deadline
        self.client = Client(port, token)
        self.rng = random.Random(1000 + index)
        self.serial = 0
        self.saved = {}        # id -> phone, still there
        self.registered = {}   # id -> (name, medications, reminders), still there
        self.reminders = []    # ids of the reminders this worker added, still there
        self.gone = []         # ids of reminders deleted
        self.failed_names = []
        self.calls = Counter()

    def phone(self):
        # A Nigerian mobile as typed at the counter; the back-end keeps it as +234...
        self.serial += 1
        return f"080{self.index}{self.serial:07d}"

    def run(self):
        ops, weights = zip(*self.MIX)
        while time.monotonic() < self.deadline:
            op = self.rng.choices(ops, weights)[0]
            self.calls[op] += 1
            getattr(self, op)()

    def save(self):
        # A patient without caregiver or prescription, as the page's form can add one.
        phone = self.phone()
        r = self.client.must("PatientService.CreateFullPatient", {
            "name": f"Soak{self.index} Saved{self.serial}", "phone_number": phone,
            "gender": "female", "caregiver": None, "medication": None})
        if r is not None:
            self.saved[int(r["patient"]["id"])] = "+234" + phone[1:]

    def search(self):
        _, error = self.client.call("PatientService.SearchPatients", f"Soak{self.index}")
        if error is not None:
            problem(f"SearchPatients failed: {error}")

    def register(self):
        rng = self.rng
        name = f"Reg{self.index}n{self.serial} Patient"
        items, reminders = [], 0
        for k in range(rng.randint(1, 3)):
            duration = rng.choice([0, 1, 2, 5, 7, 14, 30])
            reminders += 1 + (duration > 0)
            items.append({"medication_name": f"Drug{k}", "dose": "500mg", "frequency": "BD",
                          "duration": duration, "is_refillable": rng.random() < 0.5,
                          "quantity": 10, "form_type": "tablet", "start_date": "2026-12-01"})
        r, error = self.client.call("PatientService.CreateFullPatient", {
            "name": name, "phone_number": self.phone(), "gender": "female",
            "caregiver": {"name": "Ama Care", "phone_number": "08021111111", "gender": "female",
                          "relationship": "sister"},
            "medication": {"prescribed_by": "Dr Soak", "items": items, "interactions": []}})
        if error is not None:
            problem(f"CreateFullPatient failed: {error}")
            self.failed_names.append(name)
        else:
            self.registered[int(r["patient"]["id"])] = (name, len(items), reminders)

    def toggle(self):
        if not self.registered:
            return
        pid = self.rng.choice(list(self.registered))
        rows = self.client.must("ReminderService.GetRemindersByPatient", pid) or []
        if rows:
            self.client.must("ReminderService.ToggleReminder", self.rng.choice(rows)["id"])

    def remind(self):
        # A one-time reminder already due, so the scheduler has work on every check.
        if not self.saved:
            return
        pid = self.rng.choice(list(self.saved))
        r = self.client.must("ReminderService.SaveReminder", {
            "id": 0, "patient_id": pid, "title": "Call back", "reminder_time": "00:00",
            "repeat_pattern": "once", "is_active": True})
        if r is not None:
            self.reminders.append(r["id"])

    def delete(self):
        if not self.reminders:
            return
        rid = self.reminders.pop(self.rng.randrange(len(self.reminders)))
        _, error = self.client.call("ReminderService.DeleteReminder", rid)
        if error is not None:
            problem(f"DeleteReminder failed: {error}")
            return
        self.gone.append(rid)

    def reveal(self):
        if not self.saved:
            return
        pid = self.rng.choice(list(self.saved))
        wrong = self.rng.random() < 0.2
        with wrong_codes_lock:
            if wrong and wrong_codes["since_right"] < WRONG_CODES_BEFORE_A_RIGHT_ONE:
                wrong_codes["since_right"] += 1
                r, error = self.client.call("PatientService.RevealPhone", pid, "0000")
                if error is None:
                    problem("RevealPhone accepted a wrong security code")
                return
            reset = wrong_codes["since_right"] > 0
            if reset:
                r = self.client.must("PatientService.RevealPhone", pid, SECURITY_CODE)
                if r is not None:
                    wrong_codes["since_right"] = 0
        if not reset:
            r = self.client.must("PatientService.RevealPhone", pid, SECURITY_CODE)
        if r is not None and r != self.saved[pid]:
            problem(f"RevealPhone gave {r!r} for patient {pid}, saved {self.saved[pid]!r}")

    def sync(self):
        r = self.client.must("SyncService.SyncToCloud")
        if r is None:
            return
        if r["last_status"] == "success":
            self.calls["sync done"] += 1
        elif r["is_syncing"]:
            self.calls["sync busy"] += 1
        else:
            problem(f"SyncToCloud: {r['message']}")


class EventReader(threading.Thread):
    """Reads the event stream and counts the events by name."""

    def __init__(self, port, token):
        super().__init__(name="events", daemon=True)
        self.port, self.token, self.counts = port, token, Counter()

    def run(self):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=None)
            conn.request("GET", "/bridge/events", headers={"Authorization": f"Bearer {self.token}"})
            answer = conn.getresponse()
            while True:
                line = answer.readline()
                if not line:
                    return
                m = re.match(rb"event: (\S+)", line)
                if m:
                    self.counts[m.group(1).decode()] += 1
        except (OSError, http.client.HTTPException):
            return


def final_checks(client, workers):
    # A last synchronisation; a look of the automatic one may be under way.
    for _ in range(20):
        pending = client.must("SyncService.GetPendingUploads") or {}
        if sum(pending.values()) == 0:
            break
        status = client.must("SyncService.SyncToCloud") or {}
        if status.get("is_syncing"):
            time.sleep(1)
        elif status.get("last_status") != "success":
            problem(f"last SyncToCloud: {status.get('message')}")
    else:
        problem(f"records still wait to be uploaded after the last synchronisations: {pending}")

    patients = client.must("PatientService.GetPatients") or []
    count = client.must("PatientService.GetPatientCount")
    if count != len(patients):
        problem(f"GetPatientCount {count}, GetPatients lists {len(patients)}")
    # The alarm check keeps switching off one-time reminders that ring, so the count is
    # compared with a list read between two equal counts.
    for _ in range(20):
        before = client.must("ReminderService.GetActiveReminderCount")
        reminders = client.must("ReminderService.GetReminders") or []
        active = client.must("ReminderService.GetActiveReminderCount")
        if before == active:
            break
    listed = sum(1 for r in reminders if r["is_active"])
    if active != listed:
        problem(f"GetActiveReminderCount {active}, active reminders listed {listed}")
    ids = {p["id"] for p in patients}

    for w in workers:
        for pid, (name, medications, expected) in w.registered.items():
            meds = client.must("MedicationService.GetMedicationsByPatient", pid) or []
            rems = client.must("ReminderService.GetRemindersByPatient", pid) or []
            if pid not in ids or len(meds) != medications or len(rems) != expected:
                problem(f"registration {name} (id {pid}) not whole: listed {pid in ids}, "
                        f"{len(meds)}/{medications} medications, {len(rems)}/{expected} reminders")
        for pid in w.saved:
            if pid not in ids:
                problem(f"saved patient {pid} is missing")
        reminder_ids = {r["id"] for r in reminders}
        for rid in w.gone:
            if rid in reminder_ids:
                problem(f"deleted reminder {rid} is still listed")
        for rid in w.reminders:
            if rid not in reminder_ids:
                problem(f"reminder {rid} is missing")
        for name in w.failed_names:
            first = name.split()[0]
            found = client.must("PatientService.SearchPatients", first) or []
            if any(p["first_name"] == first for p in found):
                problem(f"failed registration {name} left a patient behind")
    return len(patients)


def store_checks(store, listed):
    db = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
    (patients,) = db.execute("SELECT COUNT(*) FROM patients").fetchone()
    if patients != listed:
        problem(f"the stopped store holds {patients} patients, the last listing {listed}")
    for table in ("medications", "reminders"):
        (orphans,) = db.execute(
            f"SELECT COUNT(*) FROM {table} WHERE patient_id != 0 AND patient_id NOT IN "
            "(SELECT id FROM patients)").fetchone()
        if orphans:
            problem(f"{orphans} {table} rows without their patient")
    (orphans,) = db.execute(
        "SELECT COUNT(*) FROM reminders WHERE medication_id != 0 AND medication_id NOT IN "
        "(SELECT id FROM medications)").fetchone()
    if orphans:
        problem(f"{orphans} reminders without their medication")
    db.close()


def log_checks(path, label):
    with open(path, errors="replace") as f:
        text = f.read()
    if "ThreadSanitizer" in text:
        problem(f"{label}: thread-sanitizer report in its standard error")
    if "database is locked" in text:
        problem(f"{label}: \"database is locked\" in its standard error")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("cloud")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--keep", action="store_true", help="keep the logs and stores")
    opts = parser.parse_args()

    work = tempfile.mkdtemp(prefix="dosarin-soak-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    probe = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ProbeHandler)
    threading.Thread(target=probe.serve_forever, daemon=True).start()

    cloud, m = start("cloud", [os.path.abspath(opts.cloud), "--port", "0", "--accounts",
                               os.path.join(ROOT, "cloud", "demo-accounts.json"),
                               "--data", os.path.join(work, "cloud.db")],
                     work, dict(os.environ), r"listening on (http://127\.0\.0\.1:\d+)")
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"api_url": m.group(1) + "/api",
                   "probe_url": f"http://127.0.0.1:{probe.server_address[1]}/"}, f)
    env = dict(os.environ, HOME=home, DOSARIN_ALARM_CHECK_MS="500",
               DOSARIN_AUTOSYNC_FIRST_MS="1000", DOSARIN_AUTOSYNC_PERIOD_MS="2000")
    app, m = start("app", [os.path.abspath(opts.app), "--serve", "--port", "0"], work, env,
                   r"127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)")
    port, token = int(m.group(1)), m.group(2)

    client = Client(port, token)
    session = client.must("AuthService.Login", DEMO_EMAIL, DEMO_APP_CODE)
    if not session:
        stop(app, "dosarin")
        stop(cloud, "dosarin-cloud")
        raise SystemExit(f"sign-in failed: {problems}; logs in {work}")
    events = EventReader(port, token)
    events.start()

    started = time.monotonic()
    workers = [Worker(i, port, token, started + opts.seconds) for i in range(opts.threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.monotonic() - started

    listed = final_checks(client, workers)
    stop(app, "dosarin")
    stop(cloud, "dosarin-cloud")
    probe.shutdown()
    store_checks(os.path.join(home, ".dosarin", "dosarin.db"), listed)
    log_checks(os.path.join(work, "app.log"), "dosarin")
    log_checks(os.path.join(work, "cloud.log"), "dosarin-cloud")

    calls = sum((w.calls for w in workers), Counter())
    registered = sum(len(w.registered) for w in workers)
    print(f"soak: {opts.threads} threads for {elapsed:.0f} s: "
          + ", ".join(f"{k} {v}" for k, v in sorted(calls.items()))
          + f"; {registered} registrations kept, {listed} patients at the end; events seen: "
          + (", ".join(f"{k} {v}" for k, v in sorted(events.counts.items())) or "none"))
    if events.counts["reminder:alarm"] == 0:
        problem("the alarm scheduler raised no alarm during the soak")
    if problems:
        print(f"soak FAILED ({len(problems)} problem(s)); logs in {work}")
        for p in problems:
            print("  " + p)
        return 1
    if opts.keep:
        print(f"logs and stores kept in {work}")
    else:
        shutil.rmtree(work)
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
