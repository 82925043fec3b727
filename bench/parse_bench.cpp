// Benchmarks the parse entry on a typical curl-style request head: one call of
// parse() and free_request(), allocation and release included. With
// --parses=N it only parses N times, for counting instructions under callgrind.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "parse.h"

namespace {

constexpr char curl_head[] =
    "GET /images/a.png HTTP/1.1\r\n"
    "Host: localhost:9999\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";
static_assert(sizeof curl_head - 1 == 90);

// One parse and release of the head in buf; false when it did not parse.
bool parse_once(char* buf) {
    int offset = 0;
    Request* request = parse(buf, sizeof curl_head - 1, 0, &offset);
    benchmark::DoNotOptimize(request);
    if (!request) return false;
    free_request(request);
    return true;
}

void BM_ParseCurlHead(benchmark::State& state) {
    char buf[sizeof curl_head];
    memcpy(buf, curl_head, sizeof curl_head);
    int offset = 0;
    for (auto _ : state) {
        Request* request = parse(buf, sizeof curl_head - 1, 0, &offset);
        benchmark::DoNotOptimize(request);
        if (!request) {
            state.SkipWithError("parse failed");
            break;
        }
        free_request(request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof curl_head - 1));
}
BENCHMARK(BM_ParseCurlHead);

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view parses_flag = "--parses=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(parses_flag)) {
        char buf[sizeof curl_head];
        memcpy(buf, curl_head, sizeof curl_head);
        long n = strtol(argv[1] + parses_flag.size(), nullptr, 10);
        for (long k = 0; k < n; ++k) {
            if (!parse_once(buf)) return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
