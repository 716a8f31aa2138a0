// Reading JSON text of the agent and of the installer into a document.
//
// The text must be exactly one JSON object (surrounding blanks allowed)
// nested at most kMaxJsonDepth levels. Parsing is iterative and the nesting
// bounded, so no text can exhaust the stack here or in the code that walks
// the document afterwards (copies, writing).
#pragma once

#include "Agent/ParsedData.h"

#include <string_view>

namespace Agent::detail {

// Replaces `document` by the object of the text; false (the document then
// an empty object) when the text is not one.
bool ParseJsonObject(std::string_view text, JsonDocument& document);

}  // namespace Agent::detail
