/*
 * Checks the hardware, memory-size and operating-system queries in two ways: against the running
 * host, asked independently through shell tools, uname and cpuid, and against made-up machines
 * whose /proc, /sys and os-release files lie under a temporary folder. SysInfo::SetRootForTesting
 * switches between the two and its setting outlasts a test, so whatever sets a root has to put
 * nullptr back. The Hardware counts and feature bits are kept after their first read, which is why
 * made-up machines are asked for those through the System_Hardware::Read functions. Texts, clock
 * rate and memory size are read again at each call and are tested through their public functions.
 */
#include "Tarnwick/Hardware.h"

#include "Tarnwick/Memory.h"
#include "Tarnwick/OS_API.h"
#include "System/Hardware/SystemHardware.h"
#include "sysinfo/HostFiles.h"
#include "sysinfo/SysInfo.h"
#include "Support/Files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace Hardware = Tarnwick::Hardware;
namespace SysInfo = Platform::SysInfo;

namespace {

// The output of a shell command, without its trailing newline.
std::string Shell(const char* command) {
  std::string output;
  FILE* pipe = popen(command, "r");
  // A command that cannot be started looks like one that printed nothing; the callers' comparisons
  // then fail on the empty string.
  if (!pipe) return output;
  char chunk[256];
  while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
  pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// A made-up machine: files under a temporary folder that the stand-in reads
// in place of the host's.
class FakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. With an empty root, Write would
    // otherwise aim at the host's own /proc and /sys.
    ASSERT_FALSE(root_.path().empty());
    SysInfo::SetRootForTesting(root_.path().c_str());
  }
  // Runs even when the test body stopped at a failed assertion, so the next test sees the real
  // host again.
  void TearDown() override { SysInfo::SetRootForTesting(nullptr); }

  // The path is appended to the root as plain text and so has to begin with a slash. Several tests
  // write one path repeatedly and count on the later contents replacing the earlier ones.
  void Write(const std::string& path, const std::string& contents) {
    const std::filesystem::path file = root_.path() + path;
    std::filesystem::create_directories(file.parent_path());
    TestSupport::WriteFile(file, contents);
  }

  // Processors 0 .. n-1 online, each with a topology folder.
  void Topology(const std::vector<std::pair<int, int>>& packageAndCore) {
    // The list must not be empty, since size() - 1 is unsigned and would wrap. Eight entries give
    // "0-7".
    Write("/sys/devices/system/cpu/online", "0-" + std::to_string(packageAndCore.size() - 1) + "\n");
    for (size_t cpu = 0; cpu < packageAndCore.size(); ++cpu) {
      const std::string folder = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
      Write(folder + "physical_package_id", std::to_string(packageAndCore[cpu].first) + "\n");
      Write(folder + "core_id", std::to_string(packageAndCore[cpu].second) + "\n");
    }
  }

  // Destroyed after TearDown, so the root is already back at the host when this object goes away.
  TestSupport::TempDir root_;
};

// The blank line ends a processor's block, as in the kernel's file. `extra` may hold several lines
// but brings no final newline of its own.
std::string CpuInfoBlock(int processor, const std::string& extra) {
  return "processor\t: " + std::to_string(processor) + "\n" + extra + "\n\n";
}

}  // namespace

// ---- What the host reports ------------------------------------------------

TEST(HardwareHost, CountsMatchTheHost) {
  EXPECT_EQ(std::to_string(Hardware::NumHWThreads()), Shell("getconf _NPROCESSORS_ONLN"));
  // nproc honours the process's affinity mask, so in a restricted process it can be lower than the
  // online count; hence no test for equality.
  EXPECT_GE(Hardware::NumHWThreads(), static_cast<uint32_t>(std::stoul(Shell("nproc"))));

  // lscpu's view of the online processors: their cores and sockets.
  std::set<std::pair<std::string, std::string>> cores;
  // Sockets are counted by distinct name, and cores by distinct (socket, core) pair, so hardware
  // threads sharing a core add nothing and equal core numbers in two sockets stay apart.
  std::set<std::string> sockets;
  std::istringstream lines(Shell("lscpu -p=CORE,SOCKET,ONLINE"));
  for (std::string line; std::getline(lines, line);) {
    // lscpu puts a header of '#' lines before its rows, which look like "0,0,Y".
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string core, socket, online;
    std::getline(fields, core, ',');
    std::getline(fields, socket, ',');
    std::getline(fields, online, ',');
    if (online != "Y") continue;
    cores.emplace(socket, core);
    sockets.insert(socket);
  }
  // Without this, a missing lscpu would show up as a puzzling mismatch with zero.
  ASSERT_FALSE(cores.empty()) << "lscpu gave no processors";
  EXPECT_EQ(Hardware::NumCores(), cores.size());
  EXPECT_EQ(Hardware::NumProcessors(), sockets.size());
  EXPECT_LE(Hardware::NumCores(), Hardware::NumHWThreads());
}

