// An installation for the agent client's tests: it answers the agent's
// install form the way a test says, and keeps every call it got.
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

// Turns the agent client's install callbacks into a list of names that a test can read or wait on.
// The getters hand back the values given to the constructor; the four callbacks go through Add,
// which appends under the mutex and then wakes WaitFor. A form request also stores the form and
// afterwards runs onForm, if set, so the test can answer from inside the callback. onForm is read
// without the mutex, so set it before the client can call.
class RecordingContext : public Agent::InstallContext {
 public:
  RecordingContext(std::string uid, std::string url, std::string product, std::string locale, std::string region,
                   Agent::InstallType type)
      : uid_(std::move(uid)),
        url_(std::move(url)),
        product_(std::move(product)),
        locale_(std::move(locale)),
        region_(std::move(region)),
        type_(type) {}

  const std::string& GetUid() const override { return uid_; }
  const std::string& GetInstructionsURL() const override { return url_; }
  const std::string& GetInstructionsProduct() const override { return product_; }
  const std::string& GetLocale() const override { return locale_; }
  const std::string& GetRegion() const override { return region_; }
  Agent::InstallType GetInstallType() const override { return type_; }

  void ContextInitialized() override { Add("ContextInitialized"); }
  void OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) override {
    {
      // The lock ends with this block because Add takes the same mutex, which is not recursive.
      std::lock_guard lock(mutex_);
      forms_.push_back(form);
    }
    // The form is kept first, so a test woken by this name already finds it in Forms(), though
    // onForm may still be running.
    Add("InstallFormRequest");
    if (onForm) onForm(form);
  }
  void OnRequestGameInstructions() override { Add("RequestGameInstructions"); }
  void OnInstallStarted() override { Add("InstallStarted"); }

  // Called on the worker with each form, to answer it.
  std::function<void(const Agent::Scoped<Agent::InstallForm>&)> onForm;

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Agent::Scoped<Agent::InstallForm>> Forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
  }
  // Waits up to 30 s until the call has come `times` times.
  bool WaitFor(const std::string& call, size_t times = 1) const {
    std::unique_lock lock(mutex_);
    // The count covers the whole list, so calls made before the wait satisfy it too: with two
    // InstallStarted kept, times = 2 returns at once.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t seen = 0;
      for (const std::string& c : calls_) seen += c == call;
      return seen >= times;
    });
  }

 private:
  void Add(const std::string& call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    changed_.notify_all();
  }

  std::string uid_, url_, product_, locale_, region_;
  Agent::InstallType type_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<Agent::Scoped<Agent::InstallForm>> forms_;
};

}  // namespace TestSupport
