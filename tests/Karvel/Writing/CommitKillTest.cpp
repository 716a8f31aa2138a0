// Changes of an archive cut short: a child process changes the archive and
// is killed at a chosen file operation (kill points, FaultPoints.h) of the
// preparation, the file writes, the commit or the deletion of the restore
// point, or while a later open applies the restore point. After every kill
// the archive, opened by path, must show either its last committed state or
// the new one, with every file whole, and the fixture library's independent
// checker must agree. A restore point that a kill left damaged must be
// deleted by that open with nothing of it written into the archive; a valid
// one must roll the archive back to its last commit.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Writing/FaultPoints.h"
#include "Karvel/Support/HandMadeRecords.h"

#include "Packages/Karvel/Writing/RestorePoint.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Util/Digest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace KarvelTest;
using FileTest::PathExists;
using FileTest::TempDir;
using KarvelFixtures::Bytes;

namespace {

// Names and contents of an archive's files.
using Files = std::map<std::string, Bytes>;

// One change of a writing phase.
struct Step {
  enum Kind { kAdd, kReplace, kDelete } kind;
  std::string name;
  Bytes data;
  uint32_t flags = 0;
};
using Change = std::vector<Step>;

constexpr uint32_t kPlain = 0;
constexpr uint32_t kSectored = System_SFile::kBlockCompressed;
constexpr uint32_t kSingleUnit = System_SFile::kBlockCompressed | System_SFile::kBlockSingleUnit;
// Enough files for deletes and replaces to leave free blocks that later
// phases fill, few enough to read every file after every kill.
constexpr size_t kFewFiles = 6;
constexpr size_t kManyFiles = 14;

Files Applied(Files files, const Change& change) {
  for (const Step& step : change) {
    if (step.kind == Step::kDelete) files.erase(step.name);
    else files[step.name] = step.data;
  }
  return files;
}

// A change of one to three steps on the current files: new files of every
// stored form (some spanning several sectors, so they are coded in
// parallel), replacements and deletions, so that phases place data both at
// the end and in blocks freed by earlier ones, and a phase deletes or
// replaces a file and writes another one before its commit.
Change NextChange(std::mt19937& rng, const Files& current, int& serial) {
  Change change;
  const int steps = 1 + static_cast<int>(rng() % 3);
  Files planned = current;
  for (int i = 0; i < steps; ++i) {
    const uint32_t pick = rng() % 10;
    const uint32_t adds = planned.size() < kFewFiles ? 10 : planned.size() < kManyFiles ? 5 : 2;
    Step step;
    if (planned.empty() || pick < adds) {
      step.kind = Step::kAdd;
      step.name = "dir\\file" + std::to_string(serial++) + ".bin";
    } else {
      auto it = planned.begin();
      std::advance(it, rng() % planned.size());
      step.name = it->first;
      step.kind = pick < adds + (10 - adds) / 2 ? Step::kReplace : Step::kDelete;
    }
    if (step.kind != Step::kDelete) {
      const size_t size = rng() % 3 == 0 ? rng() % 200 : rng() % 30000;
      step.data = Bytes(size, static_cast<uint8_t>(rng()));
      for (auto& byte : step.data)
        if (rng() % 4 == 0) byte = static_cast<uint8_t>(rng());
      const uint32_t forms[] = {kPlain, kSectored, kSingleUnit};
      step.flags = forms[rng() % 3];
    }
    planned = Applied(planned, {step});
    change.push_back(step);
  }
  return change;
}

// Runs the change on the archive at `path`: opened by path for writing,
// changed, closed (which commits). `commitStart` receives the operations
// counted before the commit began. False when a call failed.
bool RunChange(const std::string& path, const Change& change, int64_t* commitStart) {
  uint64_t archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, Tarnwick::Karvel::kArchiveWritable, &archive)) return false;
  bool ok = true;
  for (const Step& step : change) {
    if (step.kind == Step::kDelete) {
      ok &= SFileDeleteFile(archive, step.name.c_str(), 0) == Tarnwick::Karvel::kDeletedInArchive;
      continue;
    }
    const uint32_t replace = step.kind == Step::kReplace ? Tarnwick::Karvel::kCreateReplace : 0;
    HSFILERecord* file = nullptr;
    ok &= SFileCreateFile(archive, step.name.c_str(), static_cast<uint32_t>(step.data.size()), step.flags | replace,
                          &file);
    if (file && !step.data.empty()) ok &= SFileWriteFile(file, step.data.data(), static_cast<uint32_t>(step.data.size()));
    SFileCloseFile(file);
  }
  *commitStart = FaultPoints::Count();
  return SFileCloseArchive(archive) && ok;
}

