// The thread layer: workers are handed to a pool of threads that lives as
// long as the library, the pool grows so bodies never wait for each other,
// runs started from several host threads at once stay independent, and no
// thread survives the unloaded plug-in.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ncore/worker_thread.h"
#include "support/host_tree.h"
#include "support/images.h"
#include "support/plugin_loader.h"
#include "util/processors.h"

namespace {

using FilterSpace::start_worker_thread;
using FilterSpace::worker_handle;

int process_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Bodies handed over together all run, each once with its own index, at
// the same time (each waits for all the others to have started), and their
// handles wait for them.
TEST(WorkerPool, BodiesHandedOverTogetherRunAtOnce) {
  constexpr int32_t kBodies = 12;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int32_t> started{0}, finished{0};
    std::vector<std::atomic<int32_t>> runs(kBodies);
    std::vector<worker_handle> workers =
        FilterSpace::start_worker_threads(kBodies, [&](int32_t i) {
          runs[size_t(i)].fetch_add(1);
          started.fetch_add(1);
          while (started.load() < kBodies) std::this_thread::yield();
          finished.fetch_add(1);
        });
    ASSERT_EQ(workers.size(), size_t(kBodies));
    for (worker_handle& w : workers) w.join();
    EXPECT_EQ(finished.load(), kBodies);
    for (int32_t i = 0; i < kBodies; ++i) EXPECT_EQ(runs[size_t(i)].load(), 1) << "body " << i;
  }
  EXPECT_TRUE(FilterSpace::start_worker_threads(0, [](int32_t) {}).empty());
}

TEST(WorkerPool, PhasesReuseThePoolsThreads) {
  std::mutex mutex;
  // Kernel thread ids: unlike std::thread::id they are not handed out
  // again soon after a thread ends.
  std::set<long> seen;
  int ran = 0;
  // Threads the pool kept from tests before this one in the process may
  // take bodies too.
  const auto before = size_t(process_threads());
  for (int phase = 0; phase < 200; ++phase) {
    std::vector<worker_handle> workers;
    for (int i = 0; i < 4; ++i)
      workers.push_back(start_worker_thread([&] {
        std::lock_guard lock(mutex);
        seen.insert(syscall(SYS_gettid));
        ++ran;
      }));
    for (worker_handle& w : workers) w.join();
  }
  EXPECT_EQ(ran, 800);
  // 800 bodies on a handful of threads: a hand-off each, not a new thread.
  EXPECT_LE(seen.size(), before + 16u);
  EXPECT_FALSE(seen.count(syscall(SYS_gettid))) << "bodies run off the caller's thread";
}

TEST(WorkerPool, BodiesThatWaitForEachOtherAllRun) {
  // Every body waits until all have started: only a pool that gives each
  // body a thread of its own lets them finish.
  constexpr int kBodies = 24;
  std::atomic<int> started{0};
  std::atomic<int> gave_up{0};
  std::vector<worker_handle> workers;
  for (int i = 0; i < kBodies; ++i)
    workers.push_back(start_worker_thread([&] {
      started.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started.load() < kBodies) {
        if (std::chrono::steady_clock::now() > deadline) {
          gave_up.fetch_add(1);
          return;
        }
        std::this_thread::yield();
      }
    }));
  for (worker_handle& w : workers) w.join();
  EXPECT_EQ(started.load(), kBodies);
  EXPECT_EQ(gave_up.load(), 0);
}

TEST(WorkerPool, JoinWaitsForTheBodyAndHandlesJoinOnDestruction) {
  std::atomic<bool> done{false};
  {
    worker_handle w = start_worker_thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done.store(true);
    });
    EXPECT_TRUE(w.joinable());
  }  // destroyed unjoined: joins
  EXPECT_TRUE(done.load());
  worker_handle moved = start_worker_thread([] {});
  worker_handle target;
  target = std::move(moved);
  target.join();
  EXPECT_FALSE(target.joinable());
}

TEST(WorkerPool, RunsFromSeveralHostThreadsAtOnceStayIndependent) {
  FilterSpace::set_processor_count_for_testing(4);
  constexpr int kHosts = 6;
  std::vector<testsupport::bitimage> inputs, expected;
  for (int i = 0; i < kHosts; ++i) {
    inputs.push_back(testsupport::thick_shapes(300 + 40 * i, 150, uint32_t(i + 1), 5));
    testsupport::bitimage out(inputs[i].width, inputs[i].height);
    testsupport::host_cells cells;
    testsupport::host_run run = testsupport::run_into(inputs[i], out, cells, 0);
    run.ncore_enabled = 0;  // one core, one at a time: the expected images
    ASSERT_TRUE(testsupport::execute(run, testsupport::boundary::cpp));
    expected.push_back(out);
  }
  std::vector<testsupport::bitimage> outputs;
  for (int i = 0; i < kHosts; ++i) outputs.emplace_back(inputs[i].width, inputs[i].height);
  std::vector<testsupport::host_cells> cells(kHosts);
  std::vector<std::thread> hosts;
  std::atomic<int> failures{0};
  for (int i = 0; i < kHosts; ++i)
    hosts.emplace_back([&, i] {
      testsupport::host_run run = testsupport::run_into(inputs[i], outputs[i], cells[i], 0);
      run.ncore_enabled = 1;
      if (!testsupport::execute(run, testsupport::boundary::cpp)) failures.fetch_add(1);
    });
  for (std::thread& h : hosts) h.join();
  FilterSpace::set_processor_count_for_testing(0);
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_TRUE(testsupport::same_pixels(outputs[i], expected[i])) << "host " << i;
    EXPECT_EQ(cells[i].processed, cells[i].total) << "host " << i;
  }
}

TEST(WorkerPool, NoThreadOutlivesTheUnloadedPlugIn) {
  if (FilterSpace::processor_count() < 2) GTEST_SKIP() << "the plug-in runs on one core here";
  // Any helper thread a sanitizer starts with the first thread exists from
  // here on, so it is counted in `before`.
  std::thread([] {}).join();
  const int before = process_threads();
  {
    // A count asked for is used as asked: the run starts its workers
    // however busy the machine is with other tests.
    setenv("THINNING_NUM_THREADS", "2", 1);
    struct env_guard {
      ~env_guard() { unsetenv("THINNING_NUM_THREADS"); }
    } restore;
    testsupport::loaded_plugin plugin;
    using execute_fn = bool (*)(uint8_t*);
    const auto execute = plugin.filter<execute_fn>("ExecuteFilter");
    ASSERT_NE(execute, nullptr);
    // Large enough (6000 x 6000) that the run divides its sub-passes over
    // the cores rather than keeping small ones on the calling thread.
    const testsupport::bitimage in = testsupport::thick_shapes(6000, 6000, 9, 6);
    testsupport::bitimage out(in.width, in.height);
    testsupport::host_cells cells;
    testsupport::host_run run = testsupport::run_into(in, out, cells, 1);
    run.ncore_enabled = 1;
    FilterSpace::marshalled_ptr tree = testsupport::marshal(run);
    ASSERT_TRUE(execute(tree.get()));
    EXPECT_GT(process_threads(), before) << "the plug-in's pool keeps its threads between runs";
  }
  // Still loaded (another handle, or a library that cannot be unloaded):
  // its threads stay until exit, which joins them.
  if (void* h = dlopen(THINNING_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(h);
    GTEST_SKIP() << "the plug-in stayed loaded";
  }
  EXPECT_EQ(process_threads(), before);
}

}  // namespace
