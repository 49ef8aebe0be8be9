/*
 * Checks which ITK object factories are registered in this process, in what order, and which image
 * module that order selects for a file. The registry is shared by the whole process, so the same
 * expected list is compared before main, after the register functions run again and after an image
 * module is created. The remaining test asks ITK for a module by file name and checks the class it
 * returns.
 */
#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include "itkImageIOFactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Compared as a whole vector, so a missing, extra, repeated or moved name fails. Order matters
// because the first module that accepts a file gets it.
const std::vector<std::string> ExpectedFactories = {
  "BMPImageIOFactory",   "BioRadImageIOFactory",    "Bruker2dseqImageIOFactory", "GDCMImageIOFactory",
  "GE4ImageIOFactory",   "GE5ImageIOFactory",       "GiplImageIOFactory",        "HDF5ImageIOFactory",
  "JPEGImageIOFactory",  "JPEG2000ImageIOFactory",  "LSMImageIOFactory",         "MGHImageIOFactory",
  "MINCImageIOFactory",  "MRCImageIOFactory",       "MetaImageIOFactory",        "NiftiImageIOFactory",
  "NrrdImageIOFactory",  "PNGImageIOFactory",       "StimulateImageIOFactory",   "TIFFImageIOFactory",
  "VTKImageIOFactory",
};

// Lists every registered object factory, not just those for images, so an unrelated one would also
// break the comparison. Copying the names keeps an earlier snapshot unaffected by later
// registrations.
std::vector<std::string>
RegisteredFactories()
{
  std::vector<std::string> names;
  for (const auto * factory : itk::ObjectFactoryBase::GetRegisteredFactories())
  {
    names.emplace_back(factory->GetNameOfClass());
  }
  return names;
}

// Taken during static initialisation, after this unit's own run of the list.
const std::vector<std::string> FactoriesBeforeMain = RegisteredFactories();
} // namespace

TEST(ImageIORegistration, ExactlyTheListInListOrderBeforeMain)
{
  // The snapshot shows the state before main; the fresh listing shows that nothing was added or
  // reordered since.
  EXPECT_EQ(FactoriesBeforeMain, ExpectedFactories);
  EXPECT_EQ(RegisteredFactories(), ExpectedFactories);
}

TEST(ImageIORegistration, RunningTheListAgainAddsNothing)
{
  // The list ends with a null pointer, which stops the walk. If the functions registered again,
  // the 21 names would grow and the comparison would fail.
  for (const Quarn::ImageIORegisterFunction * f = Quarn::ImageIOFactoryRegisterList; *f != nullptr; ++f)
  {
    (*f)();
  }
  EXPECT_EQ(RegisteredFactories(), ExpectedFactories);
}

TEST(ImageIORegistration, CreatingAnImageIOLoadsNoOtherFactory)
{
  const std::string file = quarntest::DataFile("real/anatomical.nii");
  auto io = itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  ASSERT_TRUE(io);
  EXPECT_STREQ(io->GetNameOfClass(), "NiftiImageIO");
  EXPECT_EQ(RegisteredFactories(), ExpectedFactories);
}

// Each file is taken by the first module in the list that accepts it.
TEST(ImageIORegistration, FilesGoToTheirModule)
{
  const struct
  {
    const char * file;
    const char * io;
  } cases[] = {
    { "real/anatomical.nii", "NiftiImageIO" },
    { "real/small.mnc", "MINCImageIO" },
    { "real/CT_small.dcm", "GDCMImageIO" },
    { "real/BrainT1SliceBorder20DirectionPlus30.mhd", "MetaImageIO" },
    { "real/BrainProtonDensitySliceBorder20DirectionPlus30.nhdr", "NrrdImageIO" },
    { "real/chessboard_GRAY_U16.tif", "TIFFImageIO" },
    { "real/camera.png", "PNGImageIO" },
  };
  for (const auto & c : cases)
  {
    const std::string file = quarntest::DataFile(c.file);
    auto io = itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
    ASSERT_TRUE(io) << c.file;
    EXPECT_STREQ(io->GetNameOfClass(), c.io) << c.file;
  }
  // These files need not exist, since write mode asks for a module that can write the given name.
  for (const char * name : { "out.mgh", "out.mgz" })
  {
    auto io = itk::ImageIOFactory::CreateImageIO(name, itk::ImageIOFactory::IOFileModeEnum::WriteMode);
    ASSERT_TRUE(io) << name;
    EXPECT_STREQ(io->GetNameOfClass(), "MGHImageIO") << name;
  }
}