// The archives the changes are made to.
struct ArchiveKind {
  const char* name;
  uint32_t userDataSize;
  int32_t md5ChunkSize;  // above 0: version 3, with extended tables at each commit
  bool tablesCompressed;
};
constexpr ArchiveKind kArchiveKinds[] = {
    {"Classic", 0, 0, false},
    {"MD5ChunksBehindUserData", 1024, 4096, true},
};

// What a child runs, and the file operation it is killed at.
struct Job {
  enum Kind : uint8_t { kCreate, kChange, kOpen } kind = kCreate;
  uint8_t archiveKind = 0;  // of a creation: index in kArchiveKinds
  uint32_t openFlags = 0;   // of an open
  std::string path;
  int64_t killAt = -1;  // -1: not killed
  FaultPoints::Cut cut = FaultPoints::Cut::kBefore;
  Change change{};
};

// What a child reports through its pipe when it was not killed.
struct Outcome {
  bool killed = false;
  bool ok = false;
  int64_t commitStart = 0;  // operations before the commit began
  int64_t total = 0;        // operations of the whole run
};

bool RunJob(const Job& job, int64_t* commitStart) {
  uint64_t archive = 0;
  switch (job.kind) {
    case Job::kCreate: {
      const ArchiveKind& kind = kArchiveKinds[job.archiveKind];
      Tarnwick::Karvel::ArchiveOptions options;
      options.sectorSize = 4096;
      options.md5Frequency = kind.md5ChunkSize;
      options.tablesCompressed = kind.tablesCompressed;
      return SFileCreateArchive(job.path.c_str(), 0, kind.userDataSize, &archive, &options) &&
             SFileCloseArchive(archive);
    }
    case Job::kChange: return RunChange(job.path, job.change, commitStart);
    case Job::kOpen: {
      const bool ok = SFileOpenArchive(job.path.c_str(), 0, job.openFlags, &archive);
      SFileCloseArchive(archive);
      return ok;
    }
  }
  return false;
}

// ---- Jobs over pipes ------------------------------------------------------------

