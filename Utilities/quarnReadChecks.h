#ifndef quarnReadChecks_h
#define quarnReadChecks_h

#include "itkImageIOBase.h"
#include "itkLightObject.h"
#include "itkMacro.h"

#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace Quarn
{

/** Why the file must not be handed to a reader at all: it is not a regular file
 * (a FIFO would block the reader), a data file its NRRD or MetaImage header names
 * is missing or not a regular file, a PNG chunk declares more bytes than the file
 * holds, or its TIFF page directories loop, are too many or differ. Empty when none
 * of these holds. */
std::string
CheckBeforeReading(const std::string & fileName);

/** False, after reporting a read failure as the image file functions do, when the
 * readable file must not be handed to a reader (CheckBeforeReading); true otherwise. */
bool
CheckFileBeforeReading(const std::string & fileName);

/** The machine's physical memory in bytes. */
std::uint64_t
PhysicalMemoryBytes();

/** Why the image an IO object has read the information of cannot be read: it has
 * no pixels or no components, or its data (pixels x components x component size)
 * would not fit in physical memory. Empty otherwise. */
std::string
CheckDeclaredImage(const itk::ImageIOBase & io);

/** Why a file holds less image data than the IO object that read its header declares,
 * for the formats whose readers take a short file silently and give made-up values for
 * the rest: NIfTI (single files and pairs), Analyze, MetaImage (stored or written out),
 * GIPL, MRC, VTK (stored or written out), BMP, BioRad, JPEG, TIFF and GE Signa 4.x
 * (every file of the series); and for those whose readers refuse it only after taking
 * the memory, or with their own words: GE 5.x, Bruker 2dseq and Stimulate. Empty
 * otherwise and for other formats. */
std::string
CheckReadImageFile(const std::string & fileName, const itk::ImageIOBase & io);

/** Why the JPEG 2000 codestream that starts within the first MiB of the file from the
 * offset on holds fewer tiles than its image and tile sizes declare, which OpenJPEG
 * gives as zeros; empty otherwise. */
std::string
CheckJpeg2000Tiles(const std::string & fileName, std::uint64_t from);

/** Throws the image library's exception for a failed read, described as
 * "ITK ERROR: <source class>(<address>): <what>: <reason>"; nothing for an empty reason. */
void
RaiseReadFailure(const itk::LightObject & source, const char * what, const std::string & reason);

/** Reports a failed read of the file on the standard error stream. */
void
ReportReadFailure(const itk::ExceptionObject & error, const std::string & fileName);

/** Why the NIfTI library's reader would not read the named compressed file's voxels:
 * it looks for them under the uncompressed name first (in.nii for in.nii.gz, p.img for
 * p.hdr.gz), and a file of that name beside it would be read in their place. Empty
 * otherwise, and for other formats. */
std::string
CheckNiftiDataFile(const std::string & fileName, const itk::ImageIOBase & io);

/** Why the pixels the IO object declares cannot be read as one scalar value: they hold
 * several values that are not a colour (vectors, tensors, complex numbers, several
 * frames), which a scalar reader would fold into one. Empty otherwise. */
std::string
CheckScalarPixels(const itk::ImageIOBase & io);

/** The initial number of dimensions of the IO object that the image library finds for
 * the file, asked in a child process; -1 when none accepts it. A child that fails
 * raises the read failure. */
int
ReaderDimension(const std::string & fileName);

/** While alive, passes what the readers print on the standard error stream (and the
 * DICOM library's warnings) on as it comes, and notes the messages by which some
 * readers report data they could not read while they still succeed. */
class ReaderMessageWatch
{
public:
  ReaderMessageWatch();
  ~ReaderMessageWatch();
  ReaderMessageWatch(const ReaderMessageWatch &) = delete;
  ReaderMessageWatch &
  operator=(const ReaderMessageWatch &) = delete;

  /** What the messages seen so far say is wrong with the data; empty when nothing. */
  std::string
  Damage() const;

private:
  class Tee : public std::streambuf
  {
  public:
    explicit Tee(std::streambuf * target)
      : m_Target(target)
    {}
    std::string m_Seen;

  protected:
    int_type
    overflow(int_type c) override;
    std::streamsize
    xsputn(const char * s, std::streamsize n) override;
    int
    sync() override;

  private:
    void
    Note(const char * s, std::streamsize n);

    std::streambuf * m_Target;
  };

  Tee              m_Tee;
  std::ostream     m_Stream;
  std::streambuf * m_Previous;
  std::uint64_t    m_JpegDamageBefore;
};

/** When the file has more dimensions than the image read, the image library gives it
 * the identity direction: keep instead the leading block of the file's direction when
 * it is orthonormal. */
template <typename TImage>
void
KeepLeadingDirection(TImage & image, const itk::ImageIOBase & io)
{
  constexpr unsigned int dimension = TImage::ImageDimension;
  if (io.GetNumberOfDimensions() <= dimension)
  {
    return;
  }
  typename TImage::DirectionType direction;
  for (unsigned int column = 0; column < dimension; ++column)
  {
    const std::vector<double> axis = io.GetDirection(column);
    for (unsigned int row = 0; row < dimension; ++row)
    {
      direction[row][column] = axis[row];
    }
  }
  for (unsigned int a = 0; a < dimension; ++a)
  {
    for (unsigned int b = 0; b < dimension; ++b)
    {
      double dot = 0.0;
      for (unsigned int row = 0; row < dimension; ++row)
      {
        dot += direction[row][a] * direction[row][b];
      }
      if (!(std::abs(dot - (a == b ? 1.0 : 0.0)) < 1e-4))
      {
        return;
      }
    }
  }
  image.SetDirection(direction);
}

} // namespace Quarn

#endif
