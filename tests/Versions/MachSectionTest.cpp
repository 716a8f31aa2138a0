// The section reader over thin, universal, 32- and 64-bit and byte-swapped
// executables built byte by byte, and over cut and forged ones.
#include "Version/MachSection.h"

#include "Versions/MachFixture.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using MachFixture::Bytes;
using MachFixture::MachSlice;
using MachFixture::Section;

// Executables built in memory are written to a temporary file, opened and handed to the section
// reader, and the tests compare whether the section was found, its text and the diagnostics. The
// diagnostic sink is a plain function with no argument for a test object, so its messages collect
// in one static list. The fixture installs the sink and empties the list before each test, and
// Read takes the messages out after each call, so one case does not see those of another.
std::vector<std::string>& Messages() {
  static std::vector<std::string> messages;
  return messages;
}

void Record(const char* message) { Messages().emplace_back(message); }

struct Outcome {
  bool found = false;
  std::string text;
  std::vector<std::string> messages;
};

class MachSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Messages().clear();
    Version::SetMachDiagnosticSink(Record);
  }
  // Without this, Record would go on collecting messages after the test; with null they go to
  // standard error again.
  void TearDown() override { Version::SetMachDiagnosticSink(nullptr); }

  // Reads the section from the bytes written to a real file.
  Outcome Read(const Bytes& bytes, const char* segment = "__TEXT", const char* section = "TARNWICKCOMPONENT") {
    // Each call overwrites the same file, so a test can read many images in turn.
    const std::string path = dir_ / "program";
    TestSupport::WriteFile(path, bytes);
    Outcome outcome;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    EXPECT_TRUE(file);
    Tarnwick::string text;
    outcome.found = Version::ReadMachSection(text, file.get(), segment, section);
    // Copying by size keeps any NUL inside the text, so a reader that failed to stop at the first
    // one would be caught.
    outcome.text.assign(text.data(), text.size());
    outcome.messages = Messages();
    Messages().clear();
    return outcome;
  }

  TestSupport::TempDir dir_;
};

// A slice with the component section among others, of the given form.
MachSlice ComponentSlice(bool is64, bool swapped, const std::string& data, uint32_t cpu = MachFixture::kCpuIntel32) {
  MachSlice slice{is64, swapped, cpu};
  // Its 24 bytes, an 8-byte head and 16 of payload, have to be stepped over by the size the
  // command gives.
  slice.commands.push_back({.type = 0x1B, .payload = Bytes(16, 'u')});  // an opaque command first
  slice.Segment("__PAGEZERO", {});
  // This decoy comes before the wanted section and has the same section name, so matching on that
  // name alone would return "not this one".
  slice.Segment("__DATA", {{"TARNWICKCOMPONENT", "__DATA", "not this one"}});
  slice.Segment("__TEXT", {{"__text", "__TEXT", "code"}, {"TARNWICKCOMPONENT", "__TEXT", data}});
  return slice;
}

TEST_F(MachSectionTest, ReadsTheSectionOfEveryThinForm) {
  struct Case {
    bool is64, swapped;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "64-bit " << c.is64 << ", swapped " << c.swapped);
    const Outcome outcome = Read(ComponentSlice(c.is64, c.swapped, "<components/>").Build());
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.text, "<components/>");
    EXPECT_TRUE(outcome.messages.empty());
  }
}

TEST_F(MachSectionTest, FindReportsTheSectionsPlaceInTheFile) {
  const Bytes slice = ComponentSlice(true, false, "abcdef").Build();
  // The first slice starts at 4096 and its 5000 bytes round up to 8192, which puts the second at
  // 12288. The first is not a Mach-O image, so choosing it would fail.
  const Bytes fat = MachFixture::Fat({{MachFixture::kCpuIntel64, Bytes(5000, 'x')}, {MachFixture::kCpuIntel32, slice}});
  const std::string path = dir_ / "fat";
  TestSupport::WriteFile(path, fat);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  int64_t offset = 0;
  uint32_t size = 0;
  ASSERT_TRUE(Version::FindMachSection(file.get(), "__TEXT", "TARNWICKCOMPONENT", offset, size));
  EXPECT_EQ(size, 6u);
  // The second slice starts at 8192; the offset counts from the file's start.
  EXPECT_EQ(fat.substr(static_cast<size_t>(offset), size), "abcdef");
  // Inside its slice the data lies at 544: 32 bytes of header, 480 of commands and two 16-byte
  // slots for the sections before it. From the file's start that is 12832, while an offset counted
  // from the slice would fail here.
  EXPECT_GT(offset, 8192);
}

