#include "quarnWriteChecks.h"
#include "quarnAbortHandler.h"

#include "itkImageIOFactory.h"
#include "itk_zlib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn
{

std::string
WhyNotWritable(const std::string & fileName)
{
  struct stat status;
  if (stat(fileName.c_str(), &status) == 0)
  {
    if (S_ISDIR(status.st_mode))
    {
      return std::strerror(EISDIR);
    }
    return access(fileName.c_str(), W_OK) == 0 ? std::string() : std::strerror(errno);
  }
  if (errno != ENOENT)
  {
    return std::strerror(errno);
  }
  const auto        slash = fileName.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
  return access(directory.c_str(), W_OK | X_OK) == 0 ? std::string() : std::strerror(errno);
}

namespace
{
bool
EndsWith(const std::string & text, const std::string & suffix)
{
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The whole uncompressed length of a gzip file, or false when its stream is damaged or cut.
bool
GzipUncompressedBytes(const std::string & fileName, std::uint64_t & bytes)
{
  gzFile file = gzopen(fileName.c_str(), "rb");
  if (file == nullptr)
  {
    return false;
  }
  static thread_local char buffer[1 << 16];
  bytes = 0;
  int got = 0;
  while ((got = gzread(file, buffer, sizeof(buffer))) > 0)
  {
    bytes += static_cast<std::uint64_t>(got);
  }
  int        error = Z_OK;
  const bool clean = (got == 0) && (gzerror(file, &error), error == Z_OK);
  gzclose(file);
  return clean;
}

} // namespace

std::string
CheckImageDataLength(const std::string & fileName, std::uint64_t dataBytes, bool raw)
{
  struct stat status;
  if (stat(fileName.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
  {
    return std::string();
  }
  const auto    fileBytes = static_cast<std::uint64_t>(status.st_size);
  std::ifstream in(fileName, std::ios::binary);
  unsigned char magic[2] = { 0, 0 };
  in.read(reinterpret_cast<char *>(magic), 2);
  if (in && magic[0] == 0x1f && magic[1] == 0x8b)
  {
    // The trailer holds the uncompressed length modulo 2^32, and a header adds
    // little; only when that does not fit is the whole stream inflated to be sure.
    unsigned char trailer[4] = { 0, 0, 0, 0 };
    if (fileBytes >= 18 && in.seekg(-4, std::ios::end) && in.read(reinterpret_cast<char *>(trailer), 4))
    {
      const std::uint32_t isize = static_cast<std::uint32_t>(trailer[0]) |
                                  (static_cast<std::uint32_t>(trailer[1]) << 8) |
                                  (static_cast<std::uint32_t>(trailer[2]) << 16) |
                                  (static_cast<std::uint32_t>(trailer[3]) << 24);
      if (isize - static_cast<std::uint32_t>(dataBytes) <= (1u << 20))
      {
        return std::string();
      }
    }
    std::uint64_t inflated = 0;
    if (!GzipUncompressedBytes(fileName, inflated) || inflated < dataBytes)
    {
      return "the file's compressed data is incomplete";
    }
    return std::string();
  }
  if (raw && fileBytes < dataBytes)
  {
    std::ostringstream reason;
    reason << "the file holds " << fileBytes << " bytes, fewer than the " << dataBytes << " bytes of its image data";
    return reason.str();
  }
  return std::string();
}

std::string
CheckWrittenFile(const std::string & fileName, const std::vector<itk::SizeValueType> & size, std::uint64_t pixelBytes)
{
  struct stat status;
  if (stat(fileName.c_str(), &status) != 0)
  {
    return "no file was created";
  }
  if (!S_ISREG(status.st_mode))
  {
    return "the output is not a regular file, so the write cannot be checked";
  }

  // The header must read back with the image's size on every axis the image has.
  itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
  if (io.IsNull())
  {
    return "the written file is not readable as an image";
  }
  try
  {
    io->SetFileName(fileName);
    io->ReadImageInformation();
  }
  catch (const itk::ExceptionObject &)
  {
    return "the written file is not readable as an image";
  }
  for (unsigned int d = 0; d < size.size(); ++d)
  {
    const itk::SizeValueType fileSize = d < io->GetNumberOfDimensions() ? io->GetDimensions(d) : 1;
    if (fileSize != size[d])
    {
      return "the written file holds an image of another size";
    }
  }

  const bool raw = EndsWith(fileName, ".nii") || EndsWith(fileName, ".mgh");
  return CheckImageDataLength(fileName, pixelBytes, raw);
}

OutputFileGuard::OutputFileGuard(std::string name)
  : m_Name(std::move(name))
{
  struct stat status;
  m_Existed = (stat(m_Name.c_str(), &status) == 0);
  if (m_Existed)
  {
    m_Size = static_cast<long long>(status.st_size);
    m_ModifiedSeconds = static_cast<long long>(status.st_mtim.tv_sec);
    m_ModifiedNanoseconds = static_cast<long long>(status.st_mtim.tv_nsec);
  }
  else
  {
    SetPendingOutputFile(m_Name.c_str());
  }
}

OutputFileGuard::~OutputFileGuard()
{
  SetPendingOutputFile(nullptr);
}

void
OutputFileGuard::RemoveIfTouched() const
{
  struct stat after;
  if (stat(m_Name.c_str(), &after) != 0 || !S_ISREG(after.st_mode))
  {
    return;
  }
  const bool changed = !m_Existed || static_cast<long long>(after.st_size) != m_Size ||
                       static_cast<long long>(after.st_mtim.tv_sec) != m_ModifiedSeconds ||
                       static_cast<long long>(after.st_mtim.tv_nsec) != m_ModifiedNanoseconds;
  if (changed)
  {
    std::remove(m_Name.c_str());
  }
}

} // namespace Quarn
