// Argument lists of launched tasks: one string may carry several arguments
// separated by newlines.
#include "Tarnwick/String.h"

#include <string_view>

namespace Tarnwick::String {

namespace {

template <class Text>
void SplitArguments(const std::vector<Text>& arguments, std::vector<std::string>& array) {
  for (const Text& argument : arguments) {
    std::string_view rest(argument.c_str());  // an argument ends at its NUL, as in exec
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (!piece.empty()) array.emplace_back(piece);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
}

}  // namespace

void ConvertArgumentsToMutableArray(const std::vector<Tarnwick::string>& arguments,
                                    std::vector<std::string>& array) {
  SplitArguments(arguments, array);
}

void ConvertArgumentsToMutableArray(const std::vector<std::string>& arguments,
                                    std::vector<std::string>& array) {
  SplitArguments(arguments, array);
}

}  // namespace Tarnwick::String
