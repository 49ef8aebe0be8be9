/*
 * Tells by class name whether an IO object is the MINC module.
 */
#include "quarnMincWorld.h"

#include "itkImageIOFactory.h"

#include <cstring>

namespace Quarn
{

bool
IsMincImageIO(const itk::ImageIOBase & io)
{
  return std::strcmp(io.GetNameOfClass(), "MINCImageIO") == 0;
}

bool
WritesAsMinc(const std::string & fileName)
{
  const auto io = itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::FileModeEnum::WriteMode);
  // A name no module can write gives null, hence false.
  return io.IsNotNull() && IsMincImageIO(*io);
}

} // namespace Quarn