// Moves all `length` bytes with `io` (read or write); false at the end of
// the pipe or on an error.
template <class Byte, class Io>
bool Whole(Io io, int fd, Byte* data, size_t length) {
  for (; length > 0;) {
    const ssize_t done = io(fd, data, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t length) {
  return Whole(write, fd, static_cast<const char*>(data), length);
}
bool ReadAll(int fd, void* data, size_t length) { return Whole(read, fd, static_cast<char*>(data), length); }

template <class T>
void Put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}
template <class Range>
void PutRange(std::string& out, const Range& range) {
  Put(out, static_cast<uint32_t>(range.size()));
  out.append(reinterpret_cast<const char*>(range.data()), range.size());
}

struct Decoder {
  const std::string& in;
  size_t at = 0;
  template <class T>
  T Get() {
    T value{};
    std::memcpy(&value, in.data() + at, sizeof(T));
    at += sizeof(T);
    return value;
  }
  template <class Range>
  Range GetRange() {
    const uint32_t size = Get<uint32_t>();
    const auto* first = reinterpret_cast<const typename Range::value_type*>(in.data() + at);
    at += size;
    return Range(first, first + size);
  }
};

std::string Encode(const Job& job) {
  std::string out;
  Put(out, job.kind);
  Put(out, job.archiveKind);
  Put(out, job.openFlags);
  Put(out, job.killAt);
  Put(out, job.cut);
  PutRange(out, job.path);
  Put(out, static_cast<uint32_t>(job.change.size()));
  for (const Step& step : job.change) {
    Put(out, step.kind);
    Put(out, step.flags);
    PutRange(out, step.name);
    PutRange(out, step.data);
  }
  return out;
}

Job Decode(const std::string& in) {
  Decoder d{in};
  Job job;
  job.kind = d.Get<Job::Kind>();
  job.archiveKind = d.Get<uint8_t>();
  job.openFlags = d.Get<uint32_t>();
  job.killAt = d.Get<int64_t>();
  job.cut = d.Get<FaultPoints::Cut>();
  job.path = d.GetRange<std::string>();
  job.change.resize(d.Get<uint32_t>());
  for (Step& step : job.change) {
    step.kind = d.Get<Step::Kind>();
    step.flags = d.Get<uint32_t>();
    step.name = d.GetRange<std::string>();
    step.data = d.GetRange<Bytes>();
  }
  return job;
}

// Runs the job in a child process with its kill point and waits for it. A
// child that hangs is ended by an alarm, which shows as a run that was
// neither killed nor reported.
Outcome RunInChild(const Job& job) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    alarm(60);
    FaultPoints::Install(job.killAt, job.cut);
    Outcome outcome;
    outcome.ok = RunJob(job, &outcome.commitStart);
    outcome.total = FaultPoints::Count();
    WriteAll(channel[1], &outcome, sizeof(outcome));
    _exit(0);
  }
  close(channel[1]);
  Outcome outcome;
  const bool reported = pid > 0 && ReadAll(channel[0], &outcome, sizeof(outcome));
  close(channel[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  outcome.killed = pid > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!reported) outcome.ok = false;
  return outcome;
}

// Starts the children of the test. Every engine call that may start threads
// (the sector writer codes on the engine's task pool) runs in a child, since
// a child forked from a process with threads would wait for pool workers it
// does not have. The children are forked by a helper process that is itself
// forked before the test has grown: a fork copies the page tables of its
// parent, and the test process soon holds hundreds of megabytes (the
// sanitizer keeps freed memory in quarantine).
class ChildStarter {
 public:
  ChildStarter() {
    int requests[2], results[2];
    if (pipe(requests) != 0 || pipe(results) != 0) return;
    std::fflush(nullptr);
    m_helper = fork();
    if (m_helper == 0) {
      close(requests[1]);
      close(results[0]);
      Serve(requests[0], results[1]);
    }
    close(requests[0]);
    close(results[1]);
    m_requests = requests[1];
    m_results = results[0];
  }
  ~ChildStarter() {
    if (m_requests >= 0) close(m_requests);  // the helper ends at the end of its requests
    if (m_results >= 0) close(m_results);
    if (m_helper > 0) waitpid(m_helper, nullptr, 0);
  }
  ChildStarter(const ChildStarter&) = delete;
  ChildStarter& operator=(const ChildStarter&) = delete;

  bool Ready() const { return m_helper > 0; }

  Outcome Run(const Job& job) {
    const std::string message = Encode(job);
    const uint32_t length = static_cast<uint32_t>(message.size());
    Outcome outcome;
    if (!WriteAll(m_requests, &length, sizeof(length)) || !WriteAll(m_requests, message.data(), length) ||
        !ReadAll(m_results, &outcome, sizeof(outcome)))
      return {};
    return outcome;
  }

