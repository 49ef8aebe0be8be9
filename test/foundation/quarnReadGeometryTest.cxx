// World geometry of the images read and written, against nibabel as an independent
// reader: MINC's right-anterior-superior world in both MINC versions, and the
// direction of a file with more dimensions than the image read.
#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include "itkImageFileWriter.h"
#include "itkVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using FloatImage3 = itk::Image<float, 3>;
using FloatImage2 = itk::Image<float, 2>;
using FieldImage3 = itk::Image<itk::Vector<float, 3>, 3>;

// One voxel: its centre in right-anterior-superior world coordinates and its first value.
using Corner = std::array<double, 4>;

// Prints, for each corner voxel of the file's first three axes, its world centre and value.
const char * const kCornersScript = R"(
import sys, itertools, numpy as np, nibabel as nb
image = nb.load(sys.argv[1])
data = np.asanyarray(image.dataobj)
for corner in itertools.product(*[(0, n - 1) for n in image.shape[:3]]):
    world = image.affine @ np.array(list(corner) + [1.0])
    value = data[corner].reshape(-1)[0]
    print(world[0], world[1], world[2], float(value))
)";

// A MINC1 (netCDF) file of 5 x 4 x 3 float voxels numbered in file order.
const char * const kMinc1Script = R"(
import sys, numpy as np
from scipy.io import netcdf_file
f = netcdf_file(sys.argv[1], 'w', version=1)
shape = (3, 4, 5)
for name, n in zip(('zspace', 'yspace', 'xspace'), shape):
    f.createDimension(name, n)
for name, start, step, cosines in (('xspace', -10.0, 2.0, [0.8, 0.6, 0.0]), ('yspace', 20.0, 3.0, [-0.6, 0.8, 0.0]),
                                    ('zspace', 5.0, 1.5, [0.0, 0.0, 1.0])):
    v = f.createVariable(name, 'i', ())
    v.varid = b'MINC standard variable'; v.vartype = b'dimension____'; v.version = b'MINC Version    1.0'
    v.spacing = b'regular__'; v.alignment = b'centre'; v.units = b'mm'
    v.step = step; v.start = start; v.direction_cosines = np.array(cosines)
image = f.createVariable('image', 'f', ('zspace', 'yspace', 'xspace'))
image.varid = b'MINC standard variable'; image.vartype = b'group________'; image.version = b'MINC Version    1.0'
image.signtype = b'signed__'; image.complete = b'true_'; image.valid_range = np.array([0.0, 59.0])
image[:] = np.arange(60, dtype=np.float32).reshape(shape)
f.createVariable('image-max', 'd', ()).assignValue(59.0)
f.createVariable('image-min', 'd', ()).assignValue(0.0)
f.close()
)";

std::vector<Corner>
Sorted(std::vector<Corner> corners)
{
  for (auto & c : corners)
  {
    for (auto & v : c)
    {
      v = std::round(v * 1000.0) / 1000.0 + 0.0; // + 0.0: no negative zero
    }
  }
  std::sort(corners.begin(), corners.end());
  return corners;
}

std::vector<Corner>
NibabelCorners(const std::string & fileName)
{
  const auto r = quarntest::RunProgram(QUARN_PYTHON, { "-c", kCornersScript, fileName });
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Corner> corners;
  std::istringstream  lines(r.out);
  Corner              c;
  while (lines >> c[0] >> c[1] >> c[2] >> c[3])
  {
    corners.push_back(c);
  }
  return Sorted(corners);
}

/** The corners of an image in the right-anterior-superior world; component picks a vector pixel's value. */
template <typename TImage, typename TValue>
std::vector<Corner>
ImageCorners(const TImage * image, TValue value)
{
  std::vector<Corner> corners;
  const auto          size = image->GetLargestPossibleRegion().GetSize();
  for (unsigned int bits = 0; bits < 8; ++bits)
  {
    typename TImage::IndexType index;
    for (unsigned int d = 0; d < 3; ++d)
    {
      index[d] = (bits >> d) & 1 ? static_cast<itk::IndexValueType>(size[d]) - 1 : 0;
    }
    typename TImage::PointType point;
    image->TransformIndexToPhysicalPoint(index, point);
    corners.push_back({ -point[0], -point[1], point[2], value(image->GetPixel(index)) });
  }
  return Sorted(corners);
}

