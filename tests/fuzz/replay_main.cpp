// Replays inputs through a fuzz target without the fuzzing engine: every
// argument is a file or a folder, and every file (folders in name order, not
// recursing) is fed once to LLVMFuzzerTestOneInput. A fault aborts the
// process through the sanitizers; the exit code is 0 when every input ran.
// The corpus replays under ctest this way, so every past finding is run
// again on every build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

bool ReadFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <file or folder>...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> inFolder;
      for (const auto& entry : fs::directory_iterator(arg, ec))
        if (entry.is_regular_file()) inFolder.push_back(entry.path());
      if (ec) {
        fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
        return 2;
      }
      std::sort(inFolder.begin(), inFolder.end());
      files.insert(files.end(), inFolder.begin(), inFolder.end());
    } else if (fs::is_regular_file(arg, ec)) {
      files.push_back(arg);
    } else {
      fprintf(stderr, "no such input: %s\n", arg.c_str());
      return 2;
    }
  }
  if (files.empty()) {
    fprintf(stderr, "no inputs\n");
    return 2;
  }
  std::string data;
  for (const auto& f : files) {
    if (!ReadFile(f, data)) {
      fprintf(stderr, "cannot read %s\n", f.c_str());
      return 2;
    }
    // A copy of exactly the input's size, so that reading past its end is
    // caught as it is under the fuzzer.
    std::vector<uint8_t> copy(data.begin(), data.end());
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
  }
  printf("%zu inputs replayed\n", files.size());
  return 0;
}
