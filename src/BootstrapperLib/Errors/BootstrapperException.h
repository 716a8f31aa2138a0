// Bootstrapper's errors: the table of the 24 errors a run can end with, and
// the exception family that carries one of them to the stage machine.
//
// Every failure of the installer ends as exactly one row of the table: a
// code text the user can quote ("TWKAPPBTS0000G"), shown with a help link,
// and the localisation key of its title. Row 0 means "no error".
//
// Raising and catching. The code that fails creates the exception with
// `new` and throws the pointer; whoever catches it owns it and deletes it
// (or hands ownership on by throwing the same pointer again). The stage
// machine catches `BootstrapperException*`; an exception thrown by value is
// accepted as well. Each class stands for one row; some carry a parameter
// that is formatted into the localised title, one carries the update
// agent's numeric error code.
//
// Texts are returned as owned strings. The table is constant after start-up;
// the family may be used on any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Bootstrapper {

namespace Error {

// One row: the code text and the localisation keys of its title, body and
// link (only the first two are used; the others have no texts).
struct ErrorInfo {
  const char* codeText;
  const char* titleKey;
  const char* bodyKey;
  const char* urlKey;
};

inline constexpr int kErrorCount = 24;

// The row of a code; row 0 (all empty) for a code outside 0 to 23.
const ErrorInfo& Row(int code);

}  // namespace Error

// Codes of the table by name.
enum ErrorCode : int {
  kErrorNone = 0,
  kErrorGeneric = 1,
  kErrorConnection = 2,
  kErrorServer = 3,
  kErrorNoAgent = 4,
  kErrorNoClient = 5,
  kErrorDownload = 6,
  kErrorAgentLaunch = 7,
  kErrorExtractFailed = 8,
  kErrorIO = 9,
  kErrorDirCreate = 10,
  kErrorFileCreate = 11,
  kErrorClientLaunch = 12,
  kErrorClientUpdate = 13,
  kErrorFileWrite = 14,
  kErrorFileOpen = 15,
  kErrorDiskFull = 16,
  kErrorAdminRequired = 17,
  kErrorSetupLaunch = 18,
  kErrorSecondLoginDisabled = 19,
  kErrorSameNamedFile = 20,
  kErrorUnderMinSpec = 21,
  kErrorAlreadyRunningByAnotherUser = 22,
  kErrorRunningApplication = 23,
};

// The generic error (code 1); the base of the family.
class BootstrapperException : public virtual std::exception {
 public:
  ~BootstrapperException() override = default;

  // The row of the table.
  virtual int code();
  // The localised title of the row (with the parameter, for the classes
  // that carry one).
  virtual std::string what();
  using std::exception::what;
  // The localised text of a key ("{key}" when the table lacks it).
  virtual std::string cstr(const char* key);
  // The row of `code()`.
  virtual const Error::ErrorInfo* ei();

  // Throws a new `TestException` pointer with the code, or with 0 when the
  // code is outside 0 to 23: the path that shows any error on request.
  [[noreturn]] static void throwException(int code);
};

// The error of row N.
template <int N>
class BootstrapperException_T : public virtual BootstrapperException {
 public:
  int code() override { return N; }
};

// An error whose title is formatted with a parameter (code 1).
class BootstrapperExceptionStr : public virtual BootstrapperException {
 public:
  explicit BootstrapperExceptionStr(const char* parameter) : m_parameter(parameter ? parameter : "") {}
  explicit BootstrapperExceptionStr(std::string parameter) : m_parameter(std::move(parameter)) {}

  // The localised title used as a printf format with the parameter as its
  // one argument, cut at 1023 characters. Titles without "%s" ignore it.
  std::string what() override;
  using BootstrapperException::what;
  const std::string& getParam() const { return m_parameter; }

 private:
  std::string m_parameter;
};

// The error of row N with a parameter in its title.
template <int N>
class BootstrapperExceptionStr_T : public BootstrapperExceptionStr, public BootstrapperException_T<N> {
 public:
  using BootstrapperExceptionStr::BootstrapperExceptionStr;
  int code() override { return N; }
  std::string what() override { return BootstrapperExceptionStr::what(); }
  using BootstrapperException::what;
};

// An error reported by the update agent with its numeric code, shown as row
// N (the program uses N = 1).
template <int N>
class BootstrapperExceptionInt_T : public BootstrapperException_T<N> {
 public:
  explicit BootstrapperExceptionInt_T(int32_t details) : m_details(details) {}
  int32_t details() const { return m_details; }

 private:
  int32_t m_details;
};

// Any row on request ("--error"), with the parameter "<param>".
class TestException : public BootstrapperExceptionStr {
 public:
  explicit TestException(int code) : BootstrapperExceptionStr("<param>"), m_code(code) {}
  int code() override { return m_code; }

 private:
  int32_t m_code;
};

// The help link of an error: "https://" + the help host (a build setting) +
// "/App/<locale>/setup/error/<code text>".
std::string GetErrorUrl(const std::string& locale, const char* codeText);

}  // namespace Bootstrapper