std::vector<Corner>
ScalarCorners(const FloatImage3 * image)
{
  return ImageCorners(image, [](float v) { return static_cast<double>(v); });
}

void
ExpectSameCorners(const std::vector<Corner> & a, const std::vector<Corner> & b)
{
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    for (std::size_t k = 0; k < 4; ++k)
    {
      EXPECT_NEAR(a[i][k], b[i][k], 1e-3) << "corner " << i << " entry " << k;
    }
  }
}

class MincWorld : public quarntest::InTempDir
{
protected:
  /** The bundled MINC2 file, and a MINC1 file made here with a rotation in its plane. */
  std::vector<std::string>
  MincFiles()
  {
    const std::string minc1 = m_Dir.File("made1.mnc");
    const auto        r = quarntest::RunProgram(QUARN_PYTHON, { "-c", kMinc1Script, minc1 });
    EXPECT_EQ(r.status, 0) << r.err;
    return { quarntest::DataFile("real/small.mnc"), minc1 };
  }
};

TEST_F(MincWorld, ReadAndWrittenWhereNibabelSeesThem)
{
  for (const auto & file : MincFiles())
  {
    SCOPED_TRACE(file);
    FloatImage3::Pointer image;
    Quarn::LoadImage(image, file.c_str());
    ASSERT_TRUE(image.IsNotNull());
    ExpectSameCorners(ScalarCorners(image), NibabelCorners(file));
    // The same image written to NIfTI lands where nibabel puts the MINC file.
    Quarn::WriteImage(image, "copy.nii");
    ExpectSameCorners(NibabelCorners("copy.nii"), NibabelCorners(file));

    // Written to MINC, nibabel finds it where the image is; the caller's image is left as it was.
    const auto origin = image->GetOrigin();
    Quarn::WriteImage(image, "out.mnc");
    ExpectSameCorners(NibabelCorners("out.mnc"), ScalarCorners(image));
    EXPECT_EQ(image->GetOrigin(), origin);

    FloatImage3::Pointer again;
    Quarn::LoadImage(again, "out.mnc");
    ASSERT_TRUE(again.IsNotNull());
    ExpectSameCorners(ScalarCorners(again), ScalarCorners(image));
  }
}

TEST_F(MincWorld, FieldVectorsAreWrittenInMincWorld)
{
  FloatImage3::Pointer domain;
  Quarn::LoadImage(domain, quarntest::DataFile("real/small.mnc").c_str());
  ASSERT_TRUE(domain.IsNotNull());
  auto field = FieldImage3::New();
  field->CopyInformation(domain);
  field->SetRegions(domain->GetLargestPossibleRegion());
  field->Allocate();
  field->FillBuffer(itk::Vector<float, 3>(std::array<float, 3>{ 1.0f, 2.0f, 3.0f }.data()));
  Quarn::WriteImage(field, "field.mnc");
  // A displacement of (1, 2, 3) in the image library's world is (-1, -2, 3) in MINC's;
  // the first voxel's centre is where the domain's is (nibabel does not read vector files).
  const auto r = quarntest::RunProgram(
    QUARN_PYTHON,
    { "-c",
      "import sys, h5py, numpy as np\n"
      "f = h5py.File(sys.argv[1], 'r')\n"
      "d = np.asarray(f['minc-2.0/image/0/image'])\n"
      "print(d.shape[-1], *np.unique(d.reshape(-1, d.shape[-1]), axis=0)[0])\n"
      "dims = f['minc-2.0/dimensions']\n"
      "o = sum(dims[a].attrs['start'] * np.asarray(dims[a].attrs.get('direction_cosines', np.eye(3)[i]))\n"
      "        for i, a in enumerate(('xspace', 'yspace', 'zspace')))\n"
      "print(*np.round(o, 3) + 0.0)\n",
      "field.mnc" });
  ASSERT_EQ(r.status, 0) << r.err;
  FloatImage3::PointType point;
  domain->TransformIndexToPhysicalPoint({ { 0, 0, 0 } }, point);
  std::ostringstream expected; // the bundled file's origin is in whole millimetres
  expected << "3 -1.0 -2.0 3.0\n" << -point[0] << ".0 " << -point[1] << ".0 " << point[2] << ".0\n";
  EXPECT_EQ(r.out, expected.str());
  EXPECT_EQ(field->GetPixel({ { 0, 0, 0 } })[0], 1.0f);
}

