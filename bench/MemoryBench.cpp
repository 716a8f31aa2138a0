// The allocation entry points against calling the system heap directly.
#include "Tarnwick/Memory.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

static void AllocFree_ours(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Each block is freed before the next is requested, so this measures a lone pair, not a filling
  // heap.
  for (auto _ : state) {
    void* p = Tarnwick::Memory::Allocate(size);
    benchmark::DoNotOptimize(p);
    Tarnwick::Memory::Free(p);
  }
}

static void AllocFree_ref(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    // Lets the pointer escape; otherwise the compiler may remove a malloc and free pair whose
    // memory is never used.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

BENCHMARK(AllocFree_ours)->Name("Allocate+Free/ours")->Arg(64)->Arg(4096);
BENCHMARK(AllocFree_ref)->Name("Allocate+Free/ref")->Arg(64)->Arg(4096);

BENCHMARK_MAIN();
