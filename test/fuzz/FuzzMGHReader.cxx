// The MGH image reader on any bytes, as a scalar and as a multi-frame image.
#include "QuarnFuzzSupport.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkMGHImageIO.h"
#include "itkVectorImage.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
const std::string &
TemporaryFile()
{
  // One file per process: parallel fuzz jobs share the temporary directory.
  static const std::string path =
    (std::filesystem::temp_directory_path() / ("quarn-fuzz-" + std::to_string(getpid()) + ".mgh")).string();
  return path;
}

template <typename TImage>
void
ReadOne(const std::string & input)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetImageIO(itk::MGHImageIO::New());
  reader->SetFileName(TemporaryFile());
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject &)
  {
    return;
  }
  const auto * image = reader->GetOutput();
  const auto   region = image->GetBufferedRegion();
  QUARN_FUZZ_CHECK(region.GetNumberOfPixels() > 0, input);
  QUARN_FUZZ_CHECK(image->GetBufferPointer() != nullptr, input);
}
} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  quarnfuzz::SilenceStdStreams silence;
  {
    std::ofstream out(TemporaryFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  const std::string input(reinterpret_cast<const char *>(data), std::min<size_t>(size, 64));
  ReadOne<itk::Image<float, 3>>(input);
  ReadOne<itk::VectorImage<float, 3>>(input);
  std::filesystem::remove(TemporaryFile());
  return 0;
}