TEST(LeadingDirection, KeptFromAFileOfMoreDimensions)
{
  // The 4-D file read as 3-D: nibabel's world for its first three axes.
  const std::string    functional = quarntest::DataFile("real/functional.nii");
  FloatImage3::Pointer image;
  Quarn::LoadImage(image, functional.c_str());
  ASSERT_TRUE(image.IsNotNull());
  ExpectSameCorners(ScalarCorners(image), NibabelCorners(functional));
}

TEST(LeadingDirection, BothProgramsWriteTheWorldOfTheFilesFirstAxes)
{
  quarntest::TempDir dir;
  const std::string  functional = quarntest::DataFile("real/functional.nii");
  const std::string  grainerOut = dir.File("grainer.nii");
  const std::string  warpletOut = dir.File("warplet.nii");
  ASSERT_EQ(quarntest::RunProgram(QUARN_GRAINER_EXE, { "-d", "3", "-i", functional, "-n", "Shot", "-o", grainerOut }).status, 0);
  ASSERT_EQ(quarntest::RunProgram(QUARN_WARPLET_EXE, { "3", "Exponential", functional, warpletOut, "10" }).status, 0);
  const char * const affine = "import sys, nibabel as nb, numpy as np\n"
                              "for f in sys.argv[1:]:\n"
                              "    a = nb.load(f).affine\n"
                              "    print(*np.round(a[:3, [0, 1, 2, 3]], 4).ravel() + 0.0)\n";
  const auto r = quarntest::RunProgram(QUARN_PYTHON, { "-c", affine, functional, grainerOut, warpletOut });
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string        input, grainer, warplet;
  std::getline(lines, input);
  std::getline(lines, grainer);
  std::getline(lines, warplet);
  EXPECT_EQ(input, "-4.0 0.0 0.0 32.0 0.0 4.0 0.0 -40.0 0.0 0.0 8.0 0.0");
  EXPECT_EQ(grainer, input);
  EXPECT_EQ(warplet, input);
}

TEST(LeadingDirection, KeptWhenOrthonormalElseIdentity)
{
  quarntest::TempDir dir;
  struct Case
  {
    const char * label;
    double       angle;   // degrees
    int          axis;    // of the rotation
    bool         kept;
  };
  for (const Case & c : { Case{ "turned in the plane read", 30.0, 2, true }, Case{ "tilted out of it", 30.0, 0, false } })
  {
    SCOPED_TRACE(c.label);
    auto image = FloatImage3::New();
    image->SetRegions(FloatImage3::SizeType{ { 3, 3, 2 } });
    image->Allocate(true);
    const double              a = c.angle * 3.14159265358979 / 180.0;
    FloatImage3::DirectionType direction;
    direction.SetIdentity();
    const int p = (c.axis + 1) % 3;
    const int q = (c.axis + 2) % 3;
    direction[p][p] = std::cos(a);
    direction[p][q] = -std::sin(a);
    direction[q][p] = std::sin(a);
    direction[q][q] = std::cos(a);
    image->SetDirection(direction);
    const std::string file = dir.File(std::string("turned") + std::to_string(c.axis) + ".nii");
    auto              writer = itk::ImageFileWriter<FloatImage3>::New();
    writer->SetInput(image);
    writer->SetFileName(file);
    writer->Update();

    FloatImage2::Pointer slice;
    Quarn::LoadImage(slice, file.c_str());
    ASSERT_TRUE(slice.IsNotNull());
    FloatImage2::DirectionType expected;
    expected.SetIdentity();
    if (c.kept)
    {
      for (unsigned int r = 0; r < 2; ++r)
      {
        for (unsigned int k = 0; k < 2; ++k)
        {
          expected[r][k] = direction[r][k];
        }
      }
    }
    for (unsigned int r = 0; r < 2; ++r)
    {
      for (unsigned int k = 0; k < 2; ++k)
      {
        EXPECT_NEAR(slice->GetDirection()[r][k], expected[r][k], 1e-5) << r << "," << k;
      }
    }
  }
}
} // namespace
