#include "QuarnVersion.h"
#include "QuarnGitRevision.h"
#include "QuarnVersionConfig.h"

#include <iostream>
#include <sstream>

namespace Quarn
{
int
Version::MajorVersion()
{
  return QUARN_VERSION_MAJOR;
}

int
Version::MinorVersion()
{
  return QUARN_VERSION_MINOR;
}

int
Version::PatchVersion()
{
  return QUARN_VERSION_PATCH;
}

int
Version::TweakVersion()
{
  return QUARN_VERSION_TWEAK;
}

const std::string &
Version::VersionString()
{
  // A function-local static is made once, even under concurrent first calls.
  static const std::string version = [] {
    std::ostringstream s;
    s << MajorVersion() << '.' << MinorVersion() << '.' << PatchVersion() << ".post" << QUARN_GIT_COUNT << "-g"
      << QUARN_GIT_REVISION;
    return s.str();
  }();
  return version;
}

const std::string &
Version::BuildDate()
{
  static const std::string date(__DATE__ " " __TIME__);
  return date;
}

namespace
{
std::string
MakeExtendedVersionString()
{
  std::ostringstream s;
  s << "Quarn Version: " << Version::VersionString() << '\n';
  s << "Compiled: " << Version::BuildDate() << '\n';
  return s.str();
}

const std::string &
ExtendedVersionText()
{
  // Function-local, so a static initialiser of another unit that asks for the
  // text before this unit's start-up step still gets it whole.
  static const std::string text = MakeExtendedVersionString();
  return text;
}

// Made before main, so printing the version builds nothing.
const std::string & extendedVersionString = ExtendedVersionText();
} // namespace

const std::string &
Version::ExtendedVersionString()
{
  return ExtendedVersionText();
}
} // namespace Quarn
