// The answer to GetPatients at 10,000 patients (about 2.1 MB of JSON): written straight from
// the records into text, against building the document tree and dumping it, as the bridge
// did before.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json_text.h"
#include "records/patient.h"

namespace {

using namespace dosarin;

const std::vector<Patient>& patients() {
    static const std::vector<Patient> list = [] {
        std::vector<Patient> out;
        for (int x = 10'000; x > 0; --x) {
            out.push_back({x, "Bench" + std::to_string(x), "Patient",
                           "+234***" + std::to_string(1000 + x % 9000),
                           x % 3 == 0 ? std::to_string(x) + " Marina Road, Lagos" : "", "",
                           "PH-DEMO-001", "2027-01-01T02:46:40Z", "2027-01-01T02:46:40Z"});
        }
        return out;
    }();
    return list;
}

void BM_AnswerTextWriter(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = jsonText(patients());
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * jsonText(patients()).size());
}
BENCHMARK(BM_AnswerTextWriter)->Unit(benchmark::kMillisecond);

void BM_AnswerDocumentTree(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = dumpJson(toJson(patients()));
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * jsonText(patients()).size());
}
BENCHMARK(BM_AnswerDocumentTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
