#!/usr/bin/env bash
# The Windows build under Wine against the Linux build, both optimised, in one run on this
# machine and measured in turns (native, Wine, then Wine, native, ...), so a busy spell falls
# on both alike. Both talk plain HTTP to one reference cloud service (the Linux build's) whose
# demo pharmacy has 10,000 patients, each with two medications and two reminders.
#
# Each round, for each build:
#   - the sign-in import: AuthService.Login into a new data directory (the call returns once
#     the 10,000 patients are in the store);
#   - start to "listening": the program started again on that store, from the start of the
#     process to its "Dosarin browser mode: open ..." line; and to the first call answered
#     (AuthService.GetCachedAuth, the page's first, which reads the store);
#   - PatientService.GetPatients of the 10,000 (one kept-alive connection, the median of 10);
#   - a registration: PatientService.CreateFullPatient with a caregiver and two items (the
#     median of 10);
#   - a call that does nothing (an operation the bridge does not know), the front's and the
#     bridge's share of every call (the median of 50).
# Then the bare start of each build (dosarin --version: loaded, one line, ended), which is
# what starting a process costs without the application.
#
# The programs' standard error goes to a file, as with no console dosarin.exe writes its log
# to one: under Wine a log line on an unbuffered standard error that is a character device
# (NUL, a console) costs 3 to 33 ms against about a microsecond to a file or a pipe, and the
# sign-in import writes one line per patient.
#
#   bash bench/windows_bench.sh            WINDOWS_BENCH_ROUNDS=N (default 3)
#   bash bench/windows_bench.sh build      builds only (then measure on quiet cores)
#   WINDOWS_BENCH_EXE=PATH/dosarin.exe     measures that Windows build in place of the one
#                                          built here
#
# Builds build/bench (as scripts/bench does) and build/windows-bench (scripts/build-windows's
# configuration, optimised as a release); installs wine64 and libgnutls30 as
# scripts/test-windows does. The Wine programs run in a throwaway prefix; everything
# listens on and talks to 127.0.0.1 only, and every process started here is stopped on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in wine64 libgnutls30; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOSARIN_TESTS=OFF \
    -DDOSARIN_GUI=OFF -DDOSARIN_BENCH=ON >/dev/null
cmake --build build/bench --target dosarin dosarin-cloud >/dev/null
# scripts/build-windows installs the cross compiler and fetches and checks the pinned SQLite.
bash scripts/build-windows >/dev/null
sqlite_dir=$(ls -d "$root"/build/windows-deps/sqlite-*/ | tail -n1)
cmake -S . -B build/windows-bench -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DDOSARIN_TESTS=OFF -DDOSARIN_SQLITE_DIR="${sqlite_dir%/}" >/dev/null
cmake --build build/windows-bench --target dosarin >/dev/null
[[ ${1:-} == build ]] && exit 0

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
/usr/lib/wine/wine64 wineboot --init >"$work/wineboot.log" 2>&1 || {
    cat "$work/wineboot.log" >&2
    exit 1
}
/usr/lib/wine/wineserver -w
# One server for the whole run, as a desktop has one.
/usr/lib/wine/wineserver -p
profile=$WINEPREFIX/drive_c/users/$(ls "$WINEPREFIX/drive_c/users" | grep -v '^Public$' | head -n1)

echo "load before: $(uptime)"
WORK=$work PROFILE=$profile python3 - "$root" <<'EOF'
import atexit, http.client, json, os, re, signal, sqlite3, statistics, subprocess, sys, time

root = sys.argv[1]
work, profile = os.environ["WORK"], os.environ["PROFILE"]
rounds = int(os.environ.get("WINDOWS_BENCH_ROUNDS", "3"))
patients = 10000
wine = "/usr/lib/wine/wine64"
builds = {
    "native": [f"{root}/build/bench/dosarin"],
    "Wine": [wine, os.environ.get("WINDOWS_BENCH_EXE",
                                  f"{root}/build/windows-bench/dosarin.exe")],
}
procs = []


