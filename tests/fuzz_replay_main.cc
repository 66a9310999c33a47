// Replays a fuzz target's stored corpus outside the fuzzer, so every ctest run feeds the parser
// the inputs that once found faults. Arguments: files or directories of inputs.
//
// A target whose parser sits behind a gate the harness must get through (a connection's login,
// a context the harness builds) says what its replay must reach: after the last input the
// replay asks its qv_fuzz_unreached, and fails with the text it gives (what no input reached),
// so a harness that stops reaching its parser fails CI instead of fuzzing nothing.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// NULL when the inputs so far reached what the target is for, else a text naming what none did.
extern "C" const char* qv_fuzz_unreached() __attribute__((weak));

static int run_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

int main(int argc, char** argv) {
  int failed = 0, ran = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st {};
    if (stat(argv[i], &st) != 0) continue;  // a target without a stored corpus yet
    if (!S_ISDIR(st.st_mode)) {
      failed += run_file(argv[i]);
      ++ran;
      continue;
    }
    DIR* d = opendir(argv[i]);
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      failed += run_file(std::string(argv[i]) + "/" + e->d_name);
      ++ran;
    }
    closedir(d);
  }
  // An empty input is always worth one run: it is the parser's shortest edge.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %d inputs\n", ran);
  if (qv_fuzz_unreached != nullptr) {
    if (const char* why = qv_fuzz_unreached()) {
      std::fprintf(stderr, "the target's parser was not reached: %s\n", why);
      return 1;
    }
  }
  return failed == 0 ? 0 : 1;
}
