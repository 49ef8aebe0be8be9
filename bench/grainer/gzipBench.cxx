// Times the compression of one file at each given level: in one thread through
// zlib's gzip writer (as ITK's writers compress) and on all cores through
// Quarn::CompressFileInParallel (libdeflate, a gzip member per block), then the
// check that inflates the result and the length check that reads its first header.
// Prints sizes, median times of REPEATS runs (default 3) and the gain.
//   gzipBench <file> <level>...
#include "quarnParallelGzip.h"
#include "quarnWriteChecks.h"

#include "itkMultiThreaderBase.h"
#include "itk_zlib.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
double
MedianSeconds(const std::function<bool()> & run, int repeats)
{
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i)
  {
    const auto start = std::chrono::steady_clock::now();
    if (!run())
    {
      std::cerr << "run failed" << std::endl;
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long long
FileBytes(const std::string & name)
{
  struct stat status;
  return stat(name.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

// What ITK's writers do: the whole image through gzwrite.
bool
GzipInOneThread(const std::string & source, const std::string & target, int level)
{
  std::ifstream     in(source, std::ios::binary);
  gzFile            out = gzopen(target.c_str(), ("wb" + std::to_string(level)).c_str());
  std::vector<char> buffer(std::size_t{ 1 } << 20);
  bool              good = out != nullptr && in;
  while (good && in)
  {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<unsigned>(in.gcount());
    good = got == 0 || gzwrite(out, buffer.data(), got) == static_cast<int>(got);
  }
  return out != nullptr && gzclose(out) == Z_OK && good;
}
} // namespace

int
main(int argc, char * argv[])
{
  if (argc < 3)
  {
    std::cerr << "usage: gzipBench <file> <level>..." << std::endl;
    return 1;
  }
  const std::string source = argv[1];
  const std::string target = source + ".bench.gz";
  const int         repeats = std::getenv("REPEATS") ? std::max(1, std::atoi(std::getenv("REPEATS"))) : 3;
  const long long   bytes = FileBytes(source);
  std::cout << std::fixed << std::setprecision(2) << "gzip of " << bytes / 1048576.0 << " MiB, "
            << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() << " threads:" << std::endl;
  for (int i = 2; i < argc; ++i)
  {
    const int    level = std::atoi(argv[i]);
    const double one = MedianSeconds([&] { return GzipInOneThread(source, target, level); }, repeats);
    const auto   oneBytes = FileBytes(target);
    const double all =
      MedianSeconds([&] { return Quarn::CompressFileInParallel(source, target, level).empty(); }, repeats);
    const auto   allBytes = FileBytes(target);
    const double check = MedianSeconds(
      [&] { return Quarn::CheckGzipFile(target, static_cast<std::uint64_t>(bytes)).empty(); }, repeats);
    const double length = MedianSeconds(
      [&] { return Quarn::CheckImageDataLength(target, static_cast<std::uint64_t>(bytes), false).empty(); }, repeats);
    std::cout << std::setprecision(2) << "  level " << level << ": one thread " << one << " s, " << oneBytes
              << " bytes; all cores " << all
              << " s, " << allBytes << " bytes (" << std::setprecision(3)
              << static_cast<double>(allBytes) / static_cast<double>(oneBytes) << " of the size, "
              << std::setprecision(1) << one / all << "x faster); inflating check " << std::setprecision(2) << check
              << " s, length check " << std::setprecision(4) << length << " s" << std::endl;
  }
  std::remove(target.c_str());
  return 0;
}
