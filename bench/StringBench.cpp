// The string toolkit against the C library doing the same job: a bounded copy
// against strnlen and memcpy (the least a bounded copy does), a bounded substring search
// against memmem over the same measured range, and the UTF-8 to UTF-16
// converter against glibc's iconv.
#include "Tarnwick/String.h"
#include "Tarnwick/Unicode.h"

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Repeats a 22-character piece and cuts it to the exact length, so 16 gives "Vantor/Emberfall".
std::string PathText(size_t length) {
  std::string text;
  while (text.size() < length) text += "Vantor/Emberfall/Data/";
  text.resize(length);
  return text;
}

// Mixed text: ASCII with two-, three- and four-byte characters.
std::string MixedText(size_t length) {
  std::string text;
  while (text.size() < length) text += "Setup caf\xC3\xA9 \xE2\x82\xAC 5 \xF0\x9F\x98\x80 ";
  text.resize(length - length % 24);  // whole pieces only: no cut character
  return text;
}

void Copy_ours(benchmark::State& state) {
  const std::string source = PathText(static_cast<size_t>(state.range(0)));
  // The extra place is for the terminator, so the whole source fits and the copy is never cut
  // short.
  std::vector<char> out(source.size() + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Tarnwick::String::Copy(out.data(), source.c_str(), out.size()));
    // Makes the compiler treat the buffer as read, so that the copy cannot be dropped as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Copy_ref(benchmark::State& state) {
  const std::string source = PathText(static_cast<size_t>(state.range(0)));
  std::vector<char> out(source.size() + 1);
  for (auto _ : state) {
    // The limit leaves one byte free for the terminator: with 16 characters the buffer has 17,
    // strnlen gives 16 and the zero goes to out[16].
    const size_t length = strnlen(source.c_str(), out.size() - 1);
    std::memcpy(out.data(), source.c_str(), length);
    out[length] = '\0';
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Find_ours(benchmark::State& state) {
  // The needle stands only at the very end, and the text before it has no capital S. For an
  // argument of 256 the search covers 265 bytes and matches at 256.
  const std::string text = PathText(static_cast<size_t>(state.range(0))) + "Setup.app";
  for (auto _ : state) benchmark::DoNotOptimize(Tarnwick::String::Find(text.c_str(), "Setup.app", text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void Find_ref(benchmark::State& state) {
  const std::string text = PathText(static_cast<size_t>(state.range(0))) + "Setup.app";
  // strnlen runs inside the loop because the length is part of the job being compared. The 9 is
  // the length of "Setup.app".
  for (auto _ : state)
    benchmark::DoNotOptimize(memmem(text.c_str(), strnlen(text.c_str(), text.size()), "Setup.app", 9));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void UTF8to16_ours(benchmark::State& state) {
  const std::string source = MixedText(static_cast<size_t>(state.range(0)));
  // One unit per source byte is enough, since UTF-16 never takes more units than UTF-8 takes
  // bytes: a four-byte character becomes two units, the shorter ones a single unit. The last place
  // is for a terminator.
  std::vector<char16_t> out(source.size() + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Tarnwick::Unicode::ConvertUTF8to16(out.data(), out.size(), source.c_str(),
                                                                static_cast<ptrdiff_t>(source.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}

void UTF8to16_ref(benchmark::State& state) {
  const std::string source = MixedText(static_cast<size_t>(state.range(0)));
  std::vector<char16_t> out(source.size() + 1);
  // Opened once outside the loop, so its setup is not timed. Naming the byte order keeps iconv
  // from writing a byte order mark first.
  iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
  // iconv_open reports failure as -1 cast to its handle type, not as null.
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  for (auto _ : state) {
    // iconv moves both pointers and lowers both counts as it goes, so all four are set afresh on
    // each pass. The cast only satisfies its signature; the input is not written. The output space
    // is counted in bytes, two to a unit.
    char* in = const_cast<char*>(source.data());
    size_t inLeft = source.size();
    char* outBytes = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size() * sizeof(char16_t);
    benchmark::DoNotOptimize(iconv(converter, &in, &inLeft, &outBytes, &outLeft));
    benchmark::ClobberMemory();
  }
  iconv_close(converter);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}

}  // namespace

// The arguments are text lengths in bytes, and each pair uses the same ones so that its rates can
// be compared.
BENCHMARK(Copy_ours)->Name("Copy/ours")->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(Copy_ref)->Name("Copy/ref")->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(Find_ours)->Name("FindSubstring/ours")->Arg(256)->Arg(4096);
BENCHMARK(Find_ref)->Name("FindSubstring/ref")->Arg(256)->Arg(4096);
BENCHMARK(UTF8to16_ours)->Name("UTF8to16/ours")->Arg(256)->Arg(16384);
BENCHMARK(UTF8to16_ref)->Name("UTF8to16/ref")->Arg(256)->Arg(16384);

BENCHMARK_MAIN();
