// The component document: the small XML text in which a product of the maker
// lists its installed pieces.
//
//   <components>
//     <component>
//       <product>VR2</product> <name>Game</name> <version>1.2.3</version>
//     </component>
//   </components>
//
// "component" elements may stand anywhere. Inside one, the text of a
// "product", "name" or "version" element gives the component's product code
// (its first four characters), name code (likewise) and version text; every
// other element and text is ignored. An element's text is all of its own
// character data, entity and character references included, with the white
// space around it dropped; when an element comes twice the later one wins. A
// "component" without one of the three leaves that field empty. The product
// text "VR2" is read as the code "J2".
//
// Nothing here keeps state; every call has its own parser and may run on any
// thread.
#pragma once

#include "Version/Component.h"

#include "Tarnwick/String.h"

#include <vector>

namespace Version {

// Parses the whole text (its full length) and appends the components found,
// each with `location` as its location, to `out`, which is not emptied
// first. True when the text is a well-formed document; components read
// before an error stay in `out`.
bool ParseVersionXml(std::vector<Component>& out, const Tarnwick::string& location, const Tarnwick::string& text);

}  // namespace Version
