#include "quarnWriteChecks.h"
#include "quarnReadInChild.h"
#include "quarnAbortHandler.h"
#include "quarnFileDescriptor.h"
#include "quarnParallelGzip.h"
#include "quarnReadChecks.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageIOFactory.h"
#include "itk_hdf5.h"
#include "itk_zlib.h"

#include <acl/libacl.h>
#include <attr/libattr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

std::string
FolderOf(const std::string & fileName)
{
  const auto slash = fileName.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
}

std::string
BaseOf(const std::string & fileName)
{
  const auto slash = fileName.find_last_of('/');
  return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

// True when a gzip stream begins at the offset.
bool
IsGzip(const std::string & fileName, std::uint64_t offset = 0)
{
  std::ifstream in(fileName, std::ios::binary);
  unsigned char magic[2] = { 0, 0 };
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char *>(magic), 2);
  return in && magic[0] == 0x1f && magic[1] == 0x8b;
}

// The whole uncompressed length of the gzip members from the offset to the end
// of the file, or false when a member is damaged or cut, or other bytes follow.
bool
GzipUncompressedBytes(const std::string & fileName, std::uint64_t & bytes, std::uint64_t offset = 0)
{
  return InflatedGzipLength(fileName, bytes, offset).empty();
}

std::string
FewerBytes(std::uint64_t held, std::uint64_t needed)
{
  std::ostringstream reason;
  reason << "the file holds " << held << " bytes, fewer than the " << needed << " bytes of its image data";
  return reason.str();
}

