// vorel_bench: every workload, vorel beside its peers, repeated in an interleaved
// order so that a disturbance of the machine falls on all contenders alike.
//
//   vorel_bench [--quick] [Google Benchmark flags]
//
// --quick shortens every round and repetition for a smoke run. Unless given, the
// run repeats each benchmark (7 times, once with --quick) and interleaves them.
#include "harness.hpp"

#include <vorel/thread/read_write_scheduling_policy.hpp>

#include <absl/synchronization/mutex.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Google Benchmark's console output with two changes: it says what the library's
// warning about a debug build is about, and it leaves out the read flood's wait
// histogram, which only the report reads (from the JSON output).
class console_reporter : public benchmark::ConsoleReporter {
public:
    console_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {}

    bool ReportContext(const Context& context) override {
        std::ostream& err = GetErrorStream();
        std::ostringstream captured;
        SetErrorStream(&captured);
        const bool ok = ConsoleReporter::ReportContext(context);
        SetErrorStream(&err);
        err << captured.str();
        if (captured.str().find("Library was built as DEBUG") != std::string::npos)
            err << "vorel_bench: the warning above is Google Benchmark's about its own library (Debian's libbenchmark "
                   "is built without NDEBUG), not about vorel: vorel and every contender are built optimised by the "
                   "bench preset, and the debug library costs only its bookkeeping between timed loops.\n";
        return ok;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown = runs;
        for (Run& r : shown)
            for (auto it = r.counters.begin(); it != r.counters.end();)
                it = it->first.rfind("wait_b", 0) == 0 ? r.counters.erase(it) : std::next(it);
        ConsoleReporter::ReportRuns(shown);
    }
};

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them, or "" where it
// cannot be read.
std::string load_averages() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(f >> one >> five >> fifteen))
        return "";
    return one + " " + five + " " + fifteen;
}

// Warns when the 1 minute load has reached the cores the run uses: the figures
// then show how the contenders fare on a busy machine, not on a quiet one.
void say_load(const char* when, const std::string& load, int cores, const char* note) {
    if (load.empty())
        return;
    const bool busy = std::stod(load) >= cores;
    std::fprintf(stderr, "vorel_bench: load average %s the run: %s on %d cores%s%s\n", when, load.c_str(), cores, note,
                 busy ? ": the machine is BUSY, so the figures are those of a busy machine" : "");
}

// glibc takes cheaper, non-atomic paths in some calls while a process has one
// thread; a real program has more. This thread sleeps through the whole run. It
// also bounds the run: a benchmark stuck in a lock ends the program with a message
// instead of hanging whoever started it.
class helper_thread {
public:
    explicit helper_thread(std::chrono::minutes limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> l(m_mutex);
              if (!m_wake.wait_for(l, limit, [this] { return m_quit; })) {
                  std::fprintf(stderr, "vorel_bench: the run took longer than %d minutes; a benchmark is stuck\n",
                               static_cast<int>(limit.count()));
                  std::_Exit(2);
              }
          }) {}
    ~helper_thread() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_quit = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_quit = false;
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=7";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
    if (quick)
        repetitions = "--benchmark_repetitions=1";
    // Defaults first: a flag given on the command line comes later and wins.
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") != 0)
            args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    bench::configure(quick);
    // Debian builds Abseil without NDEBUG, which leaves its Mutex checking for
    // deadlock cycles on every lock; a production build has that off.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    // The report reads vorel's policies from here, in the order of the library's list.
    std::string policies;
    for (const auto& e : vorel::detail::thread::read_write_policies)
        policies += (policies.empty() ? "" : ",") + std::string(e.name);
    benchmark::AddCustomContext("vorel_policies", policies);
    benchmark::AddCustomContext("vorel_all_cores", std::to_string(bench::config().all_cores));
    benchmark::AddCustomContext("vorel_quick", quick ? "true" : "false");
    const std::string load_before = load_averages();
    benchmark::AddCustomContext("vorel_load_before", load_before);
    say_load("before", load_before, bench::config().all_cores, "");
    // The interleaved order finishes most benchmarks near the end, and Google
    // Benchmark prints a benchmark only once all its repetitions have run.
    if (!quick)
        std::fprintf(
            stderr,
            "vorel_bench: all the benchmarks take about 12 minutes on 15 cores; most results appear near the end, "
            "since each benchmark is printed once all its interleaved repetitions have run\n");

    bench::register_mutex_benchmarks();
    bench::register_thread_benchmarks();
    bench::register_read_write_benchmarks();
    bench::register_read_flood_benchmarks();

    helper_thread helper(std::chrono::minutes(quick ? 5 : 60));
    console_reporter console;
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    say_load("after", load_averages(), bench::config().all_cores, " (this counts the run's own threads)");
    return 0;
}
