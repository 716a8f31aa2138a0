// Screens from their descriptions: the key readers of each control class,
// base class keys first, over the typed getters of the agent client's
// parsed JSON (which leave a field alone when its key is missing or of
// another type).
#include "UI/ScreenLoader.h"

#include "Agent/ParsedData.h"
#include "Localization/Localization.h"
#include "Tarnwick/Lock.h"
#include "canvas/Resources.h"

#include <cstring>
#include <initializer_list>
#include <utility>

namespace ui {

// Builds screens out of JSON descriptions. LoadScreen fetches a named description and Parse walks
// its "screen" array, matching the name of each element's first member against kTypes to find the
// function that makes the control. That function fills the control through the chain of key
// readers, so whatever the description leaves out keeps the class's default. Texts are localised
// through this pointer while loading, so replacing it affects only controls loaded afterwards. The
// default font face is separate, locked state that drawing asks for each time.
LocalizeFunction g_locFunc = &Bootstrapper::Localization::GetUIString;

namespace {

using Agent::JsonValue;
using Agent::ParsedData;

// The face is touched only by SetDefaultFontFace and DefaultFontFace, both holding this lock.
struct DefaultFace {
  Tarnwick::Lock::RMutex lock;
  std::string face TW_GUARDED_BY(lock.mutex) = "Tarnwick";
};

DefaultFace& TheDefaultFace() {
  static DefaultFace* face = new DefaultFace();  // outlives every static user
  return *face;
}

// ---- Key readers -----------------------------------------------------------

ImageRef GetImageFromJson(const JsonValue& object, const char* key) {
  std::string name;
  // A missing name or one that is not text gives a null image, which draws nothing.
  return ParsedData::GetTrivial(object, key, name) ? platform::LoadImage(name) : nullptr;
}

// The images of the keys into their fields; a missing key leaves its field.
void Load(const JsonValue& object, std::initializer_list<std::pair<const char*, ImageRef*>> images) {
  for (const auto& [key, field] : images) {
    // The presence check keeps the field when the key is missing. A key that is present but not
    // text does overwrite it, with a null image.
    if (ParsedData::FindMember(object, key)) *field = GetImageFromJson(object, key);
  }
}

// The leading numbers of the key's array into the fields, as many as it has.
void Load(const JsonValue& object, const char* key, std::initializer_list<float*> fields) {
  std::vector<float> numbers;
  if (!ParsedData::GetNumericList(object, key, numbers)) return;
  size_t i = 0;
  for (float* field : fields) {
    // A short array sets only the first fields: bounds of [10, 20] give x and y and leave width
    // and height as they were.
    if (i == numbers.size()) break;
    *field = numbers[i++];
  }
}

// Four numbers into a colour or a box; a shorter array is ignored.
void SetQuad(Color& color, const std::vector<float>& v) { color = {v[0], v[1], v[2], v[3]}; }
// Indexes without a check, so the caller must have made sure of four numbers.
void SetQuad(Box& box, const std::vector<float>& v) { box = {v[0], v[1], v[2], v[3]}; }

// Callers name the type, as in Load<Box>, because it can't be deduced from a nested braced list.
template <class Quad>
void Load(const JsonValue& object, std::initializer_list<std::pair<const char*, Quad*>> quads) {
  for (const auto& [key, field] : quads) {
    std::vector<float> numbers;
    // Numbers after the fourth are ignored.
    if (ParsedData::GetNumericList(object, key, numbers) && numbers.size() >= 4) SetQuad(*field, numbers);
  }
}

// A localisation key's text into the field; an empty key stays empty.
void LoadLocalized(std::string& field, const char* key, const JsonValue& object) {
  std::string name;
  if (!ParsedData::GetTrivial(object, key, name)) return;
  // The looked-up text is stored, not the key, so a later change of language does not reach
  // controls already loaded.
  field = name.empty() ? std::string() : g_locFunc(name.c_str());
}

// ---- The classes' keys, base class first ---------------------------------

template <class T>
void InitClassFromJsonObject(const JsonValue& object, T& control);

// The general template has no body, so a new control class needs its own specialisation. It must
// stand above the code that uses it, as a specialisation may not follow its first use.
template <>
void InitClassFromJsonObject(const JsonValue& object, Layer& layer) {
  Load(object, "bounds", {&layer.x, &layer.y, &layer.width, &layer.height});
  ParsedData::GetTrivial(object, "id", layer.id);
  ParsedData::GetTrivial(object, "action", layer.action);
  ParsedData::GetTrivial(object, "visible", layer.visible);
}

template <>
void InitClassFromJsonObject(const JsonValue& object, Image& image) {
  // The base class has to be named here and in the readers below: without it the type would be
  // deduced as the control's own and the reader would call itself forever.
  InitClassFromJsonObject<Layer>(object, image);
  Load(object, {{"asset", &image.image}});
}

template <>
void InitClassFromJsonObject(const JsonValue& object, Frame& frame) {
  InitClassFromJsonObject<Image>(object, frame);
  Load<Box>(object, {{"box", &frame.dragBox}});
}

template <>
void InitClassFromJsonObject(const JsonValue& object, Button& button) {
  InitClassFromJsonObject<Layer>(object, button);
  Load(object, {{"image_disabled", &button.imageDisabled},
                {"image_up", &button.imageUp},
                {"image_down", &button.imageDown},
                {"image_hover", &button.imageHover}});
  // Given as the number of a State, such as 2 for up. Without the key the button stays disabled
  // and ignores the mouse until its state is changed.
  ParsedData::GetNumeric(object, "state", button.state);
  LoadLocalized(button.text, "text", object);
  ParsedData::GetTrivial(object, "face", button.face);
  ParsedData::GetNumeric(object, "size", button.size);
  Load<Color>(object, {{"text_color_disabled", &button.textColorDisabled},
                       {"text_color_up", &button.textColorUp},
                       {"text_color_down", &button.textColorDown},
                       {"text_color_hover", &button.textColorHover}});
}

template <>
void InitClassFromJsonObject(const JsonValue& object, Checkbox& checkbox) {
  InitClassFromJsonObject<Layer>(object, checkbox);
  Load(object, {{"image_checked_bg", &checkbox.background}, {"image_checked", &checkbox.checkedImage}});
  ParsedData::GetTrivial(object, "checked", checkbox.checked);
}

template <>
void InitClassFromJsonObject(const JsonValue& object, Progress& progress) {
  InitClassFromJsonObject<Layer>(object, progress);
  Load(object, {{"image_progress_empty", &progress.imageEmpty},
                {"image_progress_full", &progress.imageFull},
                {"image_progress_lead", &progress.imageLead}});
  ParsedData::GetNumeric(object, "percent", progress.percent);
  // Both boxes need four numbers to be taken at all, although the drawing does not use the fourth
  // one of the bar range.
  Load<Box>(object, {{"lead_box", &progress.leadBox}, {"bar_range", &progress.barRange}});
}

template <>
void InitClassFromJsonObject(const JsonValue& object, Label& label) {
  InitClassFromJsonObject<Layer>(object, label);
  LoadLocalized(label.text, "text", object);
  Load<Color>(object, {{"color", &label.color}});
  ParsedData::GetTrivial(object, "face", label.face);
  ParsedData::GetNumeric(object, "size", label.size);
  ParsedData::GetTrivialList(object, "layout", label.layout);
}

template <>
void InitClassFromJsonObject(const JsonValue& object, Status& status) {
  InitClassFromJsonObject<Label>(object, status);
  Load<Color>(object, {{"alt_color", &status.alternativeColor}});
  Load(object, {{"image", &status.statusImage}});
  Load<Box>(object, {{"image_box", &status.imageBox}});
}

template <>
void InitClassFromJsonObject(const JsonValue& object, Link& link) {
  InitClassFromJsonObject<Label>(object, link);
  Load<Color>(object, {{"hilight_color", &link.highlightColor},
                       {"down_color", &link.downColor},
                       {"visited_color", &link.visitedColor}});
  ParsedData::GetNumeric(object, "state", link.state);
  Load(object, {{"image", &link.linkImage}});
  Load<Box>(object, {{"image_box", &link.imageBox}});
  // The url is a localisation key as well, so a link can lead to a different page in each
  // language. When it ends up empty, a click without a callback opens nothing.
  LoadLocalized(link.url, "url", object);
}

// A control of the class with its defaults and the element's keys.
template <class T>
std::unique_ptr<Layer> Init(const JsonValue& object) {
  auto control = std::make_unique<T>();
  InitClassFromJsonObject<T>(object, *control);
  // Handed over as a pointer to the base class, whose virtual destructor lets the screen delete
  // any control through it.
  return control;
}

// The element types, in the order they are matched.
constexpr std::pair<const char*, std::unique_ptr<Layer> (*)(const JsonValue&)> kTypes[] = {
    {"frame", &Init<Frame>},    {"button", &Init<Button>}, {"checkbox", &Init<Checkbox>},
    {"image", &Init<Image>},    {"label", &Init<Label>},   {"status", &Init<Status>},
    {"link", &Init<Link>},      {"progress", &Init<Progress>}, {"layer", &Init<Layer>},
};

}  // namespace

void SetDefaultFontFace(const std::string& face) {
  DefaultFace& state = TheDefaultFace();
  Tarnwick::Lock::ScopedMutex lock(state.lock.mutex);
  // Screens already loaded follow the change too, since controls with no face of their own look it
  // up when drawn.
  state.face = face;
}

std::string DefaultFontFace() {
  DefaultFace& state = TheDefaultFace();
  Tarnwick::Lock::ScopedMutex lock(state.lock.mutex);
  // The copy is made before the lock is released, so the caller's string is unaffected by a later
  // change.
  return state.face;
}

std::unique_ptr<Screen> LoadScreen(const std::string& name) {
  auto screen = std::make_unique<Screen>(name);
  std::string description;
  // A description that can't be loaded leaves the screen without controls; the caller still gets a
  // screen, not null.
  if (platform::LoadJsonResource(name, description)) Parse(*screen, description);
  return screen;
}

// Adds to what the screen already holds: a second description puts its controls above the first
// one's. A text that does not parse, or has no "screen" array, changes nothing.
void Parse(Screen& screen, const std::string& description) {
  ParsedData data;
  if (!data.Parse(description)) return;
  const JsonValue* elements = ParsedData::FindMember(data.Object(), "screen");
  if (!elements || !elements->IsArray()) return;
  for (const JsonValue& element : elements->GetArray()) {
    // An element looks like {"button": {...}}. Only its first member counts, giving the type by
    // its name and the keys by its value; elements that are empty or not objects are skipped.
    if (!element.IsObject() || element.MemberBegin() == element.MemberEnd()) continue;
    const auto& first = *element.MemberBegin();
    const std::string_view type(first.name.GetString(), first.name.GetStringLength());
    for (const auto& [name, make] : kTypes) {
      // The match is exact, case included; an element of an unknown type adds no control and the
      // rest still load.
      if (type == name) {
        // The control is complete before it is appended, which matters because Append indexes it
        // by the id it has at that moment.
        screen.Append(make(first.value));
        break;
      }
    }
  }
}

}  // namespace ui