TEST(HardwareHost, MemorySizeIsTheKernelsTotal) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  int64_t kilobytes = 0;
  // The first line reads like "MemTotal: 2048 kB": the key, then a count of 1024-byte units. The
  // 64-bit variable keeps the multiplication below from overflowing.
  meminfo >> key >> kilobytes;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(Tarnwick::Memory::GetPhysicalMemory(), kilobytes * 1024);
}

TEST(HardwareHost, OSInfoIsTheKernelReleaseAndTheOSRelease) {
  OS_API::OSInfo info;
  // The filler makes a field that the call leaves unwritten differ from the expected value, above
  // all in the two reserved fields expected to be zero.
  std::memset(&info, 0x5a, sizeof info);
  OS_API::GetOSInfo(&info);
  utsname name;
  ASSERT_EQ(uname(&name), 0);
  unsigned major = 0, minor = 0, patch = 0;
  // Scanning stops at the first part that does not fit and leaves the rest at 0:
  // "5.15.0-91-generic" gives 5, 15 and 0.
  std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
  EXPECT_EQ(info.major, major);
  EXPECT_EQ(info.minor, minor);
  EXPECT_EQ(info.patchLevel, patch);
  EXPECT_EQ(info.reserved[0], 0u);
  EXPECT_EQ(info.reserved[1], 0u);
  // The shell reads the os-release file by its own rules.
  EXPECT_EQ(std::string(info.productName), Shell(". /etc/os-release && printf %s \"$NAME\""));
  // The shell's :- falls back to VERSION_ID when BUILD_ID is unset or empty, which is the order of
  // preference expected of buildVersion.
  EXPECT_EQ(std::string(info.buildVersion), Shell(". /etc/os-release && printf %s \"${BUILD_ID:-$VERSION_ID}\""));
  EXPECT_FALSE(info.flag);  // selector 0 is not a selector of this system
  // A null pointer has to be tolerated; returning at all is the check.
  OS_API::GetOSInfo(nullptr);
}

