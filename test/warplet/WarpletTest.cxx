// Warplet: the control-point splitter, and the program run end to end on real
// domain images with its exact texts and exit statuses.
#include "Warplet.h"

#include "QuarnTestSupport.h"
#include "ReadWriteData.h"

#include "itkImageIOFactory.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{
// Exercises the control-point splitter by its return values and the built program by what can be
// seen from outside: exit status, standard output, standard error and the output file. The program
// tests share one path: an argument list is assembled, usually around an output path in a new
// temporary directory, the executable runs as a child process, and its texts and files are
// compared afterwards. Successful field runs are read back and held against the geometry of their
// domain image; refused runs must leave no output file. The expected usage text, the two domain
// paths and the refusal pattern are shared constants, so a change of wording in the program has to
// be followed here. The last test calls the entry function inside the test process.
TEST(ConvertVector, SplitsAtEachLowerCaseX)
{
  struct Case
  {
    const char *       text;
    std::vector<float> values;
  };
  // A piece is read up to its first unusable character, and a piece that starts with one gives 0:
  // "5abc" gives 5 and "ax5" gives 0, 5. Only the lower-case x separates, so "8X8" stops at the X
  // and gives the single value 8. A blank piece at the front has no value before it to repeat, so
  // "x4" gives 0, 4, while the blank middle of "4xx5" repeats the 4.
  const Case cases[] = {
    { "8", { 8 } },
    { "2x3x4", { 2, 3, 4 } },
    { "10x12.7", { 10, 12.7f } },
    { "ax5", { 0, 5 } },
    { "8X8", { 8 } },
    { "5abc", { 5 } },
    { " 6x -7", { 6, -7 } },
    { "6.9", { 6.9f } },
    { "1e2x", { 100, 100 } }, // a blank piece repeats the value before it
    { "x4", { 0, 4 } },
    { "", { 0 } },
    { "4xx5", { 4, 4, 5 } },
  };
  for (const Case & c : cases)
  {
    // Vector equality compares the number of values too, so a lost or an extra piece fails. The
    // quotes keep the empty text and the leading blank visible in a failure message.
    EXPECT_EQ(quarn::ConvertVector<float>(c.text), c.values) << '"' << c.text << '"';
  }
}

// Expected on standard output, not standard error, together with exit status 1, when fewer than
// the four required arguments are given. It is compared character for character, the final newline
// included.
const std::string usage =
  "Warplet imageDimension displacementFieldType domainImage outputField <numberOfRandomPoints=1000> "
  "<standardDeviationDisplacementField=10> <enforceStationaryBoundary=1> [options]\n"
  "Usage 1 [options] (displacementFieldType = \"BSpline\"): <numberOfFittingLevels=4> <numberOfControlPoints=4>\n"
  "Usage 2 [options] (displacementFieldType = \"Exponential\"): <smoothingStandardDeviation=4>\n";

// These domains must have exactly the geometry that BSplineLines spells out: 221 by 257 pixels
// turned by 30 degrees in 2-D, and 33 by 41 by 25 voxels of spacing 2 in 3-D. Replacing an image
// means changing those texts as well.
const std::string dom2 = quarntest::DataFile("real/BrainT1SliceBorder20DirectionPlus30.mhd");
const std::string dom3 = quarntest::DataFile("real/anatomical.nii");

// The B-spline source's own printed lines, at the program's indentation.
std::string
BSplineLines(unsigned int dimension, const std::string & levels, const std::string & points, const std::string & sigma,
             bool boundary = true)
{
  // Seven blanks, two more than the header pattern in the CommandLines test expects before the
  // class name. The lines of the domain add two further blanks.
  const std::string i = "       ";
  std::string       domain;
  if (dimension == 2)
  {
    // Only the first row of the direction is indented, because the matrix text brings its own line
    // breaks; the empty line at the end belongs to it too. The values are the cosine and sine of
    // 30 degrees, printed to six digits.
    domain = i + "  Origin: [0, 0]\n" + i + "  Spacing: [1, 1]\n" + i + "  Size: [221, 257]\n" + i +
             "  Direction: 0.866025 -0.5\n0.5 0.866025\n\n";
  }
  else
  {
    domain = i + "  Origin: [-32, 40, -16]\n" + i + "  Spacing: [2, 2, 2]\n" + i + "  Size: [33, 41, 25]\n" + i +
             "  Direction: 1 0 0\n0 -1 0\n0 0 1\n\n";
  }
  // The pieces are joined in the order in which they are printed and later compared as one string,
  // so a swapped or added line fails. The levels, points and sigma arrive as ready bracketed text
  // with one entry per axis.
  return i + "Enforce stationary boundary: " + (boundary ? "true" : "false") + "\n" + i +
         "Displacement field domain:\n" + domain + i + "Spline order: 3\n" + i + "Number of fitting levels: " + levels +
         "\n" + i + "Number of control points: " + points + "\n" + i + "Displacement noise standard deviation: " + sigma +
         "\n";
}