@atexit.register
def stop_all():
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()


def wait_line(proc, pattern, limit=120):
    end = time.time() + limit
    while time.time() < end:
        line = proc.stdout.readline()
        if not line:
            break
        m = re.search(pattern, line)
        if m:
            return m
    raise SystemExit(f"no line matching {pattern}")


# The reference cloud service: a new store gets the demo pharmacy, which is then filled up to
# 10,000 patients with two medications and two reminders each.
def start_cloud():
    p = subprocess.Popen([f"{root}/build/bench/cloud/dosarin-cloud", "--port", "0", "--data",
                          f"{work}/cloud.db"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    procs.append(p)
    return p, wait_line(p, r"listening on (http://127\.0\.0\.1:\d+)").group(1)


cloud, _ = start_cloud()
cloud.terminate()
cloud.wait()
db = sqlite3.connect(f"{work}/cloud.db")
have = db.execute("SELECT COUNT(*) FROM patients WHERE pharmacy_id = 'PH-DEMO-001'").fetchone()[0]
for n in range(patients - have):
    pid = db.execute(
        "INSERT INTO patients (pharmacy_id, first_name, last_name, phone, created_at, updated_at)"
        " VALUES ('PH-DEMO-001', ?, 'Patient', ?, '2026-01-12T09:15:00Z', '2026-01-12T09:15:00Z')",
        (f"Bench{n}", f"+4479009{n:05d}")).lastrowid
    for name, dosage in (("AMLODIPINE 5MG TAB", "1 tablet"), ("METFORMIN 500MG TAB", "2 tablets")):
        db.execute("INSERT INTO medications (patient_id, name, dosage, frequency, start_date,"
                   " created_at) VALUES (?, ?, ?, 'daily', '2026-01-12', '2026-01-12T09:15:00Z')",
                   (pid, name, dosage))
        db.execute("INSERT INTO reminders (patient_id, title, reminder_time, repeat_pattern,"
                   " created_at) VALUES (?, ?, '09:00', 'daily', '2026-01-12T09:15:00Z')",
                   (pid, f"Take {name}"))
db.commit()
db.close()
cloud, cloud_url = start_cloud()
run_dir = f"{work}/run"
os.makedirs(run_dir)
with open(f"{run_dir}/config.json", "w") as f:
    json.dump({"api_url": cloud_url + "/api", "probe_url": cloud_url + "/"}, f)


class App:
    """One start of a build on a home; under Wine the prefix's profile folder holds the home's
    data directory (Wine takes the profile from the prefix, not from HOME)."""

    def __init__(self, build, home):
        os.makedirs(f"{home}/.dosarin", mode=0o700, exist_ok=True)
        if build == "Wine":
            link = f"{profile}/.dosarin"
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(f"{home}/.dosarin", link)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
                   DOSARIN_ALARM_CHECK_MS="3600000", DOSARIN_AUTOSYNC_FIRST_MS="3600000")
        t = time.perf_counter()
        with open(f"{home}/stderr.log", "a") as log:
            self.proc = subprocess.Popen(builds[build] + ["--serve", "--port", "0"],
                                         cwd=run_dir, env=env, stdout=subprocess.PIPE,
                                         stderr=log, text=True)
        procs.append(self.proc)
        m = wait_line(self.proc, r"127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)")
        self.listening = time.perf_counter() - t
        self.port, self.token = int(m.group(1)), m.group(2)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        self.call("AuthService.GetCachedAuth", check=False)
        self.first_answer = time.perf_counter() - t

    def call(self, name, *args, check=True):
        body = json.dumps({"name": name, "args": list(args)})
        t = time.perf_counter()
        self.conn.request("POST", "/bridge/call", body, {
            "Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        answer = json.loads(self.conn.getresponse().read())
        if check and "error" in answer:
            raise SystemExit(f"{name}: {answer['error']}")
        return time.perf_counter() - t, answer.get("result")

    def stop(self):
        self.conn.close()
        self.proc.send_signal(signal.SIGINT)
        if self.proc.wait(timeout=60) != 0:
            raise SystemExit(f"exit status {self.proc.returncode} after SIGINT")


def registration(serial):
    return {"name": f"Bench Registered{serial}", "phone_number": f"0803{serial:07d}",
            "gender": "female",
            "caregiver": {"name": "Ama Care", "phone_number": "08021111111", "gender": "female",
                          "relationship": "sister"},
            "medication": {"prescribed_by": "Dr Bench", "interactions": [], "items": [
                {"medication_name": f"Drug{k}", "dose": "500mg", "frequency": "BD",
                 "duration": 7, "is_refillable": k == 0, "quantity": 14, "form_type": "tablet",
                 "start_date": "2026-12-01"} for k in range(2)]}}


ms = lambda seconds: seconds * 1000
figures = {b: {k: [] for k in ("import", "listening", "first", "patients", "register",
                                     "noop", "bare")}
           for b in builds}
serial = 0
for r in range(rounds):
    for build in (list(builds) if r % 2 == 0 else list(reversed(builds))):
        f = figures[build]
        home = f"{work}/home-{build}-{r}"
        app = App(build, home)
        spent, session = app.call("AuthService.Login", "demo@pharmacy.test", "DEMO-APP-2026")
        if not session or not session.get("is_logged_in"):
            raise SystemExit(f"{build}: the sign-in failed: {session}")
        count = app.call("PatientService.GetPatientCount")[1]
        if count != patients:
            raise SystemExit(f"{build}: {count} patients after the sign-in, not {patients}")
        f["import"].append(ms(spent))
        app.stop()

        app = App(build, home)
        f["listening"].append(ms(app.listening))
        f["first"].append(ms(app.first_answer))
        app.call("PatientService.GetPatients")
        f["patients"].append(statistics.median(
            ms(app.call("PatientService.GetPatients")[0]) for _ in range(10)))
        times = []
        for i in range(11):
            serial += 1
            spent, result = app.call("PatientService.CreateFullPatient", registration(serial))
            if not result or not result.get("patient", {}).get("id"):
                raise SystemExit(f"{build}: the registration gave {result}")
            if i:  # the first is a warm-up
                times.append(ms(spent))
        f["register"].append(statistics.median(times))
        f["noop"].append(statistics.median(
            ms(app.call("Bench.Nothing", check=False)[0]) for _ in range(50)))
        app.stop()

for build in builds:
    for _ in range(5):
        t = time.perf_counter()
        subprocess.run(builds[build] + ["--version"], stdout=subprocess.PIPE, check=True)
        figures[build]["bare"].append(ms(time.perf_counter() - t))

cloud.terminate()
cloud.wait()

labels = {
    "listening": 'start to "listening" (10,000 patients in the store)',
    "first": "start to the first call answered",
    "patients": "GetPatients of 10,000, median of 10",
    "register": "a registration (caregiver, 2 items), median of 10",
    "noop": "a call that does nothing, median of 50",
    "import": "sign-in import of 10,000 (2 medications, 2 reminders each)",
    "bare": "bare start (dosarin --version), median of 5",
}
print(f"{rounds} rounds; each figure is the median of the rounds (every round's in brackets), ms")
print(f"{'':62} {'native':>9} {'Wine':>9} {'Wine/native':>12}")
for key, label in labels.items():
    n, w = (statistics.median(figures[b][key]) for b in builds)
    print(f"{label:62} {n:9.1f} {w:9.1f} {w / n:11.2f}x")
    for b in builds:
        print(f"{'':4}{b}: [{', '.join(f'{v:.1f}' for v in figures[b][key])}]")
EOF
echo "load after: $(uptime)"