#if defined(__x86_64__)
TEST(HardwareHost, IdentificationAndFeaturesMatchTheProcessorsOwnAnswers) {
  unsigned eax, ebx, ecx, edx;
  ASSERT_TRUE(__get_cpuid(0, &eax, &ebx, &ecx, &edx));
  char vendor[13] = {};
  // Leaf 0 spreads the twelve vendor letters over ebx, edx and ecx in that order, not in register
  // order. The thirteenth byte stays zero and ends the string.
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  char text[64];
  Hardware::GetProcessorVendorString(text, sizeof text);
  EXPECT_STREQ(text, vendor);

  ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
  // MMX, SSE and SSE2 are reported in edx, SSE3 and SSE4.1 in ecx. SSE4.1 alone decides the SSE4
  // bit; SSE4.2 has no part in it.
  const uint32_t expected = (edx & bit_MMX ? Hardware::kFeatureMMX : 0) | (edx & bit_SSE ? Hardware::kFeatureSSE : 0) |
                            (edx & bit_SSE2 ? Hardware::kFeatureSSE2 : 0) |
                            (ecx & bit_SSE3 ? Hardware::kFeatureSSE3 : 0) |
                            (ecx & bit_SSE4_1 ? Hardware::kFeatureSSE4 : 0);
  EXPECT_EQ(Hardware::GetProcessorFeatures(), expected);

  // The signature packs its fields by nibbles. For 0x906EA the stepping is 10, the base model 14,
  // the base family 6 and the extended model 9, so the displayed model is 9 << 4 | 14 = 158.
  const uint32_t baseFamily = (eax >> 8) & 0xF, baseModel = (eax >> 4) & 0xF;
  const uint32_t extFamily = (eax >> 20) & 0xFF, extModel = (eax >> 16) & 0xF;
  Hardware::ProcessorFeatures features;
  std::memset(&features, 0xff, sizeof features);
  ASSERT_TRUE(Hardware::ExtendedProcessorFeatures(features));
  EXPECT_EQ(features.signature, eax & 0x0FFF0FFFu);  // without the processor-type bits
  EXPECT_EQ(features.stepping, eax & 0xF);
  EXPECT_EQ(features.family, baseFamily == 15 ? baseFamily + extFamily : baseFamily);
  EXPECT_EQ(features.model, baseFamily == 6 || baseFamily == 15 ? extModel << 4 | baseModel : baseModel);
  EXPECT_EQ(features.vendor, 1u);
  EXPECT_EQ(features.features, expected);
  EXPECT_EQ(features.cores, Hardware::NumCores());
  EXPECT_EQ(features.hardwareThreads, Hardware::NumHWThreads());
  EXPECT_EQ(features.packages, Hardware::NumProcessors());

  // The brand text the processor reports, without its padding.
  unsigned brand[12];
  // Three leaves of four registers give 48 bytes of text, already in reading order when the
  // registers are stored as eax, ebx, ecx, edx.
  ASSERT_TRUE(__get_cpuid(0x80000002, &brand[0], &brand[1], &brand[2], &brand[3]));
  __get_cpuid(0x80000003, &brand[4], &brand[5], &brand[6], &brand[7]);
  __get_cpuid(0x80000004, &brand[8], &brand[9], &brand[10], &brand[11]);
  std::string brandText(reinterpret_cast<const char*>(brand), sizeof brand);
  // When no NUL is found, find returns npos and substr keeps all 48 bytes. The two erasures also
  // cope with an all-blank text: the first empties it and the second then erases from position 0.
  brandText = brandText.substr(0, brandText.find('\0'));
  brandText.erase(0, brandText.find_first_not_of(' '));
  brandText.erase(brandText.find_last_not_of(' ') + 1);
  Hardware::GetProcessorBrandString(text, sizeof text);
  EXPECT_EQ(std::string(text), brandText);
}
#endif

TEST(HardwareHost, KeptValuesAreReadOnceAndSurviveAChangedHost) {
  // Each value has to be asked for once before the root changes, so that it is certain to be kept
  // by then.
  const uint32_t cores = Hardware::NumCores();
  const uint32_t threads = Hardware::NumHWThreads();
  const uint32_t packages = Hardware::NumProcessors();
  const uint32_t features = Hardware::GetProcessorFeatures();
  Hardware::ProcessorFeatures before;
  Hardware::ExtendedProcessorFeatures(before);

  TestSupport::TempDir empty;
  ASSERT_FALSE(empty.path().empty());
  SysInfo::SetRootForTesting(empty.path().c_str());  // a host where nothing can be read
  // These two uncached reads prove that the empty root is in force, with no features and the
  // fallback of one package. Without them the unchanged values below would show nothing.
  EXPECT_EQ(System_Hardware::ReadProcessorFeatures(), 0u);
  EXPECT_EQ(System_Hardware::ReadNumProcessors(), 1u);
  EXPECT_EQ(Hardware::NumCores(), cores);
  EXPECT_EQ(Hardware::NumHWThreads(), threads);
  EXPECT_EQ(Hardware::NumProcessors(), packages);
  EXPECT_EQ(Hardware::GetProcessorFeatures(), features);
  Hardware::ProcessorFeatures after;
  Hardware::ExtendedProcessorFeatures(after);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  // A plain TEST has no TearDown to do this. The only assertion that can leave early comes before
  // the root is set, so this line is reached.
  SysInfo::SetRootForTesting(nullptr);
}

