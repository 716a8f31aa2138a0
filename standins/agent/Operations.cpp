// The operations' resources: creating an operation ("POST /install" and the
// like), its own resource (GET for its progress, DELETE to cancel it, and
// the install's answers and the background download's resume), and the
// progress answers the client reads.
//
// A create request for an operation that is still under way answers as the
// first one did, so a client that resends it joins the running operation; one
// that has ended (finished or failed) is replaced by a new one.
#include "Engine.h"

#include "bundle/Bundle.h"
#include "launch/Launch.h"

#include <cmath>
#include <filesystem>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Standin::Agent {
namespace fs = std::filesystem;

namespace {

// A paused or asking operation counts as still under way. That is why the create methods below
// answer it through Joined and only replace one that finished or failed.
bool Ended(const Operation& operation) {
  return operation.stage == Operation::Stage::Finished || operation.stage == Operation::Stage::Failed;
}

// The answer of a create request for an operation still under way.
Answer Joined(const Operation& operation) {
  // Only an install waiting for its form needs more than the address: it gets 201 with the form's
  // present content, so a client that resends its request can go on filling it in. Any other stage
  // gets the bare resource address.
  if (operation.stage != Operation::Stage::Asking) return ResponseUri(operation.uri);
  Body body;
  body.Put("response_uri", operation.uri);
  operation.form.Write(body);
  return Json(201, body.Text());
}

// The scenario's script may name the failure, with its code, details and message. Without one, a
// failed operation reports a general write error, so the client still gets an error answer rather
// than progress.
Answer FailureAnswer(const Operation& operation) {
  const auto& failure = operation.timeline.Script().failure;
  if (!failure) return ErrorAnswer(kErrorWriteFailed, {{"reason", "the game's files could not be written"}}, "");
  return ErrorAnswer(failure->code, failure->details, failure->message);
}

// A plain name for a shortcut: not empty, no separator or control
// character, not "." or "..".
bool UsableTitle(const std::string& title) {
  // The length is counted in bytes, not characters: 255 bytes is the longest file name that common
  // Linux file systems take, and a title in UTF-8 may reach it with far fewer letters.
  if (title.empty() || title.size() > 255 || title == "." || title == "..") return false;
  // The bytes are read as unsigned on purpose. Where char is signed, the bytes of a non-ASCII
  // letter would be negative, fall under 0x20 and have the title refused as a control character.
  for (unsigned char c : title) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// ---- Install and update ---------------------------------------------------

Answer Engine::CreateInstall(const std::string& uid, const rapidjson::Document& body, Millis now) {
  // The check for a running install comes before the ones for an installed or busy game, so a
  // repeated request gets the first answer again and not an error. The body must already be a JSON
  // object, since FindMember further down may only be used on one.
  if (const Operation* running = FindOperation(Kind::Install, uid); running && !Ended(*running)) return Joined(*running);
  const Game& game = MakeGame(uid);
  if (game.installed) return ErrorAnswer(kErrorAlreadyInstalled, {{"uid", game.uid}}, "the game is installed");
  if (auto busy = Busy(uid, Kind::Install)) return *busy;

  Operation& operation = NewOperation(Kind::Install, uid, scenario_.install);
  Form& form = operation.form;
  form.gamesFolder = GamesFolder();
  // Takes the last part of the install path: "/games/Foo" gives "Foo". With no slash, rfind gives
  // npos, and adding 1 wraps to 0, so the whole text is kept.
  form.dirname = game.installDir.substr(game.installDir.rfind('/') + 1);
  form.requiredSpace = scenario_.install.requiredSpace;
  form.offered = scenario_.install.languages;
  form.defaults = scenario_.install.defaultLanguages;
  form.tomeTorrent = scenario_.install.tomeTorrent;
  // The dataset names the install type, the platform, the game and the locale.
  if (const auto dataset = body.FindMember("instructions_dataset");
      dataset != body.MemberEnd() && dataset->value.IsArray() && dataset->value.Size() > 3 &&
      dataset->value[3].IsString()) {
    form.locale = dataset->value[3].GetString();
  }
  // How many complete, valid forms InstallResource turns down before it accepts one. With 2, the
  // first two finalized answers come back with the scenario's error and the third starts the
  // install.
  operation.refusalsLeft = scenario_.install.refuse;
  if (!scenario_.install.form) {
    // With the form switched off nobody picks a folder, so the default one is used. The two parts
    // are joined as they are, which relies on gamesFolder ending in a slash.
    form.gameDir = form.gamesFolder + form.dirname;
    operation.stage = Operation::Stage::Running;
    operation.timeline.Start(now);
    Note(operation, "started");
    return ResponseUri(operation.uri);
  }
  // The timeline is not started here: time spent on the form must not count as install progress.
  // InstallResource starts it once the answers are accepted.
  operation.stage = Operation::Stage::Asking;
  Note(operation, "asking");
  return Joined(operation);
}

// Only a POST to an existing install is handled here, as answers to its form. GET, DELETE, other
// verbs and an unknown install go on to OperationResource, which also gives the 404 and 405
// answers.
Answer Engine::InstallResource(const Request& request, const std::string& uid, Millis now) {
  Operation* operation = FindOperation(Kind::Install, uid);
  if (!operation || request.verb != "POST") return OperationResource(Kind::Install, request, uid, now);
  // The answers to the form. Once the install runs they change nothing.
  if (operation->stage != Operation::Stage::Asking) return ResponseUri(operation->uri);
  rapidjson::Document answers;
  answers.Parse(request.body.data(), request.body.size());
  // Answers that do not parse, or that the form cannot take, end in 400 and leave the install
  // asking, so the client can send them again.
  if (answers.HasParseError() || !operation->form.Take(answers)) return Empty(400);
  Form& form = operation->form;
  // Check comes first so that it also runs for answers that are not finalized yet; the form sent
  // back below can then carry their errors. Swapping the two conditions would skip it for them.
  if (form.Check() && form.finalized) {
    if (operation->refusalsLeft > 0) {
      --operation->refusalsLeft;
      // Set after Check has passed, so the scenario's error is the one the client sees in the
      // returned form. The stage stays Asking, and the next finalized answer is tried afresh.
      form.errors[scenario_.install.refuseField] = scenario_.install.refuseError;
      Note(*operation, "refused");
    } else {
      // Drops one trailing slash, so "/games/Foo/" becomes "/games/Foo", the form in which
      // progress answers report it as install_dir. The size test keeps a lone "/" from becoming
      // empty.
      if (form.gameDir.size() > 1 && form.gameDir.back() == '/') form.gameDir.pop_back();
      operation->stage = Operation::Stage::Running;
      operation->timeline.Start(now);
      Note(*operation, "started");
      return ResponseUri(operation->uri);
    }
  }
  // Not yet: the form again, with the answers and their errors.
  Body body;
  body.Put("response_uri", operation->uri);
  form.Write(body);
  return Json(202, body.Text());
}

Answer Engine::CreateUpdate(const std::string& uid, Millis now) {
  if (const Operation* running = FindOperation(Kind::Update, uid); running && !Ended(*running)) return Joined(*running);
  const Game* game = FindGame(uid);
  if (!game || !game->installed) return ErrorAnswer(kErrorNotInstalled, {{"uid", uid}}, "the game is not installed");
  if (auto busy = Busy(uid, Kind::Update)) return *busy;
  // Up to date: the update is over as soon as it is asked for.
  const bool pending = game->localVersion != game->currentVersion;
  OperationScript script = scenario_.update;
  // A default script replaces the scenario's, so the configured duration or failure does not apply
  // to a game that has nothing to update.
  if (!pending) script = OperationScript();
  Operation& operation = NewOperation(Kind::Update, uid, script);
  // Kept with the operation because OperationProgress needs it later: the rebasing state is shown
  // only for an update that had a newer version to go to when it was created.
  operation.pending = pending;
  operation.timeline.Start(now);
  Note(operation, "started");
  return ResponseUri(operation.uri);
}

// ---- Version, uninstall, register, background download --------------------

Answer Engine::CreateVersion(const std::string& uid, Millis now) {
  if (const Operation* running = FindOperation(Kind::Version, uid); running && !Ended(*running)) return Joined(*running);
  const Game* game = FindGame(uid);
  if (!game || !game->installed) return ErrorAnswer(kErrorNotInstalled, {{"uid", uid}}, "the game is not installed");
  Operation& operation = NewOperation(Kind::Version, uid, scenario_.version);
  operation.timeline.Start(now);
  Note(operation, "started");
  return ResponseUri(operation.uri);
}

Answer Engine::StartUninstall(const std::string& uid, Millis now) {
  if (const Operation* running = FindOperation(Kind::Uninstall, uid); running && !Ended(*running)) {
    return Joined(*running);
  }
  const Game* game = FindGame(uid);
  // Unlike the other requests here that need an installed game, this one answers a missing game
  // with a plain 404 and not with an error body.
  if (!game || !game->installed) return Empty(404);
  if (auto busy = Busy(uid, Kind::Uninstall)) return *busy;
  // Busy is asked about operations; running game sessions are checked apart, so that a game's
  // files are not taken away while it plays.
  if (HasRunningSession(uid)) return ErrorAnswer(kErrorBusy, {{"operation", "gamesession"}}, "the game is running");
  Operation& operation = NewOperation(Kind::Uninstall, uid, scenario_.uninstall);
  operation.timeline.Start(now);
  Note(operation, "started");
  return ResponseUri(operation.uri);
}

Answer Engine::CreateRegister(const std::string& uid, const rapidjson::Document& body, Millis now) {
  if (const Operation* running = FindOperation(Kind::Register, uid); running && !Ended(*running)) {
    return Joined(*running);
  }
  // A folder to look in: the game's folder, or where its instructions lie.
  const char* folder = TextMember(body, "install_dir");
  // install_dir wins when both members are given; instructions_url is read as a folder path too.
  // With neither there is nowhere to look, and the request gets 400 before MakeGame is called.
  if (!folder) folder = TextMember(body, "instructions_url");
  if (!folder) return Empty(400);
  const Game& game = MakeGame(uid);
  if (game.installed) return ErrorAnswer(kErrorAlreadyInstalled, {{"uid", game.uid}}, "the game is installed");
  if (auto busy = Busy(uid, Kind::Register)) return *busy;
  const std::string bundleName = game.bundleName;
  Operation& operation = NewOperation(Kind::Register, uid, scenario_.registration);
  operation.folder = folder;
  while (operation.folder.size() > 1 && operation.folder.back() == '/') operation.folder.pop_back();
  // Decided once, at creation: the folder must be usable and hold the game's bundle with an
  // executable in it. A miss does not fail the request; the operation runs its course and its
  // final answer then lacks result_uri.
  operation.found = UsableFolder(operation.folder) &&
                    !Platform::Bundle::ExecutablePath(operation.folder + "/" + bundleName).empty();
  operation.timeline.Start(now);
  Note(operation, operation.found ? "started" : "started, nothing to register");
  return ResponseUri(operation.uri);
}

Answer Engine::CreateBackfill(const std::string& uid, Millis now) {
  Operation* existing = FindOperation(Kind::Backfill, uid);
  // Must come before the Ended test: a paused download is not ended, so it would otherwise be
  // joined and stay paused. Starting its timeline again goes on from the progress that Pause kept.
  if (existing && existing->stage == Operation::Stage::Paused) {
    existing->stage = Operation::Stage::Running;
    existing->timeline.Start(now);
    Note(*existing, "resumed");
    return ResponseUri(existing->uri);
  }
  if (existing && !Ended(*existing)) return Joined(*existing);
  const Game* game = FindGame(uid);
  if (!game || !game->installed) return ErrorAnswer(kErrorNotInstalled, {{"uid", uid}}, "the game is not installed");
  Operation& operation = NewOperation(Kind::Backfill, uid, scenario_.backfill);
  operation.timeline.Start(now);
  Note(operation, "started");
  return ResponseUri(operation.uri);
}

// DELETE pauses (the progress is kept); a POST {"paused": false} resumes.
Answer Engine::BackfillResource(const Request& request, const std::string& uid, Millis now) {
  Operation* operation = FindOperation(Kind::Backfill, uid);
  if (!operation) return Empty(404);
  if (request.verb == "GET") return OperationProgress(*operation, now);
  if (request.verb == "DELETE") {
    // Only a running download is paused. In any other stage DELETE changes nothing and still gets
    // 200, so repeating it is harmless and a finished download stays finished.
    if (operation->stage == Operation::Stage::Running) {
      operation->timeline.Pause(now);
      operation->stage = Operation::Stage::Paused;
      Note(*operation, "paused");
    }
    return Json(200, "{}");
  }
  if (request.verb != "POST") return Empty(405);
  rapidjson::Document parsed;
  parsed.Parse(request.body.data(), request.body.size());
  const rapidjson::Value& body = parsed;
  // The object test guards the FindMember call below, which RapidJSON allows on objects only.
  // Valid JSON such as "[]" or "1" therefore gets 400.
  if (parsed.HasParseError() || !body.IsObject()) return Empty(400);
  const auto paused = body.FindMember("paused");
  // Just an explicit false on a paused download resumes it. A missing member, a value that is not
  // a boolean, or true leaves the stage alone and still gets the resource's address.
  if (paused != body.MemberEnd() && paused->value.IsBool() && !paused->value.GetBool() &&
      operation->stage == Operation::Stage::Paused) {
    operation->stage = Operation::Stage::Running;
    operation->timeline.Start(now);
    Note(*operation, "resumed");
  }
  return ResponseUri(operation->uri);
}

// ---- Game sessions and shortcuts ------------------------------------------

Answer Engine::CreateSession(const std::string& uid, const rapidjson::Document& body) {
  const Game* game = FindGame(uid);
  if (!game || !game->installed) return ErrorAnswer(kErrorNotInstalled, {{"uid", uid}}, "the game is not installed");
  // A background download runs on beside the game; the others hold it back.
  if (auto busy = Busy(uid, Kind::Backfill)) return *busy;
  std::vector<std::string> arguments;
  if (const auto given = body.FindMember("launch_arguments"); given != body.MemberEnd()) {
    // Missing arguments mean an empty list, but a value that is not an array, or one element that
    // is not a string, refuses the whole launch before anything is started.
    if (!given->value.IsArray()) return Empty(400);
    for (const auto& argument : given->value.GetArray()) {
      if (!argument.IsString()) return Empty(400);
      arguments.emplace_back(argument.GetString(), argument.GetStringLength());
    }
  }
  const auto run64 = body.FindMember("run64bit");
  const bool run64bit = run64 != body.MemberEnd() && run64->value.IsBool() && run64->value.GetBool();

  const std::string bundle = game->BundlePath();
  Platform::Launch::SpawnOptions options;
  options.executable = Platform::Bundle::ExecutablePath(bundle);
  options.arguments = arguments;
  options.workingDirectory = game->installDir;
  Platform::Launch::Spawned spawned;
  // A bundle without an executable is reported as ENOENT without trying to spawn. Zero means
  // success; any other value is journaled with pid -1 and answered as a launch failure, and no
  // session is recorded.
  const int failed = options.executable.empty() ? ENOENT : Platform::Launch::Spawn(options, spawned);
  Journal::Line line("launch");
  line.Add("uid", game->uid).Add("bundle", bundle).Add("arguments", arguments).Add("run64bit", run64bit);
  if (failed != 0) {
    journal_.Write(line.Add("pid", -1).Add("error", failed));
    return ErrorAnswer(kErrorLaunchFailed, {{"filename", bundle}}, "the game could not be started");
  }
  journal_.Write(line.Add("pid", static_cast<int64_t>(spawned.child->pid())));
  // The session keeps the child, which Sessions asks whether it has exited, and a pidfd for it.
  // The pidfd is stored as the system call returned it, so it is -1 when the call failed.
  sessions_.push_back(
      Session{game->uid, bundle, arguments, spawned.child, static_cast<int>(syscall(SYS_pidfd_open, spawned.child->pid(), 0))});
  return ResponseUri("/gamesession/" + EncodeUid(game->uid));
}

// The running sessions of the game, one member each (named by the pid).
Answer Engine::Sessions(const std::string& uid) const {
  Body body;
  for (const Session& session : sessions_) {
    // Game ids are compared without regard to case. Sessions whose process has exited are skipped
    // here but not removed, as this method is const.
    if (Lower(session.uid) != Lower(uid) || session.child->HasExited()) continue;
    std::string joined;
    for (const std::string& argument : session.arguments) joined += (joined.empty() ? "" : " ") + argument;
    body.Open(std::to_string(session.child->pid()).c_str())
        .Put("pid", static_cast<int64_t>(session.child->pid()))
        .Put("launch_path", session.bundle)
        .Put("launch_arguments", joined)
        .Close();
  }
  return Json(200, body.Text());
}

// A shortcut is a link named by the title, in the agent's "Shortcuts"
// folder, to the game's bundle.
Answer Engine::CreateShortcut(const std::string& uid, const rapidjson::Document& body) {
  const char* title = TextMember(body, "title");
  if (!title || !UsableTitle(title)) return Empty(400);
  const Game* game = FindGame(uid);
  if (!game || !game->installed) return ErrorAnswer(kErrorNotInstalled, {{"uid", uid}}, "the game is not installed");
  const std::string folder = places_.folder + "/Shortcuts";
  const std::string link = folder + "/" + title;
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone is replaced too. A
  // real file or folder of that name is left alone; symlink then fails and the client gets the
  // write error.
  if (fs::is_symlink(fs::symlink_status(link, error))) fs::remove(link, error);
  const bool made = MakeFolders(folder) && symlink(game->BundlePath().c_str(), link.c_str()) == 0;
  Journal::Line line("shortcut");
  journal_.Write(line.Add("uid", game->uid).Add("title", title).Add("path", link).Add("ok", made));
  return made ? Json(200, "{}") : ErrorAnswer(kErrorWriteFailed, {{"filename", link}}, "the shortcut could not be made");
}

// ---- An operation's own resource ------------------------------------------

Answer Engine::OperationResource(Kind kind, const Request& request, const std::string& uid, Millis now) {
  Operation* operation = FindOperation(kind, uid);
  if (!operation) return Empty(404);
  if (request.verb == "GET") return operation->stage == Operation::Stage::Asking ? Joined(*operation)
                                                                                : OperationProgress(*operation, now);
  // A registration cannot be cancelled: its DELETE falls through to 405. For the other kinds that
  // come here, the note is written first, because it reads the operation that DropOperation then
  // discards.
  if (request.verb == "DELETE" && kind != Kind::Register) {
    Note(*operation, "cancelled");
    DropOperation(kind, uid);
    return Json(200, "{}");
  }
  return Empty(405);
}

// Sizes are derived, not measured: an install counts the whole required space, other kinds a
// quarter. With 4000 required, an update has size 1000; at fraction 0.25 and 20 seconds it reports
// 250 done, 750 remaining, a rate of 50 and 15 seconds to completion.
void Engine::PutProgressMembers(Body& body, const Operation& operation, const Progress& progress, int state) const {
  const int64_t size = operation.kind == Kind::Install ? scenario_.install.requiredSpace
                                                       : scenario_.install.requiredSpace / 4;
  const auto current = static_cast<int64_t>(std::llround(static_cast<double>(size) * progress.fraction));
  const double seconds = operation.timeline.DurationMs() / 1000.0;
  const bool moving = !progress.done && !progress.held && operation.stage == Operation::Stage::Running;
  // The rate is the average over the whole duration, and 0 while held, paused or done. The test on
  // seconds also avoids a division by zero for a script without duration.
  const int64_t rate = moving && seconds > 0 ? static_cast<int64_t>(size / seconds) : 0;
  const double playableAt = operation.kind == Kind::Install ? scenario_.install.playableAt : 1.0;
  // Seconds until the given fraction is reached, rounded up, and 0 once it is passed. At 0.25 of a
  // 20 second install that is playable at 0.5, this gives 5.
  const auto left = [&](double fraction) {
    return static_cast<int64_t>(std::ceil(std::max(0.0, fraction - progress.fraction) * seconds));
  };
  const std::vector<std::string> none;
  body.Put("state", state)
      .Put("progress", progress.fraction)
      .Put("playable_progress", playableAt > 0 ? std::min(1.0, progress.fraction / playableAt) : 1.0)
      .Put("time_playable", left(playableAt))
      .Put("time_complete", left(1.0))
      .Put("download_rate", rate)
      .Put("download_remaining", size - current)
      .Put("error", progress.impediment)
      .Put("error_details", std::map<std::string, std::string>())
      .Put("paused", operation.stage == Operation::Stage::Paused)
      .Put("update_applied", operation.kind == Kind::Update && progress.done)
      .Put("critical_update", false)
      .Put("size", size);
  for (const char* list : {"download_total", "download_current", "update_total", "update_current"}) {
    body.Writer().Key(list);
    body.Writer().StartArray();
    // Each list holds a single number: the full size for the names with "total" in them, the
    // amount done so far for the others.
    body.Writer().Int64(std::string(list).find("total") != std::string::npos ? size : current);
    body.Writer().EndArray();
  }
}

Answer Engine::OperationProgress(const Operation& operation, Millis now) const {
  // Failure is answered before any progress is worked out, so a failed operation of any kind gives
  // an error body. Past this point, done follows the operation's stage and not the fraction.
  if (operation.stage == Operation::Stage::Failed) return FailureAnswer(operation);
  const Progress progress = operation.timeline.At(now);
  const bool done = operation.stage == Operation::Stage::Finished;
  const Game* game = FindGame(operation.uid);
  Body body;
  switch (operation.kind) {
    case Kind::Install: {
      const double playableAt = scenario_.install.playableAt;
      // With playableAt 0.4, a fraction of 0.3 gives 1001, 0.4 gives 1003, and the finished stage
      // 1004. With 1.0 the state 1003 is never given, and the game turns playable only when done.
      const int state = done ? 1004 : (playableAt < 1.0 && progress.fraction >= playableAt ? 1003 : 1001);
      PutProgressMembers(body, operation, progress, state);
      body.Put("playable", done || (playableAt < 1.0 && progress.fraction >= playableAt))
          .Put("install_dir", operation.form.gameDir)
          .Put("current_version", scenario_.install.version);
      break;
    }
    case Kind::Update: {
      // The middle third of the progress is shown as rebasing: 0.2 gives 1001, 0.5 gives 1002 and
      // 0.7 gives 1001 again. It takes both the scenario's rebase setting and an update that was
      // pending.
      const bool rebasing = scenario_.update.rebase && operation.pending && progress.fraction >= 1.0 / 3 &&
                            progress.fraction < 2.0 / 3;
      PutProgressMembers(body, operation, progress, done ? 1004 : rebasing ? 1002 : 1001);
      if (game) PutGameMembers(body, *game);
      break;
    }
    case Kind::Backfill:
      PutProgressMembers(body, operation, progress, done ? 1100 : 1001);
      if (game) PutGameMembers(body, *game);
      break;
    case Kind::Version:
      body.Put("state", done ? 1004 : 1001);
      // The versions are told only when the check is done. The game is looked up anew for each
      // answer and may be null, hence the test here and in the cases above.
      if (done && game) {
        body.Put("playable", game->localVersion == game->currentVersion)
            .Put("needs_rebase", false)
            .Put("local_version", game->localVersion)
            .Put("current_version", game->currentVersion);
      }
      break;
    case Kind::Uninstall:
      body.Put("uninstall_complete", done);
      break;
    case Kind::Register:
      body.Put("status", done ? 1009 : 1008);
      // Status 1009 says only that the search is over. The presence of result_uri is what tells
      // the client that a game was found.
      if (done && operation.found) body.Put("result_uri", "/game/" + EncodeUid(operation.uid));
      break;
  }
  return Json(200, body.Text());
}

}  // namespace Standin::Agent
