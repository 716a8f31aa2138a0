/*
 * Parses a JSON form into an InstallForm and checks what lands in its infos, when the form needs
 * the user again, which answers it pre-fills and how it copies. FilledForm gives a test a fresh
 * form read from one full JSON text; a test may then read a second, partial JSON into the same
 * object and look at what was reset and what stayed. That works because a kept value can be told
 * from a cleared one, such as an error of 5 against 0.
 */
#include "Agent/InstallForm.h"

#include "Support/Parsed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Agent;

using TestSupport::Parsed;

// The errors and the warning use the distinct numbers 1 to 6, so a code read into the wrong info
// shows up. The bare 5 in the language list is no string and is dropped on reading, which leaves
// enUS and deDE.
constexpr const char* kFullForm = R"({"form": {
  "eula": {"url": "https://vantor.example/eula", "eula": true, "error": 1},
  "tome_path": {"tome_path": "/Volumes/Tome", "tome_dir": "/Tome", "tome_torrent": "magnet:x", "error": 2},
  "game_dir": {"required_space": 12000000000, "default": "/Applications", "dirname": "Emberfall",
               "game_dir": "/Applications/Emberfall", "replace_install": true, "warning": 3, "error": 4},
  "language": {"list": ["enUS", "deDE", 5], "default": ["enUS"], "language": ["deDE", "enUS"], "error": 5},
  "authentication_key": {"url": ["https://a", "https://b"], "authentication_key": "K-1", "error": 6},
  "finalized": true}})";

// A form whose infos all hold values that differ from the defaults.
Scoped<InstallForm> FilledForm() {
  auto form = MakeScoped<InstallForm>();
  EXPECT_TRUE(ParsedData::GetObject(Parsed(kFullForm).Object(), "form", *form));
  return form;
}

}  // namespace

