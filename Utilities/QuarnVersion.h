#ifndef QuarnVersion_h
#define QuarnVersion_h

#include <string>

namespace Quarn
{
/** \class Version
 * \brief The toolkit's release numbers, release text and build stamp.
 *
 * The numbers, the commit count and the revision come from the build; the
 * stamp is the compiler's date and time of this unit. */
class Version
{
public:
  static int
  MajorVersion();
  static int
  MinorVersion();
  static int
  PatchVersion();
  static int
  TweakVersion();

  /** major.minor.patch.postN-gHHHHHHH, made on first call. */
  static const std::string &
  VersionString();

  /** "Mmm dd yyyy hh:mm:ss", made on first call. */
  static const std::string &
  BuildDate();

  /** Two lines, "Quarn Version: " and "Compiled: ", made before main. */
  static const std::string &
  ExtendedVersionString();
};
} // namespace Quarn

#endif
