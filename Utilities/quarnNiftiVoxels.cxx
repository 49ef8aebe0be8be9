#include "quarnNiftiVoxels.h"

#include "itkByteSwapper.h"
#include "itk_zlib.h"
#include "nifti1.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <unistd.h>

namespace Quarn
{

bool
DecodeNifti1Header(const unsigned char * bytes, Nifti1Fields & fields)
{
  const auto word = [&](int at, int size, bool bigEndian) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i)
    {
      value = (value << 8) | bytes[bigEndian ? at + i : at + size - 1 - i];
    }
    return value;
  };
  if (word(0, 4, true) == 348)
  {
    fields.bigEndian = true;
  }
  else if (word(0, 4, false) == 348)
  {
    fields.bigEndian = false;
  }
  else
  {
    return false;
  }
  const auto real = [&](int at) {
    const std::uint32_t bits = word(at, 4, fields.bigEndian);
    float               value = 0.0f;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  };
  for (int d = 0; d < 8; ++d)
  {
    fields.dim[d] = static_cast<std::int16_t>(word(40 + 2 * d, 2, fields.bigEndian));
  }
  fields.datatype = static_cast<std::int16_t>(word(70, 2, fields.bigEndian));
  fields.voxOffset = real(108);
  fields.sclSlope = real(112);
  fields.sclInter = real(116);
  fields.singleFile = std::memcmp(bytes + 344, "n+1", 4) == 0;
  return true;
}

bool
ReadNifti1Header(const std::string & fileName, Nifti1Fields & fields)
{
  gzFile file = gzopen(fileName.c_str(), "rbe");
  if (file == nullptr)
  {
    return false;
  }
  unsigned char header[348];
  const int     got = gzread(file, header, sizeof(header));
  gzclose(file);
  return got == static_cast<int>(sizeof(header)) && DecodeNifti1Header(header, fields);
}