TEST(InstallForm, ReadsEveryQuestion) {
  const Scoped<InstallForm> form = FilledForm();
  EXPECT_EQ(form->eula.url, "https://vantor.example/eula");
  EXPECT_TRUE(form->eula.eula);
  EXPECT_EQ(form->eula.error, 1);
  EXPECT_EQ(form->tomePath.tomePath, "/Volumes/Tome");
  EXPECT_EQ(form->tomePath.tomeDir, "/Tome");
  EXPECT_EQ(form->tomePath.tomeTorrent, "magnet:x");
  EXPECT_EQ(form->tomePath.error, 2);
  EXPECT_EQ(form->installPath.requiredSpace, 12000000000);
  EXPECT_EQ(form->installPath.defaultPath, "/Applications");
  EXPECT_EQ(form->installPath.dirname, "Emberfall");
  EXPECT_EQ(form->installPath.gameDir, "/Applications/Emberfall");
  EXPECT_TRUE(form->installPath.replaceInstall);
  EXPECT_EQ(form->installPath.warning, 3);
  EXPECT_EQ(form->installPath.error, 4);
  EXPECT_EQ(form->language.list, (std::vector<std::string>{"enUS", "deDE"}));
  EXPECT_EQ(form->language.defaults, std::vector<std::string>{"enUS"});
  EXPECT_EQ(form->language.language, (std::vector<std::string>{"deDE", "enUS"}));
  EXPECT_EQ(form->language.error, 5);
  EXPECT_EQ(form->tomeAuthentication.url, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(form->tomeAuthentication.authenticationKey, "K-1");
  EXPECT_EQ(form->tomeAuthentication.error, 6);
  EXPECT_TRUE(form->finalized);
}

TEST(InstallForm, AbsentQuestionsResetAndAMissingFinalizedIsFalse) {
  Scoped<InstallForm> form = FilledForm();
  // The infos are read from the object given, here without the outer "form" member. A question the
  // JSON leaves out puts its info back to the defaults instead of keeping the earlier answers.
  EXPECT_TRUE(InitClassFromJsonObject(Parsed(R"({"language": {"list": []}})").Object(), *form));
  EXPECT_EQ(form->eula.url, "");
  EXPECT_FALSE(form->eula.eula);
  EXPECT_EQ(form->eula.error, 0);
  EXPECT_EQ(form->tomePath.tomePath, "");
  EXPECT_EQ(form->installPath.requiredSpace, 0);
  EXPECT_TRUE(form->language.list.empty()) << "an empty offer is readable";
  EXPECT_EQ(form->tomeAuthentication.authenticationKey, "");
  EXPECT_FALSE(form->finalized) << "finalized missing gives false even after a form that said true";
}

// The read goes through eula, tome_path, game_dir, language and then the authentication, and stops
// at the first bad question. A question that is no object, such as 5 or [true], fails before its
// info is touched; an object with a bad or missing member fails after its info was cleared. So a
// tome_path of 5 resets eula but keeps the old tome path.
TEST(InstallForm, AnUnreadableQuestionEndsTheReadWithTheLaterInfosAsTheyWere) {
  struct Case {
    const char* form;
    bool eulaNew;      // the eula info holds the new (reset) values
    bool tomePathNew;
    bool languageOld;  // the language info kept its old values
  } const cases[] = {
      {R"({"tome_path": {"tome_path": "/new"}, "game_dir": {"default": "/d"}})", true, true, true},
      {R"({"tome_path": 5})", true, false, true},
      {R"({"language": {"list": [1, 2]}})", true, true, false},
      {R"({"language": {"list": "enUS"}})", true, true, false},
      {R"({"eula": [true]})", false, false, true},
  };
  for (const Case& c : cases) {
    Scoped<InstallForm> form = FilledForm();
    EXPECT_FALSE(InitClassFromJsonObject(Parsed(c.form).Object(), *form)) << c.form;
    EXPECT_EQ(form->eula.url.empty(), c.eulaNew) << c.form;
    // The cases' JSON has no torrent, so tomeTorrent is empty exactly when the info was cleared.
    // tomePath could not tell, as the first case fills it with /new.
    EXPECT_EQ(form->tomePath.tomeTorrent.empty(), c.tomePathNew) << c.form;
    EXPECT_EQ(form->language.error == 5, c.languageOld) << c.form;
    EXPECT_EQ(form->tomeAuthentication.authenticationKey, "K-1") << c.form;
    EXPECT_TRUE(form->finalized) << "finalized is read only after every question: " << c.form;
  }
  Scoped<InstallForm> form = FilledForm();
  InitClassFromJsonObject(Parsed(R"({"tome_path": {"tome_path": "/new"}, "game_dir": {"default": "/d"}})").Object(),
                          *form);
  EXPECT_EQ(form->tomePath.tomePath, "/new");
  EXPECT_EQ(form->installPath.defaultPath, "") << "the failing info itself was cleared first";
}

TEST(InstallForm, NeedsUserInputWhenAnyQuestionCarriesAnError) {
  InstallForm form;
  EXPECT_FALSE(form.NeedsUserInput());
  form.tomePath.error = 5;
  EXPECT_TRUE(form.NeedsUserInput());
  // The unary plus turns the captureless lambdas into plain function pointers, which gives the
  // braced list the single element type it needs. The -1 shows that a negative code counts as an
  // error too.
  for (const auto& setError : {+[](InstallForm& f) { f.eula.error = 1; }, +[](InstallForm& f) { f.language.error = -1; },
                               +[](InstallForm& f) { f.installPath.error = 2; },
                               +[](InstallForm& f) { f.tomeAuthentication.error = 3; }}) {
    form = InstallForm();
    setError(form);
    EXPECT_TRUE(form.NeedsUserInput());
  }
  form = InstallForm();
  form.installPath.warning = 3;
  EXPECT_FALSE(form.NeedsUserInput()) << "a warning is not an error";
}

TEST(InstallForm, PrefillsAnswersFromTheForm) {
  const Scoped<InstallForm> form = FilledForm();
  LocalRequestInfo answers;
  // Two values that the form does not supply fare differently: shortcut stays as it was,
  // expansionLevel goes back to 0.
  answers.shortcut = "kept";
  answers.expansionLevel = 4;
  form->InitLocalRequestInfo(answers);
  EXPECT_TRUE(answers.eulaAccepted);
  EXPECT_EQ(answers.authenticationKey, "K-1");
  EXPECT_EQ(answers.languages, (std::vector<std::string>{"deDE", "enUS"}));
  // The primary language is the first of the chosen ones, deDE, and not the form's default, enUS.
  EXPECT_EQ(answers.primaryLanguage, "deDE");
  EXPECT_EQ(answers.installFolder, "/Applications/Emberfall");
  EXPECT_EQ(answers.expansionLevel, 0);
  EXPECT_EQ(answers.shortcut, "kept");

  InstallForm empty;
  answers.primaryLanguage = "frFR";
  empty.InitLocalRequestInfo(answers);
  EXPECT_EQ(answers.primaryLanguage, "") << "no chosen language, no primary one";
}

TEST(InstallForm, CopiesAreWholeAndIndependent) {
  const Scoped<InstallForm> form = FilledForm();
  Scoped<InstallForm> copy = MakeScoped<InstallForm>(*form);
  copy->language.list.push_back("frFR");
  EXPECT_EQ(form->language.list.size(), 2u);
  EXPECT_EQ(copy->tomeAuthentication.url, form->tomeAuthentication.url);
  // The count belongs to the object and is not part of the copied content: the copy is held by one
  // Scoped.
  EXPECT_EQ(copy->count, 1);
}
