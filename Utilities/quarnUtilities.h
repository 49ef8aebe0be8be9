#ifndef quarnUtilities_h
#define quarnUtilities_h

#include <string>
#include <vector>

/** Lower-cases the text in place, byte by byte, in the process's locale. */
void
ConvertToLowerCase(std::string & str);

/** Kind code of a transform option. */
enum TRAN_KIND : int
{
  TRAN_KIND_INVALID = 1,
  TRAN_KIND_AFFINE = 2,
  TRAN_KIND_FIELD = 3,
  TRAN_KIND_HEADER = 4,
  TRAN_KIND_IDENTITY = 5
};

/** One transform option of a list of transform files. */
struct TRAN_OPT_STRUCT
{
  std::string path{};
  TRAN_KIND   kind{ TRAN_KIND_INVALID };
  bool        invert{ false };
};

/** TRAN_KIND_INVALID without an extension, TRAN_KIND_AFFINE for the affine
 * extensions (also before ".gz"), TRAN_KIND_FIELD otherwise. */
TRAN_KIND
CheckFileType(const char * str);

TRAN_KIND
CheckFileType(const std::string & str);

/** Splits a file name into directory (with its final "/"), base name and
 * extension, keeping a ".gz" ending together with the extension before it. */
void
FilePartsWithgz(const std::string & filename, std::string & path, std::string & name, std::string & ext);

/** True when the whole text is one representable number; the value read is
 * stored in every case. */
bool
get_a_double_number(const char * str, double & v);

/** True when the file opens for reading. */
bool
CheckFileExistence(const char * str);

std::string
GetPreferredTransformFileType();

/** Hands the pending invert flag to the option and clears it. */
void
SetAffineInvFlag(TRAN_OPT_STRUCT & opt, bool & setAffineInv);

void
DisplayOpt(const TRAN_OPT_STRUCT & opt);

void
DisplayOptQueue(const std::vector<TRAN_OPT_STRUCT> & optQueue);

#endif
