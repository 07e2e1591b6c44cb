// A stand-in for a program that the client starts (a browser launcher): writes its
// arguments after its own name, one per line, to the file named by PORTWICK_TEST_RECORD,
// and ends with status 3 (a started program counts as started whatever it then does).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/startup.hpp"

int main(int argc, char** argv) {
  const char* record = std::getenv("PORTWICK_TEST_RECORD");
  if (record == nullptr) return 2;
  std::string text;
  const auto args = portwick::platform::programArguments(argc, argv);
  for (std::size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
  // Written whole under another name first, so a reader never sees half of it.
  const std::string partial = std::string(record) + ".partial";
  std::FILE* f = std::fopen(partial.c_str(), "wb");
  if (f == nullptr) return 2;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::error_code ec;
  std::filesystem::rename(partial, record, ec);
  return 3;
}
