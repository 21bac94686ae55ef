// libFuzzer's two entry points, once for every target: the target itself
// defines MakeSeeds and FuzzOne (fuzz/FuzzSupport.h).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "machine/chaos/ChaosMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace zulfuzz {
namespace {

std::string &SeedDirectory() {
  static std::string directory;
  return directory;
}

}  // namespace

void WriteSeed(const std::string &name, const std::vector<uint8_t> &data) {
  // A seed must pass the target's own checks (a failing one aborts here).
  LLVMFuzzerTestOneInput(data.data(), data.size());
  std::string path = SeedDirectory() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::printf("%s: %zu bytes\n", path.c_str(), data.size());
}

}  // namespace zulfuzz

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  constexpr char kFlag[] = "--zul-make-seeds=";
  for (int index = 1; index < *argc; index++) {
    const char *argument = (*argv)[index];
    if (std::strncmp(argument, kFlag, sizeof(kFlag) - 1) == 0) {
      zulfuzz::SeedDirectory() = argument + sizeof(kFlag) - 1;
      zulfuzz::MakeSeeds();
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  zulfuzz::FuzzOne(input);
  zulfuzz::ChaosMachine::Get().End();
  return 0;
}
