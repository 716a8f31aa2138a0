// The component readers over real bundles, archives built byte by byte,
// executables and shader caches.
#include "Version/ComponentReaders.h"
#include "Version/MachSection.h"

#include "Versions/MachFixture.h"
#include "Versions/VersionFixtures.h"

#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Support/Files.h"

#include "Tarnwick/File.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Version::Component;
using VersionFixtures::ComponentDocument;

// Copies by pointer and length into the standard string type, which the expectations below compare
// with.
std::string S(const Tarnwick::string& text) { return std::string(text.data(), text.size()); }

// "product/name/version@location" of each component.
std::vector<std::string> Describe(const std::vector<Component>& components) {
  std::vector<std::string> described;
  for (const Component& c : components) {
    described.push_back(S(c.product.AsString()) + "/" + S(c.name.AsString()) + "/" + S(c.version) + "@" +
                        S(c.location));
  }
  return described;
}

// A stale component, so that a test sees the reader empty its output.
std::vector<Component> Stale() { return {Component(Version::FourCC("Old"), Version::FourCC("One"), "", "")}; }

KarvelFixtures::Bytes ToBytes(const std::string& text) { return KarvelFixtures::Bytes(text.begin(), text.end()); }

TEST(ComponentReaders, MacBundleReadsItsComponentFile) {
  TestSupport::TempDir folder;
  const std::string bundle = VersionFixtures::MakeApp(folder.path(), "Game.app", {});
  // The second component is written as VR2 and expected as J2, since the document parser
  // translates that product code.
  VersionFixtures::WriteComponentFile(bundle, ComponentDocument({{"EF", "Game", "1.0.5"}, {"VR2", "Mac", "2"}}));
  std::vector<Component> out = Stale();
  ASSERT_TRUE(Version::ComponentsOfMacBundle(bundle.c_str(), out));
  EXPECT_EQ(Describe(out), (std::vector<std::string>{"EF/Game/1.0.5@" + bundle, "J2/Mac/2@" + bundle}));
  // Interpreters 4 and 8 are both bundles.
  for (int32_t interpreter : {Version::kInterpreterMacBundle, Version::kInterpreterMacBundleAlternate}) {
    // The list is not reset between the rounds. Its size stays 2 because the reader empties it
    // before adding, where appending would give 4 and then 6.
    EXPECT_TRUE(Version::ComponentsOf(bundle.c_str(), interpreter, out));
    EXPECT_EQ(out.size(), 2u);
  }
}

// Makes a file unwritable for the scope, for the super-user too (through the
// immutable flag): an open for writing then fails, one for reading does not.
class UnwritableFile {
 public:
  explicit UnwritableFile(const std::string& path) : path_(path) {
    // Permission bits stop an ordinary user's open for writing but not the super-user's, so the
    // latter needs the immutable flag.
    if (geteuid() != 0) {
      made_ = chmod(path.c_str(), 0444) == 0;
      return;
    }
    made_ = SetImmutable(true);
  }
  ~UnwritableFile() {
    // The flag has to go before the temporary folder is removed, as an immutable file cannot be
    // deleted. Objects of this class are therefore declared after their TempDir and destroyed
    // first. The ordinary user's 0444 file needs no such step, because deleting depends on the
    // folder's permissions.
    if (made_ && geteuid() == 0) SetImmutable(false);
  }
  // A copy's destructor would clear the flag while the first object still relies on it.
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;
  // Proves the effect by trying an open for writing, since a mount or a privilege may make the
  // change succeed without the protection.
  bool Made() const { return made_ && open(path_.c_str(), O_WRONLY | O_CLOEXEC) < 0; }

 private:
  // Reads the present flags first and changes just the immutable bit, so the file's other
  // attributes survive. A file system without these flags fails the ioctl, and the result is
  // false.
  bool SetImmutable(bool on) {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool set =
        fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
        ioctl(fd, FS_IOC_SETFLAGS, &(flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL)) == 0;
    if (fd >= 0) close(fd);
    return set;
  }

  std::string path_;
  bool made_ = false;
};