TEST_F(MachSectionTest, UniversalFilesReadTheIntel32SliceElseTheFirst) {
  const auto slice = [](uint32_t cpu, const char* text) {
    // Types other than Intel 32 get the 64-bit layout, PowerPC included, so the slices differ in
    // width as well as in text.
    return ComponentSlice(cpu != MachFixture::kCpuIntel32, false, text, cpu).Build();
  };
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> slices;
    const char* expected;
  } cases[] = {
      {"Intel 32 second", {{MachFixture::kCpuIntel64, slice(MachFixture::kCpuIntel64, "sixty-four")},
                           {MachFixture::kCpuIntel32, slice(MachFixture::kCpuIntel32, "thirty-two")}}, "thirty-two"},
      {"two Intel 32: the last", {{MachFixture::kCpuIntel32, slice(MachFixture::kCpuIntel32, "first")},
                                  {MachFixture::kCpuPowerPC, slice(MachFixture::kCpuPowerPC, "ppc")},
                                  {MachFixture::kCpuIntel32, slice(MachFixture::kCpuIntel32, "last")}}, "last"},
      {"no Intel 32: the first", {{MachFixture::kCpuPowerPC, slice(MachFixture::kCpuPowerPC, "ppc")},
                                  {MachFixture::kCpuIntel64, slice(MachFixture::kCpuIntel64, "sixty-four")}}, "ppc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Read(MachFixture::Fat(c.slices));
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.text, c.expected);
  }
}

TEST_F(MachSectionTest, SectionDataEndsAtItsFirstNul) {
  // The lengths are given explicitly because a string built from a bare literal would end at its
  // first NUL. The last two cases show that an empty text still counts as found, so only the
  // return value tells it from a missing section.
  struct Case {
    Bytes data;
    const char* expected;
  } cases[] = {
      {"no terminator", "no terminator"},
      {Bytes("trailing\0\0\0\0", 12), "trailing"},
      {Bytes("inner\0rest\0", 11), "inner"},
      {Bytes("\0\0", 2), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Read(ComponentSlice(false, false, c.data).Build());
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.text, c.expected);
  }
}

TEST_F(MachSectionTest, NamesAreComparedOverSixteenCharacters) {
  MachSlice slice;
  slice.Segment("__TEXT", {{"TARNWICKCOMPONEN", "__TEXT", "sixteen"}});
  // The name asked for has 17 characters; the file holds 16.
  EXPECT_EQ(Read(slice.Build(), "__TEXT", "TARNWICKCOMPONENT").text, "sixteen");
  // A 16-character name fills its field with no terminator and the segment name follows at once,
  // so the comparison has to stop at 16.
  EXPECT_EQ(Read(slice.Build(), "__TEXT", "TARNWICKCOMPONEN").text, "sixteen");
  // A section of that name in another segment's record does not count.
  MachSlice elsewhere;
  // The command is named __TEXT but the section's own record says __DATA, and the record decides.
  elsewhere.Segment("__TEXT", {{"TARNWICKCOMPONEN", "__DATA", "wrong segment"}});
  EXPECT_FALSE(Read(elsewhere.Build()).found);
}

TEST_F(MachSectionTest, TheCommandDecidesTheSegmentWidthAndItsTopBitIsIgnored) {
  MachSlice slice;  // a 32-bit header
  slice.Segment("__TEXT", {{"TARNWICKCOMPONEN", "__TEXT", "wide"}});
  // Set after Segment, which picks the type from the header's width. Build then lays out the
  // command in its 64-bit form behind a 28-byte header.
  slice.commands.back().type = 25;
  EXPECT_EQ(Read(slice.Build()).text, "wide");

  MachSlice flagged{true};
  flagged.Segment("__TEXT", {{"TARNWICKCOMPONEN", "__TEXT", "required"}});
  Bytes bytes = flagged.Build();
  // The header is 32 bytes and the word little-endian, so byte 35 turns type 0x19 into 0x80000019.
  bytes[32 + 3] = static_cast<char>(0x80);  // the first command's type, most significant byte
  EXPECT_EQ(Read(bytes).text, "required");
}