namespace
{
struct StoredType
{
  std::int16_t         datatype;
  itk::IOComponentEnum component;
  unsigned int         bytes;
  bool                 integer;
  bool                 isSigned;
};

constexpr StoredType kStoredTypes[] = {
  { DT_INT8, itk::IOComponentEnum::CHAR, 1, true, true },
  { DT_UINT8, itk::IOComponentEnum::UCHAR, 1, true, false },
  { DT_INT16, itk::IOComponentEnum::SHORT, 2, true, true },
  { DT_UINT16, itk::IOComponentEnum::USHORT, 2, true, false },
  { DT_INT32, itk::IOComponentEnum::INT, 4, true, true },
  { DT_UINT32, itk::IOComponentEnum::UINT, 4, true, false },
  { DT_INT64, itk::IOComponentEnum::LONGLONG, 8, true, true },
  { DT_UINT64, itk::IOComponentEnum::ULONGLONG, 8, true, false },
  { DT_FLOAT32, itk::IOComponentEnum::FLOAT, 4, false, true },
  { DT_FLOAT64, itk::IOComponentEnum::DOUBLE, 8, false, true },
};

/** Whether the IO object's component type is the stored type, whatever name of the two
 * 8-byte integers it uses. */
bool
SameComponent(const itk::ImageIOBase & io, const StoredType & stored)
{
  using C = itk::IOComponentEnum;
  const C    type = io.GetComponentType();
  const bool integer = type != C::FLOAT && type != C::DOUBLE;
  const bool isSigned = type == C::CHAR || type == C::SHORT || type == C::INT || type == C::LONG ||
                        type == C::LONGLONG || type == C::FLOAT || type == C::DOUBLE;
  return io.GetComponentSize() == stored.bytes && integer == stored.integer && isSigned == stored.isSigned;
}

// Large reads, each converted while it is still in the cache.
constexpr std::size_t kChunkBytes = std::size_t{ 1 } << 20;
constexpr std::size_t kReadThreads = 4;

std::string
OpenForReading(const std::string & fileName, int & fd)
{
  fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? std::string("it cannot be opened: ") + std::strerror(errno) : std::string();
}

/** Reads bytes at an offset of an open file; why that failed, or empty. */
std::string
ReadFileBytes(int fd, unsigned char * target, std::size_t bytes, std::uint64_t offset)
{
  while (bytes > 0)
  {
    const ssize_t got = pread(fd, target, bytes, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR)
    {
      continue;
    }
    if (got < 0)
    {
      return std::string("its data could not be read: ") + std::strerror(errno);
    }
    if (got == 0)
    {
      return "its data ends before the image does";
    }
    target += got;
    bytes -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return std::string();
}

bool
EndsWith(const std::string & text, const std::string & suffix)
{
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

bool
PlainNiftiStorage(const std::string & fileName, const itk::ImageIOBase & io, NiftiStorage & storage)
{
  // The NIfTI library inflates a file whose name ends in .gz, and reads others as they are.
  const bool compressed = EndsWith(fileName, ".nii.gz");
  if (std::string(io.GetNameOfClass()) != "NiftiImageIO" || !(compressed || EndsWith(fileName, ".nii")) ||
      io.GetNumberOfComponents() != 1 || io.GetPixelType() != itk::IOPixelEnum::SCALAR)
  {
    return false;
  }
  Nifti1Fields fields;
  if (!ReadNifti1Header(fileName, fields) || !fields.singleFile)
  {
    return false;
  }
  // The NIfTI library takes its byte order from dim[0]: both must agree.
  if (fields.dim[0] < 1 || fields.dim[0] > 7)
  {
    return false;
  }
  const StoredType * stored = nullptr;
  for (const auto & type : kStoredTypes)
  {
    stored = type.datatype == fields.datatype ? &type : stored;
  }
  const float offset = fields.voxOffset;
  if (stored == nullptr || !(offset >= 352.0f && offset < 1e15f) || offset != std::floor(offset))
  {
    return false;
  }
  // The IO object must see the voxels the header lays out, all of them of one value.
  std::uint64_t voxels = 1;
  for (int d = 1; d <= fields.dim[0]; ++d)
  {
    if (fields.dim[d] < 1)
    {
      return false;
    }
    voxels *= static_cast<std::uint64_t>(fields.dim[d]);
  }
  const unsigned int dimensions = io.GetNumberOfDimensions();
  if (dimensions > static_cast<unsigned int>(fields.dim[0]))
  {
    return false;
  }
  std::uint64_t declared = 1;
  for (unsigned int d = 0; d < dimensions; ++d)
  {
    if (io.GetDimensions(d) != static_cast<itk::SizeValueType>(fields.dim[d + 1]))
    {
      return false;
    }
    declared *= io.GetDimensions(d);
  }
  if (declared != voxels)
  {
    return false;
  }
  // The NIfTI library takes non-finite fields as 0, ITK's NIfTI reader a slope of 0 as 1;
  // it scales (in float for integers) unless the pair is then the identity.
  const double epsilon = std::numeric_limits<double>::epsilon();
  double       slope = std::isfinite(fields.sclSlope) ? fields.sclSlope : 0.0;
  slope = std::abs(slope) > epsilon ? slope : 1.0;
  const double intercept = std::isfinite(fields.sclInter) ? fields.sclInter : 0.0;
  const bool   scaled = std::abs(slope - 1.0) > epsilon || std::abs(intercept) > epsilon;
  const auto component = io.GetComponentType();
  if (scaled ? component != itk::IOComponentEnum::FLOAT && component != itk::IOComponentEnum::DOUBLE
             : !SameComponent(io, *stored))
  {
    return false;
  }
  storage.offset = static_cast<std::uint64_t>(offset);
  storage.stored = stored->component;
  storage.valueBytes = stored->bytes;
  storage.swap = fields.bigEndian != (itk::ByteSwapper<std::uint16_t>::SystemIsBigEndian());
  storage.scaledIn = scaled ? component : itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
  storage.slope = slope;
  storage.intercept = intercept;
  storage.compressed = compressed;
  return true;
}

bool
SoundNiftiStorage(NiftiStorage & storage)
{
  const StoredType * stored = nullptr;
  for (const auto & type : kStoredTypes)
  {
    stored = type.component == storage.stored ? &type : stored;
  }
  using C = itk::IOComponentEnum;
  const C scale = storage.scaledIn;
  if (stored == nullptr || storage.compressed || storage.offset < 352 || storage.offset >= (std::uint64_t{ 1 } << 50) ||
      !(scale == C::UNKNOWNCOMPONENTTYPE || scale == C::FLOAT || scale == C::DOUBLE) ||
      !std::isfinite(storage.slope) || !std::isfinite(storage.intercept))
  {
    return false;
  }
  storage.valueBytes = stored->bytes;
  return true;
}

std::string
ReadNiftiChunks(const std::string & fileName, const NiftiStorage & storage, void * buffer, std::size_t count,
                std::size_t pixelBytes, NiftiConvert convert)
{
  const std::size_t chunkValues = kChunkBytes / storage.valueBytes;
  const std::size_t chunks = (count + chunkValues - 1) / chunkValues;
  // Values as large as the pixels are read into the buffer and converted in place;
  // others pass through a chunk of their own.
  const bool               inPlace = storage.valueBytes == pixelBytes;
  auto *                   pixels = static_cast<unsigned char *>(buffer);
  std::atomic<std::size_t> next{ 0 };
  std::mutex               failure;
  std::string              reason;
  const std::size_t        workers = std::max<std::size_t>(1, std::min(kReadThreads, chunks));
  // Allocated here: a thread that failed to allocate could only end the process.
  std::vector<std::vector<unsigned char>> bounces(workers, std::vector<unsigned char>(inPlace ? 0 : kChunkBytes));
  int                                     fd = -1;
  const std::string                       unopened = OpenForReading(fileName, fd);
  if (!unopened.empty())
  {
    return unopened;
  }
  const auto work = [&](std::vector<unsigned char> & bounce) {
    for (std::size_t chunk = next++; chunk < chunks; chunk = next++)
    {
      const std::size_t first = chunk * chunkValues;
      const std::size_t n = std::min(chunkValues, count - first);
      unsigned char *   raw = inPlace ? pixels + first * pixelBytes : bounce.data();
      const std::string failed =
        ReadFileBytes(fd, raw, n * storage.valueBytes, storage.offset + first * storage.valueBytes);
      if (!failed.empty())
      {
        const std::lock_guard<std::mutex> lock(failure);
        reason = reason.empty() ? failed : reason;
        next = chunks;
        return;
      }
      convert(raw, pixels + first * pixelBytes, n, storage);
    }
  };
  // One thread copies from the page cache at about half the rate of a few; threads that
  // cannot be made leave the work to the others.
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < workers; ++t)
  {
    try
    {
      helpers.emplace_back(work, std::ref(bounces[t]));
    }
    catch (const std::system_error &)
    {
      break;
    }
  }
  work(bounces[0]);
  for (auto & helper : helpers)
  {
    helper.join();
  }
  close(fd);
  return reason;
}

namespace
{
// zlib's read buffer: a few hundred reads for a 256^3 float image.
constexpr unsigned kGzipBufferBytes = 1u << 17;

/** Why the stream stopped: ended when it came to its end, cut when the file ends inside
 * a member, or the error zlib met. */
std::string
StreamStop(gzFile file, const char * ended, const char * cut)
{
  const int readErrno = errno;
  int       error = Z_OK;
  gzerror(file, &error);
  switch (error)
  {
    case Z_OK:
      return ended;
    case Z_BUF_ERROR:
      return cut;
    case Z_ERRNO:
      return std::string("its data could not be read: ") + std::strerror(readErrno);
    case Z_MEM_ERROR:
      return std::strerror(ENOMEM);
    default: // bad data, a bad check sum or length
      return "its compressed data does not inflate";
  }
}

/** Inflates the next bytes of the stream into target; why that failed, or empty. */
std::string
InflateBytes(gzFile file, unsigned char * target, std::size_t bytes)
{
  const int got = gzread(file, target, static_cast<unsigned>(bytes));
  const char * const early = "its data ends before the image does";
  return got >= 0 && static_cast<std::size_t>(got) == bytes ? std::string() : StreamStop(file, early, early);
}
} // namespace

std::string
InflateNiftiChunks(const std::string & fileName, const NiftiStorage & storage, void * buffer, std::size_t count,
                   std::size_t pixelBytes, NiftiConvert convert)
{
  const std::size_t          chunkValues = kChunkBytes / storage.valueBytes;
  const bool                 inPlace = storage.valueBytes == pixelBytes;
  auto *                     pixels = static_cast<unsigned char *>(buffer);
  std::vector<unsigned char> bounce(inPlace ? 0 : kChunkBytes);
  gzFile                     file = gzopen(fileName.c_str(), "rbe");
  if (file == nullptr)
  {
    return std::string("it cannot be opened: ") + std::strerror(errno);
  }
  gzbuffer(file, kGzipBufferBytes);
  // A seek forward inflates up to the offset at the first read.
  std::string reason = gzseek(file, static_cast<z_off_t>(storage.offset), SEEK_SET) < 0
                         ? "its data ends before the image does"
                         : std::string();
  for (std::size_t first = 0; reason.empty() && first < count; first += chunkValues)
  {
    const std::size_t n = std::min(chunkValues, count - first);
    unsigned char *   raw = inPlace ? pixels + first * pixelBytes : bounce.data();
    reason = InflateBytes(file, raw, n * storage.valueBytes);
    if (reason.empty())
    {
      convert(raw, pixels + first * pixelBytes, n, storage);
    }
  }
  // When the data ends its stream, zlib checks the last member's check sum and length
  // only on a read past it.
  unsigned char past = 0;
  if (reason.empty() && gzread(file, &past, 1) <= 0)
  {
    reason = StreamStop(file, "", "the file's compressed data is incomplete");
  }
  gzclose(file);
  return reason;
}

} // namespace Quarn
