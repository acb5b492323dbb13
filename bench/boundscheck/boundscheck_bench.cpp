// memcpy_s, sprintf_s and sscanf_s against the C library functions they
// guard. After the runs a table prints each checked/unchecked time ratio
// against its goal: copies of 64 bytes and more within 1.05x, formatted
// functions within 1.3x. The figures inform; nothing here fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bounds_checked.h"

namespace {

// Each checked function and its C library counterpart run on the same inputs and buffer sizes, so
// the gap between their times is the cost of the checked version. RatioReporter passes the results
// on to the console and also stores each time under the benchmark's name. When the runs are over,
// main looks those names up in pairs and divides. The names in its table must therefore follow the
// functions and arguments registered with BENCHMARK.
void BM_memcpy(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> src(n, 0x5A), dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The destination size given for the check equals n, so the copy just fits and the successful path
// is timed. The returned status goes to DoNotOptimize, which makes it count as used.
void BM_memcpy_s(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> src(n, 0x5A), dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        benchmark::DoNotOptimize(memcpy_s(dst.data(), dst.size(), src.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_memcpy)->Arg(16)->Arg(64)->Arg(4096);
// The sizes must match those of BM_memcpy because the argument becomes part of the name: Arg(64)
// gives BM_memcpy_s/64, which main divides by BM_memcpy/64.
BENCHMARK(BM_memcpy_s)->Arg(16)->Arg(64)->Arg(4096);

// Typical formats of the system: the HID identifier, a log-style line, a
// short name.
void BM_snprintf_id(benchmark::State &state) {
    // Six bytes of two digits each give 123456789ABC, 12 characters and a terminator, so nothing
    // is truncated.
    char out[64];
    unsigned char a[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(
            std::snprintf(out, sizeof out, "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]));
    }
}
void BM_sprintf_s_id(benchmark::State &state) {
    char out[64];
    unsigned char a[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(
            sprintf_s(out, sizeof out, "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]));
    }
}
void BM_snprintf_line(benchmark::State &state) {
    char out[128];
    const char *tag = "[HCI]";
    int handle = 0x0042;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle);
        // Produces "[HCI] handle 0x0042 status -3 len 251", 37 characters, which covers string,
        // padded hex, signed and unsigned conversions in one call.
        benchmark::DoNotOptimize(
            std::snprintf(out, sizeof out, "%s handle 0x%04x status %d len %u", tag, handle, -3, 251u));
    }
}
void BM_sprintf_s_line(benchmark::State &state) {
    char out[128];
    const char *tag = "[HCI]";
    int handle = 0x0042;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle);
        benchmark::DoNotOptimize(
            sprintf_s(out, sizeof out, "%s handle 0x%04x status %d len %u", tag, handle, -3, 251u));
    }
}
void BM_snprintf_name(benchmark::State &state) {
    char out[32];
    const char *name = "SLE_ZELK";
    for (auto _ : state) {
        // Hides the pointer's value from the compiler, which could otherwise see the constant
        // string and turn the formatting into a plain copy.
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(std::snprintf(out, sizeof out, "%s", name));
    }
}
void BM_sprintf_s_name(benchmark::State &state) {
    char out[32];
    const char *name = "SLE_ZELK";
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(sprintf_s(out, sizeof out, "%s", name));
    }
}
BENCHMARK(BM_snprintf_id);
BENCHMARK(BM_sprintf_s_id);
BENCHMARK(BM_snprintf_line);
BENCHMARK(BM_sprintf_s_line);
BENCHMARK(BM_snprintf_name);
BENCHMARK(BM_sprintf_s_name);

const char *const kHidText = "-0a1B-2c3D-4e5F";
// The hh length makes each conversion store one byte, as the targets are elements of an unsigned
// char array; a plain %x would write a whole unsigned int. The text yields 0A 1B 2C 3D 4E 5F.
const char *const kHidFormat = "-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx";

void BM_sscanf_hid(benchmark::State &state) {
    unsigned char v[6];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::sscanf(kHidText, kHidFormat, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]));
    }
}
void BM_sscanf_s_hid(benchmark::State &state) {
    unsigned char v[6];
    for (auto _ : state) {
        // Numeric conversions take no size argument in the _s family, so the argument list is the
        // same as for sscanf.
        benchmark::DoNotOptimize(sscanf_s(kHidText, kHidFormat, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]));
    }
}
void BM_sscanf_fields(benchmark::State &state) {
    int a = 0, b = 0;
    char word[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::sscanf("conn 12 -7", "%15s %d %d", word, &a, &b));
    }
}
void BM_sscanf_s_fields(benchmark::State &state) {
    int a = 0, b = 0;
    char word[16];
    for (auto _ : state) {
        // Here %15s needs the buffer size right after word; without it &a would be taken for the
        // size. A variadic call does not convert size_t to unsigned by itself, hence the cast.
        benchmark::DoNotOptimize(
            sscanf_s("conn 12 -7", "%15s %d %d", word, static_cast<unsigned>(sizeof word), &a, &b));
    }
}
BENCHMARK(BM_sscanf_hid);
BENCHMARK(BM_sscanf_s_hid);
BENCHMARK(BM_sscanf_fields);
BENCHMARK(BM_sscanf_s_fields);

// Console output as usual, and each run's time per iteration kept for the
// ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // With repetitions the median stands for the benchmark.
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
            } else if (r.aggregate_name == "median") {
                // An aggregate's full name ends in _median, so run_name is used to reach the key
                // of the plain runs. Aggregates are reported after the repetitions, so the median
                // replaces the last single value.
                times[r.run_name.str()] = r.GetAdjustedRealTime();
            }
        }
        // The base class does the printing; without this call the console would show no results.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Both names are keys into RatioReporter::times, and a goal of 0 prints the ratio without a
// verdict.
struct Pair {
    const char *checked;
    const char *plain;
    double goal;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const Pair pairs[] = {
        {"BM_memcpy_s/16", "BM_memcpy/16", 0},  // no goal below 64 bytes
        {"BM_memcpy_s/64", "BM_memcpy/64", 1.05},        {"BM_memcpy_s/4096", "BM_memcpy/4096", 1.05},
        {"BM_sprintf_s_id", "BM_snprintf_id", 1.3},      {"BM_sprintf_s_line", "BM_snprintf_line", 1.3},
        {"BM_sprintf_s_name", "BM_snprintf_name", 1.3},  {"BM_sscanf_s_hid", "BM_sscanf_hid", 1.3},
        {"BM_sscanf_s_fields", "BM_sscanf_fields", 1.3},
    };
    std::printf("\n%-22s %-20s %8s %8s\n", "checked", "unchecked", "ratio", "goal");
    for (const Pair &p : pairs) {
        const auto c = reporter.times.find(p.checked);
        const auto u = reporter.times.find(p.plain);
        // A benchmark filter on the command line can leave out either side, and such a pair is
        // skipped. So is a zero time, which cannot be a divisor.
        if (c == reporter.times.end() || u == reporter.times.end() || u->second <= 0) continue;
        // Both times are in the same unit and divide directly: 12 ns against 10 ns is 1.20x and
        // meets a goal of 1.3, 14 ns is 1.40x and does not.
        const double ratio = c->second / u->second;
        if (p.goal > 0) {
            std::printf("%-22s %-20s %7.2fx %7.2fx %s\n", p.checked, p.plain, ratio, p.goal,
                        ratio <= p.goal ? "met" : "NOT met");
        } else {
            std::printf("%-22s %-20s %7.2fx %8s\n", p.checked, p.plain, ratio, "-");
        }
    }
    benchmark::Shutdown();
    return 0;
}
