// The streaming system against outside references in the same run:
// - chunk writes through the pool and the storage thread into a partial
//   file, against `dd bs=16k` writing the same bytes on the same file system;
// - `IsLocal` over a 4 GiB unit, against a scan of its bit-field bytes with
//   `std::find`;
// - the parse of a 100,000-file manifest, against splitting the same text
//   into lines and tag/value pairs with the standard library;
// - 1 MiB reads of a streamed 256 MiB file hashed with MD5 as they come,
//   against `curl` fetching the file whole into `md5sum`;
// - the self-update walk (`IsLocal`, then `MakeLocalBlocking` for each
//   16 KiB piece) over a streamed 256 MiB file, against `curl` fetching the
//   same 16 KiB ranges in one run, and against one whole-file `curl`.
#include "CurlCommand.h"
#include "ScratchFolder.h"

#include "Httpd.h"
#include "Packages/Streaming/Manifest/ManifestInfo.h"
#include "Packages/Streaming/Storage/StorageState.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/Util/Digest.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unordered_map>
#include <vector>

// POSIX leaves the declaration of environ to the program. Run hands it to the child, so dd, curl
// and sh see the same environment as the benchmark.
extern char** environ;

namespace File = Tarnwick::File;
namespace Storage = Tarnwick::Storage;
namespace Streaming = Tarnwick::Streaming;
using BenchSupport::Scratch;