// One run of the program and everything expected of it. The rows are filled by position, so a row
// that sets errIsPrefix has to write out bsplineSettings as well, while rows with exact texts can
// leave both flags out.
struct CommandCase
{
  const char *             name;
  std::vector<std::string> args; // "OUT" stands for the output file
  std::string              out;  // exact, or the B-spline lines that end it when bsplineSettings is set
  std::string              err;  // exact, or its beginning when errIsPrefix is set
  int                      status;
  // Whether a file exists at the substituted output path after the run. It is also false for rows
  // that name another output, such as "a", and end with status 0.
  bool                     written;
  bool                     bsplineSettings = false;
  bool                     errIsPrefix = false;
};

TEST(WarpletProgram, CommandLines)
{
  const std::string missing = "/nonexistent/domain.nii";
  // Covers a wrong number of values and also blank pieces. The splitter turns a trailing x into a
  // repeated value, so "4x" would give 4, 4 and fit a 2-D domain, and it turns the empty text into
  // 0; the program must refuse both with this message all the same.
  const std::string cpMessage = "Incorrect specification of the number of control points.\n";
  // One control-point value serves all axes and loses its fraction: "6.9" in 3-D becomes [6, 6,
  // 6], and "8X8" counts as the single value 8 and becomes [8, 8]. Otherwise the count must equal
  // the dimension, so "6x7x8" passes in 3-D and fails in 2-D. The dimension also drops its
  // fraction, which makes "2.7" a 2-D run, whereas "abc" is an error there but a standard
  // deviation of 0 at position 6. Both messages appear, in reading order, when the domain is
  // missing and the type is unknown.
  const std::vector<CommandCase> cases = {
    { "no arguments", {}, usage, "", 1, false },
    { "three arguments", { "x", "y", "z" }, usage, "", 1, false },
    { "dimension 4", { "4", "BSpline", dom3, "OUT" }, "", "Unsupported dimension\n", 1, false },
    { "dimension 1", { "1", "BSpline", dom3, "OUT" }, "", "Unsupported dimension\n", 1, false },
    { "dimension -2", { "-2", "BSpline", dom3, "OUT" }, "", "Unsupported dimension\n", 1, false },
    { "dimension 2.7", { "2.7", "Exponential", dom2, "OUT" }, "", "", 0, true },
    { "dimension with a blank", { " 3", "Exponential", dom3, "OUT", "50", "2", "1", "2" }, "", "", 0, true },
    { "dimension abc", { "abc", "BSpline", dom3, "OUT" }, "",
      "Warplet: imageDimension (position 1) must be an integer, not \"abc\".\n", 1, false },
    { "BSPLINE", { "3", "BSPLINE", dom3, "OUT" }, "", "Unknown displacementFieldType.\n", 1, false },
    { "Bspline", { "3", "Bspline", dom3, "OUT" }, "", "Unknown displacementFieldType.\n", 1, false },
    { "6x7 in 3-D", { "3", "BSpline", dom3, "OUT", "100", "10", "1", "4", "6x7" }, "", cpMessage, 1, false },
    { "6x7x8x9 in 3-D", { "3", "BSpline", dom3, "OUT", "100", "10", "1", "4", "6x7x8x9" }, "", cpMessage, 1, false },
    { "6x7x8 in 2-D", { "2", "BSpline", dom2, "OUT", "100", "10", "1", "4", "6x7x8" }, "", cpMessage, 1, false },
    { "defaults in 2-D", { "2", "BSpline", dom2, "OUT" }, BSplineLines(2, "[4, 4]", "[4, 4]", "[10, 10]"), "", 0,
      true, true },
    { "6.9 control points", { "3", "BSpline", dom3, "OUT", "100", "10", "1", "2", "6.9" },
      BSplineLines(3, "[2, 2, 2]", "[6, 6, 6]", "[10, 10, 10]"), "", 0, true, true },
    { "6x7x8 in 3-D", { "3", "bspline", dom3, "OUT", "100", "10", "0", "2", "6x7x8" },
      BSplineLines(3, "[2, 2, 2]", "[6, 7, 8]", "[10, 10, 10]", false), "", 0, true, true },
    { "8X8 is one value", { "2", "BSpline", dom2, "OUT", "100", "10", "1", "2", "8X8" },
      BSplineLines(2, "[2, 2]", "[8, 8]", "[10, 10]"), "", 0, true, true },
    { "abc as standard deviation", { "2", "BSpline", dom2, "OUT", "100", "abc" },
      BSplineLines(2, "[4, 4]", "[4, 4]", "[0, 0]"), "", 0, true, true },
    { "2.5 as smoothing", { "2", "exponential", dom2, "OUT", "100", "3", "1", "2.5" }, "", "", 0, true },
    { "missing domain", { "2", "BSpline", missing, "OUT" }, "", " file " + missing + " does not exist . \n", 1, false },
    { "missing domain and bad type", { "2", "BSPLINE", missing, "OUT" }, "",
      " file " + missing + " does not exist . \nUnknown displacementFieldType.\n", 1, false },
    { "one-character output", { "2", "Exponential", dom2, "a", "100", "3" }, "", "", 0, false },
    { "extra argument, exponential", { "2", "Exponential", dom2, "OUT", "100", "3", "1", "2", "9", "junk" }, "", "",
      0, true },
    { "extra argument, B-spline", { "2", "BSpline", dom2, "OUT", "100", "3", "1", "2", "5", "junk" },
      BSplineLines(2, "[2, 2]", "[5, 5]", "[3, 3]"), "", 0, true, true },
    // Bad values the program rejects before it generates anything.
    { "negative points", { "2", "Exponential", dom2, "OUT", "-5" }, "",
      "Warplet: numberOfRandomPoints (position 5) must not be negative, not \"-5\".\n", 1, false },
    { "points out of range", { "2", "Exponential", dom2, "OUT", "99999999999" }, "",
      "Warplet: numberOfRandomPoints (position 5) must be an integer, not \"99999999999\".\n", 1, false },
    { "boundary flag no number", { "2", "Exponential", dom2, "OUT", "10", "1", "yes" }, "",
      "Warplet: enforceStationaryBoundary (position 7) must be an integer, not \"yes\".\n", 1, false },
    { "smoothing no number", { "2", "Exponential", dom2, "OUT", "10", "1", "1", "wide" }, "",
      "Warplet: smoothingStandardDeviation (position 8) must be an integer, not \"wide\".\n", 1, false },
    { "negative levels", { "2", "BSpline", dom2, "OUT", "10", "1", "1", "-1" }, "",
      "Warplet: numberOfFittingLevels (position 8) must not be negative, not \"-1\".\n", 1, false },
    { "trailing x", { "2", "BSpline", dom2, "OUT", "10", "1", "1", "2", "4x" }, "", cpMessage, 1, false },
    { "empty control points", { "2", "BSpline", dom2, "OUT", "10", "1", "1", "2", "" }, "", cpMessage, 1, false },
    { "negative control points", { "2", "BSpline", dom2, "OUT", "10", "1", "1", "2", "-3" }, "",
      "Warplet: numberOfControlPoints (position 9) must hold counts from 0 to 4294967040, not \"-3\".\n", 1, false },
    // Read as floats, 4294967295 is 2^32; the limit named is the largest float below it.
    { "control points 2^32", { "2", "BSpline", dom2, "OUT", "10", "1", "1", "2", "4294967295" }, "",
      "Warplet: numberOfControlPoints (position 9) must hold counts from 0 to 4294967040, not \"4294967295\".\n", 1,
      false },
    { "control points at the limit", { "2", "BSpline", dom2, "OUT", "10", "1", "1", "1", "4294967040" }, "",
      "Warplet: ITK ERROR: SimulatedBSplineDisplacementFieldSource(", 1, false, false, true },
    { "levels beyond the fit's count", { "3", "BSpline", dom3, "OUT", "10", "1", "1", "33" }, "",
      "Warplet: ITK ERROR: SimulatedBSplineDisplacementFieldSource(", 1, false, false, true },
    // Standard deviations that are no finite float; abc (0) stays accepted above.
    { "infinite standard deviation", { "2", "BSpline", dom2, "OUT", "100", "inf" }, "",
      "Warplet: standardDeviationDisplacementField (position 6) must be a finite number, not \"inf\".\n", 1, false },
    { "standard deviation beyond a float", { "3", "Exponential", dom3, "OUT", "100", "1e39" }, "",
      "Warplet: standardDeviationDisplacementField (position 6) must be a finite number, not \"1e39\".\n", 1, false },
    { "standard deviation not a number", { "3", "BSpline", dom3, "OUT", "100", "nan" }, "",
      "Warplet: standardDeviationDisplacementField (position 6) must be a finite number, not \"nan\".\n", 1, false },
    { "negative infinite standard deviation", { "2", "Exponential", dom2, "OUT", "100", "-inf" }, "",
      "Warplet: standardDeviationDisplacementField (position 6) must be a finite number, not \"-inf\".\n", 1, false },
    // Finite, but impulses beyond the largest float overflow the field.
    { "field that is not finite", { "3", "Exponential", dom3, "OUT", "1000", "3e38", "1", "2" }, "",
      "Warplet: the generated field holds values that are not finite numbers; nothing was written.\n", 1, false },
    { "field that is not finite in 2-D", { "2", "Exponential", dom2, "OUT", "1000", "3e38" }, "",
      "Warplet: the generated field holds values that are not finite numbers; nothing was written.\n", 1, false },
    { "displacements beyond a float", { "3", "BSpline", dom3, "OUT", "1000", "2e38" }, "",
      "Warplet: standardDeviationDisplacementField (position 6) \"2e38\" draws displacements beyond the largest 32-bit "
      "float; nothing was written.\n",
      1, false },
    { "short domain name", { "2", "Exponential", "ab", "OUT" }, "",
      "Warplet: \"ab\" is too short to name a domain image.\n", 1, false },
    // Errors of the image library end the run with one line.
    { "control points equal to the order", { "2", "BSpline", dom2, "OUT", "10", "1", "1", "2", "3" }, "",
      "Warplet: ITK ERROR: BSplineScatteredDataPointSetToImageFilter(", 1, false, false, true },
    { "no random points", { "2", "BSpline", dom2, "OUT", "0" }, "", "Warplet: ITK ERROR: ", 1, false, false, true },
    { "unwritable output", { "2", "Exponential", dom2, "/nonexistent/field.mha", "10", "1" }, "", "Warplet: ITK ERROR: ", 1,
      false, false, true },
  };

  // The header line holds the object's address, which changes from run to run. It is therefore
  // matched by a pattern, while the fixed lines after it are compared as the end of the output.
  const std::regex header("^     SimulatedBSplineDisplacementFieldSource \\(0x[0-9a-f]+\\)\n");
  for (const CommandCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each row gets its own directory, so a file written by one row cannot pass for the output of
    // the next.
    quarntest::TempDir       dir;
    const std::string        output = dir.File("field.nii.gz");
    std::vector<std::string> args = c.args;
    for (std::string & a : args)
    {
      // Only an argument that equals the placeholder as a whole is replaced. Rows that spell out
      // their own output path go through unchanged.
      a = (a == "OUT") ? output : a;
    }
    const quarntest::RunResult r = quarntest::RunProgram(QUARN_WARPLET_EXE, args);
    // A run that hung or died from a signal has no exit status worth comparing, so these two
    // checks come first. A failure here leaves the whole test, and the remaining rows do not run.
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    if (c.bsplineSettings)
    {
      EXPECT_TRUE(std::regex_search(r.out, header)) << r.out;
      // This must stay ahead of the next line: the sizes are unsigned, so with an output shorter
      // than the expected text the subtraction would wrap and substr would throw.
      ASSERT_GE(r.out.size(), c.out.size());
      EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out);
    }
    else
    {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.errIsPrefix)
    {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // test for the prefix.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      // The first newline must also be the last character, which means exactly one complete line.
      // Empty text would slip through, since npos equals the wrapped size() - 1, but it has
      // already failed the prefix check.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    else
    {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(quarntest::FileExists(output), c.written);
  }
  // The row with the one-character output gives the relative path "a", which the check on the
  // temporary output path cannot see. A file of that name already lying in the test's working
  // directory would make this fail too.
  EXPECT_FALSE(quarntest::FileExists("a"));
}

// Runs the program on a real domain image and checks the written field against
// the domain's geometry, its pixel type and its statistics.
// The smoothing 2 gives a kernel that the small domains can hold; wider ones make
// ITK's operator warn that it cuts the kernel at the domain's width.
template <unsigned int D>
void
CheckFieldOnDomain(const std::string & domainFile, const std::string & type, const std::string & extension,
                   const std::string & smoothing = "2")
{
  SCOPED_TRACE(domainFile + " " + type + " " + extension + " " + smoothing);
  quarntest::TempDir       dir;
  const std::string        output = dir.File("field" + extension);
  // 200 random points, a standard deviation of 4 and the stationary boundary switched on. The
  // border checks at the end of this function depend on that last 1.
  std::vector<std::string> args = { std::to_string(D), type, domainFile, output, "200", "4", "1" };
  // Position 8 means the smoothing for this type but the number of fitting levels for a B-spline.
  // B-spline runs therefore stop at position 7 and take the defaults for the rest.
  if (type == "Exponential")
  {
    args.push_back(smoothing);
  }
  const quarntest::RunResult r = quarntest::RunProgram(QUARN_WARPLET_EXE, args);
  ASSERT_EQ(r.status, 0) << r.err;
  // B-spline runs come with the default "2" as well, though they never pass it on, so they too
  // must leave standard error empty.
  if (smoothing == "2")
  {
    EXPECT_EQ(r.err, "");
  }
  // Comparing the two truth values checks both directions: the exponential type must print
  // nothing, and the B-spline type must print something.
  EXPECT_EQ(r.out.empty(), type == "Exponential");

  using DomainType = itk::Image<float, D>;
  using FieldType = itk::Image<itk::Vector<float, D>, D>;
  typename DomainType::Pointer domain;
  Quarn::LoadImage<DomainType>(domain, domainFile.c_str());
  ASSERT_TRUE(domain);

  // The stored component type is read from the file's header, because the image loaded below has
  // float components in memory by its type and could not show what the file holds.
  auto io = itk::ImageIOFactory::CreateImageIO(output.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  ASSERT_TRUE(io);
  io->SetFileName(output);
  io->ReadImageInformation();
  EXPECT_EQ(io->GetComponentType(), itk::IOComponentEnum::FLOAT);
  EXPECT_EQ(io->GetNumberOfComponents(), D);

  typename FieldType::Pointer field;
  Quarn::LoadImage<FieldType>(field, output.c_str());
  ASSERT_TRUE(field);
  // The sizes must agree exactly, whereas spacing, origin and direction are compared within
  // tolerances because they went through a file format; NIfTI, for one, keeps them as 32-bit
  // floats.
  EXPECT_EQ(field->GetLargestPossibleRegion().GetSize(), domain->GetLargestPossibleRegion().GetSize());
  for (unsigned int i = 0; i < D; ++i)
  {
    EXPECT_NEAR(field->GetSpacing()[i], domain->GetSpacing()[i], 1e-5);
    EXPECT_NEAR(field->GetOrigin()[i], domain->GetOrigin()[i], 1e-4);
    for (unsigned int j = 0; j < D; ++j)
    {
      EXPECT_NEAR(field->GetDirection()[i][j], domain->GetDirection()[i][j], 1e-5);
    }
  }

  double largest = 0.0, largestOnBorder = 0.0;
  bool   finite = true;
  const auto size = field->GetLargestPossibleRegion().GetSize();
  for (itk::ImageRegionConstIteratorWithIndex<FieldType> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    bool border = false;
    for (unsigned int i = 0; i < D; ++i)
    {
      // The result is gathered in a flag and checked once after the loop, so a bad field gives one
      // failure and not one per voxel and component.
      finite = finite && std::isfinite(it.Get()[i]);
      // A voxel is on the border when any one of its indices is the first or the last: along an
      // axis of 221 that is 0 or 220. The cast keeps the comparison with the signed index in
      // signed arithmetic.
      border = border || it.GetIndex()[i] == 0 || it.GetIndex()[i] == static_cast<long>(size[i]) - 1;
    }
    // std::max keeps its first argument when the second is NaN, so the maximum would hide such a
    // voxel. This is why finiteness is tracked separately.
    largest = std::max(largest, it.Get().GetNorm());
    largestOnBorder = border ? std::max(largestOnBorder, it.Get().GetNorm()) : largestOnBorder;
  }
  EXPECT_TRUE(finite);
  // A field of zeros would meet the exponential border check without showing anything, so some
  // real displacement is demanded first.
  EXPECT_GT(largest, 0.01);
  if (type == "Exponential")
  {
    // The exponential type must hold its border at exactly zero. The B-spline is a fit and only
    // comes close, so its border is bounded relative to the field: with a largest norm of 5 the
    // border must stay below 0.0005.
    EXPECT_EQ(largestOnBorder, 0.0);
  }
  else
  {
    EXPECT_LT(largestOnBorder, 1e-4 * largest);
  }
}

// Two types, two output formats and four domain images make 16 runs. The domains differ in file
// format, and each successful run writes either compressed NIfTI or MetaImage, so the geometry has
// to survive the change of format.
TEST(WarpletProgram, FieldsOnRealDomainImages)
{
  for (const char * type : { "BSpline", "Exponential" })
  {
    for (const char * extension : { ".nii.gz", ".mha" })
    {
      CheckFieldOnDomain<2>(quarntest::DataFile("real/BrainT1SliceBorder20DirectionPlus30.mhd"), type, extension);
      CheckFieldOnDomain<2>(quarntest::DataFile("real/BrainProtonDensitySliceBorder20DirectionPlus30.nhdr"), type,
                            extension);
      CheckFieldOnDomain<3>(quarntest::DataFile("real/anatomical.nii"), type, extension);
      CheckFieldOnDomain<3>(quarntest::DataFile("real/small.mnc"), type, extension);
    }
  }
}

// For these smoothings CheckFieldOnDomain accepts text on standard error, but it still requires
// status 0, finite values, a largest norm above 0.01 and a zero border.
TEST(WarpletProgram, LargeSmoothingsGiveFiniteFields)
{
  // 27 is the first whole smoothing whose variance overflows the Bessel functions of
  // ITK's Gaussian operator; the largest is one kernel as wide as the domain.
  for (const char * smoothing : { "27", "300", "2147483647" })
  {
    CheckFieldOnDomain<2>(dom2, "Exponential", ".nii", smoothing);
    CheckFieldOnDomain<3>(dom3, "Exponential", ".nii", smoothing);
  }
}

// The address and the memory figures depend on the run and the machine, so they are left open; the
// figures may be printed with an exponent, such as 1.5e+10. The rest of the wording is fixed.
const std::regex refusal("Warplet: ITK ERROR: SimulatedBSplineDisplacementFieldSource\\(0x[0-9a-f]+\\): The B-spline "
                         "fit of [0-9]+ points with \\[[0-9, ]+\\] fitting levels and \\[[0-9, ]+\\] control points "
                         "would need about [0-9.e+]+ GB of memory, more than the [0-9.e+]+ GB this process may "
                         "use\\.\n");

/** Runs the program, under an address-space limit when one is given, and expects the
 * refusal of a job that cannot be held. */
void
ExpectRefused(const std::vector<std::string> & arguments, const std::regex & message,
              const std::string & addressSpace = "")
{
  SCOPED_TRACE(arguments.back() + " " + addressSpace);
  quarntest::TempDir       dir;
  std::vector<std::string> args = arguments;
  // The caller's list starts with dimension, type and domain, and the output belongs fourth. {
  // "2", "BSpline", domain, "1000" } thus becomes { "2", "BSpline", domain, output, "1000" }. A
  // list of fewer than three entries would put the iterator past the end.
  args.insert(args.begin() + 3, dir.File("field.nii"));
  std::string program = QUARN_WARPLET_EXE;
  if (!addressSpace.empty())
  {
    // Two threads, so that the job's size does not follow the machine's cores.
    args.insert(args.begin(), { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2", "/usr/bin/prlimit", "--as=" + addressSpace,
                                program });
    // Replaced only after the program's own path has gone into the list. The chain is then env,
    // which sets the variable, prlimit, which sets the limit, and the program, which inherits
    // both.
    program = "/usr/bin/env";
  }
  const quarntest::RunResult r = quarntest::RunProgram(program, args, 60);
  EXPECT_FALSE(r.timedOut);
  // Status 1 tells a refusal from a process that was killed or crashed while allocating. The empty
  // standard output below also shows that a refused B-spline run does not print its settings.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // regex_match needs the whole text to fit, so a warning before the message or a second line
  // after it fails.
  EXPECT_TRUE(std::regex_match(r.err, message)) << r.err;
  EXPECT_FALSE(quarntest::FileExists(dir.File("field.nii")));
}

// The tail holds the arguments from the number of random points onwards; the 2-D domain and the
// B-spline type are fixed here, and ExpectRefused slips in the output path.
void
ExpectFitRefused(const std::vector<std::string> & tail, const std::string & addressSpace = "")
{
  std::vector<std::string> args{ "2", "BSpline", dom2 };
  args.insert(args.end(), tail.begin(), tail.end());
  ExpectRefused(args, refusal, addressSpace);
}

TEST(WarpletProgram, FitsBeyondMemoryAreRefusedBeforeDrawing)
{
  // Each would otherwise grow until the system kills the process.
  ExpectFitRefused({ "2147483647" });
  // Few points but a huge lattice: 5 by 100000000 is 5e8 control points at a single level. The
  // call above goes the other way, with a huge number of points and default control points.
  ExpectFitRefused({ "1000", "10", "1", "1", "5x100000000" });
}

/** A MetaImage domain of zeros, spacing 1 unless given. */
std::string
WriteDomain(const quarntest::TempDir & dir, const std::string & name, const std::vector<unsigned long> & size,
            const std::string & geometry = "")
{
  std::string   header = "ObjectType = Image\nNDims = " + std::to_string(size.size()) + "\nDimSize =";
  unsigned long voxels = 1;
  for (const unsigned long n : size)
  {
    header += " " + std::to_string(n);
    voxels *= n;
  }
  // In a MetaImage file the data begin right after the ElementDataFile line, so that line must
  // come last. The geometry text goes in before it and has to end each of its own lines with a
  // newline.
  header += "\n" + geometry + "ElementType = MET_FLOAT\nElementDataFile = LOCAL\n";
  const std::string file = dir.File(name);
  // A float whose bytes are all zero is 0.0, so the voxels can be written as a run of null
  // characters: a size of 32 by 32 by 2 gives 2048 voxels and 8192 bytes.
  quarntest::WriteFile(file, header + std::string(voxels * sizeof(float), '\0'));
  return file;
}

TEST(WarpletProgram, FitsInWhichNoPointTakesPartAreRefused)
{
  const std::string noPoints = "): No points were found.  Check that one or both inputs (displacement field/point "
                               "set) are set.\n";
  // Declared outside the loop because the domain files must last through all the runs, while each
  // output directory lives for one row.
  quarntest::TempDir domains;
  // With two slices along the last axis, every voxel lies on the border, and no inner part is
  // left.
  const std::string  thin = WriteDomain(domains, "thin.mha", { 32, 32, 2 });
  // The domain spans only 31 * 0.001 = 0.031 along each axis, while neighbouring 32-bit floats
  // near 1000000 are 0.0625 apart. Every coordinate inside it therefore rounds to 1000000, the
  // domain's own edge.
  const std::string  far = WriteDomain(domains, "far.mha", { 32, 32, 32 },
                                       "ElementSpacing = 0.001 0.001 0.001\nOffset = 1000000 1000000 1000000\n");
  struct Case
  {
    const char *             name;
    std::vector<std::string> args;
    std::string              ending;
  };
  // The 2-D image read as 3-D has size 1 along the last axis. Its two rows differ only in the
  // boundary flag, on by default and 0 in the second, and each setting has its own message.
  const Case cases[] = {
    { "axis of size 2", { "3", "BSpline", thin, "OUT", "1000" }, noPoints },
    { "2-D domain as 3-D", { "3", "BSpline", dom2, "OUT", "1000" }, noPoints },
    { "2-D domain as 3-D, boundary off", { "3", "BSpline", dom2, "OUT", "1000", "10", "0" },
      "): The B-spline fit needs at least 2 samples along every axis of the domain, not size [221, 257, 1].\n" },
    // The points' 32-bit coordinates round outside the domain's inner part.
    { "far from the origin", { "3", "BSpline", far, "OUT", "1000" }, noPoints },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    quarntest::TempDir       dir;
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("OUT"), dir.File("field.nii"));
    const quarntest::RunResult r = quarntest::RunProgram(QUARN_WARPLET_EXE, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Warplet: ITK ERROR: ", 0), 0u) << r.err;
    // Guards the unsigned subtraction in the next line, as in the CommandLines test. Only the end
    // is compared, since the text before it holds an address.
    ASSERT_GE(r.err.size(), c.ending.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.ending.size()), c.ending);
    EXPECT_FALSE(quarntest::FileExists(dir.File("field.nii")));
  }
}

TEST(WarpletProgram, FitsBeyondAnAddressSpaceLimitAreRefusedBeforeDrawing)
{
#if defined(__SANITIZE_ADDRESS__)
  // The skip returns from the test body, so none of the runs below start in such a build.
  GTEST_SKIP() << "AddressSanitizer cannot start under an address-space limit";
#endif
  // Through the lattices of the fit's eight work units: about 4.9 GB of control
  // points, and 9.1 GB of levels.
  ExpectFitRefused({ "1000", "10", "1", "1", "6000" }, "4000000000");
  // The call above gets its size from one level of 6000 by 6000, or 36 million, control points.
  // This one starts from only 4 per axis and grows through its 14 levels, so the estimate has to
  // take the refinement into account.
  ExpectFitRefused({ "1000", "10", "1", "14", "4" }, "4000000000");

  // A small fit under the same limit runs.
  quarntest::TempDir         dir;
  // Without this run, a program that refused every job under a limit, or could not start under
  // one, would not be told apart from one that weighs the job's size.
  const quarntest::RunResult r = quarntest::RunProgram(
    "/usr/bin/env", { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2", "/usr/bin/prlimit", "--as=4000000000", QUARN_WARPLET_EXE,
                      "2", "BSpline", dom2, dir.File("field.nii"), "1000", "10", "1", "2", "8" });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(quarntest::FileExists(dir.File("field.nii")));
}

TEST(WarpletProgram, ExponentialFieldsBeyondAnAddressSpaceLimitAreRefusedBeforeDrawing)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot start under an address-space limit";
#endif
  // Four fields of 128 MiB at once, above about 0.25 GB the process holds with two
  // threads; it would otherwise stop at a failed allocation after the draws.
  quarntest::TempDir domains;
  // 4096 * 4096 voxels of two floats are 128 MiB. Four such fields take about 0.54 GB, which
  // together with the 0.25 GB already held exceeds the 0.6 GB limit but fits into the 1.2 GB of
  // the second run.
  const std::string  domain = WriteDomain(domains, "wide.mha", { 4096, 4096 });
  const std::regex   message("Warplet: ITK ERROR: SimulatedExponentialDisplacementFieldSource\\(0x[0-9a-f]+\\): The "
                             "exponential field of 1000 impulses per component over a domain of size \\[4096, 4096\\] "
                             "would need about 0\\.[0-9]+ GB of memory, more than the 0\\.6 GB this process may use\\.\n");
  ExpectRefused({ "2", "Exponential", domain, "1000", "10", "1", "2" }, message, "600000000");

  // The same under a limit that holds it runs (a one-character output is not written).
  const quarntest::RunResult r =
    quarntest::RunProgram("/usr/bin/env", { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2", "/usr/bin/prlimit",
                                            "--as=1200000000", QUARN_WARPLET_EXE, "2", "Exponential", domain, "a",
                                            "1000", "10", "1", "2" });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(WarpletProgram, WriteThatFailsMidwayIsAFailure)
{
  // Writes into /dev/full fail after the first block; MetaImage and NIfTI only print.
  for (const char * name : { "full.mha", "full.nii" })
  {
    SCOPED_TRACE(name);
    quarntest::TempDir dir;
    const std::string  output = dir.File(name);
    // The link lets the output keep a name whose extension selects the file format, while the
    // bytes go to the device.
    ASSERT_EQ(symlink("/dev/full", output.c_str()), 0);
    const quarntest::RunResult r =
      quarntest::RunProgram(QUARN_WARPLET_EXE, { "2", "Exponential", dom2, output, "10", "1" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The path is part of the expected text, so it is built per format. What comes before it holds
    // the class name and address and is not compared.
    const std::string last =
      "): Cannot write the file " + output + ": the output is not a regular file, so the write cannot be checked\n";
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
  }
}

TEST(WarpletProgram, EntryFunctionInProcess)
{
  // Must exist before the calls, since it collects what they print. Both calls add to the same
  // capture: the first contributes only the usage text and the second only the error line, so each
  // stream can be compared once. The argument lists leave out the program's name.
  quarntest::CaptureStdStreams capture;
  EXPECT_EQ(quarn::Warplet({ "2", "BSpline" }), 1);
  EXPECT_EQ(quarn::Warplet({ "5", "BSpline", dom2, "ab" }), 1);
  EXPECT_EQ(capture.Out(), usage);
  EXPECT_EQ(capture.Err(), "Unsupported dimension\n");
}
} // namespace