TEST(ComponentReaders, ReadersOpenTheirFilesReadOnly) {
  TestSupport::TempDir folder;
  const std::string bundle = VersionFixtures::MakeApp(folder.path(), "Game.app", {});
  VersionFixtures::WriteComponentFile(bundle, ComponentDocument({{"EF", "Game", "1"}}));
  const std::string cache = folder / "shaders.cache";
  // The first word, 4 in little-endian order, puts the document right behind itself. The length is
  // given because the literal holds null bytes.
  TestSupport::WriteFile(cache, std::string("\x04\0\0\0", 4) + ComponentDocument({{"EF", "Shdr", "2"}}));
  const UnwritableFile component(bundle + "/Contents/Resources/TarnwickComponent.xml");
  const UnwritableFile shaders(cache);
  // Without working protection the reads below would succeed whatever mode the readers open with,
  // and the test would prove nothing.
  if (!component.Made() || !shaders.Made()) GTEST_SKIP() << "files cannot be made unwritable here";
  std::vector<Component> out;
  EXPECT_TRUE(Version::ComponentsOfMacBundle(bundle.c_str(), out));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(Version::ComponentsOfShaderCache(cache.c_str(), out));
  EXPECT_EQ(out.size(), 1u);
}

TEST(ComponentReaders, MacBundleWithoutAUsableFile) {
  TestSupport::TempDir folder;
  const std::string missing = VersionFixtures::MakeApp(folder.path(), "Missing.app", {});
  const std::string empty = VersionFixtures::MakeApp(folder.path(), "Empty.app", {});
  VersionFixtures::WriteComponentFile(empty, "");
  const std::string folderInstead = VersionFixtures::MakeApp(folder.path(), "Folder.app", {});
  // A folder takes the component file's place, so the path exists but has no content to read.
  std::filesystem::create_directories(folderInstead + "/Contents/Resources/TarnwickComponent.xml");
  const std::string broken = VersionFixtures::MakeApp(folder.path(), "Broken.app", {});
  VersionFixtures::WriteComponentFile(broken, "<components><component><product>EF</product></component><");
  // The broken bundle is left out of this loop because its outcome differs: it also fails, but
  // with a component in the list.
  for (const std::string& bundle : {missing, empty, folderInstead, folder / "Nothing.app"}) {
    std::vector<Component> out = Stale();
    EXPECT_FALSE(Version::ComponentsOfMacBundle(bundle.c_str(), out)) << bundle;
    EXPECT_TRUE(out.empty());
  }
  // A document that breaks off keeps what came before.
  std::vector<Component> out;
  // The list holds the one component that was closed before the stray "<", although the call
  // reports failure.
  EXPECT_FALSE(Version::ComponentsOfMacBundle(broken.c_str(), out));
  EXPECT_EQ(out.size(), 1u);
}

TEST(ComponentReaders, MacAppWithoutComponentFileReadsItsVersion) {
  TestSupport::TempDir folder;
  struct Case {
    const char* version;
    const char* expected;
  } cases[] = {{"1.2.3.456", "RoI/Game/456@"}, {"0.9.0.77", "RoIT/Game/77@"}};
  for (const Case& c : cases) {
    const std::string app =
        VersionFixtures::MakeApp(folder.path(), std::string(c.version) + ".app", {{"CFBundleVersion", c.version}});
    std::vector<Component> out = Stale();
    ASSERT_TRUE(Version::VersionMacAppWithoutTarnwickComponent(app.c_str(), out));
    EXPECT_EQ(Describe(out), std::vector<std::string>{c.expected + app});
  }
  std::vector<Component> out = Stale();
  // No bundle exists at this path. The reader still empties the list before it reports failure.
  EXPECT_FALSE(Version::VersionMacAppWithoutTarnwickComponent((folder / "None.app").c_str(), out));
  EXPECT_TRUE(out.empty());
}

