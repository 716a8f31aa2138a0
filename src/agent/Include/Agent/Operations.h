// The operation kinds: what each asks of the agent, what it makes of the
// answers, and what it reports.
//
//   type kind                            name              root URL
//   1    InstallOperation                "Update"          "/install", "/update" for an installed game
//   1    AgentUpdateOperation            "Update"          "/agent" (the agent itself)
//   2    VersionOperation                "Version"         "/version"
//   3    ExecuteOperation                "Execute"         "/gamesession"
//   5    UninstallOperation              "Uninstall"       "/game"
//   6    DeleteInstallResourceOperation  "delinstallres"   "/install"
//   7    BackfillOperation               "backfill"        "/backfill"
//   10   RegisterOperation               "Register"        "/register"
//   11   CreateShortcutOperation         "CreateShortcut"  "/createshortcut"
//   0    IgnoredOperation                "Ignored"         "" (never sends)
//
// Records handed to listeners (progress, form, game data) are never changed
// once handed: a change is made on a copy that takes the record's place.
//
// Threads: every command and answer runs on the manager's worker
// (Operation.h).
#pragma once

#include "Agent/GameData.h"
#include "Agent/InstallForm.h"
#include "Agent/Operation.h"
#include "Agent/Records.h"

#include <deque>
#include <string>
#include <vector>

namespace Agent {

// How install instructions are given.
enum InstructionsDataType : int32_t {
  InstructionsLocation = 0,  // a URL or a path (and a product)
  InstructionsJson = 1,      // a JSON text
};

// The uid of the agent's own update.
inline constexpr const char* kAgentUpdateUid = "tarnwick_update_agent";

class IgnoredOperation : public Operation {
 public:
  explicit IgnoredOperation(const std::string& uid);
  AgentOpType GetOpType() const override { return AgentOpIgnored; }
  const char* GetOperationName() const override { return "Ignored"; }
  const char* GetRootUrl() const override { return ""; }
  void GetMessages(AgentEvents*) override {}
};

// Tells the agent of a game that is on disk already.
class RegisterOperation : public Operation {
 public:
  RegisterOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
  // In phase 0 or idle: the instructions (a location or a JSON text) and a
  // new start.
  void PerformRegister(InstructionsDataType type, const std::string& value);

  AgentOpType GetOpType() const override { return AgentOpRegister; }
  const char* GetOperationName() const override { return "Register"; }
  const char* GetRootUrl() const override { return "/register"; }
  int PreProcessOperation() override;
  bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int error) override;
  void HandleInitializationResponse(long status, ParsedData* body) override;
  void HandleProgressResponse(long status, ParsedData* body) override;
  void SetupInitializationRequest(Transport::Parameters& request) override;
  void GetMessages(AgentEvents* events) override;

  const std::string& InstructionsUrl() const { return instructionsUrl_; }
  const std::string& InstructionsText() const { return instructionsText_; }
  const std::string& ResultUri() const { return resultUri_; }

 private:
  void MarkComplete(ParsedData* body);

  std::string instructionsUrl_;
  std::string instructionsText_;
  std::string resultUri_;
  Scoped<GameData> game_;
  int32_t status_ = 0;
  bool unreadable_ = false;  // the JSON instructions are not an object
};

// Asks the agent whether an installed game is up to date.
class VersionOperation : public Operation {
 public:
  VersionOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
  void PerformVersion();

  AgentOpType GetOpType() const override { return AgentOpVersion; }
  const char* GetOperationName() const override { return "Version"; }
  const char* GetRootUrl() const override { return "/version"; }
  bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int error) override;
  void HandleInitializationResponse(long status, ParsedData* body) override;
  void HandleProgressResponse(long status, ParsedData* body) override;
  int PreProcessOperation() override;
  void GetMessages(AgentEvents* events) override;
  uint32_t GetDefaultPolicyResolution() const override;

 private:
  Scoped<GameData> game_;
};

// Starts game processes through the agent and watches them.
class ExecuteOperation : public Operation {
 public:
  ExecuteOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
  // Queues a launch with these arguments.
  void AddSession(const std::vector<std::string>& arguments, bool run64bit);
  // Sends the oldest queued launch now, when there is one.
  void PerformExecute();
  // The running sessions of an answer (those with a pid above 0).
  void Parse(ParsedData* body);

  AgentOpType GetOpType() const override { return AgentOpExecute; }
  const char* GetOperationName() const override { return "Execute"; }
  const char* GetRootUrl() const override { return "/gamesession"; }
  int HandleMissingResponse() override;
  // A launch the agent refuses leaves the queue: whoever asked for it
  // decides whether to ask again.
  bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int error) override;
  void HandleInitializationResponse(long status, ParsedData* body) override;
  void HandleDiscoveryResponse(long status, ParsedData* body) override;
  void HandleProgressResponse(long status, ParsedData* body) override;
  void SetupInitializationRequest(Transport::Parameters& request) override;
  void GetMessages(AgentEvents* events) override;

  const std::vector<Scoped<GameSession>>& RunningSessions() const { return sessions_; }
  size_t QueuedLaunches() const { return queued_.size(); }

 private:
  std::vector<Scoped<GameSession>> sessions_;
  std::deque<Scoped<GameSession>> queued_;
};

class UninstallOperation : public Operation {
 public:
  UninstallOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
  void PerformUninstall();
  const std::string& GetUrl() const { return gameUrl_; }