 private:
  [[noreturn]] static void Serve(int requests, int results) {
    for (uint32_t length; ReadAll(requests, &length, sizeof(length));) {
      std::string message(length, '\0');
      if (!ReadAll(requests, message.data(), length)) break;
      const Outcome outcome = RunInChild(Decode(message));
      if (!WriteAll(results, &outcome, sizeof(outcome))) break;
    }
    _exit(0);
  }

  pid_t m_helper = -1;
  int m_requests = -1;
  int m_results = -1;
};

// One helper for the whole run, started by the first test before it grows.
ChildStarter& Children() {
  static ChildStarter children;
  return children;
}

// The files an open by path with `openFlags` shows, read through the
// engine; the names are those of both states the archive may be in. Empty
// optional: it did not open.
std::optional<Files> ReadByPath(const std::string& path, uint32_t openFlags, const Files& a, const Files& b) {
  uint64_t archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, openFlags, &archive)) return std::nullopt;
  Files seen;
  Files names = a;
  names.insert(b.begin(), b.end());
  for (const auto& [name, unused] : names) {
    void* data = nullptr;
    uint32_t size = 0;
    if (SFileLoadFile(archive, name.c_str(), &data, &size, 0, 0)) {
      seen[name] = Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      SFileUnloadFile(data);
    }
  }
  SFileCloseArchive(archive);
  return seen;
}

// The files the independent checker finds by the archive's list file.
Files CheckedFiles(const KarvelFixtures::CheckedArchive& checked) {
  Files files;
  for (const auto& file : checked.files)
    if (!file.name.empty() && file.name[0] != '(') files[file.name] = file.data;
  return files;
}

enum class Saved { kNone, kValid, kDamaged };

// What lies beside the archive, judged from the bytes alone: a restore point
// is valid when it is exactly 40 + H + T bytes long and its last 16 bytes
// are the MD5 of the rest.
Saved RestorePointState(const std::string& restorePoint) {
  if (!PathExists(restorePoint)) return Saved::kNone;
  const std::optional<Bytes> bytes = KarvelFixtures::ReadFileBytes(restorePoint);
  if (!bytes || bytes->size() < 40) return Saved::kDamaged;
  uint32_t headerLength = 0, tailLength = 0;
  std::memcpy(&headerLength, bytes->data() + 8, 4);
  std::memcpy(&tailLength, bytes->data() + 20, 4);
  const uint64_t data = 24 + uint64_t{headerLength} + tailLength;
  if (bytes->size() != data + 16) return Saved::kDamaged;
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5 md5;
  md5.Prepare();
  md5.Process(bytes->data(), static_cast<uint32_t>(data));
  md5.Finish(digest);
  return std::memcmp(digest.bytes, bytes->data() + data, 16) == 0 ? Saved::kValid : Saved::kDamaged;
}

// A folder on a memory file system where there is one. The kills end
// processes, not the machine, so what has reached the device does not
// matter, and every commit's and restore point's flush would wait for it.
const char* FastFolderBase() { return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : nullptr; }

}  // namespace

// Each test changes one archive of the kind its parameter names, in a
// folder of its own.
class KarvelCommitKills : public testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(children.Ready());
    ASSERT_FALSE(dir.path().empty());
  }

  ChildStarter& children = Children();
  TempDir dir{FastFolderBase()};
  const std::string path = dir / "archive.kvl";
  const std::string restorePoint = path + System_SFile::ArchiveCheckpoint::kRestorePointSuffix;
};

