/*
 * Builds a screen as a bare tree of controls, without pictures or layout. Every screen gets the
 * background and the two window buttons first, then the controls its name calls for; an unknown
 * name adds nothing more. The ids are a contract with code that looks controls up by id and type,
 * as HeadlessWindow's landing answers do.
 */
#include "HeadlessScreens.h"

namespace SetupCli {

std::unique_ptr<ui::Screen> BuildScreen(const std::string& name) {
  auto screen = std::make_unique<ui::Screen>(name);
  // Moves the layer into the screen, which owns it from then on, and hands back Append's result so
  // that a caller can still adjust the layer in place.
  const auto add = [&screen](std::unique_ptr<ui::Layer> layer, const char* id, const char* action = "") {
    layer->id = id;
    layer->action = action;
    return screen->Append(std::move(layer));
  };
  add(std::make_unique<ui::Frame>(), "background", "drag");
  add(std::make_unique<ui::Button>(), "close_button", "exit");
  add(std::make_unique<ui::Button>(), "minimize_button", "minimize");
  if (name == "bootstrap") {
    add(std::make_unique<ui::Progress>(), "bootstrap_progress");
    add(std::make_unique<ui::Label>(), "bootstrap_text");
  } else if (name == "splash") {
    add(std::make_unique<ui::Status>(), "vant_install_location");
    add(std::make_unique<ui::Status>(), "vant_install_space");
    // Starts hidden, as there is no problem to show yet: the headless window reports this label's
    // text only while it is visible.
    add(std::make_unique<ui::Label>(), "install_form_error")->visible = false;
    add(std::make_unique<ui::Label>(), "game_required_space_description")->visible = false;
    add(std::make_unique<ui::Button>(), "install_button", "install");
    add(std::make_unique<ui::Checkbox>(), "vant_shortcut_checkbox");
    add(std::make_unique<ui::Label>(), "uninstall_instruction_header")->visible = false;
    add(std::make_unique<ui::Label>(), "uninstall_instruction_description")->visible = false;
    add(std::make_unique<ui::Image>(), "uninstall_instruction_border")->visible = false;
    add(std::make_unique<ui::Link>(), "change_folder_link", "link_change_folder");
    add(std::make_unique<ui::Link>(), "learn_more_link", "link_learn_more");
    add(std::make_unique<ui::Label>(), "unbound_label", "install");  // an action on a label binds nothing
  } else if (name == "install") {
    add(std::make_unique<ui::Progress>(), "install_progress");
    add(std::make_unique<ui::Label>(), "install_progress_text");
  } else if (name == "error") {
    add(std::make_unique<ui::Label>(), "error_text");
    add(std::make_unique<ui::Link>(), "error_link", "click_error_link");
  } else if (name == "interstitial") {
    add(std::make_unique<ui::Button>(), "continue_button", "continue_install");
  }
  return screen;
}

}  // namespace SetupCli
