// The formatter against glibc snprintf and {fmt} on equivalent formats, one
// benchmark per message class and implementation, then a table of time per
// message and the ratio to snprintf. Also DebugLog's cost on the simulated
// platform for a dropped message and for a recorded one.
//
//   cmake -S . -B build-bench -DZUL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench -j8 --target bench_format
//   ./build-bench/bench/bench_format --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "sim/devices/CmosRtcModel.h"
#include "sim/Platform.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Has to be at least ASCII_BUFFER_CAPACITY: snprintf below may fill that many bytes with its
// terminator, and the {fmt} path writes up to one less and then adds its own.
constexpr size_t kBuffer = 256;

// Times the module's formatter alone: buffer and arguments are set up before the loop, and each
// pass overwrites the same buffer. Arguments travel as given, so each caller has to pass the width
// its conversion reads, such as a 64-bit value for %lu.
template <typename... A>
void Zul(benchmark::State &state, const char *format, A... args) {
  char buffer[kBuffer];
  benchmark::DoNotOptimize(format);
  for (auto _ : state) {
    UINT64 n = FormatToBufferVariadic(buffer, ASCII_BUFFER_CAPACITY, format, args...);
    benchmark::DoNotOptimize(n);
    // Exposing the buffer and then clobbering memory makes the compiler treat the written text as
    // read. Without the pair it could drop the stores as dead. The other two templates do the
    // same.
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}

template <typename... A>
void Snprintf(benchmark::State &state, const char *format, A... args) {
  char buffer[kBuffer];
  // An opaque format: with a literal one the compiler folds the call away.
  benchmark::DoNotOptimize(format);
  for (auto _ : state) {
    // On a cut the return value is the full length, not the stored one: 300 for the cut-300 class.
    // snprintf therefore has to account for the whole text even though most of the tail is thrown
    // away.
    int n = std::snprintf(buffer, ASCII_BUFFER_CAPACITY, format, args...);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}

// The {fmt} counterpart takes its format at run time through vformat_to_n, so a mismatch between
// format and arguments surfaces as an exception during the run, not as a build error.
template <typename... A>
void Fmt(benchmark::State &state, fmt::string_view format, A... args) {
  char buffer[kBuffer];
  benchmark::DoNotOptimize(format);
  for (auto _ : state) {
    // vformat_to_n writes no terminator. Limiting it to one less than the capacity keeps
    // result.out inside the buffer for the '\0' that follows, even when the text was cut.
    auto result = fmt::vformat_to_n(buffer, ASCII_BUFFER_CAPACITY - 1, format,
                                    fmt::make_format_args(args...));
    *result.out = '\0';
    benchmark::DoNotOptimize(result.size);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}

// These inputs sit at namespace scope because the registered lambdas capture nothing, and because
// %g and %t are handed addresses that have to stay valid while the benchmarks run.
const EFI_GUID kGuid = zulsim::kSkipTpmStartupGuid;
// Prints as "07/04/1949  13:05" in the snprintf and {fmt} versions; the single-digit month, day
// and minute exercise the zero padding.
const EFI_TIME kTime = {1949, 7, 4, 13, 5, 0, 0, 0, 0, 0, 0};
const char kSuccess[] = "Success";
// Used as the format itself, which works without arguments because it holds no '%' and no brace.
const std::string kLong(300, 'm');

using benchmark::State;

// A message class: the same message by the formatter, by snprintf and by
// {fmt}, registered as CLASS/zul, CLASS/snprintf and CLASS/fmt.
struct FormatCase {
  const char *name;
  void (*zul)(State &);
  void (*snprintf)(State &);
  void (*fmt)(State &);
};

constexpr FormatCase kFormatCases[] = {
    // The module's own messages.
    {"no-tpm", [](State &s) { Zul(s, "[%d] No TPM Device Detected\n ", 346); },
     [](State &s) { Snprintf(s, "[%d] No TPM Device Detected\r\n ", 346); },
     [](State &s) { Fmt(s, "[{}] No TPM Device Detected\r\n ", 346); }},
    {"access", [](State &s) { Zul(s, "TPM Valid Status is not set!! TPM.ACCESS=%x\n", 1u); },
     [](State &s) { Snprintf(s, "TPM Valid Status is not set!! TPM.ACCESS=%X\r\n", 1u); },
     [](State &s) { Fmt(s, "TPM Valid Status is not set!! TPM.ACCESS={:X}\r\n", 1u); }},
    {"startup",
     [](State &s) {
       Zul(s, "[%d]: Tpm might: (1): TPM 1.2, (2): TPM2 have already startup\n", 167);
     },
     [](State &s) {
       Snprintf(s, "[%d]: Tpm might: (1): TPM 1.2, (2): TPM2 have already startup\r\n", 167);
     },
     [](State &s) {
       Fmt(s, "[{}]: Tpm might: (1): TPM 1.2, (2): TPM2 have already startup\r\n", 167);
     }},
    // snprintf and {fmt} have no status conversion: they get the name ready-made.
    {"status",
     [](State &s) { Zul(s, "TPM PTP(CRB) communication Failed - %r\n", EFI_DEVICE_ERROR); },
     [](State &s) { Snprintf(s, "TPM PTP(CRB) communication Failed - %s\r\n", "Device Error"); },
     [](State &s) { Fmt(s, "TPM PTP(CRB) communication Failed - {}\r\n", "Device Error"); }},
    {"dump-byte", [](State &s) { Zul(s, " %02x", 0xA5u); },
     [](State &s) { Snprintf(s, " %02X", 0xA5u); }, [](State &s) { Fmt(s, " {:02X}", 0xA5u); }},
    // A mix of the engine's cases.
    {"integers",
     [](State &s) {
       Zul(s, "%5d|%-8X|%+.5d|%lu|%16p|%ld", -42, 255u, 42, ~0ULL, 31ULL,
           (INT64)-9223372036854775807LL);
     },
     [](State &s) {
       Snprintf(s, "%5d|%-8X|%+.5d|%llu|%016llX|%lld", -42, 255u, 42, ~0ULL, 31ULL,
                -9223372036854775807LL);
     },
     [](State &s) {
       Fmt(s, "{:5}|{:<8X}|{:+06}|{}|{:016X}|{}", -42, 255u, 42, ~0ULL, 31ULL,
           -9223372036854775807LL);
     }},
    {"strings",
     [](State &s) { Zul(s, "%-12.10a|%.3a|%a|%3c|%5%", kSuccess, kSuccess, kSuccess, 'A'); },
     [](State &s) {
       Snprintf(s, "%-12.10s|%.3s|%s|%3c|%5s", kSuccess, kSuccess, kSuccess, 'A', "%");
     },
     [](State &s) {
       Fmt(s, "{:<12.10}|{:.3}|{}|{:>3}|{:>5}", kSuccess, kSuccess, kSuccess, 'A', "%");
     }},
    {"guid", [](State &s) { Zul(s, "%g", &kGuid); },
     [](State &s) {
       const EFI_GUID &g = kGuid;
       Snprintf(s, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
     },
     [](State &s) {
       const EFI_GUID &g = kGuid;
       Fmt(s, "{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1,
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
           g.Data4[5], g.Data4[6], g.Data4[7]);
     }},
    {"time", [](State &s) { Zul(s, "%t", &kTime); },
     [](State &s) {
       Snprintf(s, "%02d/%02d/%04d  %02d:%02d", kTime.Month, kTime.Day, kTime.Year, kTime.Hour,
                kTime.Minute);
     },
     [](State &s) {
       Fmt(s, "{:02}/{:02}/{:04}  {:02}:{:02}", kTime.Month, kTime.Day, kTime.Year, kTime.Hour,
           kTime.Minute);
     }},
    {"line-ends", [](State &s) { Zul(s, "first line\nsecond line\r\nthird line\n"); },
     [](State &s) { Snprintf(s, "first line\r\nsecond line\r\nthird line\r\n"); },
     [](State &s) { Fmt(s, "first line\r\nsecond line\r\nthird line\r\n"); }},
    // A 300-character message cut at 254.
    {"cut-300", [](State &s) { Zul(s, kLong.c_str()); },
     [](State &s) { Snprintf(s, kLong.c_str()); },
     [](State &s) { Fmt(s, fmt::string_view(kLong)); }},
};

void RegisterFormatBenchmarks() {
  for (const FormatCase &c : kFormatCases) {
    const std::string name = c.name;
    benchmark::RegisterBenchmark((name + "/zul").c_str(), c.zul);
    benchmark::RegisterBenchmark((name + "/snprintf").c_str(), c.snprintf);
    benchmark::RegisterBenchmark((name + "/fmt").c_str(), c.fmt);
  }
}

// DebugLog on the simulated platform. The debug tap keeps every message in
// the platform, so the platform is renewed (outside the timing) before its
// list grows large; the tap's own cost is measured on its own to subtract.
constexpr int64_t kRenewEvery = 1 << 12;

// Owns a platform together with the CMOS model mapped on its bus. Members are destroyed in reverse
// order, so the platform goes first and its bus never outlives the model it points to; keep cmos_
// declared before platform_.
class Bench {
 public:
  Bench() { Renew(); }
  void Renew() {
    // Destroys the old platform before the next is built. Assignment alone would construct the new
    // one while the old still lived, and DebugLog, which is handed no platform, depends on state
    // outside its arguments.
    platform_.reset();
    platform_ = std::make_unique<zulsim::Platform>();
    // A new platform starts without this mapping or latency, so both are applied on each renewal.
    // The CMOS model is reused, so bytes set through cmos() carry over.
    platform_->bus().MapPorts(zulsim::CmosRtcModel::kFirstPort, zulsim::CmosRtcModel::kPortCount,
                              &cmos_);
    platform_->bus().set_latency_ps(0);
  }
  zulsim::CmosRtcModel &cmos() { return cmos_; }

 private:
  zulsim::CmosRtcModel cmos_;
  std::unique_ptr<zulsim::Platform> platform_;
};

template <typename Body>
void WithPlatform(benchmark::State &state, Body body) {
  Bench bench;
  bench.cmos().set_byte(0x98, 1);
  bench.cmos().set_byte(0x99, 3);
  int64_t since = 0;
  for (auto _ : state) {
    body();
    // Renews after iterations 4096, 8192 and so on. Pausing the timer has a cost of its own, which
    // is spread over 4096 passes here.
    if (++since == kRenewEvery) {
      state.PauseTiming();
      bench.Renew();
      since = 0;
      state.ResumeTiming();
    }
  }
}

void RegisterDebugLogBenchmarks() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("debuglog/dropped", [](State &s) {
    WithPlatform(s, [] {
      benchmark::DoNotOptimize(DebugLog(DBG_INFO, "[%d] No TPM Device Detected\n ", 346));
    });
  });
  RegisterBenchmark("debuglog/dropped-dump-byte", [](State &s) {
    WithPlatform(s, [] { benchmark::DoNotOptimize(DebugLog(DBG_INFO, " %02x", 0xA5u)); });
  });
  RegisterBenchmark("debuglog/recorded", [](State &s) {
    WithPlatform(s, [] { benchmark::DoNotOptimize(DebugLog(DBG_INFO, "Peim.ENTRY([%g])\n", &kGuid)); });
  });
  RegisterBenchmark("debuglog/recorded-push", [](State &s) {
    WithPlatform(s, [] {
      benchmark::DoNotOptimize(DebugLog(DBG_INFO, "PEICORE.ENTRY([%g])\n", &kGuid));
    });
  });
  RegisterBenchmark("debuglog/sim-tap-only", [](State &s) {
    static const char kText[] = "[346] No TPM Device Detected\r\n ";
    WithPlatform(s, [] { DebugTap(DBG_INFO, kText, sizeof(kText) - 1); });
  });
}

// Collects the time per iteration of every run for the summary table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // The fastest repetition: the machine's other load only ever adds time.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // The value is in the run's own time unit. It is nanoseconds only because no benchmark
        // here sets a Unit; setting one would put mixed units in the table.
        double ns = run.GetAdjustedRealTime();
        // The full name is the key, so adding an Arg or UseRealTime to a registration would append
        // to it and break the lookup in PrintSummary.
        auto it = times_.find(run.benchmark_name());
        // With repetitions of 52, 48 and 50 ns, 48 is kept.
        if (it == times_.end() || ns < it->second) {
          times_[run.benchmark_name()] = ns;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns -1 for a name that never ran, for instance one excluded by a benchmark filter.
  double Ns(const std::string &name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

void PrintSummary(const Collector &c) {
  std::printf("\n%-10s %10s %12s %10s %14s %10s\n", "class", "zul ns", "snprintf ns", "fmt ns",
              "zul/snprintf", "fmt/snprintf");
  for (const FormatCase &format_case : kFormatCases) {
    const char *name = format_case.name;
    double zul = c.Ns(std::string(name) + "/zul");
    double snp = c.Ns(std::string(name) + "/snprintf");
    double fm = c.Ns(std::string(name) + "/fmt");
    if (zul < 0 || snp <= 0 || fm < 0) {
      continue;
    }
    std::printf("%-10s %10.1f %12.1f %10.1f %14.2f %10.2f\n", name, zul, snp, fm, zul / snp,
                fm / snp);
  }
  const char *logs[] = {"debuglog/dropped", "debuglog/dropped-dump-byte", "debuglog/recorded",
                        "debuglog/recorded-push", "debuglog/sim-tap-only"};
  std::printf("\n%-28s %10s\n", "DebugLog (simulated platform)", "ns");
  for (const char *name : logs) {
    double ns = c.Ns(name);
    if (ns >= 0) {
      std::printf("%-28s %10.1f\n", name, ns);
    }
  }
}

}  // namespace

// Replaces BENCHMARK_MAIN so that the results pass through the collector and the table can follow
// the run. Registration has to precede the run, and Initialize has to precede the argument check
// because it removes the flags it recognizes.
int main(int argc, char **argv) {
  RegisterFormatBenchmarks();
  RegisterDebugLogBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  PrintSummary(collector);
  benchmark::Shutdown();
  return 0;
}
