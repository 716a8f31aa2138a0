// The crash machinery's two costs that matter while the program runs or
// reports:
//  - one sample of another thread's stack for the hang check (the freeze
//    signal, the walk of up to 50 frames, the release) against a bare
//    backtrace() of the calling thread; the goal is under 50 µs a sample;
//  - naming 1,000 code addresses of this program (symbol tables, demangled)
//    against addr2line given the same addresses.
#include "Mac/DebugHelp.h"
#include "Tarnwick/Debug/Symbols.h"
#include "exceptions/Threads.h"

#include <benchmark/benchmark.h>

#include <execinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_sink{0};

// The sampled thread keeps working at a changing depth, as a live main
// thread does.
[[gnu::noinline]] int Work(int depth) { return depth ? Work(depth - 1) + g_sink.load(std::memory_order_relaxed) : 0; }

[[gnu::noinline]] int Deeper(int depth, void** frames) {
  if (depth) return Deeper(depth - 1, frames) + 1;
  return backtrace(frames, 50);
}

void HangSample_ours(benchmark::State& state) {
  std::atomic<uint32_t> thread{0};
  g_stop = false;
  std::thread worker([&] {
    thread.store(Platform::Exceptions::CurrentThread());
    for (int round = 0; !g_stop.load(std::memory_order_relaxed); ++round) g_sink.store(Work(20 + round % 8));
  });
  while (!thread.load()) std::this_thread::yield();
  dbghelp_stack_frame frames[50];
  uint32_t walked = 0;
  for (auto _ : state) {
    walked = dbghelp_trace_stack(thread.load(), 0, frames, 50);
    benchmark::DoNotOptimize(frames);
  }
  g_stop = true;
  worker.join();
  if (walked == 0) state.SkipWithError("no frames");
  state.counters["frames"] = walked;
  state.SetItemsProcessed(state.iterations());
}

void HangSample_ref(benchmark::State& state) {
  void* frames[50];
  int walked = 0;
  for (auto _ : state) {
    walked = Deeper(20, frames);
    benchmark::DoNotOptimize(frames);
  }
  state.counters["frames"] = walked;
  state.SetItemsProcessed(state.iterations());
}

// 1,000 addresses spread over this program's code.
std::vector<uint64_t> CodeAddresses(uint64_t& base) {
  Tarnwick::Debug::ImageInfo image{};
  Tarnwick::Debug::FindImage(reinterpret_cast<uint64_t>(&Work), image);
  base = image.base;
  std::vector<uint64_t> addresses;
  const uint64_t start = reinterpret_cast<uint64_t>(&Work) & ~0xFFFull;
  const uint64_t span = image.codeEnd > start ? image.codeEnd - start : 0;
  for (uint64_t i = 0; i < 1000; ++i) addresses.push_back(start + span * i / 1000);
  return addresses;
}

void Symbolise_ours(benchmark::State& state) {
  uint64_t base = 0;
  const std::vector<uint64_t> addresses = CodeAddresses(base);
  size_t named = 0;
  for (auto _ : state) {
    named = 0;
    for (uint64_t address : addresses) {
      char name[1024];
      uint32_t offset = 0;
      Tarnwick::Debug::GetSymbol(address, name, sizeof name, &offset, nullptr, 0, nullptr);
      named += name[0] != 0;
    }
  }
  state.counters["named"] = static_cast<double>(named);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(addresses.size()));
}

void Symbolise_ref(benchmark::State& state) {
  uint64_t base = 0;
  const std::vector<uint64_t> addresses = CodeAddresses(base);
  std::string command = "addr2line -f -C -e /proc/" + std::to_string(::getpid()) + "/exe";
  for (uint64_t address : addresses) {
    char text[32];
    std::snprintf(text, sizeof text, " 0x%llx", static_cast<unsigned long long>(address - base));
    command += text;
  }
  size_t named = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("addr2line did not start");
      break;
    }
    named = 0;
    char line[4096];
    for (bool function = true; std::fgets(line, sizeof line, pipe); function = !function) {
      if (function && line[0] != '?') ++named;
    }
    ::pclose(pipe);
  }
  state.counters["named"] = static_cast<double>(named);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(addresses.size()));
}

}  // namespace

BENCHMARK(HangSample_ours)->Name("HangSample/ours")->UseRealTime();
BENCHMARK(HangSample_ref)->Name("HangSample/ref")->UseRealTime();
BENCHMARK(Symbolise_ours)->Name("Symbolise/ours/1000")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Symbolise_ref)->Name("Symbolise/ref/1000")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
