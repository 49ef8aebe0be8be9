/*
 * Exercises the MGH and MGZ reader and writer, both directly through MGHImageIO and through the
 * read and write functions that the programs share. Images are built with voxels that encode their
 * own index and frame, so that after a trip through a file the expected value can be recomputed
 * from the position alone. The files are judged three ways: by decoding the header bytes here, by
 * comparing with nibabel run as a Python child in both directions, and by building headers by hand
 * for files that must be refused. Geometry on the ITK side is LPS while nibabel's affines are RAS,
 * and one helper reconciles the two. Tests that write files do so in a temporary directory of
 * their own.
 */
#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include "itkImageIOFactory.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMGHImageIO.h"
#include "itkVector.h"
#include "itk_zlib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

namespace
{
using quarntest::DataFile;
using quarntest::ReadFile;
using quarntest::RunPython;
using quarntest::TempDir;
using quarntest::WriteFile;

using FloatImage3 = itk::Image<float, 3>;
using FieldImage3 = itk::Image<itk::Vector<float, 3>, 3>;

// Voxel data starts at this offset: hand-built headers are padded to it, and the expected file
// length is counted from it.
constexpr std::size_t HeaderSize = 284;

// Sizes with an odd width, so that the centre of the volume falls between voxels.
const itk::Size<3> VolumeSize = { { 5, 4, 3 } };

/** Voxel values that tell the axes and the frames apart. */
double
Value(const itk::Index<3> & index, unsigned int frame)
{
  // Index (4, 3, 2) in frame 2 gives 4 + 30 + 200 + 2000 = 2234. The digits stay separate only
  // while no in-volume axis is longer than 10. The largest value in frame 0 is 234, which still
  // fits the unsigned char images; a depth of 4 would give 334 and wrap there.
  return index[0] + 10.0 * index[1] + 100.0 * index[2] + 1000.0 * frame;
}

// Equals the 3-D form at index[2] = 0, which lets the nibabel check compare a plane's voxels
// through a 3-D index.
double
Value(const itk::Index<2> & index, unsigned int frame)
{
  return index[0] + 10.0 * index[1] + 1000.0 * frame;
}

// The helpers from here to SetComponent let the test templates treat a scalar pixel as a vector of
// one component. Overload resolution prefers the itk::Vector form for vectors because it is the
// more specialised template.
template <typename T>
unsigned int
Components(const T &)
{
  return 1;
}
template <typename T, unsigned int N>
unsigned int
Components(const itk::Vector<T, N> &)
{
  return N;
}
// The frame number is ignored for a scalar, so callers must keep it below Components(pixel), which
// is 1 here.
template <typename T>
double
Component(const T & pixel, unsigned int)
{
  return static_cast<double>(pixel);
}
template <typename T, unsigned int N>
double
Component(const itk::Vector<T, N> & pixel, unsigned int c)
{
  return pixel[c];
}
template <typename T>
void
SetComponent(T & pixel, unsigned int, double value)
{
  pixel = static_cast<T>(value);
}
template <typename T, unsigned int N>
void
SetComponent(itk::Vector<T, N> & pixel, unsigned int c, double value)
{
  pixel[c] = static_cast<T>(value);
}

/** A spacing, an origin and a direction (LPS, rows by columns) for an image. */
struct Geometry
{
  double spacing[3];
  double origin[3];
  // Column k is the physical direction of index axis k, as in ITK. MakeImage takes only the upper
  // left 2 x 2 block for a 2-D image, along with the first two spacings and origins.
  double direction[3][3];
};

// Values that float32 and the centre arithmetic hold exactly, with every axis turned.
const Geometry Permuted = { { 0.5, 2.0, 1.25 },
                            { 10.5, -3.25, 7.0 },
                            { { 0.0, 0.0, -1.0 }, { 1.0, 0.0, 0.0 }, { 0.0, -1.0, 0.0 } } };

// In-plane counterparts for 2-D images: a quarter turn, and a turn of 30 degrees.
const Geometry PermutedPlane = { { 0.5, 2.0, 1.0 },
                                 { 10.5, -3.25, 0.0 },
                                 { { 0.0, -1.0, 0.0 }, { 1.0, 0.0, 0.0 }, { 0.0, 0.0, 1.0 } } };

// The cosines and spacings here are not exact in float32, so tests that use this geometry compare
// with a tolerance.
Geometry
ObliquePlane()
{
  const double c = std::cos(M_PI / 6.0);
  const double s = std::sin(M_PI / 6.0);
  return { { 0.7, 1.3, 1.0 }, { 12.3, -45.6, 0.0 }, { { c, -s, 0.0 }, { s, c, 0.0 }, { 0.0, 0.0, 1.0 } } };
}

// Builds the rotation by Rodrigues' formula, c I + (1 - c) u uT + s [u]x. The loop fills the
// symmetric part and the six lines after it add the antisymmetric part.
Geometry
Oblique()
{
  // 30 degrees about the axis (1, 2, 2) / 3.
  const double c = std::cos(M_PI / 6.0);
  const double s = std::sin(M_PI / 6.0);
  // The formula gives a rotation only for a unit axis: 1/9 + 4/9 + 4/9 = 1.
  const double u[3] = { 1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0 };
  Geometry     g = { { 0.7, 1.3, 2.1 }, { 12.3, -45.6, 7.8 }, {} };
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      g.direction[r][k] = (r == k ? c : 0.0) + (1.0 - c) * u[r] * u[k];
    }
  }
  // The signs of each pair must stay opposite, since entry (r, k) of the cross product matrix is
  // minus entry (k, r). Flipping one pair would leave a matrix that is no longer orthonormal.
  g.direction[0][1] -= s * u[2];
  g.direction[1][0] += s * u[2];
  g.direction[0][2] += s * u[1];
  g.direction[2][0] -= s * u[1];
  g.direction[1][2] -= s * u[0];
  g.direction[2][1] += s * u[0];
  return g;
}

