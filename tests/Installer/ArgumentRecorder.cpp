// A program the launch tests start as a new instance of the installer: it
// writes its arguments, one per line after its program path, to the file
// that TARNWICK_ARGUMENT_RECORD names (under a temporary name, then
// renamed, so a reader sees all or nothing).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("TARNWICK_ARGUMENT_RECORD");
  if (!record) return 64;
  const std::string temporary = std::string(record) + ".part";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (!file) return 65;
  for (int i = 0; i < argc; ++i) std::fprintf(file, "%s\n", argv[i]);
  std::fclose(file);
  return std::rename(temporary.c_str(), record) == 0 ? 0 : 66;
}
