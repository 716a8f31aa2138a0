// A listener of the agent client that keeps every notification, with the
// name of the thread it came on, and lets a test wait for one.
#pragma once

#include "Agent/Listeners.h"

#include "Tarnwick/Thread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

// Flattens the agent client's callbacks into one record type and keeps the records in order of
// arrival. Each override fills the fields it needs and passes the record to Add, which stamps the
// thread name, appends under the mutex, wakes waiting tests and then runs onNotification. Readers
// work on a copy of the list, apart from WaitFor, which looks at the live list under the lock.
// Fields a callback does not fill keep their defaults, so a zero number can mean that nothing was
// passed.
struct Notification {
  std::string name{};  // the callback's name without "On"
  std::string uid{};
  int number = 0;      // a status, code or flag
  std::string text{};
  std::vector<std::string> uids{};
  Agent::AgentErrorData error{};
  Agent::Scoped<Agent::InstallProgressInfo> progress{};
  std::string thread{};
};

class RecordingListener : public Agent::AgentListener {
 public:
  std::vector<Notification> Notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  // The notifications of one name.
  std::vector<Notification> Of(const std::string& name) const {
    std::vector<Notification> found;
    // The loop runs over a temporary copy, so moving records out of it leaves the kept list whole.
    for (Notification& n : Notifications()) {
      if (n.name == name) found.push_back(std::move(n));
    }
    return found;
  }
  // The position of the first notification that `accept` takes, -1 when none.
  int IndexOf(const std::function<bool(const Notification&)>& accept) const {
    // The snapshot lets accept run without the lock. The index stays valid later because records
    // are appended and never removed or reordered.
    const auto all = Notifications();
    for (size_t i = 0; i < all.size(); ++i) {
      if (accept(all[i])) return static_cast<int>(i);
    }
    return -1;
  }
  // Waits up to 30 s for a notification that `accept` takes.
  bool WaitFor(const std::function<bool(const Notification&)>& accept) const {
    std::unique_lock lock(mutex_);
    // The mutex is held while accept runs, so accept must not call Notifications, Of or IndexOf,
    // which would lock it again. Records from before the wait count as well.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const Notification& n : notifications_) {
        if (accept(n)) return true;
      }
      return false;
    });
  }
  bool WaitFor(const std::string& name) const {
    return WaitFor([&](const Notification& n) { return n.name == name; });
  }

  // Called after each notification is kept, on its thread.
  std::function<void(const Notification&)> onNotification;

  void OnInstallsInitialized() override { Add({"InstallsInitialized"}); }
  void OnStatusChanged(const std::string& uid, int status) override { Add({"StatusChanged", uid, status}); }
  void OnErrorReported(const Agent::AgentErrorData& error) override {
    Notification n{"ErrorReported", error.target, error.code};
    n.error = error;
    Add(std::move(n));
  }
  void OnErrorCleared(const std::string& uid, int code) override { Add({"ErrorCleared", uid, code}); }
  void OnInstallStarted(const std::string& uid) override { Add({"InstallStarted", uid}); }
  void OnInstallProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& p) override {
    Notification n{"InstallProgress", uid};
    n.progress = p;
    Add(std::move(n));
  }
  void OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) override {
    // Type and status share one number: type 2 with status 3 gives 23. They can be told apart as
    // long as the status stays within 0 to 9.
    Add({"OperationStatus", uid, type * 10 + status});
  }
  void OnUpdateInstalledGames(const std::vector<std::string>& uids) override {
    Notification n{"UpdateInstalledGames"};
    n.uids = uids;
    Add(std::move(n));
  }
  void OnUpdateGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>&) override {
    // The game data itself is dropped; a test sees just which game it was for.
    Add({"UpdateGameData", uid});
  }
  void OnGameUninstalled(const std::string& uid) override { Add({"GameUninstalled", uid}); }
  void OnPatchAvailable(const std::string& uid, const std::string& version) override {
    // The 0 fills number so that the version lands in text.
    Add({"PatchAvailable", uid, 0, version});
  }
  // The flag lands in number as 1 or 0.
  void OnUpdateStarted(const std::string& uid, bool fresh) override { Add({"UpdateStarted", uid, fresh}); }
  void OnUpdateComplete(const std::string& uid, bool fresh) override { Add({"UpdateComplete", uid, fresh}); }
  void OnUpdateFailed(const std::string& uid, bool fresh) override { Add({"UpdateFailed", uid, fresh}); }
  void OnRebaseStarted(const std::string& uid) override { Add({"RebaseStarted", uid}); }
  void OnRebaseComplete(const std::string& uid) override { Add({"RebaseComplete", uid}); }
  void OnBackfillStarted(const std::string& uid) override { Add({"BackfillStarted", uid}); }
  void OnBackfillComplete(const std::string& uid) override { Add({"BackfillComplete", uid}); }
  void OnPlayable(const std::string& uid) override { Add({"Playable", uid}); }
  void OnClientUpdateComplete(const std::string& uid, const std::string& version) override {
    Add({"ClientUpdateComplete", uid, 0, version});
  }
  void OnBackfillProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& p) override {
    Notification n{"BackfillProgress", uid};
    n.progress = p;
    Add(std::move(n));
  }

 private:
  void Add(Notification notification) {
    // Read here because Add runs on the thread that made the callback.
    notification.thread = Tarnwick::Thread::GetDebugName(nullptr);
    {
      std::lock_guard lock(mutex_);
      // Stores a copy, since the original is needed again below, after the lock is gone; a
      // reference into the vector could dangle once another thread appends.
      notifications_.push_back(notification);
    }
    changed_.notify_all();
    // Runs without the lock, so the handler may query this listener. A test waiting for the same
    // record can wake before the handler has finished.
    if (onNotification) onNotification(notification);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Notification> notifications_;
};

}  // namespace TestSupport
