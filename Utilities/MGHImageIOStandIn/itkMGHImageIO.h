#ifndef itkMGHImageIO_h
#define itkMGHImageIO_h

#include "itkImageIOBase.h"

namespace itk
{
/**
 *\class MGHImageIO
 * \brief Reads and writes FreeSurfer MGH images (.mgh, and .mgz for the gzip-compressed form).
 *
 * The file is big-endian: a 284-byte header, then the voxels with x fastest and
 * the frame slowest. The geometry is stored in RAS; ITK's images are in LPS.
 * Frames are pixel components: a file of several frames reads as a vector image,
 * and a vector image writes one frame per component. The header's sizes are checked
 * against what the file can hold before any pixel buffer is allocated.
 */
class MGHImageIO : public ImageIOBase
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MGHImageIO);

  /** Standard class type aliases. */
  using Self = MGHImageIO;
  using Superclass = ImageIOBase;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Method for creation through the object factory. */
  itkNewMacro(Self);

  /** Run-time type information (and related methods). */
  itkTypeMacro(MGHImageIO, ImageIOBase);

  bool
  CanReadFile(const char * fileName) override;

  void
  ReadImageInformation() override;

  void
  Read(void * buffer) override;

  bool
  CanWriteFile(const char * fileName) override;

  /** The header is written together with the voxels in Write. */
  void
  WriteImageInformation() override
  {}

  void
  Write(const void * buffer) override;

  /** The format holds one, two or three spatial dimensions. */
  bool
  SupportsDimension(unsigned long dimension) override
  {
    return dimension >= 1 && dimension <= 3;
  }

protected:
  MGHImageIO();
  ~MGHImageIO() override = default;
};
} // end namespace itk

#endif
