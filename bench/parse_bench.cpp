// Benchmarks the parse entry on a typical curl-style request head: one call of
// parse_request() and free_request(), allocation and release included. The same head
// with two bytes 128-255 in its User-Agent is left to the grammar by the fast
// path. With --parses=N (or --grammar-parses=N for that head) it only parses N
// times, for counting instructions under callgrind.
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

// The grammar takes it; the scanner passes its two high bytes to standard output.
constexpr char grammar_head[] =
    "GET /images/a.png HTTP/1.1\r\n"
    "Host: localhost:9999\r\n"
    "User-Agent: curl/7.88\xc3\xa9\r\n"
    "Accept: */*\r\n"
    "\r\n";
static_assert(sizeof grammar_head == sizeof curl_head);

// One parse and release of the 90-byte head in buf; false when it did not parse.
bool parse_once(char* buf) {
    Request* request = parse_request(buf, sizeof curl_head - 1).request;
    benchmark::DoNotOptimize(request);
    if (!request) return false;
    free_request(request);
    return true;
}

void parse_loop(benchmark::State& state, const char* head) {
    char buf[sizeof curl_head];
    memcpy(buf, head, sizeof curl_head);
    for (auto _ : state) {
        if (!parse_once(buf)) {
            state.SkipWithError("parse failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof curl_head - 1));
}

void BM_ParseCurlHead(benchmark::State& state) { parse_loop(state, curl_head); }
BENCHMARK(BM_ParseCurlHead);

void BM_ParseGrammarHead(benchmark::State& state) { parse_loop(state, grammar_head); }
BENCHMARK(BM_ParseGrammarHead);

// Runs n parses of head without the benchmark library.
int count_parses(const char* head, const char* count) {
    char buf[sizeof curl_head];
    memcpy(buf, head, sizeof curl_head);
    long n = strtol(count, nullptr, 10);
    for (long k = 0; k < n; ++k) {
        if (!parse_once(buf)) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view parses_flag = "--parses=";
    constexpr std::string_view grammar_flag = "--grammar-parses=";
    std::string_view arg = argc == 2 ? argv[1] : "";
    if (arg.starts_with(parses_flag)) return count_parses(curl_head, argv[1] + parses_flag.size());
    if (arg.starts_with(grammar_flag)) {
        return count_parses(grammar_head, argv[1] + grammar_flag.size());
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