// Builds an image with the given geometry whose component f at an index is Value(index, f). For a
// 2-D image the third entry of volumeSize is ignored, so the default size gives a plane of 5 x 4.
template <typename TImage>
typename TImage::Pointer
MakeImage(const Geometry & g, const itk::Size<3> & volumeSize = VolumeSize)
{
  constexpr unsigned int D = TImage::ImageDimension;
  auto                   image = TImage::New();
  typename TImage::SizeType      size;
  typename TImage::SpacingType   spacing;
  typename TImage::PointType     origin;
  typename TImage::DirectionType direction;
  for (unsigned int i = 0; i < D; ++i)
  {
    size[i] = volumeSize[i];
    spacing[i] = g.spacing[i];
    origin[i] = g.origin[i];
    for (unsigned int k = 0; k < D; ++k)
    {
      direction(i, k) = g.direction[i][k];
    }
  }
  // The regions must be set before Allocate, which sizes the buffer from them.
  image->SetRegions(size);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(direction);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<TImage> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    // The pixel fetched here only supplies the type and the component count; its components are
    // all overwritten before it is stored.
    typename TImage::PixelType pixel = it.Get();
    for (unsigned int f = 0; f < Components(pixel); ++f)
    {
      SetComponent(pixel, f, Value(it.GetIndex(), f));
    }
    it.Set(pixel);
  }
  return image;
}

// Compares exactly, which works because the values are whole numbers of at most 2234 and float32
// holds them without rounding. The assertions return from this function at the first mismatch, so
// one wrong axis does not print a line per voxel, but the calling test carries on.
template <typename TImage>
void
ExpectValues(const TImage * image, unsigned int frames)
{
  for (itk::ImageRegionConstIteratorWithIndex<TImage> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    ASSERT_EQ(Components(it.Get()), frames);
    for (unsigned int f = 0; f < frames; ++f)
    {
      ASSERT_EQ(Component(it.Get(), f), Value(it.GetIndex(), f)) << "at " << it.GetIndex() << " frame " << f;
    }
  }
}

