// The component document's parser over expat.
//
// The parser's user data is the state below: the caller's output, the
// location copied into every component, the fields of the component being
// read and the stack of open elements, each with its own character data.
// Expat hands an element's text over in several pieces (at line breaks and
// at every reference), so the pieces are gathered on the element and read
// when it ends.
#include "Version/ComponentDocument.h"

#include "Version/XmlText.h"

#include <expat.h>

#include <climits>
#include <deque>

namespace Version {

namespace {

struct OpenElement {
  Tarnwick::string name;
  Tarnwick::string text;
};

struct ComponentVersionXMLState {
  std::vector<Component>* output;
  Tarnwick::string location;
  FourCC product;
  FourCC name;
  Tarnwick::string version;
  std::deque<OpenElement> elements;
};

void XMLCALL StartElementCallback(void* data, const XML_Char* element, const XML_Char** /*attributes*/) {
  auto& state = *static_cast<ComponentVersionXMLState*>(data);
  if (Tarnwick::String::Equal(element, "component")) {
    state.product = FourCC();
    state.name = FourCC();
    state.version.clear();
  }
  state.elements.push_back(OpenElement{element, {}});
}

// The three elements whose text is read.
bool IsField(const Tarnwick::string& element) {
  return element == "product" || element == "name" || element == "version";
}

void XMLCALL CharacterDataCallback(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<ComponentVersionXMLState*>(data);
  if (state.elements.empty() || length <= 0 || !IsField(state.elements.back().name)) return;
  state.elements.back().text.append(text, static_cast<size_t>(length));
}

void XMLCALL EndElementCallback(void* data, const XML_Char* element) {
  auto& state = *static_cast<ComponentVersionXMLState*>(data);
  if (state.elements.empty()) return;
  const Tarnwick::string& text = detail::TrimXmlText(state.elements.back().text);
  if (Tarnwick::String::Equal(element, "product")) {
    state.product = FourCC(text);
  } else if (Tarnwick::String::Equal(element, "name")) {
    state.name = FourCC(text);
  } else if (Tarnwick::String::Equal(element, "version")) {
    state.version = text;
  }
  // Another game of the maker reports its product as "VR2"; its code is J2.
  if (state.product == FourCC("VR2")) state.product = FourCC("J2");
  if (Tarnwick::String::Equal(element, "component")) {
    state.output->emplace_back(state.product, state.name, state.location, state.version);
  }
  state.elements.pop_back();
}

}  // namespace

bool ParseVersionXml(std::vector<Component>& out, const Tarnwick::string& location, const Tarnwick::string& text) {
  if (text.size() > INT_MAX) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  ComponentVersionXMLState state{&out, location, {}, {}, {}, {}};
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, StartElementCallback, EndElementCallback);
  XML_SetCharacterDataHandler(parser, CharacterDataCallback);
  const bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed;
}

}  // namespace Version
