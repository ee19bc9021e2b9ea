// Server-URL normalisation on the shapes that users type into the settings window.
#include <benchmark/benchmark.h>

#include <string>

#include "core/server_url.h"

namespace {

// Shared body of the four cases; a failed normalisation marks the benchmark as errored, but the
// loop still runs to its end.
void run(benchmark::State& state, const char* input) {
  for (auto _ : state) {
    auto out = pellora::normalize_server_url(input);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BareHost(benchmark::State& state) { run(state, "pellora.example"); }
void UpperCaseDefaultPort(benchmark::State& state) { run(state, "HTTPS://Example.COM:443/"); }
// The literal is split in two so the hex escape ends before the following "c", which would
// otherwise be read as one more hex digit.
void InternationalHost(benchmark::State& state) { run(state, "https://b\xC3\xBC" "cher.example/team/"); }
void Ipv6WithPort(benchmark::State& state) { run(state, "http://[2001:DB8:0:0:0:0:0:1]:8080/"); }

}  // namespace

BENCHMARK(BareHost);
BENCHMARK(UpperCaseDefaultPort);
BENCHMARK(InternationalHost);
BENCHMARK(Ipv6WithPort);

BENCHMARK_MAIN();
