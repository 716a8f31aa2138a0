// Changes of an archive cut short: a child process changes the archive and
// is killed at a chosen file operation (kill points, KillPoints.h) of the
// preparation, the file writes, the commit or the deletion of the restore
// point, or while a later open applies the restore point. After every kill
// the archive, opened by path, must show either its last committed state or
// the new one, with every file whole, and the fixture library's independent
// checker must agree.
#include "Fixtures/ArchiveFixture.h"
#include "KillPoints.h"
#include "WriterTestSupport.h"

#include "Packages/Karvel/RestorePoint.h"

#include "Tarnwick/Karvel/SFile.h"

#include <gtest/gtest.h>

#include <map>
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

Files Applied(Files files, const Change& change) {
  for (const Step& step : change) {
    if (step.kind == Step::kDelete) files.erase(step.name);
    else files[step.name] = step.data;
  }
  return files;
}

// A change of one to three steps on the current files: new files of every
// stored form, replacements and deletions, so later phases place data both
// at the end and in blocks freed by earlier ones.
Change NextChange(std::mt19937& rng, const Files& current, int& serial) {
  Change change;
  const int steps = 1 + static_cast<int>(rng() % 3);
  Files planned = current;
  for (int i = 0; i < steps; ++i) {
    const uint32_t pick = rng() % 10;
    Step step;
    if (planned.empty() || pick < 5) {
      step.kind = Step::kAdd;
      step.name = "dir\\file" + std::to_string(serial++) + ".bin";
    } else {
      auto it = planned.begin();
      std::advance(it, rng() % planned.size());
      step.name = it->first;
      step.kind = pick < 8 ? Step::kReplace : Step::kDelete;
    }
    if (step.kind != Step::kDelete) {
      const size_t size = rng() % 3 == 0 ? rng() % 200 : rng() % 30000;
      step.data = (rng() & 1) ? KarvelFixtures::Bytes(size, static_cast<uint8_t>(rng())) : Bytes(size);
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
// changed, closed (which commits). False when a call failed.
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
  if (commitStart) *commitStart = KillPoints::Count();
  return SFileCloseArchive(archive) && ok;
}

// What a child reports through its pipe when it was not killed.
struct Outcome {
  bool killed = false;
  bool ok = false;
  int64_t commitStart = 0;  // operations before the commit began
  int64_t total = 0;        // operations of the whole run
};

// Forks a child that runs `work` with a kill point at operation `killAt`.
template <class Work>
Outcome InChild(int64_t killAt, bool torn, Work work) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    KillPoints::Install(killAt, torn);
    Outcome outcome;
    outcome.ok = work(&outcome.commitStart);
    outcome.total = KillPoints::Count();
    (void)!write(channel[1], &outcome, sizeof(outcome));
    _exit(0);
  }
  close(channel[1]);
  Outcome outcome;
  const bool reported = read(channel[0], &outcome, sizeof(outcome)) == sizeof(outcome);
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!reported) outcome.ok = false;
  return outcome;
}

// The files an open by path shows, read through the engine; the names are
// those of both states the archive may be in. Empty optional: it did not
// open.
std::optional<Files> ReadByPath(const std::string& path, const Files& a, const Files& b) {
  uint64_t archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) return std::nullopt;
  Files seen;
  std::map<std::string, bool> names;
  for (const auto& [name, data] : a) names[name] = true;
  for (const auto& [name, data] : b) names[name] = true;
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

// The files the independent checker finds, by the archive's list file.
Files CheckedFiles(const KarvelFixtures::CheckedArchive& checked) {
  Files files;
  for (const auto& file : checked.files)
    if (!file.name.empty() && file.name[0] != '(') files[file.name] = file.data;
  return files;
}

}  // namespace