  AgentOpType GetOpType() const override { return AgentOpUninstall; }
  const char* GetOperationName() const override { return "Uninstall"; }
  const char* GetRootUrl() const override { return "/game"; }
  int HandleMissingResponse() override;
  void HandleInitializationResponse(long status, ParsedData* body) override;
  void HandleProgressResponse(long status, ParsedData* body) override;
  void SetupInitializationRequest(Transport::Parameters& request) override;
  void GetMessages(AgentEvents* events) override;

 private:
  // The game's records start afresh: the agent no longer has it.
  void ForgetGame();

  std::string gameUrl_;
  Scoped<GameData> game_;
};

class DeleteInstallResourceOperation : public Operation {
 public:
  DeleteInstallResourceOperation(const std::string& uid, const Scoped<GameData>& game, bool create);

  AgentOpType GetOpType() const override { return AgentOpDeleteInstallResource; }
  const char* GetOperationName() const override { return "delinstallres"; }
  const char* GetRootUrl() const override { return "/install"; }
  int HandleMissingResponse() override { return MessageDone; }
  void SetupInitializationRequest(Transport::Parameters& request) override;
  void GetMessages(AgentEvents*) override {}

 private:
  std::string installUrl_;
};

class CreateShortcutOperation : public Operation {
 public:
  CreateShortcutOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
  void SetTitle(const std::string& title) { title_ = title; }

  AgentOpType GetOpType() const override { return AgentOpCreateShortcut; }
  const char* GetOperationName() const override { return "CreateShortcut"; }
  const char* GetRootUrl() const override { return "/createshortcut"; }
  int PreProcessOperation() override;
  void SetupInitializationRequest(Transport::Parameters& request) override;
  void GetMessages(AgentEvents*) override {}

 private:
  std::string title_;
};

// The download of a game's data in the background.
class BackfillOperation : public Operation {
 public:
  BackfillOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
  void PerformBackfill(bool background);
  const Scoped<InstallProgressInfo>& Progress() const { return progress_; }

  AgentOpType GetOpType() const override { return AgentOpBackfill; }
  const char* GetOperationName() const override { return "backfill"; }
  const char* GetRootUrl() const override { return "/backfill"; }
  bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int error) override;
  void HandleInitializationResponse(long status, ParsedData* body) override;
  void HandleProgressResponse(long status, ParsedData* body) override;
  void SetupInitializationRequest(Transport::Parameters& request) override;
  int PreProcessOperation() override;
  void Reset() override;
  void GetMessages(AgentEvents* events) override;

 private:
  Scoped<GameData> game_;
  Scoped<InstallProgressInfo> progress_;
  bool backgroundDownload_ = true;
  int32_t lastStatus_ = 0;
};

// Installs a game the agent does not have yet, or updates one it has.
class InstallOperation : public Operation {
 public:
  InstallOperation(const std::string& uid, const Scoped<GameData>& game, bool create);
  // Location instructions (type 0) only; the poll is due at once.
  void SetInstructions(InstructionsDataType type, const std::string& url, const std::string& product);
  void SetLocale(const std::string& locale);
  void SetRegion(const std::string& region);
  void SetInstallType(InstallType type) { installType_ = type; }
  // Starts an idle operation afresh (a finished install of a game still not
  // installed with a new form, answers and progress), resumes a paused or
  // cancelled one.
  void PerformUpdate();
  bool IsUpdateOperation() const;

  const Scoped<InstallForm>& Form() const { return form_; }
  const Scoped<InstallProgressInfo>& Progress() const { return progress_; }
  const Scoped<GameData>& Game() const { return game_; }

  AgentOpType GetOpType() const override { return AgentOpUpdate; }
  const char* GetOperationName() const override { return "Update"; }
  const char* GetRootUrl() const override;
  bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int error) override;
  void HandleInitializationResponse(long status, ParsedData* body) override;
  void HandleDiscoveryResponse(long status, ParsedData* body) override;
  void HandleHandshakingResponse(long status, ParsedData* body) override;
  void HandleProgressResponse(long status, ParsedData* body) override;
  void HandleCancelResponse(long status, ParsedData* body) override;
  void SetupInitializationRequest(Transport::Parameters& request) override;
  void SetupHandshakingRequest(Transport::Parameters& request) override;
  int PreProcessOperation() override;
  void GetMessages(AgentEvents* events) override;
  void Reset() override;

 protected:
  // Re-reads the answer's "form" into a copy of the form that then takes
  // its place.
  void ReadForm(ParsedData* body);
  bool GameInstalled() const { return game_->GetServerData()->installed; }

  Scoped<GameData> game_;
  Scoped<InstallForm> form_;
  Scoped<InstallProgressInfo> progress_;
  std::string instructionsUrl_;
  std::string instructionsProduct_;
  bool rebasing_ = false;
  int32_t lastStatus_ = 0;
  int32_t accepted_ = 0;
  bool freshInstall_;
  InstallType installType_ = InstallTorrent;
  bool encrypted_ = false;
  bool startedReported_ = false;
  std::string locale_;
  std::string region_;
};

// The agent's own update: polls the agent's status until it is over.
class AgentUpdateOperation : public InstallOperation {
 public:
  AgentUpdateOperation();
  const char* GetRootUrl() const override { return "/agent"; }
  uint32_t GetDefaultPolicyResolution() const override { return 300000; }
};

// The default interval of the desktop client's own version check.
extern uint32_t s_selfVersionPolicyResolution;

}  // namespace Agent
