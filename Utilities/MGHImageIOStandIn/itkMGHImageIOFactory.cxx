/*
 * Hooks the MGH reader and writer into ITK's object factory, so that a request for an
 * itkImageIOBase can yield an MGHImageIO without the caller naming that class.
 */
#include "itkMGHImageIOFactory.h"

#include "itkMGHImageIO.h"
#include "itkVersion.h"

namespace itk
{
MGHImageIOFactory::MGHImageIOFactory()
{
  // The true enables the override at once.
  this->RegisterOverride(
    "itkImageIOBase", "itkMGHImageIO", "MGH Image IO", true, CreateObjectFunction<MGHImageIO>::New());
}

const char *
MGHImageIOFactory::GetITKSourceVersion() const
{
  return ITK_SOURCE_VERSION;
}

const char *
MGHImageIOFactory::GetDescription() const
{
  return "MGH ImageIO Factory, allows the loading of MGH/MGZ images into insight";
}

void
MGHImageIOFactoryRegister__Private()
{
  static bool registered = false;
  if (!registered)
  {
    registered = true;
    MGHImageIOFactory::RegisterOneFactory();
  }
}
} // end namespace itk
