// The install context's answers, the landing screen and the worker's wait.
#include "BootstrapperLib/Install/SimpleInstallContext.h"

#include "BootstrapperLib/Agent/AgentManager.h"
#include "BootstrapperLib/Install/InstallFormInfo.h"
#include "BootstrapperLib/Paths.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "Agent/AgentManager.h"
#include "Tarnwick/String.h"

namespace Bootstrapper {
namespace {

// Bounds how long a quit request or a due timed send can go unnoticed while no event arrives.
constexpr uint32_t kWaitSliceMs = 100;

}  // namespace

SimpleInstallContext::SimpleInstallContext(Agent::AgentManager* manager, GuiController* window, std::string uid,
                                           std::string instructionsURL, std::string instructionsProduct,
                                           std::string locale, std::string region, const std::string& diskSource,
                                           Clock clock)
    : m_window(window),
      m_uid(std::move(uid)),
      m_instructionsURL(std::move(instructionsURL)),
      m_instructionsProduct(std::move(instructionsProduct)),
      m_locale(std::move(locale)),
      m_region(std::move(region)),
      m_manager(manager),
      m_clock(std::move(clock)) {
  auto request = Agent::MakeScoped<Agent::LocalRequestInfo>();
  if (!diskSource.empty()) {
    request->installType = Agent::InstallDisk;
    request->tomeSource = diskSource;
  } else {
    request->installType = Agent::InstallTorrent;
  }
  request->shortcut = "all";
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  m_request = request;
}

SimpleInstallContext::~SimpleInstallContext() { m_manager = nullptr; }

Agent::InstallType SimpleInstallContext::GetInstallType() const {
  return static_cast<Agent::InstallType>(Request()->installType);
}

Agent::Scoped<Agent::LocalRequestInfo> SimpleInstallContext::Request() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_request;
}

bool SimpleInstallContext::Started() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_started;
}

// The callback edits a private copy under the lock, so readers of the old record never see a
// half-made change. When it answers false the copy is dropped with its edits. The event is set
// after the lock is released, so the woken worker need not wait for it.
bool SimpleInstallContext::Change(const std::function<bool(Agent::LocalRequestInfo&)>& change) {
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    auto copy = Agent::MakeScoped<Agent::LocalRequestInfo>(*m_request);
    if (!change(*copy)) return false;
    m_request = copy;
    m_changed = true;
  }
  Tarnwick::Lock::EventSet(m_event.event);
  return true;
}

void SimpleInstallContext::OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) {
  if (!form) return;
  if (UpdateRequestInfo(*form)) return;  // the worker sends the filled-in answers
  if (m_window) m_window->display_meridian_splash(InstallFormInfo(*form));
}

void SimpleInstallContext::OnInstallStarted() {
  if (m_window) m_window->request_state(GuiController::kStateInstalling);
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    // Set before the event, so that the worker finds the flag when it wakes.
    m_started = true;
  }
  Tarnwick::Lock::EventSet(m_event.event);
}

// Two results are kept apart: `changed` puts the edited copy in place, while `send` says the form
// still lacks an answer. A form that asks again for a folder already chosen gives send without
// changed. A torrent source alone gives changed without send: the worker still sends it, but false
// is returned and the landing screen is shown.
bool SimpleInstallContext::UpdateRequestInfo(const Agent::InstallForm& form) {
  bool send = false;
  Change([&](Agent::LocalRequestInfo& answers) {
    bool changed = false;
    if (form.language.language.empty() && !form.language.defaults.empty()) {
      send = true;
      if (answers.languages.empty()) {
        answers.languages = form.language.defaults;
        answers.primaryLanguage = form.language.defaults.front();
        changed = true;
      }
    }
    if (form.installPath.gameDir.empty()) {
      send = true;
      if (answers.installFolder.empty()) {
        answers.installFolder = JoinPaths(form.installPath.defaultPath, form.installPath.dirname);
        changed = true;
      }
    }
    if (!form.eula.eula) {
      answers.eulaAccepted = true;
      send = true;
      changed = true;
    }
    // A torrent source named by the form replaces the disk source given at construction.
    if (!form.tomePath.tomeTorrent.empty()) {
      answers.installType = Agent::InstallTorrent;
      answers.tomeSource = form.tomePath.tomeTorrent;
      changed = true;
    }
    return changed;
  });
  if (send) {
    // Answers that must go out go out, changed or not.
    {
      Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
      m_changed = true;
    }
    Tarnwick::Lock::EventSet(m_event.event);
  }
  return send;
}

void SimpleInstallContext::SetInstallPath(const std::string& path) {
  Change([&](Agent::LocalRequestInfo& answers) {
    if (Tarnwick::String::EqualI(path.c_str(), answers.installFolder.c_str())) return false;
    answers.installFolder = path;
    return true;
  });
}

void SimpleInstallContext::SetShortcutMode(bool create) {
  const char* mode = create ? "all" : "none";
  Change([&](Agent::LocalRequestInfo& answers) {
    if (Tarnwick::String::EqualI(mode, answers.shortcut.c_str())) return false;
    answers.shortcut = mode;
    return true;
  });
}

void SimpleInstallContext::BeginInstall() {
  // Answers true even when already finalized, so each press is sent; the timed send clears the
  // mark in between.
  Change([](Agent::LocalRequestInfo& answers) {
    answers.finalized = true;
    return true;
  });
}

void SimpleInstallContext::Send() {
  Agent::Scoped<Agent::LocalRequestInfo> answers;
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    // The flag is cleared in the same lock that takes the record, so a change made afterwards
    // raises it again and gets its own send.
    m_changed = false;
    answers = m_request;
  }
  if (m_manager) m_manager->ModifyConfiguration(m_uid, answers);
}

// Each pass either handles a wake-up or, after a silent slice, looks at the clock.
void SimpleInstallContext::WaitForUserToFinishInstallConfiguration(const EventInfo& client) {
  // Starts the interval on the first wait, so the first timed send comes 5 s later, not at once.
  if (m_updatePolicyTime == 0) m_updatePolicyTime = m_clock();
  while (!(m_window && m_window->quit_requested())) {
    if (Tarnwick::Lock::EventWait(kWaitSliceMs, m_event.event)) {
      bool changed;
      {
        Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
        if (m_started) return;
        changed = m_changed;
      }
      if (changed) Send();
      // The timer is left alone here, so sends caused by changes do not postpone the timed one.
      continue;
    }
    const uint64_t now = m_clock();
    // At exactly 5 s the wait goes on; the send needs more than that. The client's error is looked
    // at only on this branch, after a slice without an event.
    if (now - m_updatePolicyTime <= kResendIntervalNs) {
      if (client.Code() != 0) return;
      continue;
    }
    m_updatePolicyTime = now;
    {
      Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
      if (m_request->finalized) {
        // Copied because an earlier send may have handed this record to the agent client. The
        // changed flag stays as it is, since the send follows directly.
        auto copy = Agent::MakeScoped<Agent::LocalRequestInfo>(*m_request);
        copy->finalized = false;
        m_request = copy;
      }
    }
    Send();
  }
}

}  // namespace Bootstrapper
