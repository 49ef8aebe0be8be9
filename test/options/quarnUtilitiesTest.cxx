/*
 * Pins down the small helpers for file names, numbers and transform options, mostly through tables
 * of input and expected result. The name tests cover how extensions decide the transform kind and
 * where a name is split. The others cover which number texts are accepted, whether a file can be
 * opened, how a pending invert flag is used up, and the exact lines printed for options and
 * queues.
 */
#include "quarnUtilities.h"

#include "QuarnTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{

TEST(CheckFileType, Extensions)
{
  // The last extension decides, after a final ".gz" is set aside: "affine.txt.gz" counts as
  // ".txt", while "a.txt.bak" is a field. Case matters, so "a.TXT" is a field too. Any unlisted
  // extension means a field; only a name without a full stop is invalid.
  const std::pair<std::string, TRAN_KIND> cases[] = {
    { "affine.txt", TRAN_KIND_AFFINE },  { "a.mat", TRAN_KIND_AFFINE },        { "a.hdf5", TRAN_KIND_AFFINE },
    { "a.hdf", TRAN_KIND_AFFINE },       { "a.xfm", TRAN_KIND_AFFINE },        { "affine.txt.gz", TRAN_KIND_AFFINE },
    { "dir.v2/a.mat", TRAN_KIND_AFFINE }, { "warp.nii.gz", TRAN_KIND_FIELD },  { "x.gz", TRAN_KIND_FIELD },
    { "a.TXT", TRAN_KIND_FIELD },        { "a.", TRAN_KIND_FIELD },            { "run.1/warp", TRAN_KIND_FIELD },
    { "a.txt.bak", TRAN_KIND_FIELD },    { "a.gz.txt", TRAN_KIND_AFFINE },     { "identity", TRAN_KIND_INVALID },
    { "", TRAN_KIND_INVALID },
    // A leading full stop belongs to the extension.
    { ".txt", TRAN_KIND_AFFINE },        { ".mat.gz", TRAN_KIND_AFFINE },
  };
  for (const auto & [name, kind] : cases)
  {
    EXPECT_EQ(CheckFileType(name), kind) << name;
    // The same name as a character pointer must give the same kind.
    EXPECT_EQ(CheckFileType(name.c_str()), kind) << name;
  }
}

// In each row path, base and ext joined give name again: path keeps its last slash and ext its
// first full stop.
struct PartsCase
{
  std::string name;
  std::string path;
  std::string base;
  std::string ext;
};

