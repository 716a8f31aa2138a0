// Bootstrapper::SimpleInstallContext — one install of the desktop client:
// the installer's answers to the agent's install form.
//
// The agent client asks the context for the install's identity (uid,
// instructions, locale, region, install type), hands it the agent's form
// and tells it when the install has started. The context fills in what the
// form leaves open (the install folder: the form's default folder joined
// with the game's folder name; the default languages; the licence), lets
// the window show the landing screen with the folder and the disk space,
// takes the user's choices (folder, shortcut, install) and sends the
// answers back through the agent client: after each change, and again
// every 5 s while the worker waits, the timed send going without the
// "finalized" mark.
//
// Threads: the agent client's worker hands over the form and the start;
// the main thread the user's choices; the worker waits and sends. The
// answers are one counted record that is never changed once another thread
// may read it: a change copies it, changes the copy and puts it in place
// under the context's lock, and a send hands the agent client the record of
// that moment. The flags are guarded by the same lock; the event carries
// the wake-up.
#pragma once

#include "Agent/InstallForm.h"
#include "Agent/Listeners.h"
#include "Agent/Scoped.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <cstdint>
#include <functional>
#include <string>

class GuiController;

namespace Agent {
class AgentManager;
}

namespace Bootstrapper {

class EventInfo;

class SimpleInstallContext : public Agent::InstallContext {
 public:
  // The manager's time in nanoseconds (monotonic).
  using Clock = std::function<uint64_t()>;
  // The timed send of the answers while the worker waits.
  static constexpr uint64_t kResendIntervalNs = 5'000'000'000ull;

  // A disk source makes a disk install (sent as "tome_path"); without one
  // the install downloads. The shortcut answer starts as "all".
  SimpleInstallContext(Agent::AgentManager* manager, GuiController* window, std::string uid,
                       std::string instructionsURL, std::string instructionsProduct, std::string locale,
                       std::string region, const std::string& diskSource, Clock clock);
  ~SimpleInstallContext() override;
  SimpleInstallContext(const SimpleInstallContext&) = delete;
  SimpleInstallContext& operator=(const SimpleInstallContext&) = delete;

  // Agent::InstallContext
  const std::string& GetUid() const override { return m_uid; }
  const std::string& GetInstructionsURL() const override { return m_instructionsURL; }
  const std::string& GetInstructionsProduct() const override { return m_instructionsProduct; }
  const std::string& GetLocale() const override { return m_locale; }
  const std::string& GetRegion() const override { return m_region; }
  Agent::InstallType GetInstallType() const override;
  void ContextInitialized() override {}
  // Fills in the open answers and has them sent, or (nothing to fill in)
  // shows the landing screen with the form.
  void OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) override;
  void OnRequestGameInstructions() override {}
  // Shows the installing screen and ends the worker's wait.
  void OnInstallStarted() override;

  // The user's choices (main thread). A folder equal to the current one
  // (any case) and an unchanged shortcut choice change nothing.
  void SetInstallPath(const std::string& path);
  void SetShortcutMode(bool create);
  // The user pressed install: the answers go out finalized.
  void BeginInstall();

  // Fills the open answers from the form; true when they must be sent.
  bool UpdateRequestInfo(const Agent::InstallForm& form);
  // The worker's wait: sends the answers when they change and every 5 s,
  // until the install starts, the window asks to quit, or (within 5 s of
  // the last timed send) the agent reports an error for the client.
  void WaitForUserToFinishInstallConfiguration(const EventInfo& client);

  // The answers as they stand.
  Agent::Scoped<Agent::LocalRequestInfo> Request() const;
  bool Started() const;

 private:
  // Changes a copy of the answers; when `change` answers true the copy is
  // put in place, marked changed and the worker woken.
  bool Change(const std::function<bool(Agent::LocalRequestInfo&)>& change);
  void Send();

  GuiController* m_window;
  const std::string m_uid;
  const std::string m_instructionsURL;
  const std::string m_instructionsProduct;
  const std::string m_locale;
  const std::string m_region;
  Agent::AgentManager* m_manager;
  Clock m_clock;
  uint64_t m_updatePolicyTime = 0;  // worker: the last timed send (0: none yet)

  mutable Tarnwick::Lock::RMutex m_lock;
  Agent::Scoped<Agent::LocalRequestInfo> m_request TW_GUARDED_BY(m_lock.mutex);
  bool m_changed TW_GUARDED_BY(m_lock.mutex) = false;
  bool m_started TW_GUARDED_BY(m_lock.mutex) = false;
  Tarnwick::Lock::REvent m_event;
};

}  // namespace Bootstrapper
