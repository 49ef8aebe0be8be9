// Uncompressed NIfTI files are read in slabs along the last axis: the image must be
// the one a whole read gives, voxel for voxel, with its geometry and header fields,
// and a damaged file must be reported as a whole read reports it.
#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include "itkMetaDataObject.h"
#include "itkVector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace
{
constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kOneLayer = 1; // each layer of the last axis a slab

// Fixtures the real files do not show: a scaled file (scl_slope, scl_inter) on an
// oblique grid, a vector file, and a compressed copy of a real file.
const char * const kFixturesScript = R"(
import sys, gzip, numpy as np, nibabel as nb
out, anatomical = sys.argv[1], sys.argv[2]
angle = 0.3
affine = np.array([[np.cos(angle), -np.sin(angle), 0, -4.5], [np.sin(angle), np.cos(angle), 0, 7.0],
                   [0, 0, 1.5, 2.25], [0, 0, 0, 1]]) @ np.diag([0.8, 1.1, 1.0, 1.0])
stored = (np.arange(6 * 5 * 7).reshape(6, 5, 7) * 37 % 2001 - 1000).astype(np.int16)
scaled = nb.Nifti1Image(stored, affine)
scaled.header.set_slope_inter(0.37, -3.5)
nb.save(scaled, out + '/scaled.nii')
vectors = nb.Nifti1Image(np.random.default_rng(4).normal(size=(4, 5, 6, 1, 3)).astype(np.float32), affine)
vectors.header.set_intent('vector')
nb.save(vectors, out + '/vector.nii')
with open(anatomical, 'rb') as f, gzip.open(out + '/anatomical.nii.gz', 'wb') as g:
    g.write(f.read())
)";

template <typename TImage>
unsigned int
SlabsOf(const std::string & file)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(file);
  reader->UpdateOutputInformation();
  return Quarn::ReadSlabs(*reader->GetOutput(), *reader->GetImageIO(), file, kOneLayer);
}

std::vector<std::pair<std::string, std::string>>
StringFields(const itk::MetaDataDictionary & dictionary)
{
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto & key : dictionary.GetKeys())
  {
    std::string value = "(not text)";
    itk::ExposeMetaData<std::string>(dictionary, key, value);
    fields.emplace_back(key, value);
  }
  return fields;
}

// Reads the file whole and one layer a slab; expects the same image from both and,
// as a check that the slabs were taken, the number of slabs.
template <typename TImage>
void
ExpectSlabReadIsWholeRead(const std::string & file, unsigned int expectedSlabs)
{
  SCOPED_TRACE(file + " as " + std::to_string(TImage::ImageDimension) + "-D");
  typename TImage::Pointer whole;
  typename TImage::Pointer slabs;
  Quarn::LoadImage(whole, file.c_str(), kWhole);
  Quarn::LoadImage(slabs, file.c_str(), kOneLayer);
  ASSERT_TRUE(whole.IsNotNull());
  ASSERT_TRUE(slabs.IsNotNull());
  EXPECT_EQ(SlabsOf<TImage>(file), expectedSlabs);

  EXPECT_EQ(slabs->GetLargestPossibleRegion(), whole->GetLargestPossibleRegion());
  EXPECT_EQ(slabs->GetBufferedRegion(), whole->GetLargestPossibleRegion());
  EXPECT_EQ(slabs->GetSpacing(), whole->GetSpacing());
  EXPECT_EQ(slabs->GetOrigin(), whole->GetOrigin());
  EXPECT_EQ(slabs->GetDirection(), whole->GetDirection());
  EXPECT_EQ(StringFields(slabs->GetMetaDataDictionary()), StringFields(whole->GetMetaDataDictionary()));
  const auto pixels = whole->GetLargestPossibleRegion().GetNumberOfPixels();
  ASSERT_EQ(slabs->GetPixelContainer()->Size(), pixels);
  EXPECT_EQ(std::memcmp(slabs->GetBufferPointer(), whole->GetBufferPointer(), pixels * sizeof(typename TImage::PixelType)),
            0);
}

std::string
WithoutAddresses(const std::string & text)
{
  return std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "ADDRESS");
}

class SlabRead : public quarntest::InTempDir
{};

TEST_F(SlabRead, GivesTheImageOfAWholeRead)
{
  const std::string anatomical = quarntest::DataFile("real/anatomical.nii");   // big-endian int16
  const std::string functional = quarntest::DataFile("real/functional.nii");   // 4-D int16
  const auto        made = quarntest::RunPython(kFixturesScript, { m_Dir.Path(), anatomical });
  ASSERT_EQ(made.status, 0) << made.err;

  ExpectSlabReadIsWholeRead<itk::Image<float, 3>>(anatomical, 25);
  ExpectSlabReadIsWholeRead<itk::Image<float, 2>>(anatomical, 41);   // its first slice
  ExpectSlabReadIsWholeRead<itk::Image<short, 3>>(anatomical, 25);   // no conversion
  ExpectSlabReadIsWholeRead<itk::Image<float, 3>>(functional, 3);    // its first volume
  ExpectSlabReadIsWholeRead<itk::Image<float, 4>>(functional, 20);
  ExpectSlabReadIsWholeRead<itk::Image<float, 3>>(m_Dir.File("scaled.nii"), 7);
  // Read whole: ITK's slab read of several components overruns, and every slab of a
  // compressed file would inflate the stream again.
  ExpectSlabReadIsWholeRead<itk::Image<itk::Vector<float, 3>, 3>>(m_Dir.File("vector.nii"), 1);
  ExpectSlabReadIsWholeRead<itk::Image<float, 3>>(m_Dir.File("anatomical.nii.gz"), 1);
}

TEST_F(SlabRead, ReportsACutFileAsAWholeReadDoes)
{
  const std::string cut = m_Dir.File("cut.nii");
  std::filesystem::copy_file(quarntest::DataFile("real/anatomical.nii"), cut);
  // Cut inside the last layers, and inside the first.
  for (const std::uintmax_t size : { std::uintmax_t{ 60000 }, std::uintmax_t{ 1000 } })
  {
    SCOPED_TRACE(size);
    std::filesystem::resize_file(cut, size);
    std::vector<std::string> messages;
    for (const std::uint64_t slabBytes : { kWhole, kOneLayer })
    {
      itk::Image<float, 3>::Pointer image;
      {
        const quarntest::CaptureStdStreams capture;
        Quarn::LoadImage(image, cut.c_str(), slabBytes);
        messages.push_back(WithoutAddresses(capture.Err()));
      }
      EXPECT_TRUE(image.IsNull());
    }
    EXPECT_NE(messages[0].find("The file is damaged"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], messages[0]);
  }
}

} // namespace