TEST(KarvelCommitKills, EveryOpenByPathShowsTheLastCommitOrTheNewOne) {
  TempDir dir;
  const std::string path = dir / "killed.kvl";
  const std::string restorePoint = path + System_SFile::ArchiveCheckpoint::kRestorePointSuffix;
  std::mt19937 rng(20261219);
  int serial = 0;

  // A first commit, made without kills.
  Tarnwick::Karvel::ArchiveOptions options;
  options.sectorSize = 4096;
  uint64_t created = 0;
  ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &created, &options));
  ASSERT_TRUE(SFileCloseArchive(created));
  Files current;

  const std::string copy = dir / "dry-run.kvl";
  int kills = 0, commitKills = 0, applyKills = 0, completed = 0;
  while (commitKills < 200 || kills < 300) {
    const Change change = NextChange(rng, current, serial);
    const Files next = Applied(current, change);

    // A run of the same change on a copy counts its operations; every run of
    // it does the same ones.
    ASSERT_TRUE(Tarnwick::File::Copy(path.c_str(), copy.c_str(), true));
    Outcome dry;
    KillPoints::Install(-1);
    dry.ok = RunChange(copy, change, &dry.commitStart);
    dry.total = KillPoints::Count();
    KillPoints::Remove();
    ASSERT_TRUE(dry.ok) << "a change failed";
    ASSERT_TRUE(Tarnwick::File::Delete(copy.c_str()));

    // Two kills in three fall in the commit and what follows it; one run in
    // eight is not killed.
    const bool inCommit = rng() % 3 != 0;
    const int64_t from = inCommit ? dry.commitStart + 1 : 1, to = inCommit ? dry.total : dry.commitStart;
    int64_t killAt = from + static_cast<int64_t>(rng() % static_cast<uint64_t>(to - from + 1));
    if (rng() % 8 == 0) killAt = -1;
    const Outcome outcome =
        InChild(killAt, rng() % 4 == 0, [&](int64_t* start) { return RunChange(path, change, start); });
    if (killAt < 0) {
      ASSERT_TRUE(outcome.ok && !outcome.killed) << "a change that was not killed failed";
      ++completed;
    } else {
      ASSERT_TRUE(outcome.killed) << "no kill at operation " << killAt << " of " << dry.total;
      ++kills;
      commitKills += killAt > dry.commitStart;
    }

    // Sometimes the next open is killed too, while it applies the restore
    // point; the open after it must still roll back.
    if (PathExists(restorePoint) && rng() % 4 == 0) {
      const Outcome opened = InChild(1 + static_cast<int64_t>(rng() % 8), rng() % 2 == 0, [&](int64_t*) {
        uint64_t archive = 0;
        const bool ok = SFileOpenArchive(path.c_str(), 0, 0, &archive);
        SFileCloseArchive(archive);
        return ok;
      });
      applyKills += opened.killed;
    }

    const std::optional<Files> seen = ReadByPath(path, current, next);
    if (kills + completed < 12) fprintf(stderr, "DBG it killAt %lld killed %d cs %lld tot %lld cur %zu next %zu seen %zu\n", (long long)killAt, outcome.killed, (long long)dry.commitStart, (long long)dry.total, current.size(), next.size(), seen ? seen->size() : 999);
    ASSERT_TRUE(seen.has_value()) << "no archive after a kill at operation " << killAt;
    ASSERT_TRUE(*seen == current || *seen == next) << "neither state after a kill at operation " << killAt;
    EXPECT_FALSE(PathExists(restorePoint));
    const KarvelFixtures::CheckedArchive checked = KarvelFixtures::CheckFile(path);
    ASSERT_TRUE(checked.ok()) << (checked.problems.empty() ? checked.error : checked.problems[0]);
    ASSERT_EQ(CheckedFiles(checked), *seen);
    current = *seen;
  }
  fprintf(stderr, "DBG kills %d commit %d apply %d completed %d files %zu\n", kills, commitKills, applyKills, completed, current.size());
  EXPECT_GE(commitKills, 200);
  EXPECT_GT(completed, 0);
  EXPECT_GT(applyKills, 0);
}
