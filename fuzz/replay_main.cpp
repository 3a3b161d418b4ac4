// Runs a fuzz target over every file of the folders or files given, so the
// seed corpus is checked in every build, not only in fuzzing runs.
//
// With --mutate SECONDS first, it also mutates the seeds in-process for that
// long (bit flips, byte edits, chunk copies, splices of two seeds). That is
// not coverage-guided like libFuzzer, but it runs hundreds of thousands of
// inputs a minute under the sanitizers with nothing but GCC. When a sanitizer
// stops the run, the input it stopped on is written to crash-input in the
// working folder.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present only in builds with a sanitizer.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

const std::string* current = nullptr;

void saveCurrent() {
  if (current == nullptr) return;
  if (std::FILE* f = std::fopen("crash-input", "wb")) {
    std::fwrite(current->data(), 1, current->size(), f);
    std::fclose(f);
  }
}

std::string mutate(const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  std::string s = seeds[rng() % seeds.size()];
  static const char kInteresting[] = {'\0', '\xff', '"', '\\', '{', '}', '[', ']', ':', ',', '\n', ' ',
                                      '%', '@', '|', '*', '!', '0', '9', '-', '\x7f', '\x80', '\xc3', '='};
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        s.insert(pos, 1, kInteresting[rng() % sizeof kInteresting]);
        break;
      case 2:
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 3:
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
      case 4:
        if (!s.empty()) {
          size_t from = rng() % s.size();
          s.insert(pos, s.substr(from, 1 + rng() % 32));
        }
        break;
      case 5: {
        const std::string& other = seeds[rng() % seeds.size()];
        if (!other.empty()) s = s.substr(0, pos) + other.substr(rng() % other.size());
        break;
      }
      default:
        if (s.size() < (1u << 16)) s.insert(pos, std::string(1 + rng() % 300, kInteresting[rng() % sizeof kInteresting]));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long seconds = 0;
  if (argc > 2 && std::string(argv[1]) == "--mutate") {
    seconds = std::atol(argv[2]);
    first = 3;
  }
  std::vector<std::string> seeds;
  for (int i = first; i < argc; ++i) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(argv[i])) {
      for (const auto& e : std::filesystem::directory_iterator(argv[i])) files.push_back(e.path());
    } else {
      files.emplace_back(argv[i]);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      seeds.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seeds.back().data()), seeds.back().size());
    }
  }
  std::printf("%zu inputs replayed\n", seeds.size());
  if (seeds.empty()) return 1;
  if (seconds <= 0) return 0;

  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(saveCurrent);
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i, ++runs) {
      std::string input = mutate(seeds, rng);
      current = &input;
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
  }
  current = nullptr;
  std::printf("%llu mutated inputs in %ld s, no crash\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