/** The whole file, decompressed when it is gzip-compressed. */
std::string
Inflate(const std::string & name)
{
  // zlib passes a file without a gzip header through unchanged, so one path serves .mgh and .mgz.
  gzFile      file = gzopen(name.c_str(), "rb");
  std::string bytes;
  char        buffer[4096];
  int         got;
  // gzread gives 0 at the end and a negative number on an error, and both stop the loop. A broken
  // stream therefore yields only the bytes decoded before the error, and the length checks of the
  // caller show it.
  while ((got = gzread(file, buffer, sizeof(buffer))) > 0)
  {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  gzclose(file);
  return bytes;
}

void
Deflate(const std::string & name, const std::string & bytes)
{
  gzFile file = gzopen(name.c_str(), "wb9");
  gzwrite(file, bytes.data(), static_cast<unsigned int>(bytes.size()));
  // The remaining compressed data and the gzip trailer are written on closing, so the file is
  // complete only after this call.
  gzclose(file);
}

// Reads four bytes from the offset, which the caller must know to be present; RoundTrip first
// asserts that the whole header is there. The bytes are taken as unsigned so that one above 0x7f
// is not sign-extended: 00 00 01 1c gives 284, and ff ff ff fc gives -4.
std::int32_t
BigEndianInt(const std::string & bytes, std::size_t offset)
{
  const auto * p = reinterpret_cast<const unsigned char *>(bytes.data() + offset);
  return static_cast<std::int32_t>((std::uint32_t{ p[0] } << 24) | (std::uint32_t{ p[1] } << 16) |
                                   (std::uint32_t{ p[2] } << 8) | p[3]);
}

void
AppendBigEndian(std::string & bytes, std::uint32_t v)
{
  // The counter is signed because the loop ends when it falls from 0 to -8.
  for (int shift = 24; shift >= 0; shift -= 8)
  {
    bytes.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// Writes the bit pattern of the float, so 1.0f becomes 3f 80 00 00. Callers cast signed integers
// to std::uint32_t first, since a plain int converts equally well to either overload and the call
// would be ambiguous.
void
AppendBigEndian(std::string & bytes, float v)
{
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  AppendBigEndian(bytes, bits);
}

/** An MGH header built field by field, for files that no writer would make. */
struct RawHeader
{
  std::int32_t version = 1;
  // Width, height, depth and frames. The defaults describe 60 voxels, which the damaged cases pair
  // with FloatVoxels(60) so that only the field under test is wrong.
  std::int32_t size[4] = { 5, 4, 3, 1 };
  std::int32_t type = 3;
  std::int16_t goodRAS = 1;
  float        spacing[3] = { 1.0f, 1.0f, 1.0f };
  // Three triples, one for each image axis, in RAS: the first axis runs to the left, the second to
  // inferior and the third to anterior.
  float        cosines[9] = { -1, 0, 0, 0, 0, -1, 0, 1, 0 };
  float        center[3] = { 0, 0, 0 };

  // Emits the fields in file order without alignment. The seven integers take 28 bytes and goodRAS
  // two, so the floats begin at offset 30, which is why the header is not written as a struct in
  // memory.
  std::string
  Bytes() const
  {
    std::string b;
    AppendBigEndian(b, static_cast<std::uint32_t>(version));
    for (const auto s : size)
    {
      AppendBigEndian(b, static_cast<std::uint32_t>(s));
    }
    AppendBigEndian(b, static_cast<std::uint32_t>(type));
    // The seventh integer has no member of its own. It must still be written, or the later fields
    // would move forward by four bytes.
    AppendBigEndian(b, std::uint32_t{ 0 });
    b.push_back(static_cast<char>((goodRAS >> 8) & 0xff));
    b.push_back(static_cast<char>(goodRAS & 0xff));
    for (const float v : spacing)
    {
      AppendBigEndian(b, v);
    }
    for (const float v : cosines)
    {
      AppendBigEndian(b, v);
    }
    for (const float v : center)
    {
      AppendBigEndian(b, v);
    }
    // The fields end at 30 + 15 * 4 = 90, and 194 zero bytes fill the header up to where the
    // voxels start.
    b.resize(HeaderSize, '\0');
    return b;
  }
};

} // namespace

TEST(MGHImageIO, IsCreatedForMGHNamesWithThreeDimensions)
{
  auto io = itk::MGHImageIO::New();
  EXPECT_EQ(io->GetNumberOfDimensions(), 3u);
  for (const char * name : { "a.mgh", "dir.d/b.mgz" })
  {
    EXPECT_TRUE(io->CanWriteFile(name)) << name;
  }
  // The suffix must be the last thing in the name, with its dot and in lower case; a gzipped file
  // named .mgh.gz is refused too.
  for (const char * name : { "a.nii", "a.mgh.gz", "mgh", ".mgz.nii", "a.MGH" })
  {
    EXPECT_FALSE(io->CanWriteFile(name)) << name;
  }
  // A file of another format and a missing file must both answer false without throwing, since the
  // factory puts this question to its readers in turn.
  EXPECT_FALSE(io->CanReadFile(DataFile("real/anatomical.nii").c_str()));
  EXPECT_FALSE(io->CanReadFile("/nonexistent/a.mgh"));
}

namespace
{
/** Writes an image of the given type through the write function, checks the bytes on
 * disk and reads it back; with tolerance 0 the geometry must come back exactly. */
template <typename TImage>
void
RoundTrip(const std::string & name,
          const Geometry &    g,
          std::int32_t        mghType,
          double              tolerance = 0.0,
          const itk::Size<3> & size = VolumeSize)
{
  SCOPED_TRACE(name);
  using ComponentType = typename itk::NumericTraits<typename TImage::PixelType>::ValueType;
  const auto     written = MakeImage<TImage>(g, size);
  // The component count follows from the pixel type, so any voxel would do; the empty braces name
  // index zero.
  const unsigned frames = Components(written->GetPixel({}));
  Quarn::WriteImage(written, name.c_str());

  // Gzip for .mgz only; the header holds the sizes, the frames and the voxel type.
  const std::string raw = ReadFile(name);
  // The two bytes are the gzip signature. Both sides are plain char, so the comparison holds
  // whether char is signed or not.
  const bool        compressed = raw.size() >= 2 && raw[0] == '\x1f' && raw[1] == '\x8b';
  EXPECT_EQ(compressed, name.find(".mgz") != std::string::npos);
  const std::string bytes = Inflate(name);
  // Guards the fixed offsets read below; a shorter file must stop here.
  ASSERT_GE(bytes.size(), HeaderSize);
  EXPECT_EQ(BigEndianInt(bytes, 0), 1);
  EXPECT_EQ(BigEndianInt(bytes, 4), static_cast<std::int32_t>(size[0]));
  EXPECT_EQ(BigEndianInt(bytes, 8), static_cast<std::int32_t>(size[1]));
  // A plane is built without regard to size[2], which is still 3 by default, so the expected depth
  // is 1 and not that entry.
  EXPECT_EQ(BigEndianInt(bytes, 12), TImage::ImageDimension == 3 ? static_cast<std::int32_t>(size[2]) : 1);
  EXPECT_EQ(BigEndianInt(bytes, 16), static_cast<std::int32_t>(frames));
  EXPECT_EQ(BigEndianInt(bytes, 20), mghType);
  // Equality also rules out trailing bytes. A 5 x 4 x 3 field of three floats takes 284 + 60 * 3 *
  // 4 = 1004 bytes.
  EXPECT_EQ(bytes.size(), HeaderSize + written->GetLargestPossibleRegion().GetNumberOfPixels() * frames *
                                         sizeof(ComponentType));

  // Goes through the factory, so this also proves that the format is registered and is picked for
  // the file.
  auto io = itk::ImageIOFactory::CreateImageIO(name.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  ASSERT_TRUE(io);
  io->SetFileName(name);
  io->ReadImageInformation();
  // A plane and a slice of depth 1 have the same four sizes in the file, yet must report 2 and 3
  // dimensions.
  EXPECT_EQ(io->GetNumberOfDimensions(), TImage::ImageDimension);
  EXPECT_EQ(io->GetComponentTypeInfo(), typeid(ComponentType));
  EXPECT_EQ(io->GetNumberOfComponents(), frames);
  EXPECT_EQ(io->GetPixelType(), frames > 1 ? itk::IOPixelEnum::VECTOR : itk::IOPixelEnum::SCALAR);

  const auto back = quarntest::ReadImage<TImage>(name);
  EXPECT_EQ(back->GetLargestPossibleRegion(), written->GetLargestPossibleRegion());
  if (tolerance == 0.0)
  {
    EXPECT_EQ(back->GetSpacing(), written->GetSpacing());
    EXPECT_EQ(back->GetOrigin(), written->GetOrigin());
    EXPECT_EQ(back->GetDirection(), written->GetDirection());
  }
  else
  {
    for (unsigned int i = 0; i < TImage::ImageDimension; ++i)
    {
      EXPECT_NEAR(back->GetSpacing()[i], written->GetSpacing()[i], tolerance);
      // The header holds the centre of the volume and the origin is computed back from it, so
      // errors of spacing and direction add up over the extent. Near 45.6 neighbouring float32
      // values are also about 4e-6 apart, wider than the 1e-6 that the other fields are held to.
      EXPECT_NEAR(back->GetOrigin()[i], written->GetOrigin()[i], 100 * tolerance);
      for (unsigned int k = 0; k < TImage::ImageDimension; ++k)
      {
        EXPECT_NEAR(back->GetDirection()(i, k), written->GetDirection()(i, k), tolerance);
      }
    }
  }
  ExpectValues(back.GetPointer(), frames);
}
} // namespace

// Geometry that float32 holds exactly must come back exactly, for every voxel type
// and for frames, in both the plain and the compressed form.
TEST(MGHImageIO, RoundTripIsExact)
{
  // The last argument is the voxel type code expected in the header: 0 for unsigned char, 1 for
  // int, 3 for float and 4 for short. Vector images use the code of their component, and their
  // length goes into the frame count.
  TempDir dir;
  RoundTrip<FloatImage3>(dir.File("float.mgh"), Permuted, 3);
  RoundTrip<FloatImage3>(dir.File("float.mgz"), Permuted, 3);
  RoundTrip<itk::Image<short, 3>>(dir.File("short.mgz"), Permuted, 4);
  RoundTrip<itk::Image<unsigned char, 3>>(dir.File("uchar.mgh"), Permuted, 0);
  RoundTrip<itk::Image<int, 3>>(dir.File("int.mgz"), Permuted, 1);
  RoundTrip<FieldImage3>(dir.File("field.mgh"), Permuted, 3);
  RoundTrip<FieldImage3>(dir.File("field.mgz"), Permuted, 3);
  RoundTrip<itk::Image<itk::Vector<float, 2>, 3>>(dir.File("pair.mgz"), Permuted, 3);
}

TEST(MGHImageIO, RoundTripOfObliqueGeometryIsWithinFloatPrecision)
{
  TempDir dir;
  // Rounding to float32 moves a cosine by at most about 3e-8 and the spacing of 2.1 by about
  // 1.2e-7, so 1e-6 leaves room for the arithmetic but would not hide a wrong term.
  RoundTrip<FloatImage3>(dir.File("oblique.mgz"), Oblique(), 3, 1e-6);
  RoundTrip<FieldImage3>(dir.File("oblique.mgh"), Oblique(), 3, 1e-6);
}

// A 2-D image is stored with a depth of 1 and reads back as the same plane; a 3-D
// slice of depth 1 keeps its three dimensions.
TEST(MGHImageIO, PlaneWritesADepthOfOne)
{
  TempDir dir;
  RoundTrip<FloatImage3>(dir.File("slice.mgh"), Oblique(), 3, 1e-6, { { 5, 4, 1 } });
  RoundTrip<itk::Image<float, 2>>(dir.File("plane.mgh"), PermutedPlane, 3);
  RoundTrip<itk::Image<itk::Vector<float, 2>, 2>>(dir.File("plane.mgz"), ObliquePlane(), 3, 1e-6);
}

TEST(MGHImageIO, WhatTheFormatCannotHoldIsRefused)
{
  TempDir dir;
  // Frames come from vector components here, so a scalar image with a fourth axis is refused and
  // not stored as frames.
  auto    volume4 = itk::Image<float, 4>::New();
  volume4->SetRegions(itk::Size<4>{ { 2, 2, 2, 2 } });
  volume4->Allocate(true);
  auto doubles = itk::Image<double, 3>::New();
  doubles->SetRegions(VolumeSize);
  doubles->Allocate(true);

  // The capture must start before the writes: the last check shows that the failures reach the
  // caller as exceptions alone, with nothing printed.
  quarntest::CaptureStdStreams capture;
  EXPECT_THROW(Quarn::WriteImage(volume4, dir.File("four.mgh").c_str()), itk::ExceptionObject);
  EXPECT_THROW(Quarn::WriteImage(doubles, dir.File("doubles.mgz").c_str()), itk::ExceptionObject);
  EXPECT_THROW(Quarn::WriteImage(MakeImage<FloatImage3>(Permuted), dir.File("no/dir/x.mgh").c_str()),
               itk::ExceptionObject);
  EXPECT_EQ(capture.Out() + capture.Err(), "");
}

namespace
{
// Writes MGH and MGZ files with nibabel and prints, for each, its name and the affine
// nibabel reads back from it.
const char * const NibabelWriter = R"(
import sys, numpy as np, nibabel as nib
out = sys.argv[1]
c, s = np.cos(0.4), np.sin(0.4)
rotation = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]) @ np.array([[1.0, 0.0, 0.0], [0.0, c, s], [0.0, -s, c]])
affine = np.eye(4)
affine[:3, :3] = rotation @ np.diag([0.9, 1.1, 2.5])
affine[:3, 3] = [-20.5, 31.25, 12.0]
i, j, k, f = np.meshgrid(np.arange(5), np.arange(4), np.arange(3), np.arange(3), indexing='ij')
values = i + 10 * j + 100 * k + 1000 * f
for name, dtype, frames in [('f32.mgh', np.float32, 1), ('i16.mgz', np.int16, 1), ('u8.mgh', np.uint8, 1),
                            ('i32.mgz', np.int32, 1), ('frames.mgz', np.float32, 3)]:
    data = values[..., :frames].astype(dtype)
    if frames == 1:
        data = data[..., 0]
    nib.save(nib.MGHImage(data, affine), out + '/' + name)
    print(name, ' '.join(repr(float(a)) for a in nib.load(out + '/' + name).affine.ravel()))
)";

// Prints, for each file named, its shape, data type, affine and voxels (x fastest, frame slowest).
const char * const NibabelReader = R"(
import sys, numpy as np, nibabel as nib
for name in sys.argv[1:]:
    image = nib.load(name)
    print(' '.join(str(n) for n in image.shape))
    print(image.get_data_dtype().str)
    print(' '.join(repr(float(a)) for a in image.affine.ravel()))
    print(' '.join(repr(float(v)) for v in np.asanyarray(image.dataobj).flatten(order='F')))
)";