// Why the content from start on, raw or one gzip stream, holds fewer than needed bytes.
std::string
CheckContentLength(const std::string & fileName, std::uint64_t start, std::uint64_t needed)
{
  struct stat status;
  if (stat(fileName.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
  {
    return "the image data file " + BaseOf(fileName) + " was not written";
  }
  const auto    fileBytes = static_cast<std::uint64_t>(status.st_size);
  std::uint64_t held = fileBytes > start ? fileBytes - start : 0;
  if (IsGzip(fileName, start) && !GzipUncompressedBytes(fileName, held, start))
  {
    return "the file's compressed data is incomplete";
  }
  return held < needed ? FewerBytes(held, needed) : std::string();
}

// The last bytes of a file, fewer when it is shorter.
std::string
TailOf(const std::string & fileName, std::size_t bytes)
{
  std::ifstream in(fileName, std::ios::binary | std::ios::ate);
  const auto    length = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  std::string   tail(std::min(bytes, length), '\0');
  in.seekg(static_cast<std::streamoff>(length - tail.size()));
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return in ? tail : std::string();
}

// Why a file lacks the closing bytes its format ends with.
std::string
CheckClosingBytes(const std::string & fileName, const std::string & closing)
{
  return TailOf(fileName, closing.size()) == closing ? std::string() : "the file ends before its image data does";
}

// Why a BMP file is shorter than the length its own header gives.
std::string
CheckBmpLength(const std::string & fileName)
{
  std::ifstream in(fileName, std::ios::binary);
  unsigned char header[6] = { 0, 0, 0, 0, 0, 0 };
  in.read(reinterpret_cast<char *>(header), sizeof(header));
  const std::uint64_t length = header[2] | (header[3] << 8) | (header[4] << 16) | (std::uint64_t{ header[5] } << 24);
  struct stat         status;
  if (!in || stat(fileName.c_str(), &status) != 0)
  {
    return "the written file is not readable as an image";
  }
  const auto held = static_cast<std::uint64_t>(status.st_size);
  return held < length ? FewerBytes(held, length) : std::string();
}

// Reads the last slab along the slowest axis back, or the whole image when the
// reader cannot stream: a cut file fails there.
std::string
CheckReadsBack(itk::ImageIOBase * io)
{
  const unsigned int  dimensions = io->GetNumberOfDimensions();
  itk::ImageIORegion  region(dimensions);
  for (unsigned int d = 0; d < dimensions; ++d)
  {
    region.SetIndex(d, 0);
    region.SetSize(d, io->GetDimensions(d));
  }
  const bool slab = dimensions > 1 && io->CanStreamRead();
  if (slab)
  {
    region.SetIndex(dimensions - 1, static_cast<itk::IndexValueType>(io->GetDimensions(dimensions - 1)) - 1);
    region.SetSize(dimensions - 1, 1);
  }
  const std::uint64_t bytes =
    static_cast<std::uint64_t>(region.GetNumberOfPixels()) * io->GetComponentSize() * io->GetNumberOfComponents();
  try
  {
    std::unique_ptr<char[]> buffer(new char[bytes > 0 ? bytes : 1]);
    io->SetIORegion(region);
    io->Read(buffer.get());
  }
  catch (const itk::ExceptionObject &)
  {
    return "the written file's image data cannot be read back";
  }
  catch (const std::bad_alloc &)
  {
    return std::string();
  }
  return std::string();
}
} // namespace

std::string
NrrdDataFile(const std::string & header, std::uint64_t & headerBytes)
{
  std::ifstream in(header, std::ios::binary);
  std::string   line;
  headerBytes = 0;
  while (std::getline(in, line))
  {
    headerBytes += line.size() + 1;
    if (line.empty())
    {
      break;
    }
    for (const char * key : { "data file: ", "datafile: " })
    {
      if (line.compare(0, std::strlen(key), key) == 0)
      {
        const std::string name = line.substr(std::strlen(key));
        return name.empty() || name[0] == '/' ? name : FolderOf(header) + "/" + name;
      }
    }
  }
  return std::string();
}

std::string
PairedDataFile(const std::string & fileName)
{
  for (const auto & [header, data] : { std::pair<const char *, const char *>{ ".hdr", ".img" }, { ".hdr.gz", ".img.gz" } })
  {
    if (EndsWith(fileName, header))
    {
      return fileName.substr(0, fileName.size() - std::strlen(header)) + data;
    }
  }
  return EndsWith(fileName, ".img") || EndsWith(fileName, ".img.gz") ? fileName : std::string();
}

std::string
CheckImageDataLength(const std::string & fileName, std::uint64_t dataBytes, bool raw, bool readerChecksStream)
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
    // Deflate makes at most 1032 bytes of one: a small file that declares more is
    // refused before any reader allocates for it, whatever its trailer claims.
    if (dataBytes / 1032 > fileBytes)
    {
      return "the file's compressed data is incomplete";
    }
    // Our own compressed files record their whole lengths up front: a cut one is
    // caught by its size. Those lengths and the trailer's can be made up, so they are
    // taken only where the reader inflates the stream to its end itself and fails a
    // short one.
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    if (readerChecksStream && RecordedGzipLengths(fileName, compressed, uncompressed))
    {
      if (compressed != fileBytes || uncompressed < dataBytes)
      {
        return "the file's compressed data is incomplete";
      }
      if (uncompressed - dataBytes <= (1u << 20))
      {
        return std::string();
      }
    }
    // The trailer holds the uncompressed length modulo 2^32, and a header adds
    // little; only when that does not fit is the whole stream inflated to be sure.
    unsigned char trailer[4] = { 0, 0, 0, 0 };
    if (readerChecksStream && fileBytes >= 18 && in.seekg(-4, std::ios::end) &&
        in.read(reinterpret_cast<char *>(trailer), 4))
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
  return raw ? CheckStoredDataLength(fileName, dataBytes) : std::string();
}

