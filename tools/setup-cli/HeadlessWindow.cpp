/*
 * Plays both the window and its user for a run without a display. The main loop calls Turn, which
 * ticks the controller, notices a change of state and answers the landing screen, over as many
 * turns as that takes. Screens come from BuildScreen, so the ids read here must match those given
 * there. What would be drawn goes to the printer instead.
 */
#include "HeadlessWindow.h"

#include "HeadlessScreens.h"

#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "Tarnwick/Time.h"

namespace SetupCli {
namespace {

constexpr uint32_t kJudgementMs = 5000;

}  // namespace

HeadlessWindow::HeadlessWindow(Bootstrapper::LaunchManager* launch, Printer printer, Answers answers)
    : GuiController(launch), m_print(std::move(printer)), m_answers(std::move(answers)) {}

// Stops the run while this object's overrides and members still exist; in the base class's
// destructor virtual calls no longer reach them.
HeadlessWindow::~HeadlessWindow() { StopBootstrapper(); }

void HeadlessWindow::display() { m_print(std::string("window: ") + get_state_string(get_state())); }

bool HeadlessWindow::show_select_folder_ui(std::string& location, const std::string& folderName) {
  if (m_answers.folder.empty()) return false;
  location = m_answers.folder + "/" + folderName;
  m_chosenLocation = location;
  m_chosenAt = Tarnwick::Time::Milliseconds();
  m_print("window: folder chosen " + location);
  return true;
}

void HeadlessWindow::update_error() {
  const int code = get_error_code();
  // Prints an error once, however often the update is called; a different code is printed again.
  if (code == m_shownError) return;
  m_shownError = code;
  m_print("window: error " + std::to_string(code) + " " + Bootstrapper::Error::Row(code).codeText + ": " +
          get_error_text());
}

std::unique_ptr<ui::Screen> HeadlessWindow::load_screen(const std::string& name) { return BuildScreen(name); }

void HeadlessWindow::Turn() {
  tick();
  const UiState state = get_state();
  if (state != m_lastState) {
    m_lastState = state;
    // The game's splash asks nothing: it is continued at once.
    if (state == kStateMeridianSplash) continue_install();
  }
  // Asked again on each turn until install is pressed, since the form may change or the button be
  // enabled later.
  if (state == kStateLanding && !m_landingAnswered) AnswerLanding();
}

void HeadlessWindow::AnswerLanding() {
  std::string location, space, problem;
  bool enabled = false;
  {
    // Held just for reading the controls and setting the box; the block ends before the printing,
    // the folder change and the install.
    Tarnwick::Lock::ScopedMutex lock(this->lock());
    ui::Screen* splash = get("splash");
    if (auto* status = splash->GetById<ui::Status>("vant_install_location")) location = status->text;
    if (auto* status = splash->GetById<ui::Status>("vant_install_space")) space = status->text;
    if (auto* label = splash->GetById<ui::Label>("install_form_error"); label && label->visible) problem = label->text;
    if (auto* button = splash->GetById<ui::Button>("install_button")) enabled = button->state != ui::Button::kDisabled;
    if (auto* box = splash->GetById<ui::Checkbox>("vant_shortcut_checkbox")) box->checked = m_answers.shortcut;
  }
  const std::string shown = "window: landing folder " + location + ", " + space + (problem.empty() ? "" : ", " + problem);
  // The form is read every turn, so it is printed only when its text has changed.
  if (shown != m_lastLanding) {
    m_lastLanding = shown;
    m_print(shown);
  }
  if (!m_answers.folder.empty() && !m_folderChosen) {
    // Set before the call, so the folder is chosen once; the form is then read afresh on the next
    // turn.
    m_folderChosen = true;
    change_vant_folder();
    return;
  }
  // The agent judges a chosen folder first: its next form names it (an
  // agent that sends none is given a few seconds).
  if (!m_chosenLocation.empty() && location != m_chosenLocation &&
      Tarnwick::Time::Milliseconds() - m_chosenAt < kJudgementMs)
    return;
  if (!m_answers.install || !enabled) return;
  m_landingAnswered = true;
  m_print("window: install pressed");
  install();
}

}  // namespace SetupCli
