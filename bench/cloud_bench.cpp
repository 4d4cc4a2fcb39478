// Sign-in import and upload at pharmacy scale: patients with two medications and two
// reminders each.
//
//  - The sign-in import (AuthService::importPatientsFromAPI) into a fresh data directory,
//    against a bare insert of the same rows (same values, phones sealed and the patient list's
//    name keys made beforehand) in one transaction through the SQLite C API on the same
//    schema, in a second fresh directory;
//    at 1,000, 10,000 and 50,000 patients (--sizes). Three rounds alternate the two; the
//    fastest of each side is compared, in elapsed and in CPU time, with the cost per patient.
//  - An upload of 10,000 unsynchronised patients (--patients) through
//    SyncService::SyncToCloud to the reference cloud service, which this program starts on
//    127.0.0.1 with its own data file; the connectivity probe points at a small server this
//    program runs. Reported: seconds, request body bytes, and the process's peak resident
//    memory during the upload set against the body size.
//  - The same upload, three times, to a sink that only reads the body and answers: the
//    client's own share (collecting with the body's writing, and marking; timed between the
//    run's progress lines) against the body size.
//
// Usage: cloud_bench [PATH/TO/dosarin-cloud] [--patients N] [--sizes N,N,...]
// Without a path the service is looked for next to this program (cloud/dosarin-cloud in the
// build tree). Options starting with --benchmark_ are accepted and ignored.
#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/auth.h"
#include "cloud/sync.h"
#include "core/config.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/json.h"
#include "core/log.h"
#include "core/name_keys.h"
#include "core/time_text.h"

// POSIX leaves this declaration to the program. startCloud passes it to posix_spawn, so the child
// inherits this process's environment as it stands at that moment, including the HOME last set by
// freshHome.
extern char** environ;

namespace {

using namespace dosarin;
using Clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Ties the generated rows together: makePatients stamps it on the patients, both import sides
// store it, and the UPDATEs that clear synced_at select by it. That selection is what leaves the
// demo pharmacy's rows out of the measured uploads.
constexpr const char* kPharmacy = "PH-BENCH";

double secondsSince(Clk::time_point start) {
    return std::chrono::duration<double>(Clk::now() - start).count();
}

// A kB figure ("VmRSS:", "VmHWM:") from /proc/self/status; -1 when absent.
long statusKb(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The number is read from the rest of the line: with key "VmRSS:", the line "VmRSS:    5120
    // kB" leaves "    5120 kB", and stol skips the blanks and stops at the unit, giving 5120. The
    // key needs its colon, because stol throws when it meets one before a digit.
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1;
}

// Sets the peak resident size back to the current one; false when the kernel refuses.
bool resetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The stream buffers the write, so a refusal by the kernel shows only once it is flushed.
    // Without this the function could report success for a reset that never happened, and
    // measureSync would take an old peak for the upload's own.
    out.flush();
    return static_cast<bool>(out);
}

std::vector<ApiPatient> makePatients(int n) {
    std::vector<ApiPatient> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        ApiPatient p;
        p.first_name = "First" + std::to_string(i);
        // Last names repeat after 997 patients, so patient 997 is Last0 again, while the first
        // name stays unique through i. The data depends on nothing but i, which gives both import
        // sides and repeated runs the same rows.
        p.last_name = "Last" + std::to_string(i % 997);
        // Adding 1000000 and dropping the leading 1 pads i to six digits: i = 5 gives 1000005,
        // then "000005", then "0244000005". Numbers stay distinct and equally long while i is
        // below 1,000,000, which the size limit in main guarantees.
        p.phone = "0244" + std::to_string(1000000 + i).substr(1);
        p.pharmacy_id = kPharmacy;
        p.created_at = "2025-03-01T08:00:00Z";
        for (int m = 0; m < 2; ++m) {
            ApiMedication med;
            med.name = m == 0 ? "AMLODIPINE 5MG TAB" : "METFORMIN 500MG TAB";
            med.dosage = "30 Tablets";
            med.frequency = "daily";
            med.start_date = "2025-03-01";
            med.end_date = "2025-04-01";
            med.refill_date = "2025-03-28";
            med.notes = "after meals";
            med.created_at = p.created_at;
            p.medications.push_back(std::move(med));
            ApiReminder r;
            r.title = m == 0 ? "Morning dose" : "Evening dose";
            r.reminder_time = m == 0 ? "08:00" : "20:00";
            r.repeat_pattern = "daily";
            r.is_active = true;
            r.created_at = p.created_at;
            p.reminders.push_back(std::move(r));
        }
        out.push_back(std::move(p));
    }
    return out;
}

