/*
 * Moves images between MGH files and ITK buffers, with file access going through a small zlib
 * wrapper that serves plain and gzip-compressed files alike. ReadImageInformation decodes and
 * checks the header, then sets sizes, component type and geometry on the base class. Read relies
 * on that state, so it has to come second; it opens the file afresh to fetch the voxels. Write
 * builds a header from the same base-class state and sends header and voxels in one pass. Both
 * directions flip axes with one RAS/LPS sign table.
 */
#include "itkMGHImageIO.h"

#include "itkByteSwapper.h"
#include "itk_zlib.h"
#include "itksys/SystemTools.hxx"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace itk
{
namespace
{
// Bytes 0 to 89 carry the fields decoded below; the remaining 194 are written as zero and skipped
// on reading.
constexpr std::size_t HeaderSize = 284;
// Limit of one zlib call: gzread and gzwrite take an unsigned count and return an int, so a large
// buffer has to be passed in pieces. The frame loops of Read and Write size their buffers by it
// too.
constexpr std::size_t ChunkSize = std::size_t{ 1 } << 20;

// Deflate cannot expand data by more than about 1032:1, so a gzip stream of n bytes
// holds at most this many times n; sizes beyond it cannot be in the file.
constexpr std::uint64_t MaximumInflateRatio = 1032;

// Voxel type codes as stored in the header. They belong to the file format and cannot be
// renumbered; a code not listed, such as 2, is refused by ReadImageInformation.
enum MGHType : std::int32_t
{
  MGH_UCHAR = 0,
  MGH_INT = 1,
  MGH_FLOAT = 3,
  MGH_SHORT = 4
};

// Header in host form. The defaults matter to Write, which does not set version or dof and leaves
// the size of a missing axis at 1.
struct MGHHeader
{
  std::int32_t               version{ 1 };
  std::array<std::int32_t, 4> size{ { 1, 1, 1, 1 } }; // width, height, depth, frames
  std::int32_t               type{ MGH_FLOAT };
  std::int32_t               dof{ 0 };
  std::int16_t               goodRAS{ 0 };
  std::array<float, 3>       spacing{ { 1, 1, 1 } };
  std::array<float, 9>       directionCosines{}; // x_r x_a x_s, y_r y_a y_s, z_r z_a z_s
  std::array<float, 3>       centerRAS{};
};

// Each byte is widened to 32 unsigned bits before its shift, since a byte of 0x80 or more shifted
// by 24 would not fit a signed int. Bytes 00 00 01 1C give 256 + 28 = 284 on any host.
std::uint32_t
GetBigEndian32(const unsigned char * p)
{
  return (std::uint32_t{ p[0] } << 24) | (std::uint32_t{ p[1] } << 16) | (std::uint32_t{ p[2] } << 8) |
         std::uint32_t{ p[3] };
}

void
PutBigEndian32(unsigned char * p, std::uint32_t v)
{
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The bits are copied with memcpy because reading an integer through a float pointer is undefined
// in C++. Bytes 3F 80 00 00 give 1.0.
float
GetBigEndianFloat(const unsigned char * p)
{
  const std::uint32_t bits = GetBigEndian32(p);
  float               value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

void
PutBigEndianFloat(unsigned char * p, float value)
{
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  PutBigEndian32(p, bits);
}

// Does no checking: values come out as stored, and ReadImageInformation judges them. The offsets
// are spelled out because the fields are packed: spacing starts at byte 30, right after the two
// bytes of goodRAS, where a struct would have padding.
MGHHeader
DecodeHeader(const unsigned char * b)
{
  MGHHeader h;
  h.version = static_cast<std::int32_t>(GetBigEndian32(b));
  for (unsigned int i = 0; i < 4; ++i)
  {
    h.size[i] = static_cast<std::int32_t>(GetBigEndian32(b + 4 + 4 * i));
  }
  h.type = static_cast<std::int32_t>(GetBigEndian32(b + 20));
  h.dof = static_cast<std::int32_t>(GetBigEndian32(b + 24));
  h.goodRAS = static_cast<std::int16_t>((b[28] << 8) | b[29]);
  for (unsigned int i = 0; i < 3; ++i)
  {
    h.spacing[i] = GetBigEndianFloat(b + 30 + 4 * i);
  }
  for (unsigned int i = 0; i < 9; ++i)
  {
    h.directionCosines[i] = GetBigEndianFloat(b + 42 + 4 * i);
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    h.centerRAS[i] = GetBigEndianFloat(b + 78 + 4 * i);
  }
  return h;
}

// Mirror of DecodeHeader; the offsets in the two must change together. The array starts zeroed,
// which fills the bytes after the last field.
std::array<unsigned char, HeaderSize>
EncodeHeader(const MGHHeader & h)
{
  std::array<unsigned char, HeaderSize> b{};
  PutBigEndian32(b.data(), static_cast<std::uint32_t>(h.version));
  for (unsigned int i = 0; i < 4; ++i)
  {
    PutBigEndian32(b.data() + 4 + 4 * i, static_cast<std::uint32_t>(h.size[i]));
  }
  PutBigEndian32(b.data() + 20, static_cast<std::uint32_t>(h.type));
  PutBigEndian32(b.data() + 24, static_cast<std::uint32_t>(h.dof));
  b[28] = static_cast<unsigned char>(static_cast<std::uint16_t>(h.goodRAS) >> 8);
  b[29] = static_cast<unsigned char>(h.goodRAS);
  for (unsigned int i = 0; i < 3; ++i)
  {
    PutBigEndianFloat(b.data() + 30 + 4 * i, h.spacing[i]);
  }
  for (unsigned int i = 0; i < 9; ++i)
  {
    PutBigEndianFloat(b.data() + 42 + 4 * i, h.directionCosines[i]);
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    PutBigEndianFloat(b.data() + 78 + 4 * i, h.centerRAS[i]);
  }
  return b;
}

// The comparison is case-sensitive and asks for at least one character before the extension, so a
// file called just ".mgz" does not match.
bool
HasExtension(const std::string & fileName, const char * extension)
{
  const std::size_t n = std::strlen(extension);
  return fileName.size() > n && fileName.compare(fileName.size() - n, n, extension) == 0;
}

bool
IsMGHFileName(const char * fileName)
{
  if (fileName == nullptr)
  {
    return false;
  }
  const std::string name(fileName);
  return HasExtension(name, ".mgh") || HasExtension(name, ".mgz");
}

/** Closes the zlib handle on every way out. Plain .mgh files pass through zlib unchanged. */
class GzipFile
{
public:
  // gzopen returns null on failure instead of throwing, so IsOpen has to be asked before the first
  // read or write.
  GzipFile(const std::string & fileName, const char * mode)
    : m_File(gzopen(fileName.c_str(), mode))
  {}
  ~GzipFile()
  {
    if (m_File != nullptr)
    {
      gzclose(m_File);
    }
  }
  GzipFile(const GzipFile &) = delete;
  GzipFile &
  operator=(const GzipFile &) = delete;

  bool
  IsOpen() const
  {
    return m_File != nullptr;
  }

  /** Reads up to n bytes; returns the number read, which is less than n at the end of the stream or on an error. */
  std::size_t
  Read(void * buffer, std::size_t n)
  {
    auto *      out = static_cast<unsigned char *>(buffer);
    std::size_t done = 0;
    while (done < n)
    {
      const auto want = static_cast<unsigned int>(std::min(n - done, ChunkSize));
      const int  got = gzread(m_File, out + done, want);
      // Zero means the end of the stream and a negative value an error; both show to the caller as
      // a short count.
      if (got <= 0)
      {
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

  // Writes all n bytes or returns false, in which case part of them may already be in the file.
  // True only means that zlib took the bytes; Close tells whether they were flushed.
  bool
  Write(const void * buffer, std::size_t n)
  {
    const auto * in = static_cast<const unsigned char *>(buffer);
    std::size_t  done = 0;
    while (done < n)
    {
      const auto want = static_cast<unsigned int>(std::min(n - done, ChunkSize));
      if (gzwrite(m_File, in + done, want) != static_cast<int>(want))
      {
        return false;
      }
      done += want;
    }
    return true;
  }

  /** True when the rest of a compressed stream (the optional tail) inflates to its
   * end: a stream cut after the voxels, or whose check sum fails, is damaged. */
  bool
  EndsCleanly()
  {
    unsigned char rest[1 << 14];
    int           got = 0;
    std::size_t   read = 0;
    // A tail is at most a few kB; past this much the rest is not looked at.
    while (read < (std::size_t{ 1 } << 26) && (got = gzread(m_File, rest, sizeof(rest))) > 0)
    {
      read += static_cast<std::size_t>(got);
    }
    // gzread hands out what it could inflate before a cut, so a stream that ends early can show
    // only in the error state kept by zlib.
    int error = Z_OK;
    gzerror(m_File, &error);
    return got >= 0 && error == Z_OK;
  }

  // True when zlib passes the file through as it is. Such a file has no gzip check sum, so Read
  // skips EndsCleanly for it.
  bool
  IsDirect()
  {
    return gzdirect(m_File) != 0;
  }

  /** Closes the file, reporting whether everything buffered reached it. */
  bool
  Close()
  {
    const int status = gzclose(m_File);
    // Keeps the destructor from closing the handle a second time.
    m_File = nullptr;
    return status == Z_OK;
  }

private:
  gzFile m_File;
};

/** Product of the factors, or false when it does not fit in 64 bits. */
bool
CheckedProduct(std::initializer_list<std::uint64_t> factors, std::uint64_t & product)
{
  product = 1;
  for (const std::uint64_t f : factors)
  {
    // On overflow product holds a wrapped value, which the caller must not use.
    if (__builtin_mul_overflow(product, f, &product))
    {
      return false;
    }
  }
  return true;
}

/** Turns big-endian elements into host order, or back (the same reversal). */
void
SwapBigEndian(unsigned char * data, std::size_t count, std::size_t elementSize)
{
  if (ByteSwapper<int>::SystemIsBigEndian() || elementSize == 1)
  {
    return;
  }
  for (std::size_t i = 0; i < count; ++i)
  {
    std::reverse(data + i * elementSize, data + (i + 1) * elementSize);
  }
}

// The direction cosine matrix of ITK's images is in LPS; MGH's is in RAS.
constexpr double LPSFromRAS[3] = { -1.0, -1.0, 1.0 };
} // namespace

// Three dimensions are a starting value; ReadImageInformation lowers it to 2 for a plane.
MGHImageIO::MGHImageIO()
{
  this->SetNumberOfDimensions(3);
  this->SetByteOrderToBigEndian();
  this->AddSupportedReadExtension(".mgh");
  this->AddSupportedReadExtension(".mgz");
  this->AddSupportedWriteExtension(".mgh");
  this->AddSupportedWriteExtension(".mgz");
}

// The name is tested first, so files with other extensions are not opened. The first four bytes
// must then decode to version 1; a file too short for that is declined without an exception.
bool
MGHImageIO::CanReadFile(const char * fileName)
{
  if (!IsMGHFileName(fileName))
  {
    return false;
  }
  GzipFile file(fileName, "rb");
  if (!file.IsOpen())
  {
    return false;
  }
  unsigned char version[4];
  return file.Read(version, sizeof(version)) == sizeof(version) && GetBigEndian32(version) == 1;
}

void
MGHImageIO::ReadImageInformation()
{
  GzipFile file(m_FileName, "rb");
  if (!file.IsOpen())
  {
    itkExceptionMacro("Cannot open " << m_FileName << " for reading");
  }
  unsigned char bytes[HeaderSize];
  if (file.Read(bytes, HeaderSize) != HeaderSize)
  {
    itkExceptionMacro("The MGH header of " << m_FileName << " is truncated");
  }
  const MGHHeader header = DecodeHeader(bytes);
  if (header.version != 1)
  {
    itkExceptionMacro("Unsupported MGH version " << header.version << " in " << m_FileName);
  }
  // Zero and negative sizes are refused before the casts to unsigned 64 bits below, where -1 would
  // become a huge factor.
  for (const std::int32_t s : header.size)
  {
    if (s <= 0)
    {
      itkExceptionMacro("Invalid MGH sizes " << header.size[0] << " x " << header.size[1] << " x " << header.size[2]
                                             << " with " << header.size[3] << " frames in " << m_FileName);
    }
  }

  IOComponentEnum component;
  switch (header.type)
  {
    case MGH_UCHAR:
      component = IOComponentEnum::UCHAR;
      break;
    case MGH_INT:
      component = IOComponentEnum::INT;
      break;
    case MGH_FLOAT:
      component = IOComponentEnum::FLOAT;
      break;
    case MGH_SHORT:
      component = IOComponentEnum::SHORT;
      break;
    default:
      itkExceptionMacro("Unknown MGH voxel type " << header.type << " in " << m_FileName);
  }
  // Has to precede the size check, which multiplies by GetComponentSize.
  this->SetComponentType(component);

  // Check what the header claims against what the file can hold before the
  // reader allocates a buffer of that size.
  std::uint64_t dataBytes;
  // The upper limit leaves room for the header, so dataBytes + HeaderSize cannot wrap in the
  // comparison further down.
  if (!CheckedProduct({ std::uint64_t(header.size[0]),
                        std::uint64_t(header.size[1]),
                        std::uint64_t(header.size[2]),
                        std::uint64_t(header.size[3]),
                        std::uint64_t(this->GetComponentSize()) },
                      dataBytes) ||
      dataBytes > std::numeric_limits<std::size_t>::max() - HeaderSize)
  {
    itkExceptionMacro("The MGH sizes of " << m_FileName << " overflow");
  }
  const auto fileBytes = static_cast<std::uint64_t>(itksys::SystemTools::FileLength(m_FileName));
  const bool direct = file.IsDirect();
  // A plain file holds no more than its length, a compressed one at most 1032 times that, capped
  // where the product would overflow. For 1000 compressed bytes the bound is 1,032,000, so a
  // header claiming 100 x 100 x 100 floats, 4,000,000 bytes, is refused.
  const std::uint64_t available =
    direct ? fileBytes : (fileBytes > std::numeric_limits<std::uint64_t>::max() / MaximumInflateRatio
                            ? std::numeric_limits<std::uint64_t>::max()
                            : fileBytes * MaximumInflateRatio);
  if (dataBytes + HeaderSize > available)
  {
    itkExceptionMacro("The MGH header of " << m_FileName << " claims " << dataBytes
                                           << " bytes of voxels, more than the file holds");
  }

  this->SetNumberOfComponents(static_cast<unsigned int>(header.size[3]));
  this->SetPixelType(header.size[3] > 1 ? IOPixelEnum::VECTOR : IOPixelEnum::SCALAR);

  double spacing[3] = { 1.0, 1.0, 1.0 };
  // These axes hold when goodRAS is not positive: x runs to the left, y to inferior and z to
  // anterior, with unit spacing and centre 0. The geometry stored in the file is then ignored.
  double columns[3][3] = { { -1.0, 0.0, 0.0 }, { 0.0, 0.0, -1.0 }, { 0.0, 1.0, 0.0 } }; // columns[axis][ras]
  double center[3] = { 0.0, 0.0, 0.0 };
  if (header.goodRAS > 0)
  {
    for (unsigned int i = 0; i < 3; ++i)
    {
      spacing[i] = header.spacing[i];
      center[i] = header.centerRAS[i];
      for (unsigned int r = 0; r < 3; ++r)
      {
        columns[i][r] = header.directionCosines[3 * i + r];
      }
    }
    for (unsigned int i = 0; i < 3; ++i)
    {
      // Written as !(spacing > 0.0) so that NaN fails too. An infinite or NaN cosine makes the sum
      // non-finite, so one call covers all three.
      if (!(spacing[i] > 0.0) || !std::isfinite(spacing[i]) || !std::isfinite(center[i]) ||
          !std::isfinite(columns[i][0] + columns[i][1] + columns[i][2]))
      {
        itkExceptionMacro("Invalid MGH geometry in " << m_FileName);
      }
    }
  }

  // The centre is the RAS position of the continuous index size/2; the origin is index 0.
  double origin[3];
  double axes[3][3]; // axes[axis][lps]
  for (unsigned int r = 0; r < 3; ++r)
  {
    // Steps back from the centre by half the extent along each axis, in RAS, and flips the result.
    // With the default axes, sizes of 256 and spacing 1, R, A and S come to 128, -128 and 128, so
    // the LPS origin is (-128, 128, 128).
    double first = center[r];
    for (unsigned int i = 0; i < 3; ++i)
    {
      first -= columns[i][r] * spacing[i] * (header.size[i] / 2.0);
      axes[i][r] = LPSFromRAS[r] * columns[i][r];
    }
    origin[r] = LPSFromRAS[r] * first;
  }

  // A single slice lying in the plane z = 0 with the z axis untouched is what a 2-D
  // image writes; it reads as 2-D, since ITK drops the direction of an image read
  // with fewer dimensions than its file.
  const bool plane = header.size[2] == 1 && origin[2] == 0.0 && axes[0][2] == 0.0 && axes[1][2] == 0.0 &&
                     axes[2][0] == 0.0 && axes[2][1] == 0.0 && axes[2][2] == 1.0 && spacing[2] == 1.0;
  // The equality tests hold for a 2-D image from Write: its stored z centre is 0.5, half of one
  // slice of spacing 1, and the loop above takes it back to exactly 0.
  const unsigned int dimensions = plane ? 2 : 3;
  // Comes before the setters below because it sizes the base class's per-axis arrays.
  this->SetNumberOfDimensions(dimensions);
  for (unsigned int i = 0; i < dimensions; ++i)
  {
    this->SetDimensions(i, static_cast<SizeValueType>(header.size[i]));
    this->SetSpacing(i, spacing[i]);
    this->SetOrigin(i, origin[i]);
    // For a plane each axis is cut to two entries; the dropped z entry is 0 by the test above.
    this->SetDirection(i, std::vector<double>(axes[i], axes[i] + dimensions));
  }
}

// Needs the component type, component count and dimensions set by ReadImageInformation, and a
// buffer of voxels * frames * componentSize bytes. The header is read again only to move past it,
// since a newly opened file starts at byte 0.
void
MGHImageIO::Read(void * buffer)
{
  GzipFile file(m_FileName, "rb");
  unsigned char header[HeaderSize];
  if (!file.IsOpen() || file.Read(header, HeaderSize) != HeaderSize)
  {
    itkExceptionMacro("Cannot read the MGH header of " << m_FileName);
  }

  const std::size_t frames = this->GetNumberOfComponents();
  const std::size_t componentSize = this->GetComponentSize();
  const std::size_t voxels = this->GetImageSizeInPixels();
  auto *            out = static_cast<unsigned char *>(buffer);
  // One frame needs no reordering, so the voxels go straight into the caller's buffer and are
  // swapped in place.
  if (frames == 1)
  {
    if (file.Read(out, voxels * componentSize) != voxels * componentSize)
    {
      itkExceptionMacro("The voxels of " << m_FileName << " are truncated");
    }
    SwapBigEndian(out, voxels, componentSize);
    // The gzip check sum sits at the end of the stream, so zlib verifies it only once the tail has
    // been read as well.
    if (!file.IsDirect() && !file.EndsCleanly())
    {
      itkExceptionMacro("The voxels of " << m_FileName << " are truncated");
    }
    return;
  }

  // Frames are stored one after another; ITK interleaves them voxel by voxel.
  const std::size_t          chunkVoxels = std::max<std::size_t>(1, ChunkSize / componentSize);
  // Holds one chunk, or the whole frame if that is smaller. For 4-byte voxels a full chunk is
  // 262,144 voxels.
  std::vector<unsigned char> chunk(std::min(voxels, chunkVoxels) * componentSize);
  for (std::size_t f = 0; f < frames; ++f)
  {
    for (std::size_t first = 0; first < voxels; first += chunkVoxels)
    {
      const std::size_t count = std::min(chunkVoxels, voxels - first);
      if (file.Read(chunk.data(), count * componentSize) != count * componentSize)
      {
        itkExceptionMacro("The voxels of " << m_FileName << " are truncated");
      }
      SwapBigEndian(chunk.data(), count, componentSize);
      for (std::size_t v = 0; v < count; ++v)
      {
        // Places component f of voxel first + v. With 3 frames of floats, voxel 5 of frame 1 lands
        // at byte (5 * 3 + 1) * 4 = 64.
        std::memcpy(out + ((first + v) * frames + f) * componentSize, chunk.data() + v * componentSize, componentSize);
      }
    }
  }
  if (!file.IsDirect() && !file.EndsCleanly())
  {
    itkExceptionMacro("The voxels of " << m_FileName << " are truncated");
  }
}

bool
MGHImageIO::CanWriteFile(const char * fileName)
{
  return IsMGHFileName(fileName);
}

// The checks of dimension, type and sizes all come before the file is opened, so an image the
// format cannot hold leaves an existing file untouched.
void
MGHImageIO::Write(const void * buffer)
{
  const unsigned int dimensions = this->GetNumberOfDimensions();
  if (!this->SupportsDimension(dimensions))
  {
    itkExceptionMacro("MGH cannot store an image of " << dimensions << " dimensions");
  }

  MGHHeader header;
  switch (this->GetComponentType())
  {
    case IOComponentEnum::UCHAR:
      header.type = MGH_UCHAR;
      break;
    case IOComponentEnum::INT:
      header.type = MGH_INT;
      break;
    case IOComponentEnum::FLOAT:
      header.type = MGH_FLOAT;
      break;
    case IOComponentEnum::SHORT:
      header.type = MGH_SHORT;
      break;
    default:
      itkExceptionMacro("MGH cannot store pixels of component type "
                        << ImageIOBase::GetComponentTypeAsString(this->GetComponentType()));
  }

  double spacing[3] = { 1.0, 1.0, 1.0 };
  // Axes the image lacks keep these unit values, so a 2-D image is stored as one slice that
  // ReadImageInformation recognises as a plane.
  double columns[3][3] = { { 1.0, 0.0, 0.0 }, { 0.0, 1.0, 0.0 }, { 0.0, 0.0, 1.0 } }; // LPS until flipped below
  double first[3] = { 0.0, 0.0, 0.0 };
  for (unsigned int i = 0; i < dimensions; ++i)
  {
    const SizeValueType size = this->GetDimensions(i);
    // The header stores sizes as signed 32-bit numbers, and a reader refuses zero.
    if (size == 0 || size > static_cast<SizeValueType>(std::numeric_limits<std::int32_t>::max()))
    {
      itkExceptionMacro("MGH cannot store a size of " << size);
    }
    header.size[i] = static_cast<std::int32_t>(size);
    spacing[i] = this->GetSpacing(i);
    first[i] = this->GetOrigin(i);
    const std::vector<double> axis = this->GetDirection(i);
    for (unsigned int r = 0; r < dimensions; ++r)
    {
      columns[i][r] = axis[r];
    }
  }
  const unsigned int frames = this->GetNumberOfComponents();
  if (frames == 0 || frames > static_cast<unsigned int>(std::numeric_limits<std::int32_t>::max()))
  {
    itkExceptionMacro("MGH cannot store " << frames << " components");
  }
  header.size[3] = static_cast<std::int32_t>(frames);

  // Marks the geometry as present; with 0 here ReadImageInformation would fall back to its default
  // axes.
  header.goodRAS = 1;
  for (unsigned int r = 0; r < 3; ++r)
  {
    // Inverse of the origin computation in ReadImageInformation, so header.size must be filled by
    // now. For an L origin of -128, size 256, spacing 1 and the unit x axis, the R centre is 128 -
    // 128 = 0.
    double center = LPSFromRAS[r] * first[r];
    for (unsigned int i = 0; i < 3; ++i)
    {
      center += LPSFromRAS[r] * columns[i][r] * spacing[i] * (header.size[i] / 2.0);
    }
    header.centerRAS[r] = static_cast<float>(center);
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    header.spacing[i] = static_cast<float>(spacing[i]);
    for (unsigned int r = 0; r < 3; ++r)
    {
      header.directionCosines[3 * i + r] = static_cast<float>(LPSFromRAS[r] * columns[i][r]);
    }
  }

  // The name alone picks the form: "wb6" compresses at level 6, while "T" makes zlib write the
  // bytes as they are.
  GzipFile file(m_FileName, HasExtension(m_FileName, ".mgz") ? "wb6" : "wbT");
  if (!file.IsOpen())
  {
    itkExceptionMacro("Cannot open " << m_FileName << " for writing");
  }
  const auto headerBytes = EncodeHeader(header);
  bool       written = file.Write(headerBytes.data(), headerBytes.size());

  const std::size_t          componentSize = this->GetComponentSize();
  const std::size_t          voxels = this->GetImageSizeInPixels();
  const std::size_t          chunkVoxels = std::max<std::size_t>(1, ChunkSize / componentSize);
  std::vector<unsigned char> chunk(std::min(voxels, chunkVoxels) * componentSize);
  const auto *               in = static_cast<const unsigned char *>(buffer);
  // The first failed write clears the flag, which ends both loops.
  for (std::size_t f = 0; written && f < frames; ++f)
  {
    for (std::size_t begin = 0; written && begin < voxels; begin += chunkVoxels)
    {
      const std::size_t count = std::min(chunkVoxels, voxels - begin);
      for (std::size_t v = 0; v < count; ++v)
      {
        std::memcpy(chunk.data() + v * componentSize, in + ((begin + v) * frames + f) * componentSize, componentSize);
      }
      // Swaps the copy in the chunk, as the caller's pixels are const and must stay in host order.
      SwapBigEndian(chunk.data(), count, componentSize);
      written = file.Write(chunk.data(), count * componentSize);
    }
  }
  // Close stands first so that it runs even after a failed write. It flushes what zlib still
  // buffers, so a full disk may show only here.
  if (!file.Close() || !written)
  {
    itkExceptionMacro("Cannot write " << m_FileName);
  }
}
} // end namespace itk
