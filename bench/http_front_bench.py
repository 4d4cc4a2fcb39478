#!/usr/bin/env python3
"""Browser mode's HTTP front, one build against another (say the build before a change of the
front and the build after), both running at once and measured in turns so a busy spell on the
machine falls on both alike:

1. A call that does nothing (an operation the bridge does not know: the envelope is read, the
   call goes through the bridge's pool and its refusal comes back), 2,000 on one kept-alive
   connection: p50 and p99.
2. PatientService.GetPatients of 10,000 patients (about 2.1 MB), asked as a browser asks
   (Accept-Encoding, Origin, Sec-Fetch-Site), 20 times: the median.

Each build signs in to the reference cloud service once (so the records' operations answer),
then its store gets 10,000 patients while it is stopped.

Usage: http_front_bench.py BASELINE/dosarin CANDIDATE/dosarin PATH/TO/dosarin-cloud
"""
import http.client, json, os, re, shutil, sqlite3, statistics, subprocess, sys, tempfile, time

baseline, candidate, cloud_bin = (os.path.abspath(p) for p in sys.argv[1:4])
root = tempfile.mkdtemp()
procs = []


def wait_line(proc, pattern, limit=60):
    end = time.time() + limit
    while time.time() < end:
        line = proc.stdout.readline()
        if not line:
            break
        m = re.search(pattern, line)
        if m:
            return m
    raise SystemExit(f"no line matching {pattern}")


cloud = subprocess.Popen([cloud_bin, "--host", "127.0.0.1", "--port", "0", "--data",
                          os.path.join(root, "cloud.db")], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
procs.append(cloud)
cloud_url = wait_line(cloud, r"listening on (http://127\.0\.0\.1:\d+)").group(1)


class Instance:
    def __init__(self, binary, name):
        self.binary, self.name = binary, name
        self.home = os.path.join(root, name)
        self.work = os.path.join(self.home, "run")
        os.makedirs(self.work)
        with open(os.path.join(self.work, "config.json"), "w") as f:
            json.dump({"api_url": cloud_url + "/api", "probe_url": cloud_url + "/"}, f)
        self.env = dict(os.environ, HOME=self.home, ASAN_OPTIONS="detect_leaks=0",
                        DOSARIN_ALARM_CHECK_MS="3600000", DOSARIN_AUTOSYNC_FIRST_MS="3600000")

    def start(self):
        self.proc = subprocess.Popen([self.binary, "--serve"], cwd=self.work, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(self.proc)
        m = wait_line(self.proc, r"127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)")
        self.port, self.token = int(m.group(1)), m.group(2)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait()

    def call(self, name, args=(), browser=False):
        headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"}
        if browser:
            headers.update({"Accept-Encoding": "gzip, deflate, br",
                            "Origin": f"http://127.0.0.1:{self.port}",
                            "Sec-Fetch-Site": "same-origin"})
        body = json.dumps({"name": name, "args": list(args)})
        t = time.perf_counter()
        self.conn.request("POST", "/bridge/call", body, headers)
        data = self.conn.getresponse().read()
        return time.perf_counter() - t, data


instances = [Instance(baseline, "baseline"), Instance(candidate, "candidate")]
for i in instances:
    i.start()
    _, answer = i.call("AuthService.Login", ["demo@pharmacy.test", "DEMO-APP-2026"])
    assert b'"result"' in answer, answer[:200]
    i.stop()
    db = sqlite3.connect(os.path.join(i.home, ".dosarin", "dosarin.db"))
    db.execute("DELETE FROM reminders")
    db.executemany(
        "INSERT INTO patients (first_name, last_name, phone, phone_hash, address) "
        "VALUES (?,?,?,?,?)",
        [(f"Name{n}", f"Surname{n}", "024*****67", f"bench-{n}", "12 Market Street, Accra")
         for n in range(10000 - db.execute("SELECT COUNT(*) FROM patients").fetchone()[0])])
    db.commit()
    db.close()
    i.start()

for i in instances:  # warm-up
    for _ in range(100):
        i.call("Bench.Nothing")
noop = {i.name: [] for i in instances}
for _ in range(2000):
    for i in instances:
        noop[i.name].append(i.call("Bench.Nothing")[0] * 1000)
big = {i.name: [] for i in instances}
size = len(instances[0].call("PatientService.GetPatients", browser=True)[1])
for _ in range(20):
    for i in instances:
        big[i.name].append(i.call("PatientService.GetPatients", browser=True)[0] * 1000)


def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


for i in instances:
    print(f"{i.name}: no-op call p50 {p(noop[i.name], 0.5):.3f} ms, p99 "
          f"{p(noop[i.name], 0.99):.3f} ms; GetPatients of 10,000 ({size / 1e6:.1f} MB) as a "
          f"browser asks: median {statistics.median(big[i.name]):.1f} ms")
b, c = instances[0].name, instances[1].name
print(f"candidate / baseline: no-op p50 {p(noop[c], 0.5) / p(noop[b], 0.5):.2f}x, p99 "
      f"{p(noop[c], 0.99) / p(noop[b], 0.99):.2f}x, GetPatients "
      f"{statistics.median(big[c]) / statistics.median(big[b]):.2f}x")
for i in instances:
    i.stop()
cloud.terminate()
cloud.wait()
shutil.rmtree(root)
