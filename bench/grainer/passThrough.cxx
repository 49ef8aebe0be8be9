// Reads a 3-D image as 32-bit float pixels and writes it again with compression
// requested, through the same functions as Grainer: the run without the noise.
#include "ReadWriteData.h"

#include "itkImage.h"

int
main(int argc, char * argv[])
{
  if (argc != 3)
  {
    std::cerr << "Usage: " << argv[0] << " input output" << std::endl;
    return 1;
  }
  using ImageType = itk::Image<float, 3>;
  try
  {
    ImageType::Pointer image;
    Quarn::LoadImage<ImageType>(image, argv[1]);
    if (image.IsNull())
    {
      return 1;
    }
    Quarn::WriteImage<ImageType>(image, argv[2]);
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << e.GetDescription() << std::endl;
    return 1;
  }
  return 0;
}
