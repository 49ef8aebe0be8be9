// The MGH image reader on any bytes, as a scalar and as a multi-frame image, both
// from a plain .mgh file and from the same bytes gzip-compressed into a .mgz file,
// whole and cut short.
#include "QuarnFuzzSupport.h"
#include "itk_zlib.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkMGHImageIO.h"
#include "itkVectorImage.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
std::string
TemporaryFile(const char * extension)
{
  // One file per process: parallel fuzz jobs share the temporary directory.
  return (std::filesystem::temp_directory_path() / ("quarn-fuzz-" + std::to_string(getpid()) + extension)).string();
}

template <typename TImage>
void
ReadOne(const std::string & path, const std::string & input)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetImageIO(itk::MGHImageIO::New());
  reader->SetFileName(path);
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

void
ReadBoth(const std::string & path, const std::string & input)
{
  ReadOne<itk::Image<float, 3>>(path, input);
  ReadOne<itk::VectorImage<float, 3>>(path, input);
  std::filesystem::remove(path);
}

std::string
Gzip(const uint8_t * data, size_t size)
{
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, size), '\0');
  stream.next_in = const_cast<Bytef *>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void
WriteBytes(const std::string & path, const std::string & bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  quarnfuzz::SilenceStdStreams silence;
  const std::string            input(reinterpret_cast<const char *>(data), std::min<size_t>(size, 64));
  const std::string            bytes(reinterpret_cast<const char *>(data), size);

  WriteBytes(TemporaryFile(".mgh"), bytes);
  ReadBoth(TemporaryFile(".mgh"), input);

  const std::string compressed = Gzip(data, size);
  WriteBytes(TemporaryFile(".mgz"), compressed);
  ReadBoth(TemporaryFile(".mgz"), input);
  if (size > 0)
  {
    // The first byte says where the compressed stream is cut.
    WriteBytes(TemporaryFile(".mgz"), compressed.substr(0, compressed.size() * data[0] / 256));
    ReadBoth(TemporaryFile(".mgz"), input);
  }
  return 0;
}
