// The lenient reader on a typical service response: the "now" summary with a running timer
// and a few tasks (about 1.6 KB), as the tray refresh reads it every 30 seconds.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "core/text.h"

namespace {

// Built once on first call and reused by every benchmark, so its construction is never timed.
const std::string& now_response() {
  // A raw string keeps the quotes, non-ASCII characters and newlines as written; its size includes
  // the final newline.
  static const std::string text = R"({
  "timer": {
    "id": "tmr_01HZX4K9Q2V7N8M3R5T6Y1W0AB",
    "task_id": "tsk_01HZX3P7D4F6G8H2J5K9L1M3NQ",
    "title": "Review the quarterly roadmap with the design team",
    "started_at": "2024-05-14T08:42:17.512Z",
    "actor": {"id": "act_01HZW9A1B2C3D4E5F6G7H8J9KM", "kind": "human", "name": "Léa Moreau"},
    "billable": true,
    "tags": ["planning", "design", "q3"]
  },
  "next": {
    "id": "tsk_01HZX5R8S9T0U1V2W3X4Y5Z6AB",
    "title": "Draft the onboarding e-mail — second pass",
    "reason": "due today",
    "due_at": "2024-05-14T17:00:00Z"
  },
  "tasks": [
    {"id": "tsk_01HZX3P7D4F6G8H2J5K9L1M3NQ", "title": "Review the quarterly roadmap with the design team",
     "status": "doing", "priority": 2, "project": {"id": "prj_7", "name": "Roadmap"}, "estimate_minutes": 90,
     "tracked_seconds": 2711, "assignee": "act_01HZW9A1B2C3D4E5F6G7H8J9KM", "updated_at": "2024-05-14T08:42:17Z"},
    {"id": "tsk_01HZX5R8S9T0U1V2W3X4Y5Z6AB", "title": "Draft the onboarding e-mail — second pass",
     "status": "todo", "priority": 1, "project": {"id": "prj_3", "name": "Growth"}, "estimate_minutes": 45,
     "tracked_seconds": 0, "assignee": null, "updated_at": "2024-05-13T16:05:44Z"},
    {"id": "tsk_01HZX6C1D2E3F4G5H6J7K8L9MN", "title": "Fix the flaky sync test on CI 🧪",
     "status": "doing", "priority": 3, "project": {"id": "prj_1", "name": "Platform"}, "estimate_minutes": 30,
     "tracked_seconds": 1260, "assignee": "act_01HZW9A1B2C3D4E5F6G7H8J9KM", "updated_at": "2024-05-14T07:58:03Z"},
    {"id": "tsk_01HZX7P1Q2R3S4T5U6V7W8X9YZ", "title": "Prepare invoices for April",
     "status": "todo", "priority": 2, "project": {"id": "prj_9", "name": "Admin"}, "estimate_minutes": 60,
     "tracked_seconds": 0, "assignee": null, "updated_at": "2024-05-10T11:20:00Z"}
  ],
  "counts": {"todo": 14, "doing": 2, "done_today": 5},
  "server_time": "2024-05-14T09:27:28.004Z"
}
)";
  return text;
}

void BM_ParseLenient(benchmark::State& state) {
  const std::string& text = now_response();
  for (auto _ : state) {
    pellora::Json value = pellora::parse_lenient(text);
    benchmark::DoNotOptimize(value);
  }
  // Throughput from the input size: 1000 iterations over a 1600-byte body report 1.6 MB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Shows the input size beside the timings, so the throughput can be checked against it.
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLenient);

// What the client does with a body: repair the UTF-8, then read it.
void BM_LossyThenParse(benchmark::State& state) {
  const std::string& text = now_response();
  for (auto _ : state) {
    // Times both steps together; the repaired copy is a temporary passed straight to the parser.
    pellora::Json value = pellora::parse_lenient(pellora::utf8_lossy(text));
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LossyThenParse);

// Times the repair alone, the first half of the combined benchmark above.
void BM_Utf8Lossy(benchmark::State& state) {
  const std::string& text = now_response();
  for (auto _ : state) {
    std::string repaired = pellora::utf8_lossy(text);
    benchmark::DoNotOptimize(repaired);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Lossy);

// A body that is not JSON (a proxy's error page) must be turned away cheaply.
void BM_ParseLenientHtml(benchmark::State& state) {
  // Built once outside the loop, so only the parse is timed; the 1200 filler characters lie past
  // the opening tag.
  const std::string text = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>" +
                           std::string(1200, 'x') + "</body></html>";
  for (auto _ : state) {
    pellora::Json value = pellora::parse_lenient(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseLenientHtml);

void BM_ToCompact(benchmark::State& state) {
  // Parsed once before the loop, so only serialisation of the same value is timed.
  const pellora::Json value = pellora::parse_lenient(now_response());
  for (auto _ : state) {
    std::string text = pellora::to_compact(value);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ToCompact);

}  // namespace

// Supplies main, which reads the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