// The record is kept for the whole process, so the threads race for the first read only if no
// earlier test has asked for it, for instance when this test is run alone.
TEST(HardwareHost, RacingFirstCallersAgree) {
  std::vector<std::thread> threads;
  // Sized before any thread starts and never grown, so each thread can write its own element
  // without a lock.
  std::vector<Hardware::ProcessorFeatures> seen(16);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { Hardware::ExtendedProcessorFeatures(seen[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Hardware::ProcessorFeatures& features : seen) {
    EXPECT_EQ(std::memcmp(&features, &seen[0], sizeof features), 0);
  }
}

TEST(HardwareHost, ManufacturerIsAlwaysTerminated) {
  char text[32];
  Hardware::GetSystemManufacturer(text, sizeof text);
  EXPECT_STREQ(text, "Apple Computer, Inc.");
  // Eight bytes hold seven letters and the terminator. A size of 0 must write nothing at all, not
  // even a terminator, and a null buffer is tolerated whatever the size.
  char small[8];
  std::memset(small, 'x', sizeof small);
  Hardware::GetSystemManufacturer(small, sizeof small);
  EXPECT_STREQ(small, "Apple C");
  char untouched = 'x';
  Hardware::GetSystemManufacturer(&untouched, 0);
  EXPECT_EQ(untouched, 'x');
  Hardware::GetSystemManufacturer(nullptr, 8);
}

namespace {
// Must not be inlined: the test compares the captured values with this function's address and
// expects its frame to lie below the caller's, which needs a frame of its own.
[[gnu::noinline]] void CaptureState(uintptr_t state[3]) { Hardware::InitState(state[0], state[1], state[2]); }
}  // namespace

TEST(HardwareHost, InitStateIsTheCallersOwnState) {
  uintptr_t state[3];
  CaptureState(state);
  const uintptr_t function = reinterpret_cast<uintptr_t>(&CaptureState);
  EXPECT_GE(state[0], function);
  // 4096 is a generous bound on the function's length, not its real size.
  EXPECT_LT(state[0], function + 4096);  // inside the capturing function
  EXPECT_LE(state[2], state[1]);          // the stack grows down from the frame
  // The capturing function's frame and stack lie just below this one's.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  EXPECT_LT(state[1], here);
  // The subtraction is unsigned, so a stack value above this frame would wrap to a huge number and
  // fail as well.
  EXPECT_LT(here - state[2], 64 * 1024u);
}

// ---- Made-up machines -------------------------------------------------------

TEST_F(FakeHost, CountsFromTheTopology) {
  // Two packages of two cores with two hardware threads each.
  Topology({{0, 0}, {0, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 0}, {1, 1}, {1, 1}});
  EXPECT_EQ(System_Hardware::ReadNumHWThreads(), 8u);
  EXPECT_EQ(System_Hardware::ReadNumCores(), 4u);
  EXPECT_EQ(System_Hardware::ReadNumProcessors(), 2u);
}

TEST_F(FakeHost, OnlyOnlineProcessorsCount) {
  Topology({{0, 0}, {0, 1}, {0, 2}, {0, 3}});
  // Replaces the "0-3" that Topology wrote. Processor 1 keeps its topology folder but is no longer
  // listed, which leaves 0, 2 and 3.
  Write("/sys/devices/system/cpu/online", "0,2-3\n");
  EXPECT_EQ(System_Hardware::ReadNumHWThreads(), 3u);
  EXPECT_EQ(System_Hardware::ReadNumCores(), 3u);
}

TEST_F(FakeHost, CountsFromCpuInfoWithoutTopology) {
  // With no topology folders the counts come from the "physical id" and "core id" lines: (0,0)
  // twice and (0,1) twice make two cores in one package.
  Write("/sys/devices/system/cpu/online", "0-3\n");
  Write("/proc/cpuinfo", CpuInfoBlock(0, "physical id\t: 0\ncore id\t\t: 0") +
                             CpuInfoBlock(1, "physical id\t: 0\ncore id\t\t: 0") +
                             CpuInfoBlock(2, "physical id\t: 0\ncore id\t\t: 1") +
                             CpuInfoBlock(3, "physical id\t: 0\ncore id\t\t: 1"));
  EXPECT_EQ(System_Hardware::ReadNumHWThreads(), 4u);
  EXPECT_EQ(System_Hardware::ReadNumCores(), 2u);
  EXPECT_EQ(System_Hardware::ReadNumProcessors(), 1u);
}

TEST_F(FakeHost, WithoutPhysicalCoresTheLogicalProcessorsCount) {
  // The single block names neither package nor core, so the core count falls back to the six
  // online processors and the package count to one.
  Write("/sys/devices/system/cpu/online", "0-5\n");
  Write("/proc/cpuinfo", CpuInfoBlock(0, "vendor_id\t: GenuineIntel"));
  EXPECT_EQ(System_Hardware::ReadNumCores(), 6u);
  EXPECT_EQ(System_Hardware::ReadNumProcessors(), 1u);
}

TEST_F(FakeHost, FeatureBitsFromTheFlags) {
  // Flags have to match as whole words. The kernel lists SSE3 as "pni", so "ssse3" must not set
  // that bit, nor "sse4_2" the SSE4 one.
  struct Case {
    const char* flags;
    uint32_t features;
  } cases[] = {
      {"fpu mmx sse sse2 pni ssse3 sse4_1 sse4_2", Hardware::kFeatureMMX | Hardware::kFeatureSSE |
                                                       Hardware::kFeatureSSE2 | Hardware::kFeatureSSE3 |
                                                       Hardware::kFeatureSSE4},
      {"fpu sse4_2 ssse3 mmxext", 0},  // look-alike names are other features
      {"altivec", Hardware::kFeatureAltiVec},
      {"", 0},
  };
  for (const Case& c : cases) {
    Write("/proc/cpuinfo", CpuInfoBlock(0, std::string("flags\t\t: ") + c.flags));
    EXPECT_EQ(System_Hardware::ReadProcessorFeatures(), c.features) << c.flags;
  }
  // Here the flags line is missing altogether, unlike the last case above, where it is present but
  // empty.
  Write("/proc/cpuinfo", CpuInfoBlock(0, "vendor_id\t: GenuineIntel"));
  EXPECT_EQ(System_Hardware::ReadProcessorFeatures(), 0u);
}

TEST_F(FakeHost, IdentificationFromTheDisplayedFamilyAndModel) {
  // The signature is rebuilt from the displayed numbers. Family 25 splits into 15 + 10, so with
  // model 1 and stepping 1 it is 10 << 20 | 15 << 8 | 1 << 4 | 1 = 0xA00F11. Model 113 is 0x71,
  // which splits into extended model 7 and base model 1.
  struct Case {
    int family, model, stepping;
    int64_t extFamily, extModel, signature;
  } cases[] = {
      {6, 158, 10, 0, 9, 0x906EA},   // family 6: the model's high nibble is extended
      {25, 1, 1, 10, 0, 0xA00F11},   // family 15 and above: the extended family adds
      {23, 113, 0, 8, 7, 0x870F10},  //
      {5, 2, 12, 0, 0, 0x52C},       // other families have no extended parts
  };
  for (const Case& c : cases) {
    Write("/proc/cpuinfo", CpuInfoBlock(0, "cpu family\t: " + std::to_string(c.family) + "\nmodel\t\t: " +
                                               std::to_string(c.model) + "\nstepping\t: " +
                                               std::to_string(c.stepping)));
    int64_t value = -1;
    ASSERT_TRUE(SysInfo::SysctlInteger("machdep.cpu.signature", value));
    EXPECT_EQ(value, c.signature) << c.family << "/" << c.model;
    ASSERT_TRUE(SysInfo::SysctlInteger("machdep.cpu.extfamily", value));
    EXPECT_EQ(value, c.extFamily);
    ASSERT_TRUE(SysInfo::SysctlInteger("machdep.cpu.extmodel", value));
    EXPECT_EQ(value, c.extModel);
    Hardware::ProcessorFeatures features = System_Hardware::ReadExtendedProcessorFeatures();
    EXPECT_EQ(features.family, static_cast<uint32_t>(c.family));
    EXPECT_EQ(features.model, static_cast<uint32_t>(c.model));
    EXPECT_EQ(features.stepping, static_cast<uint32_t>(c.stepping));
    EXPECT_EQ(features.signature, static_cast<uint32_t>(c.signature));
  }
  // The signature needs the model too. The integer query reports failure, while the record, which
  // has no such result, holds 0.
  Write("/proc/cpuinfo", CpuInfoBlock(0, "cpu family\t: 6"));  // no model
  int64_t value;
  EXPECT_FALSE(SysInfo::SysctlInteger("machdep.cpu.signature", value));
  EXPECT_EQ(System_Hardware::ReadExtendedProcessorFeatures().signature, 0u);
}

TEST_F(FakeHost, TextsAreCutOrZeroFilled) {
  Write("/proc/cpuinfo", CpuInfoBlock(0, "vendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-4770"));
  // The file's trailing newline must not end up in the model text.
  Write("/sys/devices/virtual/dmi/id/product_name", "MacBookPro11,1\n");
  char text[64];
  Hardware::GetProcessorVendorString(text, sizeof text);
  EXPECT_STREQ(text, "GenuineIntel");
  Hardware::GetProcessorBrandString(text, sizeof text);
  EXPECT_STREQ(text, "Intel(R) Core(TM) i7-4770");
  Hardware::GetSystemModel(text, sizeof text);
  EXPECT_STREQ(text, "MacBookPro11,1");
  // Room for five letters and the terminator, so the text is cut after its first word.
  char small[6];
  Hardware::GetProcessorBrandString(small, sizeof small);
  EXPECT_STREQ(small, "Intel");

  // Removing /sys takes the product name away and leaves the device-tree model as the source. That
  // file's text ends in a NUL, appended explicitly here because a string literal's own terminator
  // would not be written.
  std::filesystem::remove_all(root_.path() + "/sys");
  Write("/proc/device-tree/model", std::string("Raspberry Pi 4 Model B", 22) + '\0');
  Hardware::GetSystemModel(text, sizeof text);
  EXPECT_STREQ(text, "Raspberry Pi 4 Model B");

  std::filesystem::remove_all(root_.path() + "/proc");
  for (auto read : {&Hardware::GetProcessorVendorString, &Hardware::GetProcessorBrandString,
                    &Hardware::GetSystemModel}) {
    // The whole buffer is compared, so an unreadable text has to clear all 64 bytes and not just
    // the first.
    std::memset(text, 'x', sizeof text);
    read(text, sizeof text);
    EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '\0'));
  }
}

