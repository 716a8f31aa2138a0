// A JSON text the test writes, parsed; a text that does not parse fails the
// test and gives empty data.
#pragma once

#include "Agent/ParsedData.h"

#include <gtest/gtest.h>

#include <string>

namespace TestSupport {

inline Agent::ParsedData Parsed(const std::string& text) {
  Agent::ParsedData data;
  EXPECT_TRUE(data.Parse(text)) << text;
  return data;
}

}  // namespace TestSupport
