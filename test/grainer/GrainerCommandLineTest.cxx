// The program run end to end: exact output texts and exit statuses.
#include "QuarnTestSupport.h"
#include "QuarnVersion.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace
{
// Expected on the error stream with status 1 when neither -i nor -d is given, even if a model is.
// With -d 3 and no -i the run ends differently: silently, or with "Input image not specified."
// when verbose.
const std::string NoInput = "No input images were specified.  Specify an input image with the -i option\n";

// Compared byte for byte, so the blank before the newline of each description line and the empty
// line after each option belong to the expected text. A run without arguments puts it on the error
// stream with status 1; the help cases expect it on standard output with status 0, after
// WithValues has added the values of the flags that were given.
const std::string FullMenu = "\n"
                             "COMMAND: \n"
                             "     Grainer\n"
                             "          Add various types of noise to an image. \n"
                             "\n"
                             "OPTIONS: \n"
                             "     -d, --image-dimensionality 2/3/4\n"
                             "          This option forces the image to be treated as a specified-dimensional image. If \n"
                             "          not specified, the program tries to infer the dimensionality from the input \n"
                             "          image. \n"
                             "\n"
                             "     -i, --input-image inputImageFilename\n"
                             "          A scalar image is expected as input for noise correction. \n"
                             "\n"
                             "     -n, --noise-model AdditiveGaussian[<mean=0.0>,<standardDeviation=1.0>]\n"
                             "                       "
                             "SaltAndPepper[<probability=0.01>,<saltValue=minPixelType>,<pepperValue=maxPixelType>]\n"
                             "                       Shot[<scale=1.0>]\n"
                             "                       Speckle[<standardDeviation=1.0>]\n"
                             "          Use different noise models each with its own (default) parameters. \n"
                             "\n"
                             "     -o, --output noiseCorruptedImage\n"
                             "          The output consists of the noise corrected version of the input image. \n"
                             "\n"
                             "     --version \n"
                             "          Get version information. \n"
                             "\n"
                             "     -v, --verbose (0)/1\n"
                             "          Verbose output. \n"
                             "\n"
                             "     -h \n"
                             "          Print the help menu (short version). \n"
                             "\n"
                             "     --help \n"
                             "          Print the help menu. \n"
                             "\n";

// The usage lines of FullMenu without descriptions or the empty lines between options, so a
// changed usage line has to be edited in both texts. It carries no <VALUES> line even when -h
// itself has a value, which is why the cases use it without WithValues.
const std::string BriefMenu = "\n"
                              "COMMAND: \n"
                              "     Grainer\n"
                              "\n"
                              "OPTIONS: \n"
                              "     -d, --image-dimensionality 2/3/4\n"
                              "     -i, --input-image inputImageFilename\n"
                              "     -n, --noise-model AdditiveGaussian[<mean=0.0>,<standardDeviation=1.0>]\n"
                              "                       "
                              "SaltAndPepper[<probability=0.01>,<saltValue=minPixelType>,<pepperValue=maxPixelType>]\n"
                              "                       Shot[<scale=1.0>]\n"
                              "                       Speckle[<standardDeviation=1.0>]\n"
                              "     -o, --output noiseCorruptedImage\n"
                              "     --version \n"
                              "     -v, --verbose (0)/1\n"
                              "     -h \n"
                              "     --help \n";

/** The full menu with a values line after the given description line. */
std::string
WithValues(std::string menu, const std::string & descriptionLine, const std::string & values)
{
  // The indent, the final blank and the newline make this match a description at its full length:
  // "Print the help menu." does not match inside "Print the help menu (short version).", so the
  // two help entries stay apart.
  const std::string line = "          " + descriptionLine + " \n";
  const auto        at = menu.find(line);
  EXPECT_NE(at, std::string::npos) << descriptionLine;
  // The new line goes right after the newline of the description and before the empty line that
  // closes the option. Each call searches the menu it is handed, so calls can be nested to mark
  // several options, in either order.
  menu.insert(at + line.size(), "          <VALUES>: " + values + "\n");
  return menu;
}

// A verbose run prints this before it reads the input or judges the model, so it is expected even
// in cases that then fail with status 1. It starts with an empty line and ends with one.
std::string
Greeting(unsigned int dimension)
{
  return "\nRunning for " + std::to_string(dimension) + "-dimensional images.\n\n";
}

// An error that reaches the entry function: one line carrying its description.
std::string
ConversionError(const std::string & text, const std::string & type)
{
  // A pattern, because the parser's address in the message differs between runs. The text is put
  // in unescaped, so it must hold no regular expression characters. The type argument has to close
  // the quote opened before it: "3x" with "j' as unsigned int" gives "Unable to convert '3x' to
  // type 'j' as unsigned int".
  return R"(Grainer: ITK ERROR: CommandLineParser\(0x[0-9a-f]+\): ERROR: Parse error occured during command line )"
         R"(argument processing ERROR: Unable to convert ')" +
         text + "' to type '" + type + "\\n?";
}

// One run of the program: the arguments after its name, the exact text of both streams and the
// exit status. The rows fill it by position, so a new field belongs at the end with a default, as
// errIsPattern has, or every row must change.
struct Case
{
  // Shown in failure reports through PrintTo. The suites pass no name generator, so googletest
  // numbers the tests by position, and a row inserted in the middle shifts the numbers of those
  // after it.
  const char *             name;
  std::vector<std::string> args;
  std::string              out;
  std::string              err; // a regular expression when errIsPattern
  int                      status;
  bool                     errIsPattern = false;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would show the raw bytes of the struct.
void
PrintTo(const Case & c, std::ostream * os)
{
  *os << c.name;
}

class GrainerCommandLine : public ::testing::TestWithParam<Case>
{};

// Starts the real executable once per case and compares what it printed and returned. Both streams
// are checked in each case, so a message that moves from one stream to the other fails even if its
// text stays the same.
TEST_P(GrainerCommandLine, PrintsExactlyAndExitsWithItsStatus)
{
  const Case & c = GetParam();
  const auto   r = quarntest::RunProgram(QUARN_GRAINER_EXE, c.args);
  // A run that timed out or died from a signal has no meaningful exit status or complete output,
  // so the test stops here instead of adding misleading mismatches.
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, c.out);
  if (c.errIsPattern)
  {
    // regex_match has to cover the whole stream, so text before or after the expected error fails
    // too.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    // The patterns end in an optional newline and would accept a message without one; the count
    // demands exactly one line end.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  else
  {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(r.status, c.status);
}

// Built from the version function linked into the test, so a new version number needs no edit
// here.
const std::string Version = Quarn::Version::ExtendedVersionString() + "\n";
// Without -d, the cases expect this file to be inferred as 3-dimensional and the PNG below as
// 2-dimensional; the Greeting in each row follows from that.
const std::string Nifti = quarntest::DataFile("real/anatomical.nii");
const std::string Png = quarntest::DataFile("real/camera.png");
// Inference gives this header no supported dimension, so a run without -d ends with "Unsupported
// dimension".
const std::string Meta = quarntest::DataFile("real/BrainT1SliceBorder20DirectionPlus30.mhd");
// Exists but is no image, which separates "no image reader accepts the file" from the report for a
// missing file.
const std::string Readme = quarntest::DataFile("real/README.md");

// clang-format off
INSTANTIATE_TEST_SUITE_P(HelpAndVersion, GrainerCommandLine, ::testing::Values(
  Case{ "NoArgumentsPrintTheFullMenuOnTheErrorStream", {}, "", FullMenu, 1 },
  Case{ "OnlyTheEmptyTextIsARunWithoutInput", { "" }, "", NoInput, 1 },
  Case{ "HelpShowsItsOwnValue", { "--help" }, WithValues(FullMenu, "Print the help menu.", "1"), "", 0 },
  Case{ "BriefHelp", { "-h" }, BriefMenu, "", 0 },
  Case{ "HelpBeforeBriefHelpGivesTheFullMenu", { "--help", "-h" },
        WithValues(WithValues(FullMenu, "Print the help menu (short version).", "1"), "Print the help menu.", "1"), "", 0 },
  Case{ "BriefHelpBeforeHelpGivesTheFullMenu", { "-h", "--help" },
        WithValues(WithValues(FullMenu, "Print the help menu (short version).", "1"), "Print the help menu.", "1"), "", 0 },
  Case{ "HelpZeroWithBriefHelpGivesTheBriefMenu", { "--help", "0", "-h" }, BriefMenu, "", 0 },
  Case{ "BriefHelpWinsOverVersion", { "-h", "--version" }, BriefMenu, "", 0 },
  Case{ "HelpValueTrueIsAConversionError", { "--help", "true" }, "", ConversionError("true", "b' as Unmapped Type"), 1, true },
  Case{ "VersionAlone", { "--version" }, Version, "", 0 },
  Case{ "VersionTrue", { "--version", "true" }, Version, "", 0 },
  Case{ "VersionTRUE", { "--version", "TRUE" }, Version, "", 0 },
  Case{ "VersionOne", { "--version", "1" }, Version, "", 0 },
  Case{ "VersionZeroGoesOnToTheDimension", { "--version", "0" }, "", NoInput, 1 },
  Case{ "VersionYesGoesOnToTheDimension", { "--version", "yes" }, "", NoInput, 1 },
  Case{ "NoInputWithAModel", { "-n", "Shot" }, "", NoInput, 1 }));

// A given -d wins over the file: the PNG with -d 3 is greeted as 3-dimensional. Values 0, 1 and 5
// are refused on standard output, with nothing on the error stream. In the bracket case, inference
// takes the file name from the parameter between the brackets and finds 3 dimensions, but the run
// then ends with status 1 and no error text, even when verbose.
INSTANTIATE_TEST_SUITE_P(Dimension, GrainerCommandLine, ::testing::Values(
  Case{ "DimensionOne", { "-d", "1", "-i", Nifti, "-n", "Shot" }, "Unsupported dimension\n", "", 1 },
  Case{ "DimensionFive", { "-d", "5", "-i", Nifti, "-n", "Shot" }, "Unsupported dimension\n", "", 1 },
  Case{ "DimensionZero", { "-d", "0", "-i", Nifti, "-n", "Shot" }, "Unsupported dimension\n", "", 1 },
  Case{ "DimensionThreeRunsTheThreeDimensionalBody", { "-d", "3", "-i", Png, "-n", "Shot", "-v" }, Greeting(3) +
        "Noise model: Shot\n  scale = 1\n", "", 0 },
  Case{ "DimensionThreeWithoutInputIsSilent", { "-d", "3" }, "", "", 1 },
  Case{ "DimensionThreeWithoutInputVerbose", { "-d", "3", "-v" }, Greeting(3), "Input image not specified.\n", 1 },
  Case{ "DimensionTextIsAConversionError", { "-d", "3x", "-i", Nifti }, "", ConversionError("3x", "j' as unsigned int"), 1, true },
  Case{ "InferredFromAPng", { "-i", Png, "-n", "Shot", "-v" }, Greeting(2) + "Noise model: Shot\n  scale = 1\n", "", 0 },
  Case{ "InferredFromANifti", { "-i", Nifti, "-n", "Shot", "-v" }, Greeting(3) + "Noise model: Shot\n  scale = 1\n", "", 0 },
  Case{ "InferredFromAMetaImageIsZero", { "-i", Meta, "-n", "Shot", "-v" }, "Unsupported dimension\n", "", 1 },
  Case{ "BracketInputInfersFromTheParameterButReadsNothing", { "-i", "[" + Nifti + "]", "-n", "Shot", "-v" }, Greeting(3), "", 1 },
  Case{ "NoReaderForTheInferenceName", { "-i", Readme, "-n", "Shot" }, "",
        "Cannot infer the image dimension: no image reader accepts the file " + Readme + "\n", 1 },
  Case{ "MissingInputFileWithADimension", { "-d", "2", "-i", "/nonexistent/in.nii", "-n", "Shot" }, "",
        " file /nonexistent/in.nii does not exist . \n", 1 }));

// Unknown flags are listed on standard output in the order given and without their dashes, while
// the closing line goes to the error stream. In the parentheses case the message shows the closing
// parenthesis already turned into a bracket: "Shot(2)" is reported as "Shot(2]". The last case
// shows that -v takes a value and that 0 keeps the run quiet.
INSTANTIATE_TEST_SUITE_P(Flags, GrainerCommandLine, ::testing::Values(
  Case{ "InvalidFlags", { "--foo", "-i", Nifti, "-x" }, "ERROR:  Invalid flag provided foo\nERROR:  Invalid flag provided x\n",
        "ERROR:  Invalid command line flags found! Aborting execution.\n", 1 },
  Case{ "ParenthesesInsideAValueAreABracketError", { "-i", Nifti, "-n", "Shot(2)" }, "",
        R"(Grainer: ITK ERROR: CommandLineParser\(0x[0-9a-f]+\): Incorrect command line specification\. Shot\(2\]\n?)", 1, true },
  Case{ "VerboseZeroIsQuiet", { "-i", Nifti, "-n", "Shot", "-v", "0" }, "", "", 0 }));

// Model names match in any letter case, and an unknown one is echoed in lower case. Left-out
// trailing parameters keep their defaults and surplus ones are ignored: "SaltAndPepper[0.2,255]"
// sets the salt to 255 and leaves the pepper at -3.40282e+38, the lowest float at six digits.
// Arguments split inside brackets are joined again, so "AdditiveGaussian[0," and "2]" give mean 0
// and deviation 2. A missing input is reported before an unknown model.
INSTANTIATE_TEST_SUITE_P(NoiseModel, GrainerCommandLine, ::testing::Values(
  Case{ "UnknownModelIsSilentWithoutVerbose", { "-i", Nifti, "-n", "Gauss" }, "", "", 1 },
  Case{ "UnknownModelVerbose", { "-i", Nifti, "-n", "Gauss", "-v" }, Greeting(3),
        "Unrecognized noise model:  gauss.  See help menu.\n", 1 },
  Case{ "UnknownModelAfterAMissingInput", { "-d", "3", "-i", "/nonexistent/in.nii", "-n", "Gauss", "-v" }, Greeting(3),
        " file /nonexistent/in.nii does not exist . \n", 1 },
  Case{ "NoModelVerbose", { "-i", Nifti, "-v" }, Greeting(3), "Input noise model not specified.\n", 1 },
  Case{ "EmptyParameterIsAConversionError", { "-i", Nifti, "-n", "AdditiveGaussian[,2]" }, "",
        ConversionError("", "f' as float"), 1, true },
  Case{ "AdditiveGaussianDefaults", { "-i", Nifti, "-n", "additivegaussian", "-v" }, Greeting(3) +
        "Noise model: Additive Gaussian\n  mean = 0\n  standard deviation = 1\n", "", 0 },
  Case{ "AdditiveGaussianMeanOnly", { "-i", Nifti, "-n", "AdditiveGaussian[5]", "-v" }, Greeting(3) +
        "Noise model: Additive Gaussian\n  mean = 5\n  standard deviation = 1\n", "", 0 },
  Case{ "AdditiveGaussianSplitByTheShell", { "-i", Nifti, "-n", "AdditiveGaussian[0,", "2]", "-v" }, Greeting(3) +
        "Noise model: Additive Gaussian\n  mean = 0\n  standard deviation = 2\n", "", 0 },
  Case{ "AdditiveGaussianBlankBeforeAParameter", { "-i", Nifti, "-n", "AdditiveGaussian[0, 2]", "-v" }, Greeting(3) +
        "Noise model: Additive Gaussian\n  mean = 0\n  standard deviation = 2\n", "", 0 },
  Case{ "SaltAndPepperDefaults", { "-i", Nifti, "-n", "SaltAndPepper", "-v" }, Greeting(3) +
        "Noise model: Salt and pepper\n  probability = 0.01\n  salt = 3.40282e+38\n  pepper = -3.40282e+38\n", "", 0 },
  Case{ "SaltAndPepperSaltOnly", { "-i", Nifti, "-n", "SaltAndPepper[0.2,255]", "-v" }, Greeting(3) +
        "Noise model: Salt and pepper\n  probability = 0.2\n  salt = 255\n  pepper = -3.40282e+38\n", "", 0 },
  Case{ "SaltAndPepperAll", { "-i", Nifti, "-n", "SALTANDPEPPER[0.05,0,-7.5,9]", "-v" }, Greeting(3) +
        "Noise model: Salt and pepper\n  probability = 0.05\n  salt = 0\n  pepper = -7.5\n", "", 0 },
  Case{ "ShotScale", { "-i", Nifti, "-n", "Shot[2.5]", "-v" }, Greeting(3) + "Noise model: Shot\n  scale = 2.5\n", "", 0 },
  Case{ "ShotExtraParameterIgnored", { "-i", Nifti, "-n", "SHOT[2,7]", "-v" }, Greeting(3) + "Noise model: Shot\n  scale = 2\n", "", 0 },
  Case{ "SpeckleDefault", { "-i", Nifti, "-n", "speckle", "-v" }, Greeting(3) +
        "Noise model: Speckle\n  standard deviation = 1\n", "", 0 },
  Case{ "SpeckleDeviation", { "-i", Nifti, "-n", "Speckle[0.25]", "-v" }, Greeting(3) +
        "Noise model: Speckle\n  standard deviation = 0.25\n", "", 0 },
  Case{ "OnlyTheLastModelCounts", { "-i", Nifti, "-n", "Gauss", "-n", "Shot[3]", "-v" }, Greeting(3) +
        "Noise model: Shot\n  scale = 3\n", "", 0 }));

// Parameters outside a model's domain: reported as the unknown model is, only when
// verbose, before any report of the model; in every dimension.
const std::string Functional = quarntest::DataFile("real/functional.nii");
INSTANTIATE_TEST_SUITE_P(ParameterDomain, GrainerCommandLine, ::testing::Values(
  Case{ "ShotZeroScale", { "-i", Nifti, "-n", "Shot[0]", "-v" }, Greeting(3),
        "Shot noise scale must be positive, not 0.\n", 1 },
  Case{ "ShotNegativeScale2D", { "-i", Png, "-n", "Shot[-1]", "-v" }, Greeting(2),
        "Shot noise scale must be positive, not -1.\n", 1 },
  Case{ "ShotNegativeZeroScale4D", { "-d", "4", "-i", Functional, "-n", "Shot[-0]", "-v" }, Greeting(4),
        "Shot noise scale must be positive, not -0.\n", 1 },
  Case{ "ShotZeroScaleIsSilentWithoutVerbose", { "-i", Nifti, "-n", "Shot[0]" }, "", "", 1 },
  Case{ "SaltAndPepperProbabilityAboveOne", { "-i", Nifti, "-n", "SaltAndPepper[1.5]", "-v" }, Greeting(3),
        "Salt and pepper probability must lie in [0, 1], not 1.5.\n", 1 },
  Case{ "SaltAndPepperNegativeProbability4D", { "-d", "4", "-i", Functional, "-n", "SaltAndPepper[-0.5,1,2]", "-v" },
        Greeting(4), "Salt and pepper probability must lie in [0, 1], not -0.5.\n", 1 },
  Case{ "SaltAndPepperEndsOfTheRange", { "-i", Png, "-n", "SaltAndPepper[1]", "-v" }, Greeting(2) +
        "Noise model: Salt and pepper\n  probability = 1\n  salt = 3.40282e+38\n  pepper = -3.40282e+38\n", "", 0 },
  Case{ "SaltAndPepperProbabilityZero", { "-i", Png, "-n", "SaltAndPepper[0]", "-v" }, Greeting(2) +
        "Noise model: Salt and pepper\n  probability = 0\n  salt = 3.40282e+38\n  pepper = -3.40282e+38\n", "", 0 },
  Case{ "SpeckleNegativeDeviation", { "-i", Nifti, "-n", "Speckle[-0.5]", "-v" }, Greeting(3),
        "Speckle standard deviation must be zero or positive, not -0.5.\n", 1 },
  Case{ "SpeckleNegativeDeviation2DIsSilentWithoutVerbose", { "-i", Png, "-n", "Speckle[-2]" }, "", "", 1 },
  Case{ "SpeckleZeroDeviation4D", { "-d", "4", "-i", Functional, "-n", "Speckle[0]", "-v" }, Greeting(4) +
        "Noise model: Speckle\n  standard deviation = 0\n", "", 0 },
  Case{ "SpeckleTinyDeviation", { "-i", Nifti, "-n", "Speckle[1e-30]", "-v" }, Greeting(3) +
        "Noise model: Speckle\n  standard deviation = 1e-30\n", "", 0 },
  Case{ "AdditiveGaussianNegativeDeviationStays", { "-i", Nifti, "-n", "AdditiveGaussian[0,-2]", "-v" }, Greeting(3) +
        "Noise model: Additive Gaussian\n  mean = 0\n  standard deviation = -2\n", "", 0 }));
// clang-format on

// Outputs that cannot be written end the run with status 1 and one line.
TEST(GrainerWrite, FailedWritesEndWithStatusOne)
{
  // Gives the output paths a fresh place, so the file checks at the end cannot be misled by an
  // earlier run.
  quarntest::TempDir dir;
  // The directory "missing" is not created, so opening the file fails with the system's "No such
  // file or directory".
  const std::string  missingDirectory = dir.File("missing/out.nii");
  // No image format claims this extension, so the run fails while choosing a writer, before any
  // file is opened; hence its different message and looser pattern.
  const std::string  unknownExtension = dir.File("out.xyz");
  struct
  {
    // The path is also pasted unescaped into the pattern in err. Its dots match themselves, but a
    // temporary path with characters such as "+" or "(" would not match.
    std::string name;
    std::string err;
  } const cases[] = {
    { missingDirectory,
      "^Grainer: ITK ERROR: ImageFileWriter\\(0x[0-9a-f]+\\): Cannot write the file " + missingDirectory +
        ": No such file or directory\n$" },
    { dir.Path(), "^Grainer: ITK ERROR: ImageFileWriter\\(0x[0-9a-f]+\\): Cannot write the file " + dir.Path() +
                    ": Is a directory\n$" },
    { unknownExtension, "^Grainer: +Could not create IO object for writing file " +
                          unknownExtension + " .*\n$" },
  };
  for (const auto & c : cases)
  {
    // Input and model are valid, so writing is the step that can fail. Without -v nothing may
    // reach standard output, which is why r.out is expected to be empty.
    const auto r = quarntest::RunProgram(QUARN_GRAINER_EXE, { "-i", Nifti, "-n", "Shot", "-o", c.name });
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
  // A failed write must not leave a file behind, nor create the absent directory to hold one.
  EXPECT_FALSE(quarntest::FileExists(missingDirectory));
  EXPECT_FALSE(quarntest::FileExists(unknownExtension));
}
} // namespace