// The files are added from the least to the most preferred source, so each step shows the new one
// overriding those still present. The units differ: 2445.430 MHz is multiplied by 1,000,000, the
// cpufreq values in kHz by 1,000. With no source left the rate is 0.
TEST_F(FakeHost, ClockRateFromCpufreqOrCpuInfo) {
  Write("/proc/cpuinfo", CpuInfoBlock(0, "cpu MHz\t\t: 2445.430"));
  EXPECT_EQ(Hardware::CpuSpeed(), 2'445'430'000u);
  Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4200000\n");
  EXPECT_EQ(Hardware::CpuSpeed(), 4'200'000'000u);
  Write("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "3600000\n");  // the nominal rate wins
  EXPECT_EQ(Hardware::CpuSpeed(), 3'600'000'000u);
  std::filesystem::remove_all(root_.path() + "/sys");
  std::filesystem::remove_all(root_.path() + "/proc");
  EXPECT_EQ(Hardware::CpuSpeed(), 0u);
}

TEST_F(FakeHost, MemorySizeFromMeminfo) {
  Write("/proc/meminfo", "MemTotal:        2048 kB\nMemFree:  1 kB\n");
  // 2048 kB are 2,097,152 bytes; the MemFree line must not count.
  EXPECT_EQ(Tarnwick::Memory::GetPhysicalMemory(), 2048 * 1024);
}

TEST_F(FakeHost, OSInfoWithoutTheVersionFileHasPartsButNoTexts) {
  // The version numbers are first taken with the host's root in place. They must come out the same
  // under the made-up root, which has no os-release file, so only the texts depend on it.
  OS_API::OSInfo host;
  SysInfo::SetRootForTesting(nullptr);
  OS_API::GetOSInfo(&host);
  SysInfo::SetRootForTesting(root_.path().c_str());

  OS_API::OSInfo info;
  std::memset(&info, 0x5a, sizeof info);
  OS_API::GetOSInfo(&info);
  EXPECT_EQ(info.major, host.major);
  EXPECT_EQ(info.minor, host.minor);
  EXPECT_EQ(info.patchLevel, host.patchLevel);
  EXPECT_STREQ(info.buildVersion, "");
  EXPECT_STREQ(info.productName, "");
}

TEST_F(FakeHost, OSReleaseValuesAreUnquoted) {
  // With no /etc/os-release, the copy under /usr/lib is used, and without a BUILD_ID the version
  // is taken from VERSION_ID.
  Write("/usr/lib/os-release", "NAME='Plain \\ Name'\nVERSION_ID=7\n");
  OS_API::OSInfo info;
  OS_API::GetOSInfo(&info);
  EXPECT_STREQ(info.productName, "Plain \\ Name");  // single quotes keep backslashes
  EXPECT_STREQ(info.buildVersion, "7");

  // Now the /etc file takes precedence over the one still under /usr/lib. PRETTY_NAME comes first
  // to show that keys are matched whole. Inside double quotes a backslash before a quote or a
  // dollar sign is dropped.
  Write("/etc/os-release", "PRETTY_NAME=\"x\"\nNAME=\"Say \\\"hi\\\" \\$5\"\nBUILD_ID=rolling\nVERSION_ID=12\n");
  OS_API::GetOSInfo(&info);
  EXPECT_STREQ(info.productName, "Say \"hi\" $5");
  EXPECT_STREQ(info.buildVersion, "rolling");

  // Both values are longer than their fields and must be cut to leave room for the terminator.
  Write("/etc/os-release", "NAME=" + std::string(300, 'n') + "\nBUILD_ID=" + std::string(300, 'b') + "\n");
  OS_API::GetOSInfo(&info);
  EXPECT_EQ(std::strlen(info.productName), sizeof info.productName - 1);
  EXPECT_EQ(std::strlen(info.buildVersion), sizeof info.buildVersion - 1);
}

TEST(HardwareHostFiles, ProcessorLists) {
  // "0-3,8,10-11" counts 4 + 1 + 2 = 7. One malformed part voids the whole list: "1,,2" gives none
  // rather than two, and so does a range that runs backwards or lacks its end.
  struct Case {
    const char* text;
    size_t count;
  } cases[] = {{"0-14\n", 15}, {"0", 1}, {"0-3,8,10-11", 7}, {"", 0}, {"3-1", 0}, {"a", 0}, {"0-", 0}, {"1,,2", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(SysInfo::Host::ParseProcessorList(c.text).size(), c.count) << c.text;
  }
}

TEST(HardwareHostFiles, UnknownSettingsHaveNoAnswer) {
  // The outputs start with recognisable values because a failed query must leave them as they
  // were.
  int64_t value = 42;
  char text[8] = "kept";
  EXPECT_FALSE(SysInfo::SysctlInteger("hw.nosuchsetting", value));
  EXPECT_FALSE(SysInfo::SysctlInteger(nullptr, value));
  EXPECT_EQ(value, 42);
  // This setting is a number, so asking for it as text fails. The next query fails because its
  // buffer has no room even for a terminator.
  EXPECT_FALSE(SysInfo::SysctlText("hw.ncpu", text, sizeof text));
  EXPECT_FALSE(SysInfo::SysctlText("machdep.cpu.vendor", text, 0));
  EXPECT_STREQ(text, "kept");
  int32_t response = 7;
  EXPECT_EQ(SysInfo::Gestalt(SysInfo::FourCharCode("xxxx"), &response), SysInfo::gestaltUndefSelectorErr);
  EXPECT_EQ(response, 7);
  // A known selector with nowhere to put the response gives the same error as an unknown one.
  EXPECT_EQ(SysInfo::Gestalt(SysInfo::gestaltSystemVersionMajor, nullptr), SysInfo::gestaltUndefSelectorErr);
}