// Stops at the first word that is not a number, so a malformed line gives a short list that the
// size checks of the callers catch. The scripts print with repr, which keeps enough digits to
// recover the same double.
std::vector<double>
Numbers(const std::string & line)
{
  std::istringstream  in(line);
  std::vector<double> numbers;
  for (double v; in >> v;)
  {
    numbers.push_back(v);
  }
  return numbers;
}

/** Every corner of the image lies where the RAS affine puts it. */
template <typename TImage>
void
ExpectAffine(const TImage * image, const std::vector<double> & affine, double tolerance)
{
  ASSERT_EQ(affine.size(), 16u);
  // ITK points are LPS and the affine gives RAS, so the first two coordinates change sign.
  const double flip[3] = { -1.0, -1.0, 1.0 };
  const auto   size = image->GetLargestPossibleRegion().GetSize();
  // Bit d of the counter picks the near or far end of axis d: for 5 x 4 x 3, corner 5 is binary
  // 101 and gives index (4, 0, 2). The far corners magnify a small error in direction or spacing.
  for (unsigned int corner = 0; corner < (1u << TImage::ImageDimension); ++corner)
  {
    typename TImage::IndexType index;
    // The third coordinate stays 0 for a plane, which drops the third column of the affine from
    // the sum.
    double                     ijk[3] = { 0, 0, 0 };
    for (unsigned int d = 0; d < TImage::ImageDimension; ++d)
    {
      index[d] = (corner >> d) & 1 ? static_cast<itk::IndexValueType>(size[d] - 1) : 0;
      ijk[d] = static_cast<double>(index[d]);
    }
    typename TImage::PointType point;
    image->TransformIndexToPhysicalPoint(index, point);
    // For a plane only the first two rows are compared, so the caller has to check the S row
    // itself.
    for (unsigned int r = 0; r < TImage::ImageDimension; ++r)
    {
      const double ras = affine[4 * r] * ijk[0] + affine[4 * r + 1] * ijk[1] + affine[4 * r + 2] * ijk[2] + affine[4 * r + 3];
      EXPECT_NEAR(flip[r] * point[r], ras, tolerance) << "corner " << index << " axis " << r;
    }
  }
}
} // namespace

