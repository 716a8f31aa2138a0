// Platform::Elevation — running a program with administrator rights, in
// place of the target's authorization services.
//
// An `Authorization` is made by the service in force, asked for a right,
// then used to run a tool with administrator rights; destroying it frees
// it. Two services exist:
// - `PkexecService`, the real one: pkexec asks the user and runs the tool as
//   root. A process that already runs as root needs no one's consent and
//   runs the tool itself.
// - `ScriptedService`, for tests: answers from a script and runs the tool
//   as the calling user, so that a test sees a real child.
// Install one with `SetService`; it must outlive its use. The tool and its
// arguments are never handed to a shell as text: each reaches the tool as
// one argument.
#pragma once

#include "launch/Launch.h"
#include "Tarnwick/StdMutex.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace Platform::Elevation {

using OSStatus = int32_t;
inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;

// The right to act as the administrator.
inline constexpr const char* kRightAdministrator = "system.privilege.admin";

// Flags of `CopyRights`.
inline constexpr uint32_t kFlagInteractionAllowed = 0x01;
inline constexpr uint32_t kFlagExtendRights = 0x02;
inline constexpr uint32_t kFlagPreAuthorize = 0x10;

class Authorization {
 public:
  virtual ~Authorization() = default;
  // Obtains the right (asking the user when the flags allow): success,
  // errAuthorizationCanceled when the user declined, errAuthorizationDenied
  // when the right was refused, another status on other failures.
  virtual OSStatus CopyRights(const char* right, uint32_t flags) = 0;
  // Runs the tool with the arguments as the administrator; on success
  // `spawned` holds the child and the read end of its standard output. May
  // also answer errAuthorizationCanceled or errAuthorizationDenied when the
  // consent is asked for only here.
  virtual OSStatus ExecuteWithPrivileges(const std::string& tool, const std::vector<std::string>& arguments,
                                         Launch::Spawned& spawned) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // A new authorization without rights; null with the failure in `status`.
  virtual std::unique_ptr<Authorization> Create(OSStatus& status) = 0;
};

// pkexec. Its consent dialog comes up when the tool is run, so `CopyRights`
// only checks that pkexec is there; `ExecuteWithPrivileges` has pkexec run a
// short /bin/sh program that prints one marker line and then becomes the
// tool: the marker tells that the consent was given and the tool started,
// pkexec's exit status 126 that the user dismissed the dialog and 127 that
// authentication failed.
class PkexecService : public Service {
 public:
  // `runningAsRoot` false forces the pkexec path even for root (tests).
  explicit PkexecService(std::string pkexec = "/usr/bin/pkexec", bool runningAsRoot = IsRoot());
  std::unique_ptr<Authorization> Create(OSStatus& status) override;

  static bool IsRoot();

 private:
  std::string pkexec_;
  bool runningAsRoot_;
};

// A scripted service. Each authorization made takes the next answers from
// the script (success when it runs out) and records what it was asked.
class ScriptedService : public Service {
 public:
  struct Answers {
    OSStatus create = errAuthorizationSuccess;
    OSStatus copyRights = errAuthorizationSuccess;
    OSStatus execute = errAuthorizationSuccess;  // success runs the tool
  };
  struct Request {
    std::string right;
    uint32_t flags = 0;
    std::string tool;
    std::vector<std::string> arguments;
    bool freed = false;  // the authorization was destroyed
  };

  void Push(const Answers& answers);
  std::vector<Request> Requests() const;

  std::unique_ptr<Authorization> Create(OSStatus& status) override;

 private:
  class ScriptedAuthorization;
  mutable Tarnwick::Lock::StdMutex mutex_;
  std::deque<Answers> script_ TW_GUARDED_BY(mutex_);
  std::vector<Request> requests_ TW_GUARDED_BY(mutex_);
};

// The service in force: the installed one, else a process-wide pkexec one.
Service& CurrentService();
// Installs a service (null: the pkexec one again).
void SetService(Service* service);

}  // namespace Platform::Elevation