namespace {

// The sizes below are whole multiples of this: 64 MiB is 4096 chunks, 256 MiB is 16384 and 4 GiB
// is 262144, so the loops that step by it end without a short piece.
constexpr int64_t kChunk = 16384;
// Units of their own, far from the inode ids streamed files get.
constexpr uint32_t kBenchUnit = 0x7FFF0000;

// Runs a program found through PATH and blocks until it ends. The strings are taken by value
// because argv needs writable char pointers; they point into this copy, which must not change
// until the spawn. A child that a signal ends, or that exits with anything but 0, gives false.
bool Run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // The spawned program finds the end of its arguments by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  // posix_spawnp returns an error number rather than -1, so 0 is the success test. waitpid is
  // reached only after a successful spawn, when pid names a real child.
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Storage-thread writes ------------------------------------------------------

constexpr int64_t kWriteSize = int64_t{64} << 20;

// A unit over a 64 MiB partial file, laid out once.
Storage::StorageUnit* WriteUnit() {
  // The library may enter a benchmark function several times while it settles on an iteration
  // count, so the unit is built once and kept for the whole process. The handle is not deleted.
  static Storage::StorageUnitHandle* handle = [] {
    Storage::Initialize();
    auto* made = new Storage::StorageUnitHandle(kBenchUnit, false);
    const std::string path = Scratch() / "written.bin";
    made->unit->SetBackingStore(Storage::PartialFile::CreateShared(path.c_str(), kWriteSize, 1, nullptr), kWriteSize);
    return made;
  }();
  // Checked on every call, so a setup that failed once gives null to each later run too.
  return handle->unit && handle->unit->backingStore ? handle->unit : nullptr;
}

// Each iteration pushes 4096 chunks through the pool and waits until they are written. The file is
// the same every time, so later iterations overwrite bytes that the first one wrote.
void StorageWrite_ours(benchmark::State& state) {
  Storage::StorageUnit* unit = WriteUnit();
  if (!unit) {
    state.SkipWithError("no partial file");
    return;
  }
  std::vector<char> chunk(static_cast<size_t>(kChunk), 'x');
  Storage::StorageSystem& pool = Storage::g_StorageSystem;
  for (auto _ : state) {
    for (int64_t offset = 0; offset < kWriteSize; offset += kChunk) {
      // A run of zero chunks means the pool had none to give. The loop yields and asks again until
      // finished writes return some, so the speed of the writer also limits this thread.
      Storage::BufferHandle run;
      while (Storage::ChunkCount(run = pool.AllocateChunks(1)) == 0) std::this_thread::yield();
      std::memcpy(pool.GetBufferPtr(run), chunk.data(), chunk.size());
      unit->Write(nullptr, run, offset, kChunk);
      // This gives up the caller's own hold right after the write is queued. The wait below relies
      // on a chunk staying counted as in use until its write is done: only then does a count of 0
      // mean that the queue has drained.
      pool.ReleaseChunks(run);
    }
    while (pool.ChunksInUse() != 0) std::this_thread::yield();
    // The flush is inside the timed loop, so its cost belongs to the result.
    unit->backingStore->Flush();
  }
  state.SetBytesProcessed(state.iterations() * kWriteSize);
}

void StorageWrite_ref(benchmark::State& state) {
  const std::string path = Scratch() / "dd.bin";
  for (auto _ : state) {
    // The count is 67108864 / 16384 = 4096 blocks. With conv=notrunc dd does not cut the file to
    // nothing when it opens it, so repeated iterations overwrite in place, as the partial file
    // does.
    if (!Run({"dd", "if=/dev/zero", "of=" + path, "bs=16k", "count=" + std::to_string(kWriteSize / kChunk),
              "conv=notrunc", "status=none"})) {
      state.SkipWithError("dd failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kWriteSize);
}

// ---- IsLocal over 4 GiB ------------------------------------------------------------

constexpr int64_t kLocalitySize = int64_t{4} << 30;
// 4294967296 / 16384 = 262144, which fits an int32_t; the byte size itself would not.
constexpr int32_t kLocalityChunks = static_cast<int32_t>(kLocalitySize / kChunk);

// A streamed record whose unit knows every chunk but the last.
struct LargeUnit {
  Streaming::StreamingInfo info;
  // calloc zeroes the record without running a constructor, so all fields start as zero bytes and
  // the constructor below sets just the two that need another value.
  File::StreamRecord* record = static_cast<File::StreamRecord*>(std::calloc(1, sizeof(File::StreamRecord)));
  Tarnwick::Util::BitField* bits = nullptr;

  LargeUnit() {
    Storage::Initialize();
    // The bit field is given to the backing store and also kept here, because the reference
    // benchmark scans the same bits directly.
    bits = Storage::g_bitfieldFactory->GetTempLocality(kLocalityChunks);
    // Sets chunks 0 to 262142 and leaves 262143 clear. The unit is therefore never complete, and a
    // question about the range before the last chunk cannot be settled by the whole file being
    // there.
    for (int32_t chunk = 0; chunk + 1 < kLocalityChunks; ++chunk) bits->Set(chunk);
    // One above the id of the write benchmark's unit, since both units can live in the same
    // process.
    info.unitHandle.Set(kBenchUnit + 1, false);
    info.unitHandle.unit->SetBackingStore(new Storage::PartialFileBase(kLocalitySize, 16384, 1, bits), kLocalitySize);
    // The zero left by calloc would be a valid descriptor, standard input; -1 marks that no file
    // is open.
    record->fd = -1;
    record->streamData = &info;
  }
};

// Built at the first call and never destroyed. Both IsLocal benchmarks share it, so setting the
// 262143 bits happens once.
LargeUnit& Large() {
  static LargeUnit* unit = new LargeUnit;
  return *unit;
}

void IsLocal4GiB_ours(benchmark::State& state) {
  LargeUnit& large = Large();
  // Streaming counts as running for the question only, so that the
  // streamed-file benchmarks still start it.
  const bool running = Streaming::s_streamingReady.exchange(true);
  for (auto _ : state) {
    // The range stops one chunk short of the end, at the clear bit, so it covers set chunks only
    // and the answer has to be 1.
    const int local = Streaming::IsLocal(large.record, 0, kLocalitySize - kChunk);
    benchmark::DoNotOptimize(local);
    if (local != 1) state.SkipWithError("not local");
  }
  // Puts back the value that exchange returned, so if streaming was already running before this
  // benchmark, it still counts as running afterwards.
  Streaming::s_streamingReady = running;
}

void IsLocal4GiB_ref(benchmark::State& state) {
  const uint8_t* bytes = Large().bits->Bits();
  const int32_t count = Large().bits->ByteCount();
  for (auto _ : state) {
    // At eight chunks to a byte the last byte holds the clear bit of the last chunk, so the scan
    // leaves it out. The bytes before it are all 0xFF, so the search finds nothing and has to walk
    // the full range.
    const uint8_t* found = std::find_if(bytes, bytes + count - 1, [](uint8_t byte) { return byte != 0xFF; });
    benchmark::DoNotOptimize(found);
  }
}

// ---- Manifest parse -----------------------------------------------------------------

constexpr int kManifestFiles = 100'000;

// Three head items come first, then 100,000 file items, with the tags of an item indented by a
// tab. For i = 12345 the name is Data/folder45/file12345.bin and the size 112345. Both parsers
// fetch the text before their timed loop, so building it is not measured.
const std::string& ManifestText() {
  static const std::string text = [] {
    std::string out = "version=2\r\nserver=main\r\n\tlocation=http://127.0.0.1:9\r\nserverpath=files\r\n\tpath=/files/\r\n"
                      "transport=records\r\n\tmd5size=16384\r\n\tsplitsize=65536\r\n";
    for (int i = 0; i < kManifestFiles; ++i) {
      const std::string name = "Data/folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".bin";
      out += "file=" + name + "\r\n\tname=" + name + "\r\n\tsize=" + std::to_string(100'000 + i) +
             "\r\n\tfileversion=3\r\n\tflags=0\r\n\tpath=files\r\n\ttransportitem=records\r\n\tpriority=1\r\n\ttag=base\r\n";
    }
    return out;
  }();
  return text;
}

void ManifestParse_ours(benchmark::State& state) {
  const std::string& text = ManifestText();
  for (auto _ : state) {
    Streaming::ManifestInfo manifest;
    // Reading and finalizing are both timed, as are building and destroying the manifest. The
    // count check turns a parse that loses or doubles files into an error instead of a good time.
    if (!manifest.ReadDirectFileFromBuffer(text.data(), text.size()) || !manifest.FinalizeManifestItems() ||
        manifest.FileCount() != kManifestFiles) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kManifestFiles);
}

void ManifestParse_ref(benchmark::State& state) {
  const std::string& text = ManifestText();
  for (auto _ : state) {
    std::istringstream in(text);
    std::vector<std::unordered_map<std::string, std::string>> items;
    for (std::string line; std::getline(in, line);) {
      // getline splits at the line feed and leaves the carriage return of each CRLF at the end of
      // the line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string tag = line.substr(0, equals);
      // Drops the indent, so a tab followed by "size" becomes "size". A tag made of tabs alone
      // would become empty, because erase then runs to the end.
      tag.erase(0, tag.find_first_not_of('\t'));
      // These four tags open a new item, which gives 100,003 maps for this text. The version line
      // comes before the first of them and is dropped by the empty check below.
      if (tag == "file" || tag == "server" || tag == "serverpath" || tag == "transport") items.emplace_back();
      if (!items.empty()) items.back()[tag] = line.substr(equals + 1);
    }
    benchmark::DoNotOptimize(items.size());
  }
  state.SetItemsProcessed(state.iterations() * kManifestFiles);
}

// ---- A streamed 256 MiB file ------------------------------------------------------

constexpr int64_t kStreamedSize = int64_t{256} << 20;

// The server, its file and streaming over a manifest that names it, started
// once for the run.
struct StreamedFile {
  Standin::Httpd::ServerProcess server;
  std::string local;
  bool ready = false;

  StreamedFile() {
    // The scripted path has to agree with the manifest written below, where the location, the path
    // /files/ and the name big.bin lead to the same place. If either step fails, ready stays false
    // and the benchmarks that need streaming report an error.
    if (!server.Start() || !server.Script("/files/big.bin", Standin::Httpd::Reply{.generate = kStreamedSize})) return;
    const std::string base = Scratch() / "streamed";
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    const std::string manifest = base + "/manifest.txt";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the manifest before InitializeStreaming opens it.
    std::ofstream(manifest) << "version=2\r\nserver=main\r\n\tlocation=" << server.Url("")
                            << "\r\nserverpath=files\r\n\tpath=/files/\r\nfile=big.bin\r\n\tname=big.bin\r\n\tsize="
                            << kStreamedSize << "\r\n\tpath=files\r\n";
    local = base + "/big.bin";
    ready = Streaming::InitializeStreaming(manifest.c_str(), base.c_str(), nullptr, nullptr);
  }

  // The file opened with nothing of it local (the forgetting is not timed);
  // null, with the run ended, when it cannot be.
  File::StreamRecord* OpenFresh(benchmark::State& state) {
    state.PauseTiming();
    // The callers close their record before the next iteration, on their failure paths too, so the
    // delete comes after the close. The open that follows is timed.
    File::Delete(local.c_str());
    state.ResumeTiming();
    File::StreamRecord* record = nullptr;
    if (!File::Open(local.c_str(), File::kOpenRead, record)) {
      state.SkipWithError("open failed");
      return nullptr;
    }
    return record;
  }
};

// Shared by the streamed benchmarks and their references, which use only its server. It is never
// destroyed, so the server lasts through every benchmark.
StreamedFile& Streamed() {
  static StreamedFile* file = new StreamedFile;
  return *file;
}

void StreamedRead_ours(benchmark::State& state) {
  StreamedFile& streamed = Streamed();
  if (!streamed.ready) {
    state.SkipWithError("streaming did not start");
    return;
  }
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    File::StreamRecord* record = streamed.OpenFresh(state);
    if (!record) break;
    Tarnwick::Util::MD5 md5;
    md5.Prepare();
    bool read = true;
    // 256 MiB in 1 MiB steps makes 256 full reads with no short one at the end. A failed read ends
    // the loop through the condition.
    for (int64_t offset = 0; read && offset < kStreamedSize; offset += static_cast<int64_t>(buffer.size())) {
      read = File::Read(record, buffer.data(), offset, static_cast<int32_t>(buffer.size()));
      md5.Process(buffer.data(), static_cast<uint32_t>(buffer.size()));
    }
    Tarnwick::Util::Digest<16> digest;
    md5.Finish(digest);
    benchmark::DoNotOptimize(digest);
    File::Close(record);  // the last queued writes reach the partial file here
    // Tested after the close, so a failed read does not leave the record open.
    if (!read) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStreamedSize);
}

void StreamedRead_ref(benchmark::State& state) {
  StreamedFile& streamed = Streamed();
  // Run starts a single program without a shell, so the pipe needs sh to set it up.
  const std::string command = "curl -s -f " + streamed.server.Url("/files/big.bin") + " | md5sum > /dev/null";
  for (auto _ : state) {
    if (!Run({"sh", "-c", command})) {
      state.SkipWithError("curl | md5sum failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStreamedSize);
}

void SelfUpdateWalk_ours(benchmark::State& state) {
  StreamedFile& streamed = Streamed();
  if (!streamed.ready) {
    state.SkipWithError("streaming did not start");
    return;
  }
  // The step comes from the library rather than from kChunk, and the min below keeps the last
  // piece inside the file whatever the step is.
  const int64_t piece = Streaming::GetStorageChunkSize();
  for (auto _ : state) {
    File::StreamRecord* record = streamed.OpenFresh(state);
    if (!record) break;
    bool fetched = true;
    for (int64_t offset = 0; fetched && offset < kStreamedSize; offset += piece) {
      const int64_t size = std::min(piece, kStreamedSize - offset);
      // Any answer but 1 leads to a blocking fetch, while a piece that is already local costs only
      // the question.
      if (Streaming::IsLocal(record, offset, size) != 1) {
        fetched = Streaming::MakeLocalBlocking(record, offset, size, nullptr, nullptr);
      }
    }
    File::Close(record);
    if (!fetched) {
      state.SkipWithError("a piece failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStreamedSize);
}

// curl with every 16 KiB range of the file, one after the other over one
// connection, from a config file.
void SelfUpdateWalk_ref(benchmark::State& state) {
  StreamedFile& streamed = Streamed();
  const std::string config = Scratch() / "ranges.curl";
  {
    // The enclosing block ends the stream's life, so the config is flushed and closed before curl
    // reads it.
    std::ofstream out(config);
    const std::string url = streamed.server.Url("/files/big.bin");
    for (int64_t offset = 0; offset < kStreamedSize; offset += kChunk) {
      // next starts a new transfer with options of its own, so each range keeps its own url and
      // output. The first entry needs none before it. Range ends are inclusive, hence the -1:
      // 0-16383, then 16384-32767.
      if (offset) out << "next\n";
      out << "url = \"" << url << "\"\nrange = " << offset << "-" << offset + kChunk - 1 << "\noutput = /dev/null\n";
    }
  }
  for (auto _ : state) {
    if (!Run({"curl", "-s", "-f", "-K", config})) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStreamedSize);
}

void SelfUpdateWalkWhole_ref(benchmark::State& state) {
  const std::string url = Streamed().server.Url("/files/big.bin");
  for (auto _ : state) {
    if (!BenchSupport::RunCurl({url})) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStreamedSize);
}

}  // namespace

// The work is done by the storage thread here and by child processes in the references. The CPU
// time of the calling thread would miss it, so wall time is used. The IsLocal and manifest pairs
// work on the calling thread and keep CPU time.
BENCHMARK(StorageWrite_ours)->Name("StorageWrite64MiB/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StorageWrite_ref)->Name("StorageWrite64MiB/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IsLocal4GiB_ours)->Name("IsLocal4GiB/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(IsLocal4GiB_ref)->Name("IsLocal4GiB/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK(ManifestParse_ours)->Name("ManifestParse100k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ManifestParse_ref)->Name("ManifestParse100k/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(StreamedRead_ours)->Name("StreamedRead256MiB/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamedRead_ref)->Name("StreamedRead256MiB/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
// One iteration is already 16384 pieces, so the count is fixed at one.
BENCHMARK(SelfUpdateWalk_ours)->Name("SelfUpdateWalk256MiB/ours")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SelfUpdateWalk_ref)->Name("SelfUpdateWalk256MiB/ref")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// The same walk is registered a second time under another name, so that the whole-file curl has a
// partner of its own to be compared with.
BENCHMARK(SelfUpdateWalk_ours)->Name("SelfUpdateWalkWhole256MiB/ours")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SelfUpdateWalkWhole_ref)->Name("SelfUpdateWalkWhole256MiB/ref")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
