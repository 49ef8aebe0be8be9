#ifndef quarnNiftiVoxels_h
#define quarnNiftiVoxels_h

#include "itkImageIOBase.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace Quarn
{

/** The fields of a NIfTI-1 header that place and convert its voxels, in the byte
 * order its sizeof_hdr field gives. */
struct Nifti1Fields
{
  bool         bigEndian{ false };
  std::int16_t dim[8]{};
  std::int16_t datatype{ 0 };
  float        voxOffset{ 0.0f };
  float        sclSlope{ 0.0f };
  float        sclInter{ 0.0f };
  bool         singleFile{ false }; // magic "n+1"
};

/** Decodes the first 348 bytes of a file; false when they are not a NIfTI-1 header. */
bool
DecodeNifti1Header(const unsigned char * bytes, Nifti1Fields & fields);

/** Reads and decodes the header of a NIfTI-1 file, plain or gzip-compressed (through
 * zlib, which takes plain bytes as they are); false when there is none. */
bool
ReadNifti1Header(const std::string & fileName, Nifti1Fields & fields);

/** How the values of a plain NIfTI file (or of one gzip-compressed whole) are stored and become the pixels ITK's
 * reader gives: the stored value, byte swapped, non-finite floats taken as 0 (as the
 * NIfTI library does), scaled in the IO object's component type when the header
 * scales, then cast to the pixel type. */
struct NiftiStorage
{
  std::uint64_t        offset{ 0 };
  itk::IOComponentEnum stored{ itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE };
  unsigned int         valueBytes{ 0 };
  bool                 swap{ false };
  itk::IOComponentEnum scaledIn{ itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE }; // unknown when not scaled
  double               slope{ 1.0 };
  double               intercept{ 0.0 };
  bool                 compressed{ false }; // a .nii.gz file: its stream is inflated in order
};

/** True, filling storage, when the voxels of the file the NIfTI IO object has read the
 * information of can be read by ReadNiftiVoxels: a single .nii file, or one compressed
 * whole as .nii.gz, of scalars of a converted type whose header agrees with what the IO object declares.
 * Every other file is left to ITK's reader. */
bool
PlainNiftiStorage(const std::string & fileName, const itk::ImageIOBase & io, NiftiStorage & storage);

/** True, completing its value size, when storage (as another process sent it) is one
 * PlainNiftiStorage can give for an uncompressed file. */
bool
SoundNiftiStorage(NiftiStorage & storage);

/** Converts n stored values into pixels of the type the reader was made for. */
using NiftiConvert = void (*)(const unsigned char * raw, void * out, std::size_t n, const NiftiStorage & storage);

/** Reads the first count values of a plain NIfTI file into the buffer of count pixels of
 * pixelBytes each, chunk by chunk in a few threads, each chunk converted as soon as it
 * is read. Returns why the data could not be read; empty on success. */
std::string
ReadNiftiChunks(const std::string & fileName, const NiftiStorage & storage, void * buffer, std::size_t count,
                std::size_t pixelBytes, NiftiConvert convert);

/** As ReadNiftiChunks for a compressed file: its stream (one gzip member or several
 * after one another) inflated in one thread, chunk by chunk into the buffer, each chunk
 * converted as soon as it is inflated. */
std::string
InflateNiftiChunks(const std::string & fileName, const NiftiStorage & storage, void * buffer, std::size_t count,
                   std::size_t pixelBytes, NiftiConvert convert);

namespace NiftiDetail
{
template <typename T>
inline T
Load(const unsigned char * at, bool swap)
{
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, at, sizeof(T));
  if (swap)
  {
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
    {
      std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    }
  }
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <typename TScale, typename TStored, typename TPixel>
void
ScaleValues(const unsigned char * raw, TPixel * out, std::size_t n, const NiftiStorage & storage)
{
  for (std::size_t i = 0; i < n; ++i)
  {
    TStored value = Load<TStored>(raw + i * sizeof(TStored), storage.swap);
    if constexpr (std::is_floating_point_v<TStored>)
    {
      value = std::isfinite(value) ? value : TStored{ 0 };
    }
    // As ITK: cast to its component type first, then scaled in double.
    double scaled = static_cast<double>(static_cast<TScale>(value)) * storage.slope;
    scaled += storage.intercept;
    out[i] = static_cast<TPixel>(static_cast<TScale>(scaled));
  }
}

// raw and out may be the same memory when the stored and pixel sizes agree: each
// value is loaded before its pixel is stored.
template <typename TStored, typename TPixel>
void
ConvertValues(const unsigned char * raw, TPixel * out, std::size_t n, const NiftiStorage & storage)
{
  if (storage.scaledIn == itk::IOComponentEnum::FLOAT)
  {
    ScaleValues<float, TStored>(raw, out, n, storage);
  }
  else if (storage.scaledIn == itk::IOComponentEnum::DOUBLE)
  {
    ScaleValues<double, TStored>(raw, out, n, storage);
  }
  else if (std::is_same_v<TStored, TPixel> && !storage.swap && static_cast<const void *>(raw) == out)
  {
    if constexpr (std::is_floating_point_v<TStored>)
    {
      for (std::size_t i = 0; i < n; ++i)
      {
        out[i] = std::isfinite(out[i]) ? out[i] : TPixel{ 0 };
      }
    }
  }
  else
  {
    for (std::size_t i = 0; i < n; ++i)
    {
      TStored value = Load<TStored>(raw + i * sizeof(TStored), storage.swap);
      if constexpr (std::is_floating_point_v<TStored>)
      {
        value = std::isfinite(value) ? value : TStored{ 0 };
      }
      out[i] = static_cast<TPixel>(value);
    }
  }
}

template <typename TPixel>
void
ConvertStored(const unsigned char * raw, void * into, std::size_t n, const NiftiStorage & storage)
{
  using C = itk::IOComponentEnum;
  auto * out = static_cast<TPixel *>(into);
  switch (storage.stored)
  {
    case C::CHAR:
      return ConvertValues<std::int8_t>(raw, out, n, storage);
    case C::UCHAR:
      return ConvertValues<std::uint8_t>(raw, out, n, storage);
    case C::SHORT:
      return ConvertValues<std::int16_t>(raw, out, n, storage);
    case C::USHORT:
      return ConvertValues<std::uint16_t>(raw, out, n, storage);
    case C::INT:
      return ConvertValues<std::int32_t>(raw, out, n, storage);
    case C::UINT:
      return ConvertValues<std::uint32_t>(raw, out, n, storage);
    case C::LONGLONG:
      return ConvertValues<std::int64_t>(raw, out, n, storage);
    case C::ULONGLONG:
      return ConvertValues<std::uint64_t>(raw, out, n, storage);
    case C::FLOAT:
      return ConvertValues<float>(raw, out, n, storage);
    case C::DOUBLE:
      return ConvertValues<double>(raw, out, n, storage);
    default:
      return;
  }
}
} // namespace NiftiDetail

/** Fills the caller's buffer with the first count pixels of a plain NIfTI file
 * (PlainNiftiStorage), exactly as ITK's reader gives them, in a few large reads (or
 * inflated in order) and without a buffer of the image's size besides the caller's. Returns why the data
 * could not be read; empty on success. */
template <typename TPixel>
std::string
ReadNiftiVoxels(const std::string & fileName, const NiftiStorage & storage, TPixel * buffer, std::size_t count)
{
  static_assert(std::is_arithmetic_v<TPixel>, "scalar pixels only");
  const auto read = storage.compressed ? &InflateNiftiChunks : &ReadNiftiChunks;
  return read(fileName, storage, buffer, count, sizeof(TPixel), &NiftiDetail::ConvertStored<TPixel>);
}

/** As above, for the file whose information the NIfTI IO object has read. */
template <typename TPixel>
std::string
ReadNiftiVoxels(const std::string & fileName, const itk::ImageIOBase & io, TPixel * buffer, std::size_t count)
{
  NiftiStorage storage;
  if (!PlainNiftiStorage(fileName, io, storage))
  {
    return "its header does not describe plain voxels";
  }
  return ReadNiftiVoxels(fileName, storage, buffer, count);
}

} // namespace Quarn

#endif
