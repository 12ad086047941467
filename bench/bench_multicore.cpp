// What several cores give a thinning run, against what the machine itself
// gives, all from one run so that every ratio is taken in the same sitting:
//
//   ceiling      N one-core processes at once, each pinned to its own core,
//                against one alone (N = 8, or every core if fewer), for
//                each image: the most N cores can give that image's work
//   speed-up     the call on N cores against the same call on one, and its
//                share of the ceiling
//   concurrent   4 calls at once (host threads of one process, then 4
//                processes), each allowed all N cores, against the same 4
//                one after another
//   busy cores   the call allowed N cores while N - 2 of them run busy
//                loops, against the same call on 2 threads
//
// The process runs on the first N processors of its affinity mask. Each
// figure is the median of interleaved repetitions (BENCH_REPETITIONS, 5 by
// default); the load average before and after is printed with them, as the
// machine may be shared.
//
//   <build dir>/bin/bench_multicore
//   BENCH_ROUND_ITERATIONS=1 <build dir>/bin/bench_multicore   (rounds of one iteration)
//   (it runs itself as the child processes: --child KIND SIZE CPU)
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_images.h"
#include "engine/kernels.h"
#include "engine/run_switches.h"
#include "plugin/image_filter.h"
#include "support/host_tree.h"
#include "util/cpu_features.h"
#include "util/processors.h"

namespace {

using clock_type = std::chrono::steady_clock;

enum Kind { kShapes, kText, kBlob };
const char* const kKindNames[] = {"shapes", "text", "blob"};

const bench::Packed& image(Kind kind, int32_t size) {
  static std::map<std::pair<int, int32_t>, bench::Packed> cache;
  const auto key = std::make_pair(static_cast<int>(kind), size);
  auto it = cache.find(key);
  if (it == cache.end()) {
    bench::Packed made = kind == kShapes ? bench::thick_shapes(size)
                         : kind == kText ? bench::text_page(size)
                                         : bench::thick_blob(size);
    it = cache.emplace(key, std::move(made)).first;
  }
  return it->second;
}

// One call to convergence, ready to run as often as wanted: its own output
// buffer and host cells.
struct call {
  std::vector<uint8_t> out;
  testsupport::host_cells cells;
  FilterSpace::marshalled_ptr tree;

  call(const call&) = delete;
  call& operator=(const call&) = delete;
  call(Kind kind, int32_t size, bool multi_core)
      : tree(bench::converging_call(image(kind, size), out, cells, multi_core)) {}
  double seconds() {
    const auto start = clock_type::now();
    if (!FilterSpace::ImageFilter::ExecuteFilter(tree.get())) {
      std::fprintf(stderr, "ExecuteFilter failed\n");
      std::exit(2);
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
  }
};

std::vector<int> affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int c : cpus) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A child process: the call is made ready, "ready" is written, and on a
// byte read from standard input it runs and its seconds are written.
// CPU -1 keeps the parent's processors and runs on all of them.
int child_main(int argc, char** argv) {
  if (argc < 5) return 2;
  const auto kind = static_cast<Kind>(std::atoi(argv[2]));
  const int32_t size = std::atoi(argv[3]);
  const int cpu = std::atoi(argv[4]);
  if (cpu >= 0) pin({cpu});
  call c(kind, size, cpu < 0);
  std::printf("ready\n");
  std::fflush(stdout);
  char go = 0;
  if (read(0, &go, 1) != 1) return 2;
  std::printf("%.9f\n", c.seconds());
  std::fflush(stdout);
  return 0;
}

struct child {
  pid_t pid = -1;
  int to = -1;    // its standard input
  FILE* from = nullptr;  // its standard output
};

child spawn(Kind kind, int32_t size, int cpu) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(2);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    const std::string k = std::to_string(int(kind)), s = std::to_string(size),
                      c = std::to_string(cpu);
    execl("/proc/self/exe", "bench_multicore", "--child", k.c_str(), s.c_str(), c.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  child ch{pid, in[1], fdopen(out[0], "r")};
  char line[64];
  if (std::fgets(line, sizeof line, ch.from) == nullptr) std::exit(2);  // "ready"
  return ch;
}

// Starts the children together; the longest of their times.
double run_together(std::vector<child>& children) {
  for (child& c : children)
    if (write(c.to, "g", 1) != 1) std::exit(2);
  double longest = 0;
  for (child& c : children) {
    double s = 0;
    if (std::fscanf(c.from, "%lf", &s) != 1) std::exit(2);
    longest = std::max(longest, s);
    close(c.to);
    std::fclose(c.from);
    waitpid(c.pid, nullptr, 0);
  }
  return longest;
}

double processes_at_once(Kind kind, int32_t size, const std::vector<int>& cpus) {
  std::vector<child> children;
  for (const int cpu : cpus) children.push_back(spawn(kind, size, cpu));
  return run_together(children);
}

// Busy loops on `cpus`, one process each, ended by their pids.
std::vector<pid_t> start_busy(const std::vector<int>& cpus) {
  std::vector<pid_t> pids;
  for (const int cpu : cpus) {
    const pid_t pid = fork();
    if (pid == 0) {
      pin({cpu});
      for (uint64_t i = 0;; ++i) asm volatile("" : "+r"(i));
    }
    pids.push_back(pid);
  }
  return pids;
}

void stop_busy(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) kill(pid, SIGKILL);
  for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct image_case {
  Kind kind;
  int32_t size;
  double goal;  // share of the ceiling
};

}  // namespace