// Half the kills for each kind of archive.
TEST_P(KarvelCommitKills, EveryOpenByPathShowsTheLastCommitOrTheNewOne) {
  const std::string rehearsal = dir / "rehearsal.kvl";
  std::mt19937 rng(20261219 + GetParam());
  int serial = 0;

  // The first commit: an archive without files.
  ASSERT_TRUE(children.Run({.kind = Job::kCreate, .archiveKind = GetParam(), .path = path}).ok);
  Files current;

  struct Tally {
    int kills = 0, commitKills = 0, applyKills = 0, unkilled = 0;
    int rolledBack = 0, committed = 0, damagedDeleted = 0, validApplied = 0;
  } tally;
  while (tally.commitKills < 100 || tally.kills < 150) {
    const Change change = NextChange(rng, current, serial);
    const Files next = Applied(current, change);

    // A rehearsal of the same change on a copy counts its operations; every
    // run of it does the same ones.
    ASSERT_TRUE(Tarnwick::File::Copy(path.c_str(), rehearsal.c_str(), true));
    const Outcome dry = children.Run({.kind = Job::kChange, .path = rehearsal, .change = change});
    ASSERT_TRUE(dry.ok) << "a change that was not killed failed";
    ASSERT_GT(dry.commitStart, 0);
    ASSERT_GT(dry.total, dry.commitStart);
    ASSERT_TRUE(Tarnwick::File::Delete(rehearsal.c_str()));

    // Two kills in three fall in the commit (from the internal files to the
    // restore point's deletion), the others in the preparation and the file
    // writes; one run in eight is not killed.
    const bool inCommit = rng() % 3 != 0;
    const int64_t from = inCommit ? dry.commitStart + 1 : 1, to = inCommit ? dry.total : dry.commitStart;
    int64_t killAt = from + static_cast<int64_t>(rng() % static_cast<uint64_t>(to - from + 1));
    if (rng() % 8 == 0) killAt = -1;
    const FaultPoints::Cut cut = static_cast<FaultPoints::Cut>(rng() % 3);
    const Outcome outcome =
        children.Run({.kind = Job::kChange, .path = path, .killAt = killAt, .cut = cut, .change = change});
    if (killAt < 0) {
      ASSERT_TRUE(outcome.ok && !outcome.killed) << "a change that was not killed failed";
      ++tally.unkilled;
    } else {
      ASSERT_TRUE(outcome.killed) << "no kill at operation " << killAt << " of " << dry.total;
      ++tally.kills;
      tally.commitKills += killAt > dry.commitStart;
    }

    // What the kill left beside the archive decides what the next open may
    // show: a valid restore point rolls the archive back; a damaged one
    // (its making was cut short, before the archive was first touched) is
    // deleted and nothing of the archive file changes.
    const Saved saved = RestorePointState(restorePoint);
    std::optional<Bytes> before;
    if (saved == Saved::kDamaged) {
      before = KarvelFixtures::ReadFileBytes(path);
      ASSERT_TRUE(before.has_value());
    }

    // Sometimes that open is killed too, while it checks, writes back or
    // deletes the restore point; the open after it must still roll back.
    // Opens for reading write the restore point back through a stream of
    // their own, opens for writing through the archive file.
    const auto openFlags = [&rng] { return rng() % 2 ? Tarnwick::Karvel::kArchiveWritable : 0u; };
    if (saved != Saved::kNone && rng() % 4 == 0) {
      const Outcome opened = children.Run({.kind = Job::kOpen,
                                           .openFlags = openFlags(),
                                           .path = path,
                                           .killAt = 1 + static_cast<int64_t>(rng() % 12),
                                           .cut = static_cast<FaultPoints::Cut>(rng() % 3)});
      tally.applyKills += opened.killed;
    }

    const std::optional<Files> seen = ReadByPath(path, openFlags(), current, next);
    const std::string where = "after a kill at operation " + std::to_string(killAt) + " of " +
                              std::to_string(dry.total) + " (commit from " + std::to_string(dry.commitStart) + ")";
    ASSERT_TRUE(seen.has_value()) << "no archive " << where;
    ASSERT_TRUE(*seen == current || *seen == next) << "neither state " << where;
    ASSERT_FALSE(PathExists(restorePoint)) << where;
    switch (saved) {
      case Saved::kValid:
        ASSERT_EQ(*seen, current) << "a valid restore point not applied " << where;
        ++tally.validApplied;
        break;
      case Saved::kDamaged:
        ASSERT_EQ(KarvelFixtures::ReadFileBytes(path), before) << "a damaged restore point applied " << where;
        ++tally.damagedDeleted;
        break;
      case Saved::kNone: break;
    }
    const KarvelFixtures::CheckedArchive checked = KarvelFixtures::CheckFile(path);
    ASSERT_TRUE(checked.ok()) << (checked.problems.empty() ? checked.error : checked.problems[0]) << " " << where;
    ASSERT_EQ(CheckedFiles(checked), *seen) << where;
    (*seen == next && next != current ? tally.committed : tally.rolledBack)++;
    current = *seen;
  }
  std::printf("%d kills (%d in the commit, %d more while applying the restore point), %d runs not killed;\n"
              "states seen: %d last commit, %d new commit; restore points: %d applied, %d damaged and deleted\n",
              tally.kills, tally.commitKills, tally.applyKills, tally.unkilled, tally.rolledBack, tally.committed,
              tally.validApplied, tally.damagedDeleted);
  EXPECT_GE(tally.commitKills, 100);
  EXPECT_GT(tally.unkilled, 0);
  EXPECT_GT(tally.applyKills, 0);
  EXPECT_GT(tally.damagedDeleted, 0);
  EXPECT_GT(tally.validApplied, 0);
  EXPECT_GT(tally.committed, 0);
}