std::string
CheckStoredDataLength(const std::string & fileName, std::uint64_t dataBytes)
{
  struct stat status;
  if (stat(fileName.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
  {
    return std::string();
  }
  const auto fileBytes = static_cast<std::uint64_t>(status.st_size);
  return fileBytes < dataBytes ? FewerBytes(fileBytes, dataBytes) : std::string();
}

std::string
CheckGzipStream(const std::string & fileName)
{
  std::uint64_t bytes = 0;
  return !IsGzip(fileName) || GzipUncompressedBytes(fileName, bytes) ? std::string()
                                                                     : "the file's compressed data is incomplete";
}

namespace
{
std::string
CheckWrittenFileHere(const std::string & fileName, const std::vector<itk::SizeValueType> & size, std::uint64_t pixelBytes)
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

  // The data bytes as the file's own header gives them, and where each format keeps them.
  const std::uint64_t dataBytes = std::max<std::uint64_t>(io->GetImageSizeInBytes(), pixelBytes);
  const std::string   format = io->GetNameOfClass();
  if (format == "NiftiImageIO")
  {
    const std::string data = PairedDataFile(fileName);
    if (!data.empty())
    {
      const std::string header = EndsWith(fileName, ".gz") ? fileName.substr(0, fileName.size() - 7) + ".hdr.gz"
                                                           : fileName.substr(0, fileName.size() - 4) + ".hdr";
      const std::string whole = CheckGzipStream(header);
      return whole.empty() ? CheckContentLength(data, 0, io->GetImageSizeInBytes()) : whole;
    }
    const std::string whole = CheckGzipStream(fileName);
    return whole.empty() ? CheckReadImageFile(fileName, *io) : whole;
  }
  if (format == "MetaImageIO")
  {
    return CheckReadImageFile(fileName, *io);
  }
  if (format == "NrrdImageIO")
  {
    std::uint64_t     headerBytes = 0;
    const std::string data = NrrdDataFile(fileName, headerBytes);
    return data.empty() ? CheckContentLength(fileName, headerBytes, io->GetImageSizeInBytes())
                        : CheckContentLength(data, 0, io->GetImageSizeInBytes());
  }
  if (format == "MGHImageIO")
  {
    return CheckContentLength(fileName, 0, 284 + dataBytes);
  }
  if (format == "GiplImageIO")
  {
    return CheckContentLength(fileName, 0, 256 + dataBytes);
  }
  if (format == "PNGImageIO")
  {
    return CheckClosingBytes(fileName, std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  }
  if (format == "JPEGImageIO")
  {
    return CheckClosingBytes(fileName, "\xff\xd9");
  }
  if (format == "BMPImageIO")
  {
    return CheckBmpLength(fileName);
  }
  const std::string whole = CheckGzipStream(fileName);
  return whole.empty() ? CheckReadsBack(io) : whole;
}
} // namespace

std::string
CheckWrittenFile(const std::string & fileName, const std::vector<itk::SizeValueType> & size, std::uint64_t pixelBytes)
{
  // Reading the file back runs the readers, which can fail on honest values (an SVD of
  // a huge spacing never converges): in a child, as every read.
  const auto source = NewWithoutThreadPool<itk::ImageFileReader<itk::Image<float, 2>>>();
  try
  {
    return RunInChild(*source, [&] { return CheckWrittenFileHere(fileName, size, pixelBytes); },
                      PixelBudget(fileName, std::string(), pixelBytes, pixelBytes));
  }
  catch (const itk::ExceptionObject & error)
  {
    const std::string description = error.GetDescription();
    const std::string after = ": The file is damaged: ";
    const auto        at = description.find(after);
    return "reading it back, " + (at == std::string::npos ? description : description.substr(at + after.size()));
  }
}

std::string
ResolveOutputName(const std::string & fileName, std::string & reason)
{
  std::string name = fileName;
  for (int hops = 0; hops < 40; ++hops)
  {
    struct stat status;
    if (lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
    {
      return name;
    }
    // Another user's link in a shared sticky folder may lead anywhere the run may
    // write: the kernel refuses to open such links, and so does this.
    struct stat folder;
    if (stat(FolderOf(name).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) &&
        status.st_uid != geteuid() && status.st_uid != folder.st_uid)
    {
      reason = "the output is a symbolic link that another user made in a shared folder, so it is not followed";
      return std::string();
    }
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t length = readlink(name.c_str(), target.data(), target.size());
    if (length < 0)
    {
      reason = std::strerror(errno);
      return std::string();
    }
    target.resize(static_cast<std::size_t>(length));
    name = target[0] == '/' || name.find('/') == std::string::npos ? target : FolderOf(name) + "/" + target;
  }
  reason = std::strerror(ELOOP);
  return std::string();
}

std::vector<std::string>
OutputFiles(const std::string & fileName, std::string & reason)
{
  std::string header;
  std::string data;
  if (!PairedDataFile(fileName).empty())
  {
    data = PairedDataFile(fileName);
    header = EndsWith(data, ".gz") ? data.substr(0, data.size() - 7) + ".hdr.gz" : data.substr(0, data.size() - 4) + ".hdr";
  }
  else if (EndsWith(fileName, ".spr"))
  {
    header = fileName;
    data = fileName.substr(0, fileName.size() - 4) + ".sdt";
  }
  else if (EndsWith(fileName, ".mhd") || EndsWith(fileName, ".nhdr"))
  {
    header = fileName;
    std::ifstream in(header, std::ios::binary);
    std::string   line;
    while (std::getline(in, line) && data.empty())
    {
      for (const char * key : { "ElementDataFile = ", "data file: ", "datafile: " })
      {
        if (line.compare(0, std::strlen(key), key) == 0)
        {
          data = line.substr(std::strlen(key));
        }
      }
    }
    if (data == "LOCAL")
    {
      data.clear();
    }
    if (data.find('/') != std::string::npos)
    {
      reason = "the header names a data file outside its own folder";
      return {};
    }
    if (!data.empty())
    {
      data = FolderOf(header) + "/" + data;
    }
  }
  else
  {
    header = fileName;
  }
  std::vector<std::string> files;
  if (!data.empty())
  {
    files.push_back(data);
  }
  files.push_back(header);
  return files;
}

std::string
ForgetWrittenDataPath(const std::string & fileName)
{
  if (!EndsWith(fileName, ".spr"))
  {
    return {};
  }
  std::string kept;
  {
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
    {
      return "its header cannot be read back";
    }
    for (std::string line; std::getline(in, line);)
    {
      if (line.compare(0, 13, "stimFileName:") != 0)
      {
        kept += line + "\n";
      }
    }
    if (in.bad())
    {
      return "its header cannot be read back";
    }
  }
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out << kept;
  out.close();
  return out ? std::string() : std::string("its header cannot be rewritten: ") + std::strerror(errno);
}

namespace
{
// Replaces every occurrence of a text.
void
ReplaceAll(std::string & text, const std::string & from, const std::string & to)
{
  if (from.empty())
  {
    return;
  }
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
  {
    text.replace(at, from.size(), to);
  }
}

// The name with its last part replaced by base.
std::string
Beside(const std::string & name, const std::string & base)
{
  const auto slash = name.find_last_of('/');
  return slash == std::string::npos ? base : name.substr(0, slash + 1) + base;
}

/** Holds off the stopping signals while alive, so a move into place is never cut in two. */
class StoppingSignalsHeld
{
public:
  StoppingSignalsHeld() { HoldStoppingSignals(); }
  ~StoppingSignalsHeld() { ReleaseStoppingSignals(); }
  StoppingSignalsHeld(const StoppingSignalsHeld &) = delete;
  StoppingSignalsHeld &
  operator=(const StoppingSignalsHeld &) = delete;
};

// Why the file's data could not be made durable; empty when it is on disk.
std::string
SyncFile(const std::string & fileName)
{
  const FileDescriptor file(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0 || fsync(file.Get()) != 0)
  {
    return std::strerror(errno);
  }
  return std::string();
}

// Gives the new file what the file it replaces had: owner and group where this
// process may set them, permission bits with their access lists, and extended
// attributes. The reason when that fails.
std::string
KeepAttributes(const std::string & replaced, const struct stat & old, const std::string & file)
{
  // Either may be refused to a user who does not own the old file or is not in its group.
  if (chown(file.c_str(), old.st_uid, old.st_gid) != 0 && chown(file.c_str(), static_cast<uid_t>(-1), old.st_gid) != 0 &&
      errno != EPERM)
  {
    return std::strerror(errno);
  }
  // After the owner: a change of owner clears the set-user and set-group bits.
  if (perm_copy_file(replaced.c_str(), file.c_str(), nullptr) != 0)
  {
    return std::strerror(errno);
  }
  // Attributes this user may not read or set, or that the file system does not keep, stay behind.
  if (attr_copy_file(replaced.c_str(), file.c_str(), attr_copy_check_permissions, nullptr) != 0 && errno != EPERM &&
      errno != EACCES && errno != ENOTSUP && errno != EOPNOTSUPP)
  {
    return std::strerror(errno);
  }
  return std::string();
}

// Copies the checked file over the target's own content, for a target that cannot
// be renamed over (a mount point); the reason when that fails.
std::string
WriteInPlace(const std::string & from, const std::string & to)
{
  const FileDescriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  const FileDescriptor target(source.Get() < 0 ? -1 : open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (target.Get() < 0)
  {
    return std::strerror(errno);
  }
  std::vector<unsigned char> buffer(std::size_t{ 1 } << 20);
  for (std::size_t got = buffer.size(); got == buffer.size();)
  {
    std::string reason = ReadFully(source.Get(), buffer.data(), buffer.size(), got);
    if (reason.empty())
    {
      reason = WriteFully(target.Get(), buffer.data(), got);
    }
    if (!reason.empty())
    {
      return reason;
    }
  }
  return fsync(target.Get()) == 0 ? std::string() : std::strerror(errno);
}

// Removes every file in the folder but the kept ones; the reason when listing or
// removing fails.
std::string
RemoveFilesBut(const std::string & folder, const std::vector<std::string> & kept)
{
  DIR * dir = opendir(folder.c_str());
  if (dir == nullptr)
  {
    return std::strerror(errno);
  }
  std::string reason;
  errno = 0;
  while (const dirent * entry = readdir(dir))
  {
    const std::string name = entry->d_name;
    const std::string path = folder + "/" + name;
    if (name != "." && name != ".." && std::find(kept.begin(), kept.end(), path) == kept.end() &&
        unlink(path.c_str()) != 0 && reason.empty())
    {
      reason = std::strerror(errno);
    }
    errno = 0;
  }
  if (errno != 0 && reason.empty())
  {
    reason = std::strerror(errno);
  }
  closedir(dir);
  return reason;
}

std::string
Unremoved(const std::string & reason)
{
  return "the folder the file was written in first could not be removed: " + reason;
}

std::string
NoSpace()
{
  return std::strerror(ENOSPC);
}
} // namespace

StagedOutput::StagedOutput(std::string fileName)
  : m_UserName(std::move(fileName))
{}

StagedOutput::~StagedOutput()
{
  RemoveFolder();
}

std::string
StagedOutput::Prepare()
{
  std::string reason;
  m_FinalName = ResolveOutputName(m_UserName, reason);
  if (m_FinalName.empty())
  {
    return reason;
  }
  reason = WhyNotWritable(m_FinalName);
  if (!reason.empty())
  {
    return reason;
  }
  struct stat existing;
  if (stat(m_FinalName.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
  {
    // A device or a pipe cannot be replaced, nor what went into it checked.
    return "the output is not a regular file, so the write cannot be checked";
  }
  // A short folder name of its own, so that every name the file system takes fits.
  std::string pattern = FolderOf(m_FinalName) + "/.quarn-XXXXXX";
  if (pattern.size() + 1 + BaseOf(m_FinalName).size() >= PATH_MAX)
  {
    std::ostringstream tooLong;
    tooLong << "the path is too long: the file is written in a folder beside it first, and that path would pass the "
               "system's limit of "
            << PATH_MAX << " bytes";
    return tooLong.str();
  }
  {
    // The folder is known to the signal handlers before it exists.
    const StoppingSignalsHeld held;
    if (mkdtemp(pattern.data()) == nullptr)
    {
      return std::strerror(errno);
    }
    m_Folder = pattern;
    SetStagingFolder(m_Folder.c_str(), m_UserName.c_str());
  }
  m_StagedName = m_Folder + "/" + BaseOf(m_FinalName);
  return std::string();
}

void
StagedOutput::StartWriteback() const
{
  std::string reason;
  for (const auto & file : OutputFiles(m_StagedName, reason))
  {
    const FileDescriptor written(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (written.Get() >= 0)
    {
      sync_file_range(written.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
}

std::string
StagedOutput::Publish()
{
  std::string                    reason;
  const std::vector<std::string> staged = OutputFiles(m_StagedName, reason);
  if (!reason.empty())
  {
    return reason;
  }
  // Whatever else the writer left goes before anything moves, so that only known
  // names (the new files, then what they replace) remain to be removed afterwards.
  reason = RemoveFilesBut(m_Folder, staged);
  if (!reason.empty())
  {
    return reason;
  }
  // Each new file is on disk before its name is: a crash then leaves the old file or the new one.
  for (const auto & file : staged)
  {
    struct stat status;
    if (lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    {
      return "the file " + Beside(m_FinalName, BaseOf(file)) + " was not written";
    }
    reason = SyncFile(file);
    if (!reason.empty())
    {
      return reason;
    }
  }

  // Writers of one output move their files in one after the other, never interleaved.
  const std::string folder = FolderOf(m_FinalName);
  const FileDescriptor lock(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder this user may write and enter but not list cannot be opened: its files
  // are still moved in, unlocked and without the folder's sync, as rename alone allows.
  const bool unlistable = lock.Get() < 0 && errno == EACCES;
  if (!unlistable && (lock.Get() < 0 || flock(lock.Get(), LOCK_EX) != 0))
  {
    return std::string("the output's folder cannot be locked: ") + std::strerror(errno);
  }
  const StoppingSignalsHeld held;
  struct Move
  {
    std::string staged;
    std::string final;
    std::string aside;
    bool        setAside{ false };
    bool        moved{ false };
  };
  std::vector<Move> moves;
  for (const auto & file : staged)
  {
    Move        move{ file, Beside(m_FinalName, BaseOf(file)), m_Folder + "/" + std::to_string(moves.size()) + ".old" };
    struct stat old;
    const bool  exists = lstat(move.final.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode))
    {
      return "the file " + move.final + " cannot be replaced: " + std::strerror(EISDIR);
    }
    if (exists && S_ISREG(old.st_mode))
    {
      reason = KeepAttributes(move.final, old, move.staged);
      if (!reason.empty())
      {
        return "the file " + move.final + " cannot keep its owner, permissions or attributes: " + reason;
      }
    }
    moves.push_back(move);
  }

  if (moves.size() == 1)
  {
    Move & move = moves.front();
    move.moved = std::rename(move.staged.c_str(), move.final.c_str()) == 0;
    if (!move.moved)
    {
      if (errno != EBUSY && errno != EXDEV)
      {
        return std::strerror(errno);
      }
      reason = WriteInPlace(move.staged, move.final);
      if (!reason.empty())
      {
        return reason;
      }
    }
  }
  else
  {
    // What the files replace is set aside first, so that a failed move can put it back.
    std::string failed;
    for (auto & move : moves)
    {
      if (std::rename(move.final.c_str(), move.aside.c_str()) == 0)
      {
        move.setAside = true;
      }
      else if (errno != ENOENT)
      {
        reason = std::strerror(errno);
        failed = move.final + " could not be replaced";
        break;
      }
    }
    for (auto & move : moves)
    {
      if (!reason.empty())
      {
        break;
      }
      if (std::rename(move.staged.c_str(), move.final.c_str()) == 0)
      {
        move.moved = true;
      }
      else
      {
        reason = std::strerror(errno);
        failed = move.final + " could not be moved into place";
      }
    }
    if (!reason.empty())
    {
      bool restored = true;
      for (auto move = moves.rbegin(); move != moves.rend(); ++move)
      {
        restored = (!move->moved || std::rename(move->final.c_str(), move->staged.c_str()) == 0) && restored;
        restored = (!move->setAside || std::rename(move->aside.c_str(), move->final.c_str()) == 0) && restored;
      }
      if (!restored)
      {
        // The earlier files are still in the folder: it must not be removed with them.
        const std::string kept = m_Folder;
        SetStagingFolder(nullptr);
        m_Folder.clear();
        return "the file " + failed + " (" + reason + "), and the earlier files could not be put back: they are in " +
               kept;
      }
      return "the file " + failed + " (" + reason + "); the earlier files are untouched";
    }
  }
  // The new names are on disk too once the folder's entries are.
  if (!unlistable && fsync(lock.Get()) != 0 && errno != EINVAL)
  {
    return std::string("the output's folder could not be synced to disk: ") + std::strerror(errno);
  }
  for (const auto & move : moves)
  {
    if ((move.setAside && unlink(move.aside.c_str()) != 0) ||
        (!move.moved && unlink(move.staged.c_str()) != 0))
    {
      return Unremoved(std::strerror(errno));
    }
  }
  if (rmdir(m_Folder.c_str()) != 0)
  {
    return Unremoved(std::strerror(errno));
  }
  SetStagingFolder(nullptr);
  m_Folder.clear();
  return std::string();
}

std::string
StagedOutput::WithCause(const std::string & reason) const
{
  if (m_Folder.empty() || reason == NoSpace())
  {
    return reason;
  }
  // A full file system is why most writes stop short; the writers' own reasons
  // (sizes of what they left) do not say it.
  struct statvfs space;
  if (statvfs(m_Folder.c_str(), &space) != 0)
  {
    return reason;
  }
  const std::uint64_t blocks = geteuid() == 0 ? space.f_bfree : space.f_bavail;
  const std::uint64_t files = geteuid() == 0 ? space.f_ffree : space.f_favail;
  return blocks * space.f_frsize < (std::uint64_t{ 1 } << 20) || (space.f_files > 0 && files == 0) ? NoSpace() : reason;
}

std::string
UncompressedName(const std::string & fileName)
{
  std::string plain;
  if (EndsWith(fileName, ".mgz"))
  {
    plain = fileName.substr(0, fileName.size() - 1) + "h";
  }
  else if (EndsWith(fileName, ".gz") && BaseOf(fileName).size() > 3)
  {
    plain = fileName.substr(0, fileName.size() - 3);
  }
  else
  {
    return std::string();
  }
  // Only where the same format writes both names: the compressed file is then the
  // uncompressed one deflated as a whole.
  using Factory = itk::ImageIOFactory;
  const auto compressedIO = Factory::CreateImageIO(fileName.c_str(), Factory::FileModeEnum::WriteMode);
  const auto plainIO = Factory::CreateImageIO(plain.c_str(), Factory::FileModeEnum::WriteMode);
  if (compressedIO.IsNull() || plainIO.IsNull() ||
      std::string(compressedIO->GetNameOfClass()) != plainIO->GetNameOfClass())
  {
    return std::string();
  }
  return plain;
}

std::string
CompressWrittenFiles(const std::string & plainName)
{
  std::string reason;
  for (const auto & plain : OutputFiles(plainName, reason))
  {
    const std::string compressed = EndsWith(plain, ".mgh") ? plain.substr(0, plain.size() - 1) + "z" : plain + ".gz";
    reason = CompressFileInParallel(plain, compressed);
    if (reason.empty() && unlink(plain.c_str()) != 0)
    {
      reason = std::strerror(errno);
    }
    if (!reason.empty())
    {
      return reason;
    }
  }
  return reason;
}

std::string
StagedOutput::WriterFailure(const std::string & description) const
{
  std::string       text = InUserTerms(description);
  const std::string cause = WithCause(std::string());
  if (!cause.empty() && text.find(cause) == std::string::npos)
  {
    text += ": " + cause;
  }
  if (text.find(m_UserName) == std::string::npos)
  {
    // After the library's "ITK ERROR: Class(address): " lead, as the program's own reports put it.
    const auto lead = text.find("): ");
    text.insert(lead == std::string::npos ? 0 : lead + 3, "Cannot write the file " + m_UserName + ": ");
  }
  return text;
}

std::string
StagedOutput::InUserTerms(std::string text) const
{
  if (m_Folder.empty())
  {
    return text;
  }
  ReplaceAll(text, m_StagedName, m_UserName);
  const auto slash = m_UserName.find_last_of('/');
  ReplaceAll(text, m_Folder + "/", slash == std::string::npos ? std::string() : m_UserName.substr(0, slash + 1));
  return text;
}

std::string
StagedOutput::RemoveFolder()
{
  if (m_Folder.empty())
  {
    return std::string();
  }
  const StoppingSignalsHeld held;
  std::string               reason = RemoveFilesBut(m_Folder, {});
  if (rmdir(m_Folder.c_str()) != 0 && reason.empty())
  {
    reason = std::strerror(errno);
  }
  SetStagingFolder(nullptr);
  m_Folder.clear();
  return reason.empty() ? reason : Unremoved(reason);
}

namespace
{
long long
OpenHDF5Files()
{
  const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
  return count < 0 ? 0 : static_cast<long long>(count);
}

std::vector<std::int64_t>
OpenHDF5FileIds()
{
  std::vector<std::int64_t> ids;
  const ssize_t             count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
  if (count > 0)
  {
    std::vector<hid_t> found(static_cast<std::size_t>(count));
    const ssize_t      got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, found.size(), found.data());
    ids.assign(found.begin(), found.begin() + std::max<ssize_t>(got, 0));
  }
  return ids;
}

// Set once a close failed: exit then ends the process before the libraries' shutdown.
extern "C" void
EndBeforeLibraryShutdown(int status, void *)
{
  std::fflush(nullptr);
  _exit(status);
}
} // namespace

HDF5WriteWatch::HDF5WriteWatch()
{
  H5E_auto2_t printer = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &printer, &m_SavedPrinterData);
  m_SavedPrinter = reinterpret_cast<void *>(printer);
  // The library's error stacks run to pages; the write's failure is reported once, by name.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  m_CountBefore = OpenHDF5Files();
  m_FilesBefore = OpenHDF5FileIds();
}

HDF5WriteWatch::~HDF5WriteWatch()
{
  H5Eset_auto2(H5E_DEFAULT, reinterpret_cast<H5E_auto2_t>(m_SavedPrinter), m_SavedPrinterData);
}

std::string
HDF5WriteWatch::FlushOpenedFiles(const itk::ImageIOBase * io)
{
  // Only HDF5's own IO keeps its file open past the write; a file that another
  // writer failed to close must not be touched at all.
  std::string reason;
  if (io == nullptr || std::strcmp(io->GetNameOfClass(), "HDF5ImageIO") != 0 || OpenHDF5Files() <= m_CountBefore)
  {
    return reason;
  }
  for (const std::int64_t id : OpenHDF5FileIds())
  {
    if (std::find(m_FilesBefore.begin(), m_FilesBefore.end(), id) != m_FilesBefore.end() ||
        H5Fflush(id, H5F_SCOPE_GLOBAL) >= 0)
    {
      continue;
    }
    reason = "the image library could not write all of the file's data";
    void *      handle = nullptr;
    const hid_t access = H5Fget_access_plist(id);
    if (access >= 0 && H5Pget_driver(access) == H5FD_SEC2 && H5Fget_vfd_handle(id, access, &handle) >= 0 &&
        handle != nullptr)
    {
      const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (sink >= 0)
      {
        dup2(sink, *static_cast<int *>(handle));
        close(sink);
      }
    }
    if (access >= 0)
    {
      H5Pclose(access);
    }
  }
  return reason;
}

void
HDF5WriteWatch::CheckClosed() const
{
  static bool registered = false;
  if (!registered && OpenHDF5Files() > m_CountBefore)
  {
    registered = true;
    on_exit(EndBeforeLibraryShutdown, nullptr);
  }
}

} // namespace Quarn