TEST_F(MachSectionTest, AFileWithoutAKnownMagicFailsSilently) {
  // Each of these has at least four bytes, so a magic can be read and is merely unknown; a file
  // too short for one does report a message. The ELF literal is split because \x7f would otherwise
  // take the E as another hex digit.
  for (const Bytes& bytes : {Bytes("#!/bin/sh\necho\n"), Bytes("\x7f" "ELF\x02\x01\x01", 7), Bytes(64, '\0')}) {
    const Outcome outcome = Read(bytes);
    EXPECT_FALSE(outcome.found);
    EXPECT_TRUE(outcome.messages.empty());
  }
}

// Each cut or forged file, and the one line it explains itself with.
TEST_F(MachSectionTest, CutAndForgedFilesFailWithTheirMessage) {
  const Bytes thin = ComponentSlice(false, false, "data").Build();
  const auto fatHeader = [](uint32_t count) {
    return Bytes("\xCA\xFE\xBA\xBE", 4) + Bytes{0, 0, 0, static_cast<char>(count)};
  };
  MachSlice other = ComponentSlice(false, false, "data");
  // Dropping the __TEXT command leaves only the decoy in __DATA.
  other.commands.pop_back();
  MachSlice overclaimed = other;
  // Three commands exist. The fourth is read from the zero padding at offset 232, so it fails like
  // the command of size 0.
  overclaimed.commandCount = 40;
  MachSlice zeroSized = ComponentSlice(false, false, "data");
  // A reader that stepped by this size would never move on.
  zeroSized.commands[0].size = 0;
  MachSlice shortCommand = ComponentSlice(false, false, "data");
  shortCommand.commands[0].size = 4;
  MachSlice manySections = MachSlice{};
  manySections.Segment("__TEXT", {{"__text", "__TEXT", "code"}});
  // At 68 bytes a record the total is a multiple of 2^32, so a 32-bit product would wrap to 0 and
  // seem to fit.
  manySections.commands[0].sectionCount = 0x40000000;

  // This comes to 60. The cut 20 bytes later leaves the command's head whole but only 20 of the 48
  // bytes that follow it.
  const size_t segmentAt = 28 + 8 + 16 + 8;  // after the header, the opaque command and __PAGEZERO's head
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"two bytes", "\xCE\xFA", "Unable to read Mach magic value\n"},
      {"universal header cut", Bytes("\xCA\xFE\xBA\xBE\0\0", 6), "Unable to read universal binary header\n"},
      {"no architectures", fatHeader(0), "Universal binary has no architectures\n"},
      {"records cut", fatHeader(3) + Bytes(30, '\0'), "Unable to read fat architecture headers\n"},
      {"slice past the end", MachFixture::Fat({{7, thin}}).substr(0, 4096), "Unable to read Mach magic\n"},
      {"header cut", thin.substr(0, 20), "Unable to read Mach header\n"},
      {"more commands than there are", overclaimed.Build(), "Unable to read command header\n"},
      {"a command of size 0", zeroSized.Build(), "Unable to read command header\n"},
      {"a command shorter than its head", shortCommand.Build(), "Unable to read command header\n"},
      {"segment cut", thin.substr(0, segmentAt + 20), "Unable to read segment header\n"},
      {"sections past the end", manySections.Build(), "Unable to read section header\n"},
      {"no such section", other.Build(), "Couldn't find requested segment/section __TEXT/TARNWICKCOMPONENT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Read(c.bytes);
    EXPECT_FALSE(outcome.found);
    // Comparing the whole list also rejects a second message after the first.
    EXPECT_EQ(outcome.messages, std::vector<std::string>{c.message});
  }
}

TEST_F(MachSectionTest, ASectionLargerThanTheFileIsNotRead) {
  // The file is 176 bytes with the data at 160. In 32 bits 160 + 0xFFFFFFF0 wraps to 144, which
  // would look inside the file; 200 is past the end without any wrapping.
  for (uint32_t size : {0xFFFFFFF0u, 0x7FFFFFFFu, 200u}) {
    MachSlice slice;
    slice.Segment("__TEXT", {{"TARNWICKCOMPONEN", "__TEXT", "short", size}});
    const Outcome outcome = Read(slice.Build());
    EXPECT_FALSE(outcome.found) << size;
  }
}

TEST_F(MachSectionTest, MessagesGoToStandardErrorWithoutASink) {
  // SetUp has installed Record, so it has to be removed before standard error is captured.
  Version::SetMachDiagnosticSink(nullptr);
  ::testing::internal::CaptureStderr();
  Read(Bytes("\xCF", 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to read Mach magic value\n");
}

}  // namespace
