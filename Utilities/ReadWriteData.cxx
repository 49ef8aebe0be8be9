#include "ReadWriteData.h"

#include "itkImageIOFactory.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

bool
FileIsPointer(const char * name)
{
  if (name[0] == '0' && name[1] == 'x')
  {
    return true;
  }
  if (std::strlen(name) != 16)
  {
    return false;
  }
  for (const char * c = name; *c != '\0'; ++c)
  {
    if (!std::isxdigit(static_cast<unsigned char>(*c)))
    {
      return false;
    }
  }
  return true;
}

bool
QUARNFileExists(const std::string & path)
{
  if (path.empty())
  {
    return false;
  }
  return itksys::SystemTools::FileExists(path);
}

namespace Quarn
{

ImageHandleTable &
ImageHandleTable::Instance()
{
  static ImageHandleTable table;
  return table;
}

void
ImageHandleTable::Unregister(const std::string & handle)
{
  const std::lock_guard<std::mutex> lock(m_Mutex);
  m_Entries.erase(handle);
}

void
UnregisterImageHandle(const std::string & handle)
{
  ImageHandleTable::Instance().Unregister(handle);
}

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
} // namespace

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

  // Where the data is one gzip stream or raw bytes in the same file, its length
  // shows whether every pixel reached the disk.
  std::ifstream in(fileName, std::ios::binary);
  unsigned char magic[2] = { 0, 0 };
  in.read(reinterpret_cast<char *>(magic), 2);
  const auto fileBytes = static_cast<std::uint64_t>(status.st_size);
  if (in && magic[0] == 0x1f && magic[1] == 0x8b)
  {
    // The trailer holds the uncompressed length modulo 2^32; the header adds little.
    unsigned char trailer[4] = { 0, 0, 0, 0 };
    if (fileBytes < 18 || !in.seekg(-4, std::ios::end) || !in.read(reinterpret_cast<char *>(trailer), 4))
    {
      return "the written file is incomplete";
    }
    const std::uint32_t isize = static_cast<std::uint32_t>(trailer[0]) | (static_cast<std::uint32_t>(trailer[1]) << 8) |
                                (static_cast<std::uint32_t>(trailer[2]) << 16) |
                                (static_cast<std::uint32_t>(trailer[3]) << 24);
    const std::uint32_t headerBytes = isize - static_cast<std::uint32_t>(pixelBytes);
    if (headerBytes > (1u << 20))
    {
      return "the written file is incomplete";
    }
  }
  else if ((EndsWith(fileName, ".nii") || EndsWith(fileName, ".mgh")) && fileBytes < pixelBytes)
  {
    return "the written file is incomplete";
  }
  return std::string();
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
