// The error table and the texts of the exception family.
#include "BootstrapperLib/Errors/BootstrapperException.h"

#include "Localization/Localization.h"
#include "Personality/Personality.h"
#include "Tarnwick/String.h"

#ifndef TARNWICK_HELP_HOST
// A build may define the host beforehand; this default applies when it does not.
#define TARNWICK_HELP_HOST "help.localhost"
#endif

namespace Bootstrapper {

namespace Error {
namespace {

// Code texts skip I, N, O, P and Q: after H comes J, after M comes R.
#define TW_ERROR_ROW(code, name) \
  { "TWKAPPBTS" code, "Err_" name "_Title", "Err_" name "_Body", "Err_" name "_URL" }
// The index is the error code, so the rows must stay in the order of ErrorCode. Since letters are
// skipped, the code text is not the code in another base: code 18 is "0000J". A row too few would
// still compile and leave null texts at the end.
const ErrorInfo kErrors[kErrorCount] = {
    {"", "", "", ""},
    TW_ERROR_ROW("00001", "Generic"),
    TW_ERROR_ROW("00002", "Connection"),
    TW_ERROR_ROW("00003", "Server"),
    TW_ERROR_ROW("00004", "No_Agent"),
    TW_ERROR_ROW("00005", "No_Client"),
    TW_ERROR_ROW("00006", "Download"),
    TW_ERROR_ROW("00007", "Agent_Launch"),
    TW_ERROR_ROW("00008", "Extract_Failed"),
    TW_ERROR_ROW("00009", "IO"),
    TW_ERROR_ROW("0000A", "Dir_Create"),
    TW_ERROR_ROW("0000B", "File_Create"),
    TW_ERROR_ROW("0000C", "Client_Launch"),
    TW_ERROR_ROW("0000D", "Client_Update"),
    TW_ERROR_ROW("0000E", "File_Write"),
    TW_ERROR_ROW("0000F", "File_Open"),
    TW_ERROR_ROW("0000G", "Disk_Full"),
    TW_ERROR_ROW("0000H", "Admin_Required"),
    TW_ERROR_ROW("0000J", "Setup_Launch"),
    TW_ERROR_ROW("0000K", "SecondLogin_Disabled"),
    TW_ERROR_ROW("0000L", "Same_Named_File"),
    TW_ERROR_ROW("0000M", "Under_Min_Spec"),
    TW_ERROR_ROW("0000R", "Already_Running_By_Another_User"),
    TW_ERROR_ROW("0000S", "Running_Application"),
};
#undef TW_ERROR_ROW

// The desktop client's personality asks for the administrator in words of
// its own.
const ErrorInfo kAdminRequiredForClient = {"TWKAPPBTS0000H", "Err_Admin_Required_Meridian_Title",
                                           "Err_Admin_Required_Body", "Err_Admin_Required_URL"};

}  // namespace

const ErrorInfo& Row(int code) {
  if (code < 0 || code >= kErrorCount) return kErrors[0];
  // Just the title key differs from row 17; the code text, and with it the help link, stays the
  // same.
  if (code == kErrorAdminRequired && Personality::IsClientPersonality()) return kAdminRequiredForClient;
  return kErrors[code];
}

}  // namespace Error

int BootstrapperException::code() { return kErrorGeneric; }

// Both calls are virtual: code() picks the row through ei(), so a derived class that overrides
// only code() gets its own title.
std::string BootstrapperException::what() { return cstr(ei()->titleKey); }

std::string BootstrapperException::cstr(const char* key) { return Localization::GetUIString(key); }

// Points into constant tables, so the caller must not free it.
const Error::ErrorInfo* BootstrapperException::ei() { return &Error::Row(code()); }

void BootstrapperException::throwException(int code) {
  // The code is checked here so that code() of the thrown object is a valid row: 23 is kept, 24
  // and -1 become 0.
  throw new TestException(code >= 0 && code < Error::kErrorCount ? code : 0);
}

std::string BootstrapperExceptionStr::what() {
  const std::string title = cstr(ei()->titleKey);
  char text[1024];
  // The title is itself the format, so a translation may hold at most one "%s" and must write a
  // percent sign as "%%".
  Tarnwick::String::Format(text, sizeof text, title.c_str(), m_parameter.c_str());
  return text;
}

std::string GetErrorUrl(const std::string& locale, const char* codeText) {
  // A null code text leaves the last part of the path empty.
  return std::string(Tarnwick::String::QuickFormat<1024>("https://" TARNWICK_HELP_HOST "/App/%s/setup/error/%s",
                                                         locale.c_str(), codeText ? codeText : ""));
}

}  // namespace Bootstrapper
