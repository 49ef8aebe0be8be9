// Helpers of bench/warplet.sh:
//   warpletBench domain <size> <file>     writes a size^3 float reference image
//   warpletBench run <program> [args...]   runs a program, prints its wall time and peak memory
//   warpletBench compare <size>            exponential source: fast path against the named filters
//   warpletBench exponentiation <size>     memory of ITK's exponentiation filter alone
//   warpletBench passthrough <in> <out>    reads a 3-D field and writes it as Warplet does: the floor of a run
//   warpletBench memory <model> <size> <points> [<levels> <control points>]
//                                          prints the resident size and the source's memory estimate, then
//                                          generates the field (model BSpline or Exponential, size as 64x64 or
//                                          64x64x64, the program's other settings), for a peak to set them against

#include "itkSimulatedBSplineDisplacementFieldSource.h"
#include "itkSimulatedExponentialDisplacementFieldSource.h"
#include "quarnExponentialFieldReference.h"
#include "ReadWriteData.h"

#include "itkExponentialDisplacementFieldImageFilter.h"
#include "itkImageFileWriter.h"
#include "itkNiftiImageIOFactory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Field = itk::Image<itk::Vector<float, 3>, 3>;
using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so a change of the system time during a run cannot distort the
// result.
double
Seconds(Clock::time_point since)
{
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Linux gives ru_maxrss in KiB, hence the single division by 1024. The value is a high-water mark
// for the whole process and never falls when memory is freed, so a caller that wants the peak of
// one step has to read it before a later, larger step runs.
double
PeakMegabytes()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// Takes the second number of statm, the resident set in pages, and scales it by the page size.
// Unlike the peak, this falls again when memory is returned to the system. It gives 0 when the
// file cannot be read.
double
CurrentMegabytes()
{
  std::ifstream statm("/proc/self/statm");
  long          pages = 0;
  long          resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The size of one 3-D float vector field, used as the unit for memory results. A pixel takes 12
// bytes, so size 64 gives 64 * 64 * 64 * 12 / 1048576 = 3 MB.
double
FieldMegabytes(unsigned long size)
{
  return size * size * size * sizeof(Field::PixelType) / (1024.0 * 1024.0);
}

int
WriteDomain(unsigned long size, const std::string & file)
{
  using ImageType = itk::Image<float, 3>;
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { size, size, size } });
  image->Allocate();
  // Allocate leaves the pixels uninitialised, so they are set here to keep the file the same from
  // run to run.
  image->FillBuffer(1.0f);
  // The writer asks the registered factories for an image IO that can handle the file name, so
  // this has to come before Update.
  itk::NiftiImageIOFactory::RegisterOneFactory();
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetInput(image);
  writer->SetFileName(file);
  writer->Update();
  return 0;
}

// Expects the program's path followed by its arguments and a closing null pointer, as execv
// requires; the tail of main's argv has that form. The wall time includes starting the process.
int
Run(char ** argv)
{
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0)
  {
    // Returns only on failure, so the lines after it run only when the program could not be
    // started. There is no search through PATH.
    execv(argv[0], argv);
    std::cerr << "cannot run " << argv[0] << ": " << std::strerror(errno) << std::endl;
    // Leaves the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the parent. 127 is the shell's status for a command that was not found.
    _exit(127);
  }
  int    status = 0;
  rusage usage{};
  // Collects the usage of this child along with its status, so the benchmark's own memory is not
  // part of the reported peak.
  wait4(child, &status, 0, &usage);
  const double wall = Seconds(start);
  // Follows the shell's convention for a program ended by a signal: signal 9 gives 128 + 9 = 137.
  const int    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::cout << std::fixed << std::setprecision(2) << "wall " << wall << " s, peak memory "
            << usage.ru_maxrss / 1024.0 << " MB, exit status " << exitStatus << std::endl;
  return exitStatus;
}

