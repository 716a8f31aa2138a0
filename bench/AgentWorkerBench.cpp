// The agent client's worker against the stand-in agent as a process.
//
// Idle: over 60 s with the client's polls registered (the games list every
// 5 minutes, a game every minute), the worker's context switches and CPU
// time, read from /proc/self/task/<tid>/, against a thread blocked in
// sem_timedwait for the same time. Counters: wakeups_per_s, cpu_ms.
//
// Latency: a call queued from another thread until its request stands in
// the agent's journal, against the same request sent straight to the agent
// over HTTP by the test's own client.
#include "Agent/AgentManagerImpl.h"

#include "AgentProcess.h"
#include "Agent/Support/StandinAgent.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kIdleSeconds = 60;

// What the kernel counted for one thread so far.
struct ThreadUse {
  long long switches = 0;  // voluntary and forced context switches
  double cpuMs = 0;
};

ThreadUse ReadUse(pid_t tid) {
  ThreadUse use;
  const std::string folder = "/proc/self/task/" + std::to_string(tid);
  std::ifstream status(folder + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      use.switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  std::ifstream statFile(folder + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  use.cpuMs = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return use;
}

void Report(benchmark::State& state, const ThreadUse& before, const ThreadUse& after) {
  state.counters["wakeups_per_s"] = static_cast<double>(after.switches - before.switches) / kIdleSeconds;
  state.counters["cpu_ms"] = after.cpuMs - before.cpuMs;
}

// Tells the worker's thread id on its first notification.
class TidListener : public Agent::AgentListener {
 public:
  void OnUpdateInstalledGames(const std::vector<std::string>&) override {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  }
  std::atomic<pid_t> tid{0};
};

struct Running {
  TestSupport::StandinAgent standin;
  Agent::Scoped<Agent::AgentServer> server;
  std::unique_ptr<Agent::AgentManagerImpl> manager;
  TidListener listener;

  bool Start() {
    if (!standin.Process().SetScenario(R"({"games": {"ef": {"installed": true}}})") || !standin.Process().Start()) {
      return false;
    }
    server = standin.Server();
    manager = std::make_unique<Agent::AgentManagerImpl>(server);
    manager->RegisterListener(&listener);
    manager->Initialize();
    for (int i = 0; i < 20'000 && !listener.tid.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return listener.tid.load() != 0;
  }
  ~Running() {
    if (manager) manager->Shutdown();
  }
};

void IdleWorker_ours(benchmark::State& state) {
  Running running;
  if (!running.Start()) {
    state.SkipWithError("the client did not start");
    return;
  }
  const pid_t tid = running.listener.tid.load();
  // The first polls' answers settle before the measure starts.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : state) {
    const ThreadUse before = ReadUse(tid);
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    Report(state, before, ReadUse(tid));
  }
}

void IdleWorker_ref(benchmark::State& state) {
  sem_t semaphore;
  sem_init(&semaphore, 0, 0);
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 3600;
    while (sem_timedwait(&semaphore, &deadline) != 0 && errno == EINTR) {
    }
  });
  while (!tid.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : state) {
    const ThreadUse before = ReadUse(tid.load());
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    Report(state, before, ReadUse(tid.load()));
  }
  sem_post(&semaphore);
  waiter.join();
  sem_destroy(&semaphore);
}

// The requests of the latency figures, each with a body of its own so its
// journal line is told apart.
std::string Marker(int64_t i) { return R"({"opt_in_feedback":true,"n":)" + std::to_string(i) + "}"; }

bool Journalled(Standin::Agent::AgentProcess& agent, const std::string& body) {
  return agent.WaitForEntry([&](const Standin::Journal::Entry& e) { return e.event == "request" && e.body == body; },
                            10'000);
}

void QueuedCall_ours(benchmark::State& state) {
  Running running;
  if (!running.Start()) {
    state.SkipWithError("the client did not start");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    const std::string body = Marker(++i);
    running.manager->SimpleCommand("/agent", body);
    if (!Journalled(running.standin.Process(), body)) {
      state.SkipWithError("the request never came");
      break;
    }
  }
}

void QueuedCall_ref(benchmark::State& state) {
  Running running;
  if (!running.Start()) {
    state.SkipWithError("the client did not start");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    const std::string body = Marker(++i);
    running.standin.Process().Http("POST", "/agent", body);
    if (!Journalled(running.standin.Process(), body)) {
      state.SkipWithError("the request never came");
      break;
    }
  }
}

}  // namespace

BENCHMARK(IdleWorker_ours)->Name("IdleWorker/ours/60s")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(IdleWorker_ref)->Name("IdleWorker/ref/60s")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(QueuedCall_ours)->Name("QueuedCall/ours")->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(QueuedCall_ref)->Name("QueuedCall/ref")->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
