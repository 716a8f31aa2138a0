// The error table and the exception family: every row's code text and
// title, the parameter formatted into a title, the test path of
// "--error", and the help link.
#include "BootstrapperLib/Errors/BootstrapperException.h"

#include "Localization/Localization.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace B = Bootstrapper;

// The owned error a call threw by pointer; null when it threw nothing.
template <class Call>
std::unique_ptr<B::BootstrapperException> Thrown(Call call) {
  try {
    // The errors are thrown as pointers made with new, so the catch has to name the base pointer
    // type. A handler for a reference would not match.
    call();
  } catch (B::BootstrapperException* e) {
    // The catcher owns the error; the unique_ptr deletes it when the test is done with it.
    return std::unique_ptr<B::BootstrapperException>(e);
  }
  return nullptr;
}

TEST(ErrorTable, RowsCarryTheirCodeTextsAndTitleKeys) {
  struct Row {
    int code;
    const char* codeText;
    const char* titleKey;
  };
  // The code text cannot be computed from the number. Its last character runs from 1 to 9 and then
  // through letters with gaps: 17 ends in H, 18 in J, 21 in M and 22 in R. A changed or added row
  // has to be written out here.
  const Row rows[] = {
      {0, "", ""},
      {1, "TWKAPPBTS00001", "Err_Generic_Title"},
      {2, "TWKAPPBTS00002", "Err_Connection_Title"},
      {3, "TWKAPPBTS00003", "Err_Server_Title"},
      {4, "TWKAPPBTS00004", "Err_No_Agent_Title"},
      {5, "TWKAPPBTS00005", "Err_No_Client_Title"},
      {6, "TWKAPPBTS00006", "Err_Download_Title"},
      {7, "TWKAPPBTS00007", "Err_Agent_Launch_Title"},
      {8, "TWKAPPBTS00008", "Err_Extract_Failed_Title"},
      {9, "TWKAPPBTS00009", "Err_IO_Title"},
      {10, "TWKAPPBTS0000A", "Err_Dir_Create_Title"},
      {11, "TWKAPPBTS0000B", "Err_File_Create_Title"},
      {12, "TWKAPPBTS0000C", "Err_Client_Launch_Title"},
      {13, "TWKAPPBTS0000D", "Err_Client_Update_Title"},
      {14, "TWKAPPBTS0000E", "Err_File_Write_Title"},
      {15, "TWKAPPBTS0000F", "Err_File_Open_Title"},
      {16, "TWKAPPBTS0000G", "Err_Disk_Full_Title"},
      {17, "TWKAPPBTS0000H", "Err_Admin_Required_Title"},
      {18, "TWKAPPBTS0000J", "Err_Setup_Launch_Title"},
      {19, "TWKAPPBTS0000K", "Err_SecondLogin_Disabled_Title"},
      {20, "TWKAPPBTS0000L", "Err_Same_Named_File_Title"},
      {21, "TWKAPPBTS0000M", "Err_Under_Min_Spec_Title"},
      {22, "TWKAPPBTS0000R", "Err_Already_Running_By_Another_User_Title"},
      {23, "TWKAPPBTS0000S", "Err_Running_Application_Title"},
  };
  for (const Row& row : rows) {
    const B::Error::ErrorInfo& info = B::Error::Row(row.code);
    EXPECT_STREQ(info.codeText, row.codeText) << row.code;
    EXPECT_STREQ(info.titleKey, row.titleKey) << row.code;
    // Row 0 stands for no error and has an empty title key, so there is no text to look up.
    if (row.code == 0) continue;
    // Every title has a text; the body and link keys have none.
    EXPECT_NE(B::Localization::GetUIString(info.titleKey).front(), '{') << row.code;
    // GetUIString returns a key it has no text for in braces. That is why a title starting with
    // '{' counts as missing above, and why the body key is expected back as "{key}".
    EXPECT_EQ(B::Localization::GetUIString(info.bodyKey), "{" + std::string(info.bodyKey) + "}");
  }
  // Numbers on either side of the table, 24 after the last row and -1 before the first, give an
  // empty code text instead of reading outside it.
  EXPECT_STREQ(B::Error::Row(24).codeText, "");
  EXPECT_STREQ(B::Error::Row(-1).codeText, "");
}

TEST(ErrorTable, DiskFullAndIOShareATitleNotACode) {
  // The two rows have different title keys whose texts are the same. The code text is what tells
  // them apart, and the help link is built from it.
  B::BootstrapperException_T<16> full;
  B::BootstrapperException_T<9> io;
  EXPECT_EQ(full.what(), io.what());
  EXPECT_EQ(full.what(), "Your hard drive is full! Please clear some space and try again.");
  EXPECT_STRNE(full.ei()->codeText, io.ei()->codeText);
}

