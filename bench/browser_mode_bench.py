#!/usr/bin/env python3
"""Browser mode under load, against the same server without it.

1. Slow headers: the median time of a call (PatientService.GetPatientCount) alone, then while
   200 connections trickle header bytes (one byte a second each, reconnecting when dropped,
   from a process of their own).
2. Compression: PatientService.GetPatients of 10,000 patients, asked as a browser asks
   (Accept-Encoding: gzip, deflate, br) and as curl asks (no Accept-Encoding).

Usage: browser_mode_bench.py PATH/TO/dosarin
"""
import json, os, re, shutil, socket, sqlite3, statistics, subprocess, sys, tempfile, time

binary = os.path.abspath(sys.argv[1])
home = tempfile.mkdtemp()
work = os.path.join(home, "run")
os.makedirs(work)
with open(os.path.join(work, "config.json"), "w") as f:
    json.dump({"api_url": "http://127.0.0.1:9/api", "probe_url": "http://127.0.0.1:9/"}, f)
env = dict(os.environ, HOME=home, ASAN_OPTIONS="detect_leaks=0")


def start():
    proc = subprocess.Popen([binary, "--serve"], cwd=work, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    m = re.search(r"127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", line)
    return proc, int(m.group(1)), m.group(2)


def call(port, token, name, accept=None):
    body = json.dumps({"name": name, "args": []}).encode()
    s = socket.create_connection(("127.0.0.1", port))
    head = (f"POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer "
            f"{token}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n")
    if accept:
        head += f"Accept-Encoding: {accept}\r\n"
    t = time.perf_counter()
    s.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        data += chunk
    elapsed = time.perf_counter() - t
    s.close()
    return elapsed, data


def median_ms(port, token, name, n, accept=None):
    return statistics.median(call(port, token, name, accept)[0] for _ in range(n)) * 1000


# 1. Slow headers
proc, port, token = start()
time.sleep(2)
median_ms(port, token, "PatientService.GetPatientCount", 20)  # warm-up
alone = median_ms(port, token, "PatientService.GetPatientCount", 100)
# The tricklers live in a process of their own, one thread for all 200, so they do not
# compete with the measuring client for its interpreter.
TRICKLE = """
import socket, sys, time
port = int(sys.argv[1])
socks = {}
while True:
    for i in range(200):
        s = socks.get(i)
        try:
            if s is None:
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(b"GET / HTTP/1.1\\r\\n")
                socks[i] = s
            else:
                s.sendall(b"X")
        except OSError:
            socks.pop(i, None)
    time.sleep(1)
"""
trickle = subprocess.Popen([sys.executable, "-c", TRICKLE, str(port)])
time.sleep(3)
loaded = median_ms(port, token, "PatientService.GetPatientCount", 100)
trickle.kill()
trickle.wait()
print(f"call alone: {alone:.2f} ms median; with 200 connections trickling headers: "
      f"{loaded:.2f} ms median ({loaded / alone:.2f}x)")
proc.terminate()
proc.wait()

# 2. Compression: 10,000 patients
db = sqlite3.connect(os.path.join(home, ".dosarin", "dosarin.db"))
db.executemany("INSERT INTO patients (first_name, last_name, phone, address) VALUES (?,?,?,?)",
               [(f"Name{i}", f"Surname{i}", "024*****67", "12 Market Street, Accra")
                for i in range(10000)])
db.commit()
db.close()
proc, port, token = start()
time.sleep(2)
size = len(call(port, token, "PatientService.GetPatients")[1])
# Interleaved, so a busy spell on the machine falls on both alike.
pairs = [(call(port, token, "PatientService.GetPatients", "gzip, deflate, br")[0],
          call(port, token, "PatientService.GetPatients")[0]) for _ in range(20)]
browser = statistics.median(b for b, _ in pairs) * 1000
plain = statistics.median(p for _, p in pairs) * 1000
_, answer = call(port, token, "PatientService.GetPatients", "gzip, deflate, br")
encoded = b"Content-Encoding" in answer.split(b"\r\n\r\n")[0]
print(f"GetPatients of 10,000 ({size / 1e6:.1f} MB): as a browser asks {browser:.1f} ms, "
      f"as curl asks {plain:.1f} ms ({browser / plain:.2f}x); compressed: {encoded}")
proc.terminate()
proc.wait()
shutil.rmtree(home)
