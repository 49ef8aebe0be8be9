// Replays a fuzz target's seed corpus and every input that once broke it, under the
// ordinary build (and so under the sanitizer build too).
#include "gtest/gtest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size);

namespace
{
std::vector<std::filesystem::path>
KeptInputs()
{
  std::vector<std::filesystem::path> files;
  for (const char * dir : { QUARN_FUZZ_CORPUS_DIR, QUARN_FUZZ_REGRESSION_DIR })
  {
    if (!std::filesystem::is_directory(dir))
    {
      continue;
    }
    for (const auto & entry : std::filesystem::directory_iterator(dir))
    {
      if (entry.is_regular_file())
      {
        files.push_back(entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}
} // namespace

TEST(QUARN_FUZZ_SUITE, KeptInputsRunCleanly)
{
  const auto files = KeptInputs();
  ASSERT_FALSE(files.empty()) << "no seed corpus in " << QUARN_FUZZ_CORPUS_DIR;
  for (const auto & file : files)
  {
    SCOPED_TRACE(file.string());
    std::ifstream              in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
}