// The program's settings for the exponential field on a size^3 domain.
template <typename TSource>
typename TSource::Pointer
ProgramSource(unsigned long size, uint32_t seed)
{
  auto source = TSource::New();
  source->SetOutputSize(Field::SizeType{ { size, size, size } });
  source->SetNumberOfRandomPoints(1000);
  source->SetEnforceStationaryBoundary(true);
  itk::FixedArray<double, 3> sigma;
  sigma.Fill(10.0);
  source->SetDisplacementNoiseStandardDeviation(sigma);
  source->SetSmoothingStandardDeviation(10.0);
  source->SetSeed(seed);
  return source;
}

// Generates the field twice from equal settings and one seed, so that the two results can be
// compared byte for byte. The exit status is 0 only when they match, which lets a script test it.
int
Compare(unsigned long size)
{
  itk::Object::SetGlobalWarningDisplay(false);
  const uint32_t seed = 20240611u;

  auto fast = ProgramSource<quarntest::Seeded<itk::SimulatedExponentialDisplacementFieldSource<Field>>>(size, seed);
  auto start = Clock::now();
  fast->Update();
  const double fastSeconds = Seconds(start);
  // Has to be read before the reference source runs, since that run could raise the process peak.
  const double fastPeak = PeakMegabytes();

  auto reference = ProgramSource<quarntest::ReferenceExponentialDisplacementFieldSource<Field>>(size, seed);
  start = Clock::now();
  reference->Update();
  const double referenceSeconds = Seconds(start);

  const auto   n = fast->GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels();
  // Compares bits, not values: a 0.0 against a -0.0 counts as different. Both buffers hold n
  // pixels because both sources were given the same size.
  const bool   same = std::memcmp(fast->GetOutput()->GetBufferPointer(), reference->GetOutput()->GetBufferPointer(),
                                n * sizeof(Field::PixelType)) == 0;
  std::cout << std::fixed << std::setprecision(2) << "exponential generation " << size << "^3: fast " << fastSeconds
            << " s, named filters " << referenceSeconds << " s, ratio " << referenceSeconds / fastSeconds
            << "x; fields " << (same ? "identical" : "DIFFERENT") << "; process peak after the fast path "
            << fastPeak << " MB = " << fastPeak / FieldMegabytes(size) << " fields of " << FieldMegabytes(size)
            << " MB" << std::endl;
  return same ? 0 : 1;
}

int
Exponentiation(unsigned long size)
{
  itk::Object::SetGlobalWarningDisplay(false);
  // A field of the program's kind as input, so that the filter takes as many
  // iterations as it does there.
  auto source = ProgramSource<quarntest::Seeded<itk::SimulatedExponentialDisplacementFieldSource<Field>>>(size, 7u);
  source->SetEnforceStationaryBoundary(false);
  source->Update();
  Field::Pointer input = source->GetOutput();
  // Cuts the field loose from its source, so that updating the filter does not reach back to the
  // source and the field outlives it.
  input->DisconnectPipeline();
  // Drops the source and whatever it still holds before the baseline is taken.
  source = nullptr;

  const double before = CurrentMegabytes();
  const auto   start = Clock::now();
  auto         exponentiator = itk::ExponentialDisplacementFieldImageFilter<Field, Field>::New();
  exponentiator->SetInput(input);
  exponentiator->SetAutomaticNumberOfIterations(true);
  exponentiator->SetComputeInverse(false);
  exponentiator->Update();
  const double seconds = Seconds(start);
  const double added = PeakMegabytes() - before;
  std::cout << std::fixed << std::setprecision(2) << "exponentiation filter alone " << size << "^3: " << seconds
            << " s, peak above its held input " << added << " MB = " << added / FieldMegabytes(size) << " fields"
            << std::endl;
  return 0;
}

int
PassThrough(const char * input, const char * output)
{
  try
  {
    Field::Pointer field;
    Quarn::LoadImage<Field>(field, input);
    // Loading can end without an exception and still leave no image, so the pointer is checked
    // before it is written.
    if (field.IsNull())
    {
      return 1;
    }
    Quarn::WriteImage<Field>(field, output);
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << e.GetDescription() << std::endl;
    return 1;
  }
  return 0;
}