// Files of an independent writer read with the geometry and voxels it meant.
TEST(MGHImageIO, ReadsWhatNibabelWrites)
{
  TempDir    dir;
  const auto run = RunPython(NibabelWriter, { dir.Path() });
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::map<std::string, std::vector<double>> affines;
  // The first word is the file name and the rest of the line its 16 affine numbers; the names
  // therefore must not contain spaces.
  for (std::string name, rest; lines >> name && std::getline(lines, rest);)
  {
    affines[name] = Numbers(rest);
  }
  // Makes sure that the lookups by name below find an entry, since operator[] would quietly insert
  // an empty list for a missing one.
  ASSERT_EQ(affines.size(), 5u) << run.out;

  const struct
  {
    const char *          name;
    itk::IOComponentEnum component;
  } scalars[] = { { "f32.mgh", itk::IOComponentEnum::FLOAT },
                  { "i16.mgz", itk::IOComponentEnum::SHORT },
                  { "u8.mgh", itk::IOComponentEnum::UCHAR },
                  { "i32.mgz", itk::IOComponentEnum::INT } };
  for (const auto & c : scalars)
  {
    SCOPED_TRACE(c.name);
    const std::string name = dir.File(c.name);
    auto io = itk::ImageIOFactory::CreateImageIO(name.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
    ASSERT_TRUE(io);
    io->SetFileName(name);
    io->ReadImageInformation();
    // This is the type stored in the file; the load below converts the voxels to float whatever it
    // is.
    EXPECT_EQ(io->GetComponentType(), c.component);

    FloatImage3::Pointer image;
    Quarn::LoadImage(image, name.c_str());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetLargestPossibleRegion().GetSize(), VolumeSize);
    ExpectAffine(image.GetPointer(), affines[c.name], 1e-4);
    // The script's affine is a rotation times diag(0.9, 1.1, 2.5), so the lengths of its columns
    // are these spacings.
    EXPECT_NEAR(image->GetSpacing()[0], 0.9, 1e-6);
    EXPECT_NEAR(image->GetSpacing()[1], 1.1, 1e-6);
    EXPECT_NEAR(image->GetSpacing()[2], 2.5, 1e-6);
    ExpectValues(image.GetPointer(), 1);
  }

  // The fourth axis of the nibabel array has length 3 and must come back as the components of each
  // voxel.
  const auto frames = quarntest::ReadImage<FieldImage3>(dir.File("frames.mgz"));
  EXPECT_EQ(frames->GetLargestPossibleRegion().GetSize(), VolumeSize);
  ExpectAffine(frames.GetPointer(), affines["frames.mgz"], 1e-4);
  ExpectValues(frames.GetPointer(), 3);
}