// A fresh data directory under root, made the home of the process with a fresh database.
std::string freshHome(const fs::path& root, const std::string& name) {
    fs::path home = root / name;
    fs::create_directories(home);
    // HOME changes before the two resets, so that the next GetDB and the next configuration read
    // start afresh under the new directory. The database is not opened here: callers call GetDB
    // themselves, which lets measureImport keep the opening out of its timings.
    setenv("HOME", home.c_str(), 1);
    resetDBForTesting();
    resetConfigForTesting();
    return home.string();
}

bool stepDone(sqlite3* db, sqlite3_stmt* stmt) {
    // The result is kept before the reset, which readies the statement for the next row. Clearing
    // the bindings turns the parameters back to NULL, so a value from one row cannot slip into the
    // next. Success is SQLITE_DONE alone, as these inserts return no rows.
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "bare insert: %s\n", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& value) {
    // The explicit length spares SQLite a search for the terminator, and an empty string is bound
    // as empty text, not as NULL.
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
}

// CPU time of the calling thread.
double threadCpuSeconds() {
    // Waiting for the disk and work done on other threads are left out, so CPU and elapsed time
    // can differ widely. A reading of 2 s and 500,000,000 ns becomes 2.5; only differences between
    // two readings on the same thread mean anything.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Figures of one round. Sealing has a field of its own because the bare insert gets its phones
// already sealed, whereas the import starts from plain ones; reportImport therefore prints the
// ratio both without and with the sealing time.
struct ImportResult {
    double importSeconds = 0, sealSeconds = 0, bareSeconds = 0;
    double importCpu = 0, bareCpu = 0;
};

// One round of the import against the bare insert, in directories of its own, removed
// afterwards.
std::optional<ImportResult> measureImport(const fs::path& root,
                                          const std::vector<ApiPatient>& patients, int round) {
    ImportResult out;
    const std::string suffix = std::to_string(patients.size()) + "-" + std::to_string(round);
    const std::string importName = "import-" + suffix;
    freshHome(root, importName);
    // Opening the store creates the schema, so it happens before the clock starts and is not
    // charged to the import. An early return here or below leaves the round's directories behind;
    // main removes them with the root.
    if (!GetDB()) return std::nullopt;
    auto start = Clk::now();
    double cpu = threadCpuSeconds();
    if (auto done = AuthService().importPatientsFromAPI(patients, kPharmacy); !done) {
        std::fprintf(stderr, "import: %s\n", done.error().message.c_str());
        return std::nullopt;
    }
    out.importSeconds = secondsSince(start);
    out.importCpu = threadCpuSeconds() - cpu;

    // The bare side: the same schema (made by opening the store), phones sealed beforehand,
    // then one transaction of prepared inserts on a connection of its own.
    const std::string bareHome = freshHome(root, "bare-" + suffix);
    if (!GetDB()) return std::nullopt;
    // The derived columns of one patient, computed before the timed part. The entries share their
    // index with patients, so sealed[i] belongs to patients[i] in the insert loop.
    struct Sealed {
        std::string masked, encrypted, hash, sortKey;
    };
    std::vector<Sealed> sealed;
    sealed.reserve(patients.size());
    start = Clk::now();
    for (const ApiPatient& p : patients) {
        auto encrypted = EncryptField(p.phone);
        if (!encrypted) return std::nullopt;
        sealed.push_back({maskPhone(p.phone), *encrypted, HashField(p.phone),
                          patientSortKey(p.first_name, p.last_name)});
    }
    out.sealSeconds = secondsSince(start);
    resetDBForTesting();  // closes the store's connection

    const std::string now = formatRfc3339Local(std::chrono::system_clock::now());
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE: if the store had not made the file at this path, the open
    // fails instead of producing an empty database without tables. A failed open can still hand
    // back a handle, hence the close on that path; closing a null handle does nothing.
    if (sqlite3_open_v2((bareHome + "/.dosarin/dosarin.db").c_str(), &db, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bare open: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close_v2(db);
        return std::nullopt;
    }
    sqlite3_stmt *insertPatient = nullptr, *insertMedication = nullptr, *insertReminder = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, "
                       "phone_hash, pharmacy_id, created_at, updated_at, synced_at, sort_key, "
                       "caregiver_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '')",
                       -1, &insertPatient, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO medications (patient_id, name, dosage, frequency, start_date, "
                       "end_date, refill_date, notes, created_at, synced_at) VALUES (?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?)",
                       -1, &insertMedication, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
                       "repeat_pattern, is_active, created_at, synced_at) VALUES (0, ?, ?, ?, ?, "
                       "?, ?, ?)",
                       -1, &insertReminder, nullptr);
    // A failed prepare leaves its statement null, so this one test covers all three. From here on
    // failures travel through ok instead of returning, so that the statements are finalized, the
    // connection closed and the directories removed in every case; finalizing a null statement is
    // harmless.
    bool ok = insertPatient && insertMedication && insertReminder;
    if (!ok) std::fprintf(stderr, "bare prepare: %s\n", sqlite3_errmsg(db));

    // The statements are prepared before the clock starts, while BEGIN, the inserts and COMMIT
    // fall inside it. The commit has to count, since that is where the transaction is made
    // durable.
    start = Clk::now();
    cpu = threadCpuSeconds();
    ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < patients.size(); ++i) {
        const ApiPatient& p = patients[i];
        bindText(insertPatient, 1, p.first_name);
        bindText(insertPatient, 2, p.last_name);
        bindText(insertPatient, 3, sealed[i].masked);
        bindText(insertPatient, 4, sealed[i].encrypted);
        bindText(insertPatient, 5, sealed[i].hash);
        bindText(insertPatient, 6, kPharmacy);
        bindText(insertPatient, 7, p.created_at);
        bindText(insertPatient, 8, now);
        bindText(insertPatient, 9, now);
        bindText(insertPatient, 10, sealed[i].sortKey);
        ok = stepDone(db, insertPatient);
        // Read before the child rows go in, because their inserts change the connection's last row
        // id. Taken later, it would link reminders to a medication's id instead of the patient's.
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        for (const ApiMedication& m : p.medications) {
            if (!ok) break;
            sqlite3_bind_int64(insertMedication, 1, id);
            bindText(insertMedication, 2, m.name);
            bindText(insertMedication, 3, m.dosage);
            bindText(insertMedication, 4, m.frequency);
            bindText(insertMedication, 5, m.start_date);
            bindText(insertMedication, 6, m.end_date);
            bindText(insertMedication, 7, m.refill_date);
            bindText(insertMedication, 8, m.notes);
            bindText(insertMedication, 9, m.created_at);
            bindText(insertMedication, 10, now);
            ok = stepDone(db, insertMedication);
        }
        for (const ApiReminder& r : p.reminders) {
            if (!ok) break;
            sqlite3_bind_int64(insertReminder, 1, id);
            bindText(insertReminder, 2, r.title);
            bindText(insertReminder, 3, r.reminder_time);
            bindText(insertReminder, 4, r.repeat_pattern);
            sqlite3_bind_int(insertReminder, 5, r.is_active ? 1 : 0);
            bindText(insertReminder, 6, r.created_at);
            bindText(insertReminder, 7, now);
            ok = stepDone(db, insertReminder);
        }
    }
    // Skipped after a failed insert; closing the connection then rolls the open transaction back.
    // The round is rejected below, so its times are not used.
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    out.bareSeconds = secondsSince(start);
    out.bareCpu = threadCpuSeconds() - cpu;
    sqlite3_finalize(insertPatient);
    sqlite3_finalize(insertMedication);
    sqlite3_finalize(insertReminder);
    sqlite3_close_v2(db);
    fs::remove_all(root / importName);
    fs::remove_all(bareHome);
    if (!ok) return std::nullopt;
    return out;
}

// The reference cloud service as a child process, stopped when this goes.
struct CloudProcess {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::string url;

    ~CloudProcess() {
        // The guard matters beyond tidiness: kill with pid -1 would signal every process this user
        // may signal. The wait reaps the child and has no time limit, so it lasts until the
        // service has exited. The object owns the process and the pipe, so it is passed by
        // reference and not copied.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out) std::fclose(out);
    }
};

bool startCloud(CloudProcess& cloud, const std::string& binary, const fs::path& root) {
    // The pipe carries the child's standard output back here. Port 0 lets the system choose a free
    // port, so the address is known only from the line the service prints once it is listening;
    // reading that line also serves as the signal that it is ready.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    const std::string data = (root / "cloud.db").string();
    const std::string errors = (root / "cloud.log").string();
    std::vector<std::string> args{binary, "--host", "127.0.0.1", "--port", "0", "--data", data};
    std::vector<char*> argv;
    // The pointers lead into the strings held by args, so args must be complete before this loop
    // and stay unchanged until the spawn. The null entry marks the end of the list.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    int rc = posix_spawn(&cloud.pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy of the write end. If this one stayed open, a child that died
    // before printing would leave fgets waiting for ever, because the pipe would never reach its
    // end.
    close(pipeFds[1]);
    if (rc != 0) {
        // The pid is unspecified after a failed spawn, so it goes back to -1 to keep the
        // destructor from signalling an unrelated process.
        cloud.pid = -1;
        close(pipeFds[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", binary.c_str(), std::strerror(rc));
        return false;
    }
    cloud.out = fdopen(pipeFds[0], "r");
    char line[512];
    constexpr std::string_view kPrefix = "listening on ";
    // Blocks until the first line arrives or the child closes its output. On failure the child may
    // still be running; the caller's CloudProcess stops it when it goes out of scope.
    if (!cloud.out || !std::fgets(line, sizeof line, cloud.out) ||
        !std::string_view(line).starts_with(kPrefix)) {
        std::fprintf(stderr, "the cloud service did not start; see %s\n", errors.c_str());
        return false;
    }
    // What follows the 13 characters of the prefix is the address, still with its line end, which
    // the loop strips so that "/api" can be appended to it.
    cloud.url = std::string(line + kPrefix.size());
    while (!cloud.url.empty() && (cloud.url.back() == '\n' || cloud.url.back() == '\r'))
        cloud.url.pop_back();
    return true;
}

std::string findCloudBinary(const char* given) {
    if (given) return fs::absolute(given).string();  // the run changes directory
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("dosarin-cloud")
              : (self.parent_path() / "cloud/dosarin-cloud").string();
}

// The client's share of an upload: the same upload to a sink on 127.0.0.1 that reads the
// body and answers, three times, timed between the run's progress lines.
bool measureSinkUploads(Database& db, int n) {
    httplib::Server sink;
    // The answer claims that all n patients were synchronised and created, whatever the body held,
    // so the client goes on to its marking phase at almost no cost on the server side.
    sink.Post("/api/sync", [n](const httplib::Request&, httplib::Response& res) {
        res.set_content(fmt::format(R"({{"synced":{},"created":{},"merged":0}})", n, n),
                        "application/json");
    });
    const int sinkPort = sink.bind_to_any_port("127.0.0.1");
    if (sinkPort <= 0) return false;
    std::thread sinkThread([&] { sink.listen_after_bind(); });
    // Declared after the server and the thread, so it is destroyed before them. On each way out it
    // stops the listening and joins; a std::thread destroyed while still joinable would end the
    // program.
    struct StopSink {
        httplib::Server& server;
        std::thread& thread;
        ~StopSink() {
            server.stop();
            thread.join();
        }
    } stopSink{sink, sinkThread};
    {
        const std::string dataDir = getAppDataDir();
        // Only api_url is replaced in the existing configuration. The probe address written by
        // measureSync stays, and its probe server is still running because this function is called
        // from within measureSync.
        auto config = parseJson([&] {
            std::ifstream in(dataDir + "/config.json");
            return std::string(std::istreambuf_iterator<char>(in), {});
        }());
        if (!config) return false;
        (*config)["api_url"] = "http://127.0.0.1:" + std::to_string(sinkPort) + "/api";
        std::ofstream(dataDir + "/config.json") << dumpJson(*config);
        resetConfigForTesting();
    }

    struct Phases {
        double collect = 0, post = 0, mark = 0, total = 0, collectCpu = 0, markCpu = 0;
    };
    std::vector<Phases> runs;
    long bodyBytes = -1;
    for (int run = 0; run < 3; ++run) {
        // A successful upload marks its rows, so they are cleared again before each run; otherwise
        // the second and third would have nothing to send. This happens before the timer starts.
        const std::string mine = "SELECT id FROM patients WHERE pharmacy_id = ?";
        if (!db.exec("UPDATE medications SET synced_at = NULL WHERE patient_id IN (" + mine + ")",
                     kPharmacy) ||
            !db.exec("UPDATE reminders SET synced_at = NULL WHERE patient_id IN (" + mine + ")",
                     kPharmacy) ||
            !db.exec("UPDATE patients SET synced_at = NULL WHERE pharmacy_id = ?", kPharmacy))
            return false;
        // One slot for each progress mark: collecting runs from slot 0 to 1, posting from 1 to 2
        // and marking from 2 to 3. The log lines are thus part of the measurement, and a change to
        // their text or place changes or breaks these figures.
        Clk::time_point at[4];
        double cpuAt[4] = {};
        setLogSinkForTesting([&](std::string_view line) {
            // The percent sign belongs to the match: it keeps "10%" from also matching the line
            // for "100%", which would overwrite the first slot at the end of the run.
            constexpr std::string_view kMarks[] = {"[Sync.Progress] 10%", "[Sync.Progress] 30%",
                                                   "[Sync.Progress] 80%", "[Sync.Progress] 100%"};
            for (int i = 0; i < 4; ++i)
                if (line.starts_with(kMarks[i])) {
                    at[i] = Clk::now();
                    cpuAt[i] = threadCpuSeconds();  // the log line comes on the run's thread
                }
            constexpr std::string_view kPosting = "[Sync.SyncToCloud] posting to ";
            if (auto p = line.find(kPosting); p != std::string_view::npos) {
                // The size is the number right after the first parenthesis behind the marker; atol
                // stops at the first character that is not a digit. If no such line appears,
                // bodyBytes keeps its earlier value.
                auto open = line.find('(', p);
                if (open != std::string_view::npos)
                    bodyBytes = std::atol(std::string(line.substr(open + 1)).c_str());
            }
        });
        SyncService sync([] { return AuthService().cachedSession(); });
        const auto start = Clk::now();
        auto status = sync.SyncToCloud();
        const double total = secondsSince(start);
        // The callback holds references to this iteration's arrays, so it is replaced before they
        // go out of scope and ahead of the early return below.
        setLogSinkForTesting([](std::string_view) {});
        if (!status || status->last_status != "success") {
            std::fprintf(stderr, "sink upload: %s\n",
                         status ? status->message.c_str() : status.error().message.c_str());
            return false;
        }
        auto span = [&](int from, int to) {
            return std::chrono::duration<double>(at[to] - at[from]).count();
        };
        runs.push_back(
            {span(0, 1), span(1, 2), span(2, 3), total, cpuAt[1] - cpuAt[0], cpuAt[3] - cpuAt[2]});
    }
    // Takes the least of each figure on its own, so collect may come from one run and mark from
    // another. The printed phases therefore need not add up to the printed total.
    auto best = [&](double Phases::*member) {
        double least = runs.front().*member;
        for (const Phases& p : runs) least = std::min(least, p.*member);
        return least;
    };
    const double collect = best(&Phases::collect), mark = best(&Phases::mark);
    const double mb = bodyBytes / 1e6;
    std::printf("upload of %d patients to a sink that only reads the body, best of %zu:\n", n,
                runs.size());
    std::printf("  %-38s %.3f s\n", "SyncToCloud", best(&Phases::total));
    const double collectCpu = best(&Phases::collectCpu), markCpu = best(&Phases::markCpu);
    std::printf("  %-38s %.3f s, CPU %.3f s\n", "collecting and writing the body", collect,
                collectCpu);
    std::printf("  %-38s %.3f s\n", "posting to the sink", best(&Phases::post));
    std::printf("  %-38s %.3f s, CPU %.3f s\n", "marking", mark, markCpu);
    std::printf("  %-38s %.2f MB\n", "request body", mb);
    // Posting is left out, so the rate describes the client's work and not the connection. A body
    // of 12 MB with 0.12 s of collecting and 0.08 s of marking gives 12 / 0.20 = 60 MB/s. The unit
    // is 1,000,000 bytes, unlike the MiB printed by measureSync.
    std::printf("  %-38s %.1f MB/s, by CPU time %.1f MB/s (goal: at least 50)\n",
                "client share, body / (collect + mark)", mb / (collect + mark),
                mb / (collectCpu + markCpu));
    return true;
}

// The upload to the reference cloud service, in the imported store. Returns false when the
// upload could not be measured.
bool measureSync(const fs::path& root, const std::string& cloudBinary, int n) {
    // Declared first and so destroyed last: the service outlives the probe server and both upload
    // measurements.
    CloudProcess cloud;
    if (!startCloud(cloud, cloudBinary, root)) return false;

    httplib::Server probe;
    probe.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    const int probePort = probe.bind_to_any_port("127.0.0.1");
    if (probePort <= 0) return false;
    std::thread probeThread([&] { probe.listen_after_bind(); });
    struct StopProbe {
        httplib::Server& server;
        std::thread& thread;
        ~StopProbe() {
            server.stop();
            thread.join();
        }
    } stopProbe{probe, probeThread};

    {
        const std::string dataDir = getAppDataDir();
        // Written before the sign-in, so that the sign-in and the connectivity probe both go to
        // local servers. The temporary stream closes at the end of its statement, which puts the
        // whole file on disk before the reset makes the next read pick it up.
        Json config{{"api_url", cloud.url + "/api"},
                    {"probe_url", "http://127.0.0.1:" + std::to_string(probePort) + "/"}};
        std::ofstream(dataDir + "/config.json") << dumpJson(config);
        resetConfigForTesting();
    }
    auto session = AuthService().Login("demo@pharmacy.test", "DEMO-APP-2026");
    if (!session) {
        std::fprintf(stderr, "sign-in to the cloud service failed: %s\n",
                     session.error().message.c_str());
        return false;
    }

    // The benchmark's patients become unsynchronised again; the demo pharmacy's own patients,
    // merged in at sign-in, stay synchronised.
    Database& db = **GetDB();
    const std::string mine = "SELECT id FROM patients WHERE pharmacy_id = ?";
    if (!db.exec("UPDATE medications SET synced_at = NULL WHERE patient_id IN (" + mine + ")",
                 kPharmacy) ||
        !db.exec("UPDATE reminders SET synced_at = NULL WHERE patient_id IN (" + mine + ")",
                 kPharmacy) ||
        !db.exec("UPDATE patients SET synced_at = NULL WHERE pharmacy_id = ?", kPharmacy))
        return false;

    long bodyBytes = -1;
    setLogSinkForTesting([&](std::string_view line) {
        constexpr std::string_view kPosting = "[Sync.SyncToCloud] posting to ";
        if (auto at = line.find(kPosting); at != std::string_view::npos) {
            auto open = line.find('(', at);
            if (open != std::string_view::npos)
                bodyBytes = std::atol(std::string(line.substr(open + 1)).c_str());
        }
    });

    SyncService sync([] { return AuthService().cachedSession(); });
    // Hands freed heap pages, such as those left by the import, back to the system, so they do not
    // inflate the resident size read next. The order counts: trim, read the starting size, reset
    // the peak, then upload.
    malloc_trim(0);
    const long rssBefore = statusKb("VmRSS:");
    const bool peakReset = resetPeakRss();
    const auto start = Clk::now();
    auto status = sync.SyncToCloud();
    const double seconds = secondsSince(start);
    // Read straight after the upload, before anything else can raise the peak. Without a
    // successful reset it stays -1, since the high-water mark would then include the imports.
    const long peak = peakReset ? statusKb("VmHWM:") : -1;
    setLogSinkForTesting([](std::string_view) {});

    if (!status) {
        std::fprintf(stderr, "sync: %s\n", status.error().message.c_str());
        return false;
    }
    int64_t left = -1;
    (void)db.queryOne("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL",
                      [&](const Row& r) { left = r.int64(0); });

    std::printf("sync of %d patients (2 medications, 2 reminders each) to the reference cloud:\n",
                n);
    std::printf("  %-38s %s (%s)\n", "result", status->last_status.c_str(),
                status->message.c_str());
    std::printf("  %-38s %.3f s\n", "SyncToCloud", seconds);
    std::printf("  %-38s %ld bytes (%.2f MiB)\n", "request body", bodyBytes, bodyBytes / 1048576.0);
    std::printf("  %-38s %ld KiB\n", "resident before", rssBefore);
    if (peakReset && bodyBytes > 0) {
        // Brings the body to KiB, the unit of the resident sizes: 12,582,912 bytes are 12,288 KiB,
        // so a peak of 30,720 KiB prints as 2.50x. The second ratio subtracts what was resident
        // beforehand and shows what the upload itself added.
        const double body = bodyBytes / 1024.0;
        std::printf("  %-38s %ld KiB = %.2fx body (goal: under 3x)\n", "peak resident during sync",
                    peak, peak / body);
        std::printf("  %-38s %ld KiB = %.2fx body\n", "growth over before", peak - rssBefore,
                    (peak - rssBefore) / body);
    } else {
        // ru_maxrss covers the process since its start, including the larger imports, so it is
        // printed without a ratio to the body.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("  %-38s %ld KiB (peak could not be reset: whole run)\n", "peak resident",
                    usage.ru_maxrss);
    }
    std::printf("  %-38s %lld\n", "patients still unsynchronised", static_cast<long long>(left));
    std::fflush(stdout);
    // Called while the probe server runs and the session from the sign-in is cached, both of which
    // the sink uploads rely on.
    return measureSinkUploads(db, n);
}

}  // namespace

// The sign-in import against the bare insert at one size; false when a round failed.
bool reportImport(const fs::path& root, int size) {
    constexpr int kRounds = 3;
    std::vector<ImportResult> rounds;
    {
        // Made once and shared by the rounds, outside all timing. The round number goes into the
        // directory names, so no round meets the database of another.
        const std::vector<ApiPatient> patients = makePatients(size);
        for (int round = 0; round < kRounds; ++round) {
            auto result = measureImport(root, patients, round);
            if (!result) return false;
            rounds.push_back(*result);
        }
    }
    // The minimum is taken per figure, so the import's best round and the bare insert's best round
    // may differ. The line with each round's own ratio shows how far the machine's load moved the
    // comparison.
    auto best = [&](double ImportResult::*member) {
        double least = rounds.front().*member;
        for (const ImportResult& r : rounds) least = std::min(least, r.*member);
        return least;
    };
    const double importS = best(&ImportResult::importSeconds);
    const double bareS = best(&ImportResult::bareSeconds);
    const double sealS = best(&ImportResult::sealSeconds);
    const double importCpu = best(&ImportResult::importCpu);
    const double bareCpu = best(&ImportResult::bareCpu);
    // Turns seconds for the whole run into microseconds for one patient: 0.5 s at 10,000 patients
    // is 0.5 * 100 = 50 us.
    const double perPatient = 1e6 / size;
    std::printf("sign-in import of %d patients (2 medications, 2 reminders each), best of %d:\n",
                size, kRounds);
    std::printf("  %-38s %.3f s (%.1f us a patient), CPU %.3f s\n", "importPatientsFromAPI",
                importS, importS * perPatient, importCpu);
    std::printf("  %-38s %.3f s (%.1f us a patient), CPU %.3f s\n", "bare insert, one transaction",
                bareS, bareS * perPatient, bareCpu);
    std::printf("  %-38s %.3f s\n", "sealing the phones (outside bare)", sealS);
    std::printf("  %-38s %.2fx, CPU %.2fx (goal: within 1.5x)\n", "import / bare", importS / bareS,
                importCpu / bareCpu);
    std::printf("  %-38s %.2fx\n", "import / (bare + sealing)", importS / (bareS + sealS));
    std::printf("  %-38s", "import / bare, each round");
    for (const ImportResult& r : rounds) std::printf(" %.2fx", r.importSeconds / r.bareSeconds);
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

int main(int argc, char** argv) {
    const char* cloudArg = nullptr;
    int n = 10'000;
    std::vector<int> sizes{1'000, 10'000, 50'000};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--patients" && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            // Each step takes the text up to the next comma, or to the end when none is left, and
            // removes it together with the comma. "1000,5000" gives 1000, then 5000, and then the
            // list is empty. An empty or non-numeric item becomes 0 through atoi and is refused by
            // the range check below.
            for (std::string_view list = argv[++i]; !list.empty();) {
                const size_t comma = std::min(list.find(','), list.size());
                sizes.push_back(std::atoi(std::string(list.substr(0, comma)).c_str()));
                list.remove_prefix(std::min(comma + 1, list.size()));
            }
        } else if (arg.starts_with("--benchmark_")) {
            continue;
        } else if (!arg.starts_with("--")) {
            cloudArg = argv[i];
        } else {
            std::fprintf(stderr,
                         "usage: cloud_bench [PATH/TO/dosarin-cloud] [--patients N] "
                         "[--sizes N,N,...]\n");
            return 2;
        }
    }
    // The upload size is added just long enough to pass through the same range check as the import
    // sizes, then taken off again so that no import round is run for it.
    sizes.push_back(n);
    for (int size : sizes) {
        if (size <= 0 || size > 900'000) {
            std::fprintf(stderr, "--patients and --sizes take 1 to 900000\n");
            return 2;
        }
    }
    sizes.pop_back();
    const std::string cloudBinary = findCloudBinary(cloudArg);
    if (access(cloudBinary.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no cloud service at %s\n", cloudBinary.c_str());
        return 2;
    }

    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char pattern[] = "/tmp/dosarin-cloud-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    // config.json in the working directory would take precedence over the temporary home's.
    fs::current_path(root);
    setLogSinkForTesting([](std::string_view) {});

    // The import and its bare counterpart alternate for a few rounds on a shared machine;
    // the fastest round of each is compared.
    bool ok = true;
    // After a failure the remaining sizes are skipped, but control still reaches the cleanup at
    // the end, so the temporary directory is removed either way.
    for (int size : sizes) ok = ok && reportImport(root, size);
    // The upload's store: n patients imported, all synchronised.
    if (ok) {
        freshHome(root, "upload");
        ok = GetDB() && AuthService().importPatientsFromAPI(makePatients(n), kPharmacy);
    }
    const int rc = ok && measureSync(root, cloudBinary, n) ? 0 : 1;

    // Order matters on the way out: the database is closed before its files go, and the process
    // leaves the directory before deleting it.
    resetDBForTesting();
    fs::current_path("/");
    fs::remove_all(root);
    return rc;
}