TEST(Exceptions, EachClassReportsItsRow) {
  // Without a template argument the error is the generic one, code 1. The variants that carry a
  // string or a number follow the same rule.
  EXPECT_EQ(B::BootstrapperException().code(), 1);
  EXPECT_EQ(B::BootstrapperException_T<7>().code(), 7);
  EXPECT_EQ(B::BootstrapperExceptionStr("x").code(), 1);
  EXPECT_EQ(B::BootstrapperExceptionStr_T<23>("/Applications/X.app").code(), 23);
  // The number passed in is a detail next to the code and does not replace it: code() stays 1 and
  // details() gives 803.
  B::BootstrapperExceptionInt_T<1> agent(803);
  EXPECT_EQ(agent.code(), 1);
  EXPECT_EQ(agent.details(), 803);
  // Caught through the base pointer, as the stage machine catches them.
  auto caught = Thrown([] { throw new B::BootstrapperExceptionStr_T<20>("/Users/Shared/Vantor"); });
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->code(), 20);
  // The parameter is not reachable through the base class. The cast succeeds because
  // BootstrapperExceptionStr_T derives from BootstrapperExceptionStr, whatever its code.
  EXPECT_EQ(dynamic_cast<B::BootstrapperExceptionStr*>(caught.get())->getParam(), "/Users/Shared/Vantor");
}

TEST(Exceptions, TheParameterFillsTheTitle) {
  B::BootstrapperExceptionStr_T<20> sameName("/Users/Shared/Vantor");
  // The one parameter fills two places: its last path component, "Vantor", and the full path in
  // the brackets.
  EXPECT_EQ(sameName.what(),
            "We can't continue because there's a file named \"Vantor\" in your ProgramData folder "
            "(\"/Users/Shared/Vantor\"). Please delete it and try again.");
  B::BootstrapperExceptionStr_T<10> directory("/a/b");
  // Only the part around the parameter is compared, so the rest of this title can be reworded
  // without touching the test.
  EXPECT_NE(directory.what().find("directory(\"/a/b\")"), std::string::npos) << directory.what();
  // A title without a placeholder ignores the parameter.
  EXPECT_EQ(B::BootstrapperExceptionStr("ignored").what(), B::BootstrapperException().what());
  // The formatted title is cut at 1023 characters.
  EXPECT_EQ(B::BootstrapperExceptionStr_T<10>(std::string(2000, 'p')).what().size(), 1023u);
}

TEST(Exceptions, TheTitleFollowsTheActiveLanguage) {
  // The active table is shared by the whole process, so it is set back to enUS below. Otherwise
  // the English titles expected by other tests in the same run would fail. The check between the
  // two calls is an EXPECT, which lets the reset run even when it fails.
  B::Localization::SetActiveTable("frFR");
  EXPECT_EQ(B::BootstrapperException_T<3>().what(), "Une erreur de serveur s'est produite.");
  B::Localization::SetActiveTable("enUS");
}

TEST(Exceptions, TheTestPathRaisesAnyRowAndNothingBeyond) {
  struct Case {
    int requested;
    int code;
    const char* codeText;
  };
  // Codes 1 to 23 come back as requested. 0, 24 and -3 still raise an error, but one with code 0
  // and an empty code text.
  const Case cases[] = {{23, 23, "TWKAPPBTS0000S"}, {5, 5, "TWKAPPBTS00005"}, {0, 0, ""},
                        {24, 0, ""},                {-3, 0, ""},             {1, 1, "TWKAPPBTS00001"}};
  for (const Case& c : cases) {
    // throwException throws for each of these numbers, so a null result here is a failure.
    auto error = Thrown([&] { B::BootstrapperException::throwException(c.requested); });
    ASSERT_TRUE(error) << c.requested;
    EXPECT_NE(dynamic_cast<B::TestException*>(error.get()), nullptr);
    EXPECT_EQ(error->code(), c.code) << c.requested;
    EXPECT_STREQ(error->ei()->codeText, c.codeText) << c.requested;
    // There is no real path or name on this route, so a fixed "<param>" fills the title's
    // placeholder.
    EXPECT_EQ(dynamic_cast<B::BootstrapperExceptionStr*>(error.get())->getParam(), "<param>");
  }
}

TEST(Exceptions, TheHelpLinkNamesTheLocaleAndTheCode) {
  // The macro has to expand to a string literal, because the expected address is joined from
  // adjacent literals at compile time.
  EXPECT_EQ(B::GetErrorUrl("enUS", B::Error::Row(16).codeText),
            "https://" TARNWICK_HELP_HOST "/App/enUS/setup/error/TWKAPPBTS0000G");
  EXPECT_EQ(B::GetErrorUrl("deDE", "TWKAPPBTS00001"), "https://" TARNWICK_HELP_HOST "/App/deDE/setup/error/TWKAPPBTS00001");
}

}  // namespace