// Files we write read in an independent reader with the geometry and voxels we meant.
TEST(MGHImageIO, NibabelReadsWhatWeWrite)
{
  TempDir     dir;
  const auto  scalar = MakeImage<FloatImage3>(Oblique());
  const auto  shorts = MakeImage<itk::Image<short, 3>>(Permuted);
  const auto  field = MakeImage<FieldImage3>(Oblique());
  const auto  plane = MakeImage<itk::Image<float, 2>>(ObliquePlane());
  const std::vector<std::string> names = { dir.File("scalar.mgh"), dir.File("shorts.mgz"), dir.File("field.mgz"),
                                           dir.File("plane.mgh") };
  Quarn::WriteImage(scalar, names[0].c_str());
  Quarn::WriteImage(shorts, names[1].c_str());
  Quarn::WriteImage(field, names[2].c_str());
  Quarn::WriteImage(plane, names[3].c_str());

  const auto run = RunPython(NibabelReader, names);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream       in(run.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
  {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 16u) << run.out;

  const struct
  {
    const char * shape;
    const char * dtype;
    // The shape has a fourth number only when there is more than one frame, and the plane shows
    // its stored depth of 1. The > in the data types says that the voxels are big-endian.
    unsigned int frames;
  } expected[] = { { "5 4 3", ">f4", 1 }, { "5 4 3", ">i2", 1 }, { "5 4 3 3", ">f4", 3 }, { "5 4 1", ">f4", 1 } };
  for (unsigned int n = 0; n < 4; ++n)
  {
    SCOPED_TRACE(names[n]);
    EXPECT_EQ(lines[4 * n], expected[n].shape);
    EXPECT_EQ(lines[4 * n + 1], expected[n].dtype);
    const auto affine = Numbers(lines[4 * n + 2]);
    const auto voxels = Numbers(lines[4 * n + 3]);
    // Voxels in one frame: 5 * 4 = 20 for the plane, 60 for the volumes.
    const unsigned int planeVoxels = n == 3 ? 20 : 60;
    ASSERT_EQ(voxels.size(), planeVoxels * expected[n].frames);
    for (std::size_t v = 0; v < voxels.size(); ++v)
    {
      // Undoes the x-fastest order. In the field, voxel 107 gives x = 107 % 5 = 2, y = 21 % 4 = 1,
      // z = 5 % 3 = 2 and frame 107 / 60 = 1, so 1212 is expected.
      const itk::Index<3> index = { { static_cast<itk::IndexValueType>(v % 5),
                                      static_cast<itk::IndexValueType>((v / 5) % 4),
                                      static_cast<itk::IndexValueType>((v / 20) % (n == 3 ? 1 : 3)) } };
      ASSERT_EQ(voxels[v], Value(index, static_cast<unsigned int>(v / planeVoxels))) << "voxel " << v;
    }
    // The images have different types, so they cannot be picked from an array by n.
    switch (n)
    {
      case 0:
        ExpectAffine(scalar.GetPointer(), affine, 1e-4);
        break;
      case 1:
        // The permuted geometry is exact in float32 and in the centre arithmetic, so no tolerance
        // is needed.
        ExpectAffine(shorts.GetPointer(), affine, 0.0);
        break;
      case 2:
        ExpectAffine(field.GetPointer(), affine, 1e-4);
        break;
      default:
        ExpectAffine(plane.GetPointer(), affine, 1e-4);
        // The plane's normal is the S axis and the slice lies at S = 0.
        EXPECT_EQ(affine[2 * 4 + 2], 1.0);
        EXPECT_EQ(affine[2 * 4 + 3], 0.0);
    }
  }
}

namespace
{
// The count is in voxels of four bytes, so FloatVoxels(59) is one voxel short of the default
// volume.
std::string
FloatVoxels(std::size_t count)
{
  std::string bytes;
  for (std::size_t v = 0; v < count; ++v)
  {
    AppendBigEndian(bytes, static_cast<float>(v));
  }
  return bytes;
}
} // namespace

// Damaged and hostile files fail with an exception that the read function reports; the
// header is checked before anything of the size it claims is allocated.
TEST(MGHImageIO, DamagedFilesAreRejected)
{
  TempDir          dir;
  const std::int32_t huge = std::numeric_limits<std::int32_t>::max();
  const auto       header = [](std::initializer_list<std::int32_t> size, std::int32_t type = 3) {
    RawHeader h;
    // The list must have at most four entries, the length of the array it is copied into.
    std::copy(size.begin(), size.end(), h.size);
    h.type = type;
    return h;
  };
  RawHeader zeroSpacing;
  zeroSpacing.spacing[1] = 0.0f;
  RawHeader nanCenter;
  nanCenter.center[0] = std::numeric_limits<float>::quiet_NaN();

  // Each case breaks one thing and names the words that must appear, so a file refused for another
  // reason fails the test. In overflow.mgz the voxel count, (2^31 - 1)^2 * 4, is still just below
  // 2^64, and only the four bytes per voxel carry it over; tera.mgz claims 2^42 bytes, which fits
  // in 64 bits and must fail on the file's length.
  const struct
  {
    const char * name;
    std::string  bytes;
    bool         compress;
    const char * reason; // part of the exception's description
  } cases[] = {
    { "zero-width.mgh", header({ 0, 4, 3, 1 }).Bytes() + FloatVoxels(60), false, "Invalid MGH sizes" },
    { "negative-height.mgz", header({ 5, -4, 3, 1 }).Bytes() + FloatVoxels(60), true, "Invalid MGH sizes" },
    { "no-frames.mgh", header({ 5, 4, 3, 0 }).Bytes() + FloatVoxels(60), false, "Invalid MGH sizes" },
    { "overflow.mgh", header({ huge, huge, huge, huge }).Bytes() + FloatVoxels(60), false, "overflow" },
    { "overflow.mgz", header({ huge, huge, 4, 1 }).Bytes(), true, "overflow" },
    { "absurd.mgh", header({ 1000, 1000, 1000, 1 }).Bytes() + FloatVoxels(4), false, "more than the file holds" },
    { "absurd.mgz", header({ 1024, 1024, 1024, 1 }).Bytes() + FloatVoxels(4), true, "more than the file holds" },
    { "tera.mgz", header({ 1 << 20, 1 << 20, 1, 1 }).Bytes(), true, "more than the file holds" },
    { "short-voxels.mgh", header({ 5, 4, 3, 1 }).Bytes() + FloatVoxels(59), false, "more than the file holds" },
    { "short-frames.mgz", header({ 5, 4, 3, 2 }).Bytes() + FloatVoxels(119), true, "are truncated" },
    { "short-header.mgh", header({ 5, 4, 3, 1 }).Bytes().substr(0, 100), false, "header" },
    { "short-header.mgz", header({ 5, 4, 3, 1 }).Bytes().substr(0, 200), true, "header" },
    { "unknown-type.mgh", header({ 5, 4, 3, 1 }, 2).Bytes() + FloatVoxels(60), false, "Unknown MGH voxel type 2" },
    { "zero-spacing.mgh", zeroSpacing.Bytes() + FloatVoxels(60), false, "Invalid MGH geometry" },
    { "nan-center.mgz", nanCenter.Bytes() + FloatVoxels(60), true, "Invalid MGH geometry" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string name = dir.File(c.name);
    if (c.compress)
    {
      Deflate(name, c.bytes);
    }
    else
    {
      WriteFile(name, c.bytes);
    }

    FloatImage3::Pointer image;
    {
      quarntest::CaptureStdStreams capture;
      Quarn::LoadImage(image, name.c_str());
      // The load function does not throw; it leaves the pointer null and prints the reason, so
      // both are checked.
      EXPECT_TRUE(image.IsNull());
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // message begins with the text.
      EXPECT_EQ(capture.Err().rfind("Exception caught during reference file reading \n", 0), 0u) << capture.Err();
      EXPECT_NE(capture.Err().find(c.reason), std::string::npos) << capture.Err();
      EXPECT_NE(capture.Err().find(" file " + name + "\n"), std::string::npos);
    }
  }

  // Sizes that cannot be in the file are refused by the header alone, before the
  // reader would allocate a buffer for them.
  for (const char * file : { "overflow.mgh", "absurd.mgh", "absurd.mgz", "tera.mgz" })
  {
    // Reuses files written by the loop above and calls the header step by itself, so an exception
    // here cannot come from reading voxels.
    auto io = itk::MGHImageIO::New();
    io->SetFileName(dir.File(file));
    EXPECT_THROW(io->ReadImageInformation(), itk::ExceptionObject) << file;
  }
}

// A compressed stream cut short passes the header checks and fails while reading voxels.
TEST(MGHImageIO, TruncatedCompressedStreamIsRejected)
{
  TempDir           dir;
  const std::string whole = dir.File("whole.mgz");
  Quarn::WriteImage(MakeImage<FieldImage3>(Oblique()), whole.c_str());
  const std::string compressed = ReadFile(whole);
  // A gzip stream ends with an 8-byte trailer, so dropping 12 bytes also removes the last 4 bytes
  // of the compressed data. The other cut loses half the stream.
  for (const std::size_t keep : { compressed.size() / 2, compressed.size() - 12 })
  {
    const std::string name = dir.File("cut.mgz");
    WriteFile(name, compressed.substr(0, keep));
    auto io = itk::MGHImageIO::New();
    io->SetFileName(name);
    // The header must still be readable from the cut stream; otherwise the load below would fail
    // for a different reason than the one tested.
    ASSERT_NO_THROW(io->ReadImageInformation()) << keep;

    FieldImage3::Pointer         image;
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(image, name.c_str());
    EXPECT_TRUE(image.IsNull()) << keep;
    EXPECT_NE(capture.Err().find("are truncated"), std::string::npos) << capture.Err();
  }
}