TEST(ComponentReaders, ArchiveReadsTheComponentFileOfItsFolder) {
  TestSupport::TempDir folder;
  const std::string archive = folder / "base.KVL";
  // Both files have the same name, one at the archive's root and one in Data\Sub, so the product
  // found tells which of them was read.
  KarvelFixtures::ArchiveRecipe recipe;
  recipe.files.push_back(
      {.name = "TarnwickComponent.xml", .data = ToBytes(ComponentDocument({{"Vant", "base", "10"}}))});
  recipe.files.push_back(
      {.name = "Data\\Sub\\TarnwickComponent.xml", .data = ToBytes(ComponentDocument({{"EF", "enUS", "3.1"}}))});
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(archive, KarvelFixtures::Build(recipe).bytes));

  std::vector<Component> out = Stale();
  ASSERT_TRUE(Version::ComponentsOfKVL(archive.c_str(), out));
  EXPECT_EQ(Describe(out), std::vector<std::string>{"Vant/base/10@" + archive});
  // The part after "#" picks the folder inside the archive. It is written with a forward slash
  // here and still matches the entry stored with backslashes.
  const std::string inner = archive + "#Data/Sub";
  ASSERT_TRUE(Version::ComponentsOf(inner.c_str(), Version::kInterpreterArchive, out));
  // The components carry the whole location, "#" part included.
  EXPECT_EQ(Describe(out), std::vector<std::string>{"EF/enUS/3.1@" + inner});
}

TEST(ComponentReaders, ArchiveMissesLeaveNoErrorsBehind) {
  TestSupport::TempDir folder;
  const std::string archive = folder / "other.KVL";
  KarvelFixtures::ArchiveRecipe recipe;
  recipe.files.push_back({.name = "readme.txt", .data = ToBytes("nothing here")});
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(archive, KarvelFixtures::Build(recipe).bytes));
  // A file of 4096 equal bytes exists and can be read but is no archive, so opening it as one
  // fails at a later point than for the missing file.
  TestSupport::WriteFile(folder / "noise.KVL", std::string(4096, 'n'));
  for (const std::string& location :
       {folder / "missing.KVL", folder / "noise.KVL", archive, archive + "#No/Such/Folder", std::string()}) {
    std::vector<Component> out = Stale();
    EXPECT_FALSE(Version::ComponentsOfKVL(location.c_str(), out)) << location;
    EXPECT_TRUE(out.empty());
    // A miss is an ordinary answer for these readers, so the errors met on the way must not stay
    // on the stack, where a caller could take them for its own.
    EXPECT_EQ(Tarnwick::File::GetLastErrorStack(), nullptr) << location;
  }
}

TEST(ComponentReaders, ExecutableReadsItsComponentSection) {
  TestSupport::TempDir folder;
  MachFixture::MachSlice slice{true};
  // The document sits in a section of its own after the code and ends with a null byte. The parser
  // refuses a null byte within a document, so the reader has to cope with this one.
  slice.Segment("__TEXT", {{"__text", "__TEXT", "code"},
                           {"TARNWICKCOMPONENT", "__TEXT", ComponentDocument({{"Vant", "Mac", "4.5"}}) + '\0'}});
  const std::string program = folder / "Vantor";
  // The slice is wrapped in a fat file with a single architecture, so the reader must find the
  // slice before it can look for the section.
  TestSupport::WriteFile(program, MachFixture::Fat({{MachFixture::kCpuIntel64, slice.Build()}}));
  std::vector<Component> out = Stale();
  ASSERT_TRUE(Version::ComponentsOf(program.c_str(), Version::kInterpreterExecutableSection, out));
  EXPECT_EQ(Describe(out), std::vector<std::string>{"Vant/Mac/4.5@" + program});

  // No file, or no section: nothing, with the reader's message.
  Version::SetMachDiagnosticSink([](const char*) {});
  MachFixture::MachSlice bare;
  // This program has the segment but no sections in it, so the search fails on a well-formed file.
  bare.Segment("__TEXT", {});
  TestSupport::WriteFile(folder / "Bare", bare.Build());
  for (const std::string& path : {folder / "Bare", folder / "Missing"}) {
    out = Stale();
    EXPECT_FALSE(Version::ComponentsOfVantornetBundle(path.c_str(), out)) << path;
    EXPECT_TRUE(out.empty());
  }
  // The sink is not tied to any object of this test, so it is taken back here before other tests
  // run.
  Version::SetMachDiagnosticSink(nullptr);
}

