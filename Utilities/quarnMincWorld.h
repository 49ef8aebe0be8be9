#ifndef quarnMincWorld_h
#define quarnMincWorld_h

#include "itkImage.h"
#include "itkImageIOBase.h"
#include "itkSmartPointer.h"

#include <string>
#include <type_traits>

namespace Quarn
{

// MINC gives world positions right-anterior-superior, the image library
// left-posterior-superior; ITK 5.2's MINC module passes them through unchanged,
// so both sides negate the first two world axes themselves.

/** True when the IO object is the image library's MINC module. */
bool
IsMincImageIO(const itk::ImageIOBase & io);

/** True when the image library writes a file of this name with its MINC module. */
bool
WritesAsMinc(const std::string & fileName);

/** Negates the first two world axes of the image's origin and direction. */
template <typename TImage>
void
MirrorWorldXY(TImage & image)
{
  auto origin = image.GetOrigin();
  auto direction = image.GetDirection();
  for (unsigned int axis = 0; axis < 2 && axis < TImage::ImageDimension; ++axis)
  {
    origin[axis] = -origin[axis];
    for (unsigned int column = 0; column < TImage::ImageDimension; ++column)
    {
      direction[axis][column] = -direction[axis][column];
    }
  }
  image.SetOrigin(origin);
  image.SetDirection(direction);
}

/** The image to hand to the writer for this name: for a MINC file a copy in MINC's
 * world (origin, direction, and the x and y components of vector pixels, which are
 * world displacements); the image itself otherwise. A scalar copy shares the pixels. */
template <typename TImage>
itk::SmartPointer<TImage>
ImageForWriting(const itk::SmartPointer<TImage> & image, const std::string & fileName)
{
  if (image.IsNull() || !WritesAsMinc(fileName))
  {
    return image;
  }
  auto copy = TImage::New();
  copy->CopyInformation(image);
  copy->SetRegions(image->GetLargestPossibleRegion());
  using PixelType = typename TImage::PixelType;
  if constexpr (std::is_arithmetic_v<PixelType>)
  {
    copy->SetPixelContainer(const_cast<typename TImage::PixelContainer *>(image->GetPixelContainer()));
  }
  else
  {
    copy->Allocate();
    const PixelType * from = image->GetBufferPointer();
    PixelType *       to = copy->GetBufferPointer();
    const auto        count = image->GetPixelContainer()->Size();
    for (itk::SizeValueType i = 0; i < count; ++i)
    {
      to[i] = from[i];
      for (unsigned int c = 0; c < 2 && c < PixelType::Dimension; ++c)
      {
        to[i][c] = -to[i][c];
      }
    }
  }
  MirrorWorldXY(*copy);
  return copy;
}

} // namespace Quarn

#endif