TEST(FilePartsWithgz, Splits)
{
  const PartsCase cases[] = {
    { "/data/sub/img.nii.gz", "/data/sub/", "img", ".nii.gz" },
    { "img", "", "img", "" },
    { "x.gz", "", "x", ".gz" },
    { "a/b.c/d", "a/", "b", ".c/d" },
    { "dir/img.nii", "dir/", "img", ".nii" },
    { "/abs/noext", "/abs/", "noext", "" },
    { "a.b.c", "", "a.b", ".c" },
    { "", "", "", "" },
    { ".txt", "", "", ".txt" },
    { "dir/.nii.gz", "dir/", "", ".nii.gz" },
  };
  for (const auto & c : cases)
  {
    // Filled beforehand so that a part the call leaves untouched shows up, even where an empty
    // text is expected.
    std::string path = "stale";
    std::string base = "stale";
    std::string ext = "stale";
    FilePartsWithgz(c.name, path, base, ext);
    EXPECT_EQ(path, c.path) << c.name;
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
}

// The value is checked for refused texts too: "2x" is refused, yet 2.0 is still written.
struct NumberCase
{
  std::string text;
  bool        accepted;
  double      value;
};

TEST(GetADoubleNumber, StrictReading)
{
  const double    inf = std::numeric_limits<double>::infinity();
  // Leading blanks are accepted but anything after the number is not. An overflowing "1e999" is
  // refused although it writes infinity, whereas the word "inf" is accepted.
  const NumberCase cases[] = {
    { "1.5", true, 1.5 },     { " 1.5", true, 1.5 },  { "1.5 ", false, 1.5 }, { "", false, 0.0 },
    { "abc", false, 0.0 },    { "1e999", false, inf }, { "-1e999", false, -inf }, { "-2.5e3", true, -2500.0 },
    { "0", true, 0.0 },       { "0x10", true, 16.0 },  { "2x", false, 2.0 },   { "inf", true, inf },
  };
  for (const auto & c : cases)
  {
    // No row expects -99, so a value that was never written fails the comparison.
    double value = -99.0;
    EXPECT_EQ(get_a_double_number(c.text.c_str(), value), c.accepted) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // Too small for a double, so it is refused; what is written may be 0 or a tiny number, and only
  // its size is bounded.
  double tiny = -99.0;
  EXPECT_FALSE(get_a_double_number("1e-999", tiny));
  EXPECT_LE(std::fabs(tiny), 2.2204460492503132e-17);
}

TEST(CheckFileExistence, PresentMissingAndDirectory)
{
  quarntest::TempDir dir;
  quarntest::WriteFile(dir.File("present.txt"), "x");
  EXPECT_TRUE(CheckFileExistence(dir.File("present.txt").c_str()));
  EXPECT_FALSE(CheckFileExistence(dir.File("missing.txt").c_str()));
  // Only opening is tested: on Linux a directory opens as an input stream.
  EXPECT_TRUE(CheckFileExistence(dir.Path().c_str()));
}

TEST(TransformOptions, PreferredTypeAndPendingInvertFlag)
{
  EXPECT_EQ(GetPreferredTransformFileType(), ".txt");

  TRAN_OPT_STRUCT opt;
  // Starts as true to show that the flag is overwritten by the pending one, not combined with it.
  opt.invert = true;
  bool pending = false;
  SetAffineInvFlag(opt, pending);
  EXPECT_FALSE(opt.invert);
  EXPECT_FALSE(pending);

  pending = true;
  SetAffineInvFlag(opt, pending);
  EXPECT_TRUE(opt.invert);
  // The pending flag is cleared once used, so it inverts a single transform.
  EXPECT_FALSE(pending);
}

TEST(TransformOptions, DisplayLines)
{
  // "-INV" follows the label for every kind, even an invalid one. The values 0 and 7 print the
  // same label as TRAN_KIND_INVALID.
  const std::pair<TRAN_OPT_STRUCT, std::string> cases[] = {
    { { "a.mat", TRAN_KIND_AFFINE, true }, "AFFINE-INV: a.mat\n" },
    { { "w.nii.gz", TRAN_KIND_FIELD, false }, "FIELD: w.nii.gz\n" },
    { { "h", TRAN_KIND_HEADER, false }, "HEADER: h\n" },
    { { "", TRAN_KIND_IDENTITY, true }, "IDENTITY-INV: \n" },
    { { "i", TRAN_KIND_INVALID, false }, "Invalid Format!!!: i\n" },
    { { "z", static_cast<TRAN_KIND>(0), false }, "Invalid Format!!!: z\n" },
    { { "s", static_cast<TRAN_KIND>(7), true }, "Invalid Format!!!-INV: s\n" },
  };
  for (const auto & [opt, line] : cases)
  {
    // A new capture for each row, so that Out() holds that row's line alone.
    quarntest::CaptureStdStreams capture;
    DisplayOpt(opt);
    EXPECT_EQ(capture.Out(), line);
  }

  {
    quarntest::CaptureStdStreams capture;
    DisplayOptQueue({ { "a.mat", TRAN_KIND_AFFINE, false }, { "w.nii", TRAN_KIND_FIELD, true } });
    // Positions count from 0 while the number after the slash is the queue's length.
    EXPECT_EQ(capture.Out(), "[0/2]: AFFINE: a.mat\n[1/2]: FIELD-INV: w.nii\n");
  }
  quarntest::CaptureStdStreams capture;
  // An empty queue prints nothing at all, not even a line break.
  DisplayOptQueue({});
  EXPECT_EQ(capture.Out(), "");
}

} // namespace