int main(int argc, char** argv) {
  // BENCH_ROUND_ITERATIONS: the iterations of a multi-core round, to
  // compare the scheme's choices (the child processes read it too).
  if (const char* n = std::getenv("BENCH_ROUND_ITERATIONS"))
    FilterSpace::set_iterations_per_round(std::atoi(n));
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
  const char* reps_env = std::getenv("BENCH_REPETITIONS");
  const int reps = std::max(1, reps_env != nullptr ? std::atoi(reps_env) : 5);

  const std::vector<int> all = affinity();
  const int n = int(std::min<size_t>(8, all.size()));
  const std::vector<int> cores(all.begin(), all.begin() + n);
  pin(cores);
  std::printf("Machine: %u processors online, %zu in this process's mask, AVX-512 %s; kernel %s\n",
              std::thread::hardware_concurrency(), all.size(),
              FilterSpace::Is_Supported_AVX512_F_BW_VL() ? "yes" : "no",
              FilterSpace::active_kernel().name());
#ifdef NDEBUG
  const char* build = "NDEBUG";
#else
  const char* build = "debug (assertions on)";
#endif
#ifdef __OPTIMIZE__
  const char* optimised = "optimised";
#else
  const char* optimised = "not optimised";
#endif
  std::printf("Build: %s, %s. Running on processors %d-%d (N = %d), %d repetitions\n", optimised,
              build, cores.front(), cores.back(), n, reps);
  std::printf("Load average before: %s\n", load_average().c_str());
  if (n < 8) std::printf("(fewer than 8 processors: every 'N' below is %d)\n", n);

  // The larger images have no goal: they show the share where each band
  // holds more work. Eight whole images at once lean on the memory, so
  // their ceiling varies more from run to run; a share past 1 says it was
  // low in that run.
  const image_case cases[] = {{kShapes, 4096, 0.85}, {kText, 4096, 0.85}, {kBlob, 2048, 0.6},
                              {kShapes, 10000, 0}, {kText, 10000, 0}};
  struct image_times {
    std::vector<double> alone, together, one_core, n_cores;
  };
  std::vector<image_times> times(std::size(cases));
  std::vector<double> seq, threads, procs, busy_n, busy_two;
  constexpr int kCalls = 4;
  for (const image_case& c : cases) image(c.kind, c.size);  // made before anything is timed

  for (int r = 0; r < reps; ++r) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const image_case& c = cases[i];
      // Alone on a different core each time: one core may be busier than
      // the others on a shared machine.
      times[i].alone.push_back(processes_at_once(c.kind, c.size, {cores[size_t(r) % cores.size()]}));
      times[i].together.push_back(processes_at_once(c.kind, c.size, cores));
      call one(c.kind, c.size, false), many(c.kind, c.size, true);
      times[i].one_core.push_back(one.seconds());
      times[i].n_cores.push_back(many.seconds());
    }
    // 4 calls of the thick shapes, each allowed all N cores.
    {
      std::deque<call> calls;  // in place: the trees point at the cells
      for (int k = 0; k < kCalls; ++k) calls.emplace_back(kShapes, 4096, true);
      const auto start = clock_type::now();
      for (call& c : calls) c.seconds();
      seq.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
      const auto together = clock_type::now();
      std::vector<std::thread> hosts;
      for (call& c : calls) hosts.emplace_back([&c] { c.seconds(); });
      for (std::thread& h : hosts) h.join();
      threads.push_back(std::chrono::duration<double>(clock_type::now() - together).count());
      std::vector<child> children;
      for (int k = 0; k < kCalls; ++k) children.push_back(spawn(kShapes, 4096, -1));
      procs.push_back(run_together(children));
    }
    // Busy loops on all but the first two processors.
    if (n > 2) {
      call c(kShapes, 4096, true);
      const std::vector<pid_t> busy = start_busy({cores.begin() + 2, cores.end()});
      busy_n.push_back(c.seconds());
      FilterSpace::set_processor_count_for_testing(2);
      busy_two.push_back(c.seconds());
      FilterSpace::set_processor_count_for_testing(0);
      stop_busy(busy);
    }
  }

  std::printf("\n%-14s%10s%10s%10s%10s%10s%10s%8s\n", "image", "1 proc", "N procs", "ceiling",
              "1 core", "N cores", "speed-up", "share");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const image_times& t = times[i];
    const double alone = median(t.alone), together = median(t.together);
    const double ceiling = together > 0 ? n * alone / together : 0;
    const double one = median(t.one_core), many = median(t.n_cores);
    const double speedup = many > 0 ? one / many : 0;
    const std::string name =
        std::string(kKindNames[cases[i].kind]) + "/" + std::to_string(cases[i].size);
    std::printf("%-14s%8.0fms%8.0fms%10.2f%8.0fms%8.0fms%10.2f%8.2f", name.c_str(), alone * 1e3,
                together * 1e3, ceiling, one * 1e3, many * 1e3, speedup,
                ceiling > 0 ? speedup / ceiling : 0);
    if (cases[i].goal > 0) std::printf("  (goal %.2f)", cases[i].goal);
    std::printf("\n");
  }
  const double s = median(seq);
  std::printf("\n%d calls of shapes/4096 at once, each allowed N cores, against one after another"
              " (%.0f ms):\n",
              kCalls, s * 1e3);
  std::printf("  threads of one process %8.0f ms  %.2f x  (goal <= 1.10)\n", median(threads) * 1e3,
              median(threads) / s);
  std::printf("  processes              %8.0f ms  %.2f x  (goal <= 1.15)\n", median(procs) * 1e3,
              median(procs) / s);
  if (!busy_n.empty()) {
    const double a = median(busy_n), b = median(busy_two);
    std::printf("\nshapes/4096 allowed N cores while %d of them run busy loops: %.0f ms;"
                " on 2 threads: %.0f ms; %.2f x  (goal <= 1.20)\n",
                n - 2, a * 1e3, b * 1e3, a / b);
  }
  std::printf("\nLoad average after: %s\n", load_average().c_str());
  return 0;
}
