// The program of the application-version test: for every line on its input
// it prints the running application's version (its bundle's, when it lies in
// one), until its input ends.
#include "Version/FileVersion.h"

#include <cstdio>

int main() {
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') continue;
    std::printf("%s\n", Version::GetAppVersion().String().c_str());
    std::fflush(stdout);
  }
  return 0;
}
