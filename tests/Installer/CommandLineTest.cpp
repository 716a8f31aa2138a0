// The command line and the control file: the prefix rule over the 22
// options, splitting and trimming, the elevated single-argument form, the
// control file's path rule, byte-order mark and lines.
#include "BootstrapperLib/Launch/CommandLine.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace B = Bootstrapper;
using TestSupport::TempDir;

// FindOption matches when the given key starts with an option's name, ignoring case. The loop
// checks this for each option in turn, and the table after it holds the near misses.
TEST(CommandLine, AKeySelectsTheFirstOptionItBeginsWith) {
  const char* const keys[] = {"--agentdir",  "--vantdir",       "--clientdir",     "--debug",     "--patchurl",
                              "--setupdir",  "--spawned",       "--tomepath",      "--agenturl",  "--processpath",
                              "--elevated",  "--error",         "--mfilurl",       "--latestversion",
                              "--fixpermissions", "--forceupdate", "--migrate",    "--transport", "--lang",
                              "--updatepid", "--crashdelay",    "--session"};
  // The loop reads keys[option - 1], so this list has to keep the order of the enum, whose first
  // option is 1. A new option needs its key here at the same position and a new count.
  ASSERT_EQ(std::size(keys), 22u);
  for (int option = B::kOptionAgentDir; option < B::kOptionCount; ++option) {
    const std::string key = keys[option - 1];
    EXPECT_STREQ(B::cmdLineOptionStrings[option], key.c_str());
    EXPECT_EQ(B::FindOption(key), option) << key;
    std::string upper = key;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(B::FindOption(upper), option) << upper;
    // The prefix rule runs one way only: "--langsuffix" begins with "--lang" and selects it, while
    // "--lan" is shorter than the name and selects nothing.
    EXPECT_EQ(B::FindOption(key + "suffix"), option) << key << "suffix";
    EXPECT_EQ(B::FindOption(key.substr(0, key.size() - 1)), B::kOptionInvalid) << key << " cut short";
  }
  struct Case {
    const char* key;
    B::commandLineOptionEnum expected;
  };
  // "--language" selects --lang by the prefix rule. "--agent" is a prefix of both "--agentdir" and
  // "--agenturl" but begins with neither, so it is invalid. "----lang" fails at its third
  // character.
  const Case cases[] = {
      {"--Debug", B::kOptionDebug},   {"--debugging", B::kOptionDebug}, {"--deb", B::kOptionInvalid},
      {"--language", B::kOptionLang}, {"--LANG", B::kOptionLang},       {"-lang", B::kOptionInvalid},
      {"lang", B::kOptionInvalid},    {"--agent", B::kOptionInvalid},   {"", B::kOptionInvalid},
      {"----lang", B::kOptionInvalid}, {"--errors", B::kOptionError},   {"--game", B::kOptionInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(B::FindOption(c.key), c.expected) << c.key;
}

TEST(CommandLine, ArgumentsSplitAtTheFirstEqualsSignAndLoseBlanksAndQuotes) {
  struct Case {
    const char* argument;
    const char* key;
    const char* value;
  };
  // The second row splits at the first equals sign, so the value keeps the later one: "b=c". In
  // the third row the split gives " --lang " and " \"deDE\" ", and each half is then trimmed on
  // its own. Only the ends are trimmed, so the blanks inside the disc path stay. Without an equals
  // sign the whole argument is the key and its value is empty.
  const Case cases[] = {
      {"--patchurl", "--patchurl", ""},
      {"--a=b=c", "--a", "b=c"},
      {" --lang = \"deDE\" ", "--lang", "deDE"},
      {"--tomepath=\"/Volumes/Disc/Installer Tome 1.KVL\"", "--tomepath", "/Volumes/Disc/Installer Tome 1.KVL"},
      {"\t--x=\r\n", "--x", ""},
      {"bare", "bare", ""},
  };
  for (const Case& c : cases) {
    // A fresh map for each row keeps begin() pointing at the entry this row made.
    B::OptionsMap map;
    B::SetArgument(c.argument, map, true);
    ASSERT_EQ(map.size(), 1u) << c.argument;
    EXPECT_EQ(map.begin()->first, c.key) << c.argument;
    EXPECT_EQ(map.begin()->second, c.value) << c.argument;
  }
  B::OptionsMap map;
  // The last parameter decides what a repeated key does: false keeps the stored value, true
  // replaces it. The control file test below depends on the first of these.
  B::SetArgument("--lang=deDE", map, false);
  B::SetArgument("--lang=frFR", map, false);
  EXPECT_EQ(map["--lang"], "deDE") << "without overwriting the first stays";
  B::SetArgument("--lang=frFR", map, true);
  EXPECT_EQ(map["--lang"], "frFR");
  // The default set holds the blank, the double quote and the vertical tab, and they are stripped
  // in any mixture from both ends.
  EXPECT_EQ(B::trim("\" x \"\v"), "x");
  EXPECT_EQ(B::trimLeft("  x  "), "x  ");
  EXPECT_EQ(B::trimRight("  x  "), "  x");
  // A set passed by the caller is used instead of the default one. One x goes from each end, and
  // the inner "yzy" stays.
  EXPECT_EQ(B::trim("xyzyx", "x"), "yzy");
}

TEST(CommandLine, OneElevatedArgumentIsCutAtEveryDoubleDash) {
  const char* argv[] = {"/Apps/Setup.app/Contents/MacOS/Setup", "--elevated --lang=deDE --session=abc"};
  B::OptionsMap map;
  // The program path in argv[0] is skipped, so a count of 2 means one real argument, which is the
  // case that gets split.
  B::FillArgVectorFromCommandLine(map, 2, argv);
  EXPECT_EQ(map, (B::OptionsMap{{"--elevated", ""}, {"--lang", "deDE"}, {"--session", "abc"}}));

  B::OptionsMap cut;
  B::ParseCommandLine("--elevated --mfilurl=http://h/a--b --x --", cut);
  EXPECT_EQ(cut, (B::OptionsMap{{"--elevated", ""}, {"--mfilurl", "http://h/a"}, {"--b", ""}, {"--x", ""}}))
      << "a value holding \"--\" is cut there; a lone \"--\" is no option";

  // Only a single argument in that form is split.
  const char* two[] = {"prog", "--elevated --lang=deDE", "--x=1"};
  B::OptionsMap whole;
  B::FillArgVectorFromCommandLine(whole, 3, two);
  // With two real arguments the first is kept whole. Its first equals sign comes after "--lang",
  // so the key is "--elevated --lang", blank included.
  EXPECT_EQ(whole, (B::OptionsMap{{"--elevated --lang", "deDE"}, {"--x", "1"}}));
  const char* plain[] = {"prog", "--elevated", "--lang=deDE", "client-arg"};
  B::OptionsMap each;
  B::FillArgVectorFromCommandLine(each, 4, plain);
  EXPECT_EQ(each, (B::OptionsMap{{"--elevated", ""}, {"--lang", "deDE"}, {"client-arg", ""}}));
}

TEST(ControlFile, ItsPathIsTheProcessPathCutAtItsOwnExtension) {
  struct Case {
    const char* process;
    const char* control;
  };
  // The extension is taken from the last path component, then searched for from the start of the
  // path. For "/Apps/My.app.d/Setup.app" it is ".app", found first inside "My.app.d", so the rest
  // is dropped. In "/a.b/setup" the dot belongs to a folder, so there is no extension and ".DEBUG"
  // is simply appended.
  const Case cases[] = {
      {"/Apps/Emberfall Setup.app", "/Apps/Emberfall Setup.DEBUG"},
      {"/Apps/My.app.d/Setup.app", "/Apps/My.DEBUG"},  // the first occurrence anywhere in the path
      {"/opt/setup-cli", "/opt/setup-cli.DEBUG"},      // no extension: nothing is cut
      {"/a.b/setup", "/a.b/setup.DEBUG"},
      {"Setup.app", "Setup.DEBUG"},
  };
  for (const Case& c : cases) EXPECT_EQ(B::GetControlFilePath(c.process), c.control) << c.process;
}

TEST(ControlFile, LinesBecomeOptionsTheCommandLineWins) {
  TempDir dir;
  const std::string app = dir / "Setup.app";
  // Each line gets "--" put in front of its trimmed key, so "patchurl" becomes "--patchurl" and
  // "--lang" becomes "----lang", a separate entry that does not disturb "--lang". The empty line
  // adds nothing, but a lone "=" leaves the bare key "--".
  TestSupport::WriteFile(dir / "Setup.DEBUG",
                         "\xEF\xBB\xBF  patchurl=http://patch.localhost/x\r\n\n  lang=frFR \n--lang=deDE\n\"debug\"\n"
                         "session=fromfile\n=\n");
  // The session is already in the map, as if read from the command line, so the file's
  // "session=fromfile" must not replace it.
  B::OptionsMap map{{"--session", "fromcommandline"}};
  B::FillArgVectorFromControlFile(map, app);
  EXPECT_EQ(map, (B::OptionsMap{{"--patchurl", "http://patch.localhost/x"},
                                {"--lang", "frFR"},
                                {"----lang", "deDE"},
                                {"--debug", ""},
                                {"--session", "fromcommandline"},
                                {"--", ""}}));
  EXPECT_EQ(B::FindOption("----lang"), B::kOptionInvalid) << "a line written with dashes passes through";
}

TEST(ControlFile, MissingEmptyAndOversizedFilesAreIgnored) {
  TempDir dir;
  const std::string app = dir / "Setup.app";
  EXPECT_EQ(B::GetControlFileContents(app), "");
  TestSupport::WriteFile(dir / "Setup.DEBUG", "");
  EXPECT_EQ(B::GetControlFileContents(app), "");
  TestSupport::WriteFile(dir / "Setup.DEBUG", "\xEF\xBB\xBFlang=deDE");
  EXPECT_EQ(B::GetControlFileContents(app), "lang=deDE") << "the byte-order mark goes";
  // The size is 2 << 20, or 2097152 bytes. A file this large is treated like a missing one, and it
  // stays in place for the map check below.
  TestSupport::WriteFile(dir / "Setup.DEBUG", std::string(2 << 20, 'x'));
  EXPECT_EQ(B::GetControlFileContents(app), "");
  B::OptionsMap map;
  B::FillArgVectorFromControlFile(map, app);
  EXPECT_TRUE(map.empty());
}

}  // namespace
