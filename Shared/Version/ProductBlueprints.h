// The blueprint functions of the product rows (Version/Versioner.h): for
// each product of the maker, which components it has and where each may be
// found.
//
//   row 0  GetEmptyBlueprints     nothing
//   row 1  GetRoIBlueprints       another game: per edition its game and 12
//                                 locales, then its tools and service library
//   rows 2, 3 GetVR2Blueprints    another game with versioned folders
//                                 (Version/VR2Version.h); row 3 is its test
//                                 edition
//   row 4  GetG3Blueprints        another game: game, tools, service library
//   row 5  GetMeridianBlueprints  the service's desktop client
// The install folders are read from the preference store by the locators
// when they are searched. Rows 0, 1, 4 and 5 build without reading anything;
// rows 2 and 3 look for the newest version folders while they build.
//
// Each function appends to `out`; all may be called from any thread.
#pragma once

#include "Version/Blueprints.h"

#include <cstdint>

namespace Version {

void GetEmptyBlueprints(int32_t row, ComponentBlueprints& out);
void GetRoIBlueprints(int32_t row, ComponentBlueprints& out);
void GetVR2Blueprints(int32_t row, ComponentBlueprints& out);
void GetG3Blueprints(int32_t row, ComponentBlueprints& out);
void GetMeridianBlueprints(int32_t row, ComponentBlueprints& out);

}  // namespace Version