TEST(ComponentReaders, ShaderCacheReadsTheDocumentItsFirstWordNames) {
  TestSupport::TempDir folder;
  const std::string document = ComponentDocument({{"EF", "Shdr", "88"}});
  // Writes the start offset as four bytes, lowest first, whatever the host's byte order. For 1004,
  // which is 0x3EC, the bytes are EC 03 00 00.
  const auto cache = [&](uint32_t start, const std::string& body) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((start >> (8 * i)) & 0xFF);
    return bytes + body;
  };
  const std::string good = folder / "good.cache";
  // The offset counts from the file's start and so includes the word itself: 4 bytes of word and
  // 1000 of filler put the document at 1004. A reader that took the document to follow the word
  // would meet the filler.
  TestSupport::WriteFile(good, cache(4 + 1000, std::string(1000, '\x7f') + document));
  std::vector<Component> out = Stale();
  ASSERT_TRUE(Version::ComponentsOf(good.c_str(), Version::kInterpreterShaderCache, out));
  EXPECT_EQ(Describe(out), std::vector<std::string>{"EF/Shdr/88@" + good});

  const std::string past = folder / "past.cache";
  // This start lies far past the file's end and close to the 32-bit limit, where adding 0x100
  // already wraps round to 0. A bounds check that adds in 32 bits could let it through.
  TestSupport::WriteFile(past, cache(0xFFFFFF00, document));
  const std::string cut = folder / "cut.cache";
  // The file is shorter than the four bytes of the first word, so no offset can be read from it.
  TestSupport::WriteFile(cut, "\x04\x00");
  for (const std::string& path : {past, cut, folder / "missing.cache"}) {
    out = Stale();
    EXPECT_FALSE(Version::ComponentsOfShaderCache(path.c_str(), out)) << path;
    EXPECT_TRUE(out.empty());
  }
}

TEST(ComponentReaders, InterpretersWithoutAReaderHere) {
  TestSupport::TempDir folder;
  // The bundle has both a version in its property list and a component file, so a miss below is
  // due to the interpreter and not to absent data.
  const std::string app = VersionFixtures::MakeApp(folder.path(), "App.app", {{"CFBundleVersion", "1.2.3.4"}});
  VersionFixtures::WriteComponentFile(app, ComponentDocument({{"EF", "Game", "1"}}));
  // 3 and 5 are the locators' to dispatch; the Windows readers find nothing.
  for (int32_t interpreter : {0, 1, 2, 3, 5, 7, 11, -4}) {
    std::vector<Component> out = Stale();
    EXPECT_FALSE(Version::ComponentsOf(app.c_str(), interpreter, out)) << interpreter;
    EXPECT_TRUE(out.empty());
  }
  // The stale entry is gone after both calls, so the readers that find nothing empty their output
  // as well.
  std::vector<Component> out = Stale();
  EXPECT_FALSE(Version::ComponentsOfWindowsBinary(app.c_str(), out));
  EXPECT_FALSE(Version::VersionWindowsBinaryWithoutTarnwickComponent(app.c_str(), out));
  EXPECT_TRUE(out.empty());
}

TEST(ComponentReaders, ArchivePathsAndJoins) {
  // The path is split at the first "#", so "a#b#c" gives "a" and "b#c". A path without one is all
  // archive with an empty inner part, and "#inner" still splits, with an empty archive.
  struct Case {
    const char* path;
    bool split;
    const char* archive;
    const char* inner;
  } cases[] = {
      {"Data/base.KVL#Data/Sub", true, "Data/base.KVL", "Data/Sub"},
      {"Data/base.KVL", true, "Data/base.KVL", ""},
      {"a#b#c", true, "a", "b#c"},
      {"#inner", true, "", "inner"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    Tarnwick::string archive, inner;
    EXPECT_EQ(Version::SplitArchivePath(c.path, archive, inner), c.split) << c.path;
    // The outputs are checked just for paths that split. Nothing is expected of them after a
    // failure.
    if (!c.split) continue;
    EXPECT_EQ(S(archive), c.archive);
    EXPECT_EQ(S(inner), c.inner);
  }
  Tarnwick::string joined;
  // The second part brings its own separator, and the result has one slash, not two.
  Version::JoinPath(joined, "/Games/VR2", "/Versions");
  EXPECT_EQ(S(joined), "/Games/VR2/Versions");
  // With an empty first part no separator is put in front, which would turn a relative path into
  // an absolute one.
  Version::JoinPath(joined, "", "TarnwickComponent.xml");
  EXPECT_EQ(S(joined), "TarnwickComponent.xml");
  // The joined path is cut at 1023 characters without any error, so a caller with longer parts
  // gets a shortened path.
  Version::JoinPath(joined, std::string(2000, 'a').c_str(), "b");
  EXPECT_EQ(joined.size(), 1023u);
}

}  // namespace
