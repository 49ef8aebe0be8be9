#ifndef quarnReadChecks_h
#define quarnReadChecks_h

#include <sstream>
#include <string>

namespace Quarn
{

/** Why a NIfTI or MetaImage file holds less image data than its header describes
 * (their readers take a short file silently); empty otherwise and for other formats. */
std::string
CheckReadImageFile(const std::string & fileName);

/** While alive, passes the DICOM library's warnings on to the standard error
 * stream and notes whether it read a file whose pixel data is cut short, which
 * it reports only as a warning. */
class DicomWarningWatch
{
public:
  DicomWarningWatch();
  ~DicomWarningWatch();
  DicomWarningWatch(const DicomWarningWatch &) = delete;
  DicomWarningWatch &
  operator=(const DicomWarningWatch &) = delete;

  bool
  SawIncompletePixelData() const;

private:
  std::ostringstream m_Warnings;
};

} // namespace Quarn

#endif
