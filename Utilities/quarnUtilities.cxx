/*
 * Sorts transform file names into kinds by extension, splits names into parts, parses numbers
 * strictly and prints transform options. Both name routines split at the last full stop and look
 * past a ".gz" ending. Extensions are compared case-sensitively, so ".TXT" counts as a field.
 */
#include "quarnUtilities.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>

void
ConvertToLowerCase(std::string & str)
{
  for (char & c : str)
  {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 127
    // can be.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
}

namespace
{
// Splits at the last full stop; a leading full stop is part of the extension,
// so ".txt" keeps its whole extension.
bool
SplitExtension(const std::string & name, std::string & stem, std::string & ext)
{
  const std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos)
  {
    stem = name;
    ext.clear();
    return false;
  }
  stem = name.substr(0, dot);
  ext = name.substr(dot);
  return true;
}

// A ".gz" ending travels with the extension before it, when there is one.
void
JoinGzExtension(std::string & stem, std::string & ext)
{
  std::string innerStem;
  std::string innerExt;
  if (ext == ".gz" && SplitExtension(stem, innerStem, innerExt))
  {
    stem = innerStem;
    // For "d/a.nii.gz" the stem goes from "d/a.nii" to "d/a" and the extension becomes ".nii.gz";
    // "a.gz" has no inner extension and stays as it was.
    ext = innerExt + ext;
  }
}
} // namespace

TRAN_KIND
CheckFileType(const char * str)
{
  return CheckFileType(std::string(str));
}

TRAN_KIND
CheckFileType(const std::string & str)
{
  std::string stem;
  std::string ext;
  if (!SplitExtension(str, stem, ext))
  {
    return TRAN_KIND_INVALID;
  }
  std::string innerStem;
  std::string innerExt;
  if (ext == ".gz" && SplitExtension(stem, innerStem, innerExt))
  {
    // So "a.txt.gz" is judged as ".txt", an affine, while a bare "a.gz" keeps ".gz" and is a
    // field.
    ext = innerExt;
  }
  for (const char * affine : { ".txt", ".mat", ".hdf5", ".hdf", ".xfm" })
  {
    if (ext == affine)
    {
      return TRAN_KIND_AFFINE;
    }
  }
  return TRAN_KIND_FIELD;
}

void
FilePartsWithgz(const std::string & filename, std::string & path, std::string & name, std::string & ext)
{
  std::string stem;
  SplitExtension(filename, stem, ext);
  JoinGzExtension(stem, ext);

  const std::string::size_type slash = stem.rfind('/');
  if (slash == std::string::npos)
  {
    path.clear();
    name = stem;
  }
  else
  {
    // The slash stays with the path, so path, name and extension joined give the file name again.
    path = stem.substr(0, slash + 1);
    name = stem.substr(slash + 1);
  }
}

bool
get_a_double_number(const char * str, double & v)
{
  // strtod sets errno only on failure, so an earlier ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  char * end = nullptr;
  v = std::strtod(str, &end);
  // Overflow of either sign and underflow are refused alike.
  if (errno == ERANGE && (std::isinf(v) || std::fabs(v) <= 2.2204460492503132e-17))
  {
    return false;
  }
  // Empty text needs its own test, since end then already points at the null; "3.5x" fails because
  // end stops at the x.
  return *str != '\0' && *end == '\0';
}

bool
CheckFileExistence(const char * str)
{
  std::ifstream file(str);
  const bool    opened = file.is_open();
  file.close();
  return opened;
}

std::string
GetPreferredTransformFileType()
{
  return ".txt";
}

void
SetAffineInvFlag(TRAN_OPT_STRUCT & opt, bool & setAffineInv)
{
  opt.invert = setAffineInv;
  // Clearing the flag makes one inversion request apply to a single option, not to those after it.
  setAffineInv = false;
}

void
DisplayOpt(const TRAN_OPT_STRUCT & opt)
{
  const char * label = "Invalid Format!!!";
  switch (opt.kind)
  {
    case TRAN_KIND_AFFINE:
      label = "AFFINE";
      break;
    case TRAN_KIND_FIELD:
      label = "FIELD";
      break;
    case TRAN_KIND_HEADER:
      label = "HEADER";
      break;
    case TRAN_KIND_IDENTITY:
      label = "IDENTITY";
      break;
    default:
      break;
  }
  std::cout << label << (opt.invert ? "-INV" : "") << ": " << opt.path << std::endl;
}

void
DisplayOptQueue(const std::vector<TRAN_OPT_STRUCT> & optQueue)
{
  const std::size_t n = optQueue.size();
  for (std::size_t i = 0; i < n; ++i)
  {
    // Positions count from zero: three options print as 0/3, 1/3 and 2/3.
    std::cout << "[" << i << "/" << n << "]: ";
    DisplayOpt(optQueue[i]);
  }
}
