// The whole read path on any bytes: the first byte picks the format the file is
// named for, the rest is the file. Each read ends with an image that has pixels, or
// with the read failure report naming the file; whatever the image libraries do with
// the bytes happens in the reading child, never here.
#include "QuarnFuzzSupport.h"
#include "ReadWriteData.h"

#include "itkImage.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{
const char * const kExtensions[] = { ".nii", ".nii.gz", ".hdr", ".nrrd", ".mha", ".mgh", ".mgz", ".gipl", ".vtk",
                                     ".tif", ".png", ".bmp", ".jpg", ".jp2", ".dcm", ".mnc", ".h5", ".mrc",
                                     ".pic", ".lsm", ".spr" };

/** Takes what the code under test writes to std::cout and std::cerr while alive. */
class CaptureStdStreams
{
public:
  CaptureStdStreams()
    : m_OldOut(std::cout.rdbuf(m_Out.rdbuf()))
    , m_OldErr(std::cerr.rdbuf(m_Err.rdbuf()))
  {}
  ~CaptureStdStreams()
  {
    std::cout.rdbuf(m_OldOut);
    std::cerr.rdbuf(m_OldErr);
  }
  CaptureStdStreams(const CaptureStdStreams &) = delete;
  CaptureStdStreams & operator=(const CaptureStdStreams &) = delete;
  std::string
  Err() const
  {
    return m_Err.str();
  }

private:
  std::ostringstream m_Out;
  std::ostringstream m_Err;
  std::streambuf *   m_OldOut;
  std::streambuf *   m_OldErr;
};
} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  if (size == 0)
  {
    return 0;
  }
  const std::string input(reinterpret_cast<const char *>(data), std::min<size_t>(size, 64));
  const char *      extension = kExtensions[data[0] % (sizeof(kExtensions) / sizeof(kExtensions[0]))];
  // One file per process: parallel fuzz jobs share the temporary directory.
  const std::string path =
    (std::filesystem::temp_directory_path() / ("quarn-fuzz-read-" + std::to_string(getpid()) + extension)).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  itk::Image<float, 3>::Pointer image;
  std::string                   err;
  {
    CaptureStdStreams capture;
    Quarn::LoadImage(image, path.c_str());
    err = capture.Err();
  }
  std::filesystem::remove(path);
  if (image)
  {
    QUARN_FUZZ_CHECK(image->GetBufferedRegion().GetNumberOfPixels() > 0, input);
    QUARN_FUZZ_CHECK(image->GetBufferPointer() != nullptr, input);
  }
  else
  {
    const std::string ending = " file " + path + "\n";
    QUARN_FUZZ_CHECK(err.find("Exception caught during reference file reading \n") != std::string::npos, input);
    QUARN_FUZZ_CHECK(err.size() >= ending.size() && err.compare(err.size() - ending.size(), ending.size(), ending) == 0,
                     input);
  }
  return 0;
}
