#ifndef GrainerTestImages_h
#define GrainerTestImages_h

// Checks of a written output against the image it came from.
#include "itkImage.h"
#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"

#include <gtest/gtest.h>

#include <string>

namespace grainertest
{
/** Same region, origin, spacing and direction, within what a file header keeps. */
template <typename TImage>
void
ExpectSameGeometry(const TImage * expected, const TImage * actual)
{
  EXPECT_EQ(actual->GetLargestPossibleRegion(), expected->GetLargestPossibleRegion());
  for (unsigned int d = 0; d < TImage::ImageDimension; ++d)
  {
    EXPECT_NEAR(actual->GetOrigin()[d], expected->GetOrigin()[d], 1e-4) << d;
    EXPECT_NEAR(actual->GetSpacing()[d], expected->GetSpacing()[d], 1e-5) << d;
    for (unsigned int e = 0; e < TImage::ImageDimension; ++e)
    {
      EXPECT_NEAR(actual->GetDirection()[d][e], expected->GetDirection()[d][e], 1e-5) << d << "," << e;
    }
  }
}

/** The pixel component type a file holds, from its header alone. */
inline itk::IOComponentEnum
ComponentTypeOf(const std::string & fileName)
{
  auto io = itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
  if (io.IsNull())
  {
    return itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
  }
  io->SetFileName(fileName);
  io->ReadImageInformation();
  return io->GetComponentType();
}
} // namespace grainertest

#endif