// A creation has no earlier commit to fall back to: killed at any of its
// file operations it leaves no archive, the header the creator writes first
// (no block table yet, the archive ending with its header: it opens as an
// archive without files, and the checker finds no tables), or a committed
// archive without files; never a damaged one, and no restore point once it
// has been opened by path.
TEST_P(KarvelCommitKills, ACreationKilledAnywhereLeavesNoArchiveOrAnEmptyOne) {
  const Outcome whole = children.Run({.kind = Job::kCreate, .archiveKind = GetParam(), .path = path});
  ASSERT_TRUE(whole.ok);
  ASSERT_GT(whole.total, 0);
  int uncommitted = 0, committed = 0;
  for (int64_t killAt = 1; killAt <= whole.total; ++killAt) {
    for (const FaultPoints::Cut cut : {FaultPoints::Cut::kBefore, FaultPoints::Cut::kTorn, FaultPoints::Cut::kAfter}) {
      const std::string where = "after a kill at operation " + std::to_string(killAt) + " of " +
                                std::to_string(whole.total) + ", cut " + std::to_string(static_cast<int>(cut));
      std::remove(path.c_str());
      std::remove(restorePoint.c_str());
      const Outcome outcome =
          children.Run({.kind = Job::kCreate, .archiveKind = GetParam(), .path = path, .killAt = killAt, .cut = cut});
      ASSERT_TRUE(outcome.killed) << where;
      const std::optional<Files> seen = ReadByPath(path, 0, {}, {});
      ASSERT_FALSE(PathExists(restorePoint)) << where;
      if (!seen) continue;
      ASSERT_TRUE(seen->empty()) << where;
      const KarvelFixtures::CheckedArchive checked = KarvelFixtures::CheckFile(path);
      const bool firstHeader = checked.header.blockCount == 0 && checked.problems.empty() &&
                               checked.archiveEnd == checked.archiveStart + checked.header.headerSize;
      ASSERT_TRUE(checked.ok() || firstHeader)
          << (checked.problems.empty() ? checked.error : checked.problems[0]) << " " << where;
      ASSERT_TRUE(CheckedFiles(checked).empty()) << where;
      (firstHeader ? uncommitted : committed)++;
    }
  }
  EXPECT_GT(uncommitted, 0);
  EXPECT_GT(committed, 0);
}

INSTANTIATE_TEST_SUITE_P(Archives, KarvelCommitKills, testing::Range<uint8_t>(0, std::size(kArchiveKinds)),
                         [](const testing::TestParamInfo<uint8_t>& info) { return kArchiveKinds[info.param].name; });