// The dimension is a template argument because the image types need it at compile time. settings
// holds the point count, then for BSpline the levels and control points; count is the number of
// entries.
template <unsigned int D>
int
Memory(const std::string & model, const std::vector<unsigned long> & size, char ** settings, int count)
{
  using FieldType = itk::Image<itk::Vector<float, D>, D>;
  typename FieldType::SizeType domain;
  // Relies on the caller to pass exactly D sizes; more would write past the end of domain.
  std::copy(size.begin(), size.end(), domain.begin());
  const auto report = [](double estimate) {
    std::cout << std::fixed << std::setprecision(1) << "resident " << CurrentMegabytes() << " MB, estimate "
              << estimate / (1024.0 * 1024.0) << " MB" << std::endl;
  };
  try
  {
    if (model == "Exponential")
    {
      auto source = itk::SimulatedExponentialDisplacementFieldSource<FieldType>::New();
      source->SetOutputSize(domain);
      source->SetNumberOfRandomPoints(std::stoul(settings[0]));
      source->SetDisplacementNoiseStandardDeviation(itk::FixedArray<double, D>(10.0));
      source->SetSmoothingStandardDeviation(2.0);
      // Reported once the settings are in place and before Update, so the resident size is the
      // starting level to which the estimate is added when comparing with the peak.
      report(source->EstimateGenerationMemory());
      source->Update();
      return 0;
    }
    // The count is checked here because settings[1] and settings[2] are read below, while main
    // guarantees only settings[0].
    if (model == "BSpline" && count == 3)
    {
      auto source = itk::SimulatedBSplineDisplacementFieldSource<FieldType>::New();
      source->SetOutputSize(domain);
      source->SetNumberOfRandomPoints(std::stoul(settings[0]));
      source->SetDisplacementNoiseStandardDeviation(itk::FixedArray<double, D>(10.0));
      source->SetNumberOfFittingLevels(itk::FixedArray<unsigned int, D>(std::stoul(settings[1])));
      source->SetNumberOfControlPoints(itk::FixedArray<unsigned int, D>(std::stoul(settings[2])));
      report(source->EstimateFitMemory());
      source->Update();
      return 0;
    }
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << e.GetDescription() << std::endl;
    return 1;
  }
  std::cerr << "unknown model " << model << std::endl;
  return 1;
}

// Takes the model, the size and then the settings, and turns the number of axes in the size into
// the template's dimension.
int
Memory(char ** argv, int count)
{
  std::vector<unsigned long> size;
  std::istringstream         text(argv[1]);
  // Splits the size at each x: 64x64x32 gives 64, 64 and 32, so three axes.
  for (std::string piece; std::getline(text, piece, 'x');)
  {
    size.push_back(std::stoul(piece));
  }
  if (size.size() == 2)
  {
    return Memory<2>(argv[0], size, argv + 2, count - 2);
  }
  if (size.size() == 3)
  {
    return Memory<3>(argv[0], size, argv + 2, count - 2);
  }
  std::cerr << "a size of 2 or 3 axes, as 64x64x64" << std::endl;
  return 1;
}

} // namespace

// Picks the mode from the first argument and the argument count; what matches no mode ends at the
// usage text with status 1. Each mode's return value becomes the exit status.
int
main(int argc, char ** argv)
{
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "domain" && argc == 4)
  {
    return WriteDomain(std::stoul(argv[2]), argv[3]);
  }
  if (mode == "run" && argc > 2)
  {
    return Run(argv + 2);
  }
  if (mode == "compare" && argc == 3)
  {
    return Compare(std::stoul(argv[2]));
  }
  if (mode == "exponentiation" && argc == 3)
  {
    return Exponentiation(std::stoul(argv[2]));
  }
  if (mode == "passthrough" && argc == 4)
  {
    return PassThrough(argv[2], argv[3]);
  }
  // Five arguments are the program, the mode, the model, the size and the points. With levels and
  // control points argc is 7, so Memory gets a count of 5 and passes on 3 settings.
  if (mode == "memory" && argc >= 5)
  {
    return Memory(argv + 2, argc - 2);
  }
  std::cerr << "usage: warpletBench domain <size> <file> | run <program> [args...] | compare <size> | "
               "exponentiation <size> | passthrough <in> <out> | memory <model> <size> <points> [<levels> <control points>]"
            << std::endl;
  return 1;
}
