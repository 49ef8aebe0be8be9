#ifndef QuarnTestSupport_h
#define QuarnTestSupport_h

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace quarntest
{

/** What a program run left behind. */
struct RunResult
{
  std::string out;
  std::string err;
  int         status = -1;    // exit status when the program exited
  int         signal = 0;     // the signal that ended it, 0 when it exited
  bool        timedOut = false;
};

/** Runs a program with the given arguments (not including argv[0]), no standard input,
 * and captures both output streams. A run longer than timeoutSeconds is killed. */
RunResult
RunProgram(const std::string & exe, const std::vector<std::string> & args, double timeoutSeconds = 120.0);

/** Runs a program as RunProgram does, with its files limited to kib KiB and the
 * file-size signal ignored, so that writes past the limit fail as on a full disk. */
RunResult
RunProgramWithFileLimit(const std::string & exe, const std::vector<std::string> & args, int kib);

/** Runs Debian's python3 (with numpy and nibabel) on a script given as text. */
RunResult
RunPython(const std::string & script, const std::vector<std::string> & args);

/** Reads an image file through ITK's reader; errors pass to the caller. */
template <typename TImage>
typename TImage::Pointer
ReadImage(const std::string & name)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(name);
  reader->Update();
  return reader->GetOutput();
}

/** Writes an image of the size through ITK's writer, each pixel set to value(its index
 * in the buffer). The writer is gone on return: some image IOs close their file only then. */
template <typename TPixel, unsigned int VDimension, typename TValue>
void
WriteImageOf(const std::string & name, const itk::Size<VDimension> & size, TValue value)
{
  using ImageType = itk::Image<TPixel, VDimension>;
  auto image = ImageType::New();
  image->SetRegions(size);
  image->Allocate();
  for (itk::SizeValueType i = 0; i < image->GetPixelContainer()->Size(); ++i)
  {
    image->GetBufferPointer()[i] = value(i);
  }
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetInput(image);
  writer->SetFileName(name);
  writer->Update();
}

/** Redirects std::cout and std::cerr into strings while alive, for in-process calls. */
class CaptureStdStreams
{
public:
  CaptureStdStreams();
  ~CaptureStdStreams();
  CaptureStdStreams(const CaptureStdStreams &) = delete;
  CaptureStdStreams & operator=(const CaptureStdStreams &) = delete;

  std::string Out() const { return m_Out.str(); }
  std::string Err() const { return m_Err.str(); }

private:
  std::ostringstream m_Out;
  std::ostringstream m_Err;
  std::streambuf *   m_OldOut;
  std::streambuf *   m_OldErr;
};

/** A fresh directory, removed with its contents when the object goes. */
class TempDir
{
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir & operator=(const TempDir &) = delete;

  const std::string & Path() const { return m_Path; }
  std::string         File(const std::string & name) const { return m_Path + "/" + name; }

private:
  std::string m_Path;
};

/** Runs each test with the working directory set to a fresh temporary directory,
 * so that short and relative names land there. */
class InTempDir : public ::testing::Test
{
protected:
  void
  SetUp() override;
  void
  TearDown() override;

  TempDir               m_Dir;
  std::filesystem::path m_Previous;
};

/** Path of a file under test/data. */
std::string
DataFile(const std::string & relative);

bool
FileExists(const std::string & path);

std::string
ReadFile(const std::string & path);

void
WriteFile(const std::string & path, const std::string & bytes);

/** The bytes deflated by zlib as one gzip member. */
std::string
Gzipped(const std::string & bytes);

} // namespace quarntest

#endif
