#ifndef quarnImageIORegistration_h
#define quarnImageIORegistration_h

// Start-up registration of the image file formats. Every unit that includes this
// header runs the list before main; the first run fixes the order and later runs
// add nothing, since each module registers itself at most once per process.

#include <iostream>
#include <itksys/SystemTools.hxx> // its header-level SystemToolsManager instance sets up KWSys

namespace itk
{
// The registration functions are not declared in ITK's headers. These must stay
// plain declarations: weak ones would let the linker drop every IO library.
void BMPImageIOFactoryRegister__Private();
void BioRadImageIOFactoryRegister__Private();
void Bruker2dseqImageIOFactoryRegister__Private();
void GDCMImageIOFactoryRegister__Private();
void GE4ImageIOFactoryRegister__Private();
void GE5ImageIOFactoryRegister__Private();
void GiplImageIOFactoryRegister__Private();
void HDF5ImageIOFactoryRegister__Private();
void JPEGImageIOFactoryRegister__Private();
void JPEG2000ImageIOFactoryRegister__Private();
void LSMImageIOFactoryRegister__Private();
void MGHImageIOFactoryRegister__Private();
void MINCImageIOFactoryRegister__Private();
void MRCImageIOFactoryRegister__Private();
void MetaImageIOFactoryRegister__Private();
void NiftiImageIOFactoryRegister__Private();
void NrrdImageIOFactoryRegister__Private();
void PNGImageIOFactoryRegister__Private();
void StimulateImageIOFactoryRegister__Private();
void TIFFImageIOFactoryRegister__Private();
void VTKImageIOFactoryRegister__Private();
} // namespace itk

namespace Quarn
{
using ImageIORegisterFunction = void (*)();

// The order decides which module reads a file that several accept.
inline ImageIORegisterFunction const ImageIOFactoryRegisterList[] = {
  itk::BMPImageIOFactoryRegister__Private,       itk::BioRadImageIOFactoryRegister__Private,
  itk::Bruker2dseqImageIOFactoryRegister__Private, itk::GDCMImageIOFactoryRegister__Private,
  itk::GE4ImageIOFactoryRegister__Private,       itk::GE5ImageIOFactoryRegister__Private,
  itk::GiplImageIOFactoryRegister__Private,      itk::HDF5ImageIOFactoryRegister__Private,
  itk::JPEGImageIOFactoryRegister__Private,      itk::JPEG2000ImageIOFactoryRegister__Private,
  itk::LSMImageIOFactoryRegister__Private,       itk::MGHImageIOFactoryRegister__Private,
  itk::MINCImageIOFactoryRegister__Private,      itk::MRCImageIOFactoryRegister__Private,
  itk::MetaImageIOFactoryRegister__Private,      itk::NiftiImageIOFactoryRegister__Private,
  itk::NrrdImageIOFactoryRegister__Private,      itk::PNGImageIOFactoryRegister__Private,
  itk::StimulateImageIOFactoryRegister__Private, itk::TIFFImageIOFactoryRegister__Private,
  itk::VTKImageIOFactoryRegister__Private,       nullptr
};

class ImageIOFactoryRegisterManager
{
public:
  ImageIOFactoryRegisterManager()
  {
    for (const ImageIORegisterFunction * f = ImageIOFactoryRegisterList; *f != nullptr; ++f)
    {
      (*f)();
    }
  }
};

namespace
{
// Declared after <iostream> so the standard streams are initialised first.
const ImageIOFactoryRegisterManager ImageIOFactoryRegisterManagerInstance;
} // namespace
} // namespace Quarn

#endif
