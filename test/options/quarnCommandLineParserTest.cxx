/*
 * Drives a command line parser with argument lists and compares what it stores, prints, returns
 * and throws with exact expected text. Two tables carry much of the work: ParseCase rows go
 * through Parse on a fresh parser with eight registered options, and RegroupCase rows go through
 * the step that joins bracketed arguments. Single tests cover lookups, flag checks, repeated
 * parsing and duplicate registration. The duplicate tests swap ITK's global output window and
 * warning switch, so their fixture saves both and puts them back. Some expected strings hold the
 * parser's address and source line numbers, and must follow edits there.
 */
#include "quarnOptionsTestHelpers.h"

#include "QuarnTestSupport.h"

#include "itkOutputWindow.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{
using quarntest::ArgumentArray;
using quarntest::DescribeValues;
using quarntest::MakeGrainerParser;
using quarntest::MakeOption;
using quarntest::Option;
using quarntest::Parser;

// Expected on standard error, once per run however many flags are bad: the row with both -help and
// -x has two messages on standard output but a single copy of this text.
const std::string InvalidFlags = "ERROR:  Invalid command line flags found! Aborting execution.\n";

// Expected on standard output for one rejected flag. The name comes without its dashes, and after
// a single dash the parser reports at most two characters, so the rows pass "he" for -help and
// "0." for -0.5.
std::string
InvalidFlag(const std::string & name)
{
  return "ERROR:  Invalid flag provided " + name + "\n";
}

/** The number of unknown options, as the parser prints them. */
unsigned int
CountUnknownOptions(const Parser * parser)
{
  // The count is taken from the printed text, so it depends on the wording of Print and on the
  // unknown options being printed last.
  std::ostringstream oss;
  parser->Print(oss);
  const std::string            text = oss.str();
  const std::string::size_type start = text.find("Unknown Options: ");
  // Print leaves the header out when there are no unknown options, so a missing header counts as
  // zero.
  if (start == std::string::npos)
  {
    return 0;
  }
  unsigned int count = 0;
  // Starting at the header skips the registered options printed above it. The blank and bracket in
  // "Option (" keep the header's own "Options: " from matching.
  for (std::string::size_type p = text.find("Option (", start); p != std::string::npos;
       p = text.find("Option (", p + 1))
  {
    ++count;
  }
  return count;
}

// One command line and everything Parse should do with it. The arguments exclude the command name,
// which the test supplies.
struct ParseCase
{
  std::vector<std::string>           args;
  int                                result;
  // Values are listed newest first as text, #argument order and s stage, for example "d #3 s0; b
  // #1 s1; a #0 s1". An option missing from this map is expected to hold no value.
  std::map<std::string, std::string> values; // option name -> DescribeValues
  // Unknown options take an order number too: in "-dx 3 -v" the verbose value gets #1 because -dx
  // used #0.
  unsigned int                       unknown;
  std::string                        out;
  std::string                        err;
};

// GoogleTest uses this operator to show the parameter, so a failing row is identified by its
// quoted arguments. The quotes make empty arguments visible.
std::ostream &
operator<<(std::ostream & os, const ParseCase & c)
{
  for (const auto & a : c.args)
  {
    os << '"' << a << "\" ";
  }
  return os;
}

class ParseExamples : public ::testing::TestWithParam<ParseCase>
{};

// Each row gets its own parser, because values from an earlier Parse would stay stored and change
// both the lists and the stage numbers.
TEST_P(ParseExamples, StoredValuesMessagesAndResult)
{
  const ParseCase &     c = GetParam();
  Parser::Pointer       parser = MakeGrainerParser();
  const ArgumentArray   argv("Grainer", c.args);
  int                   result = -1;
  std::string           out;
  std::string           err;
  {
    // The capture lives only for the call and both texts are copied out before it ends. The checks
    // run after it, so their failure messages are not swallowed by the redirected streams.
    quarntest::CaptureStdStreams capture;
    result = parser->Parse(argv.Count(), argv.Data());
    out = capture.Out();
    err = capture.Err();
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(CountUnknownOptions(parser), c.unknown);
  // Every registered option is checked, not just those in the row, so a value stored under the
  // wrong option is caught. "h" and "help" are two separate options.
  for (const char * name : { "image-dimensionality", "input-image", "noise-model", "output", "version", "verbose",
                             "h", "help" })
  {
    const auto it = c.values.find(name);
    EXPECT_EQ(DescribeValues(parser->GetOption(name)), it == c.values.end() ? "" : it->second) << name;
  }
}

// An option without a value stores "1", as in "-o -i x". After -d, the arguments -5, -0.5 and -inf
// count as values, while -0 and -0.0 are taken for flags and rejected; -1e-20 is neither stored
// nor reported. Stages count from the newest value, and a gap in the order starts another: "-v a b
// -i c -v d" gives orders 3, 1, 0 for -v, so d is in stage 0, the step from 3 to 1 opens stage 1,
// and a stays there with b.
INSTANTIATE_TEST_SUITE_P(
  GrainerOptions,
  ParseExamples,
  ::testing::Values(
    ParseCase{ { "-i", "a.nii", "-o", "b.nii", "-n", "Shot[2]" },
               0,
               { { "input-image", "a.nii #0 s0" }, { "output", "b.nii #1 s0" }, { "noise-model", "Shot [2] #2 s0" } },
               0, "", "" },
    ParseCase{ { "-n", "AdditiveGaussian[0,", "1]" }, 0, { { "noise-model", "AdditiveGaussian [0|1] #0 s0" } }, 0,
               "", "" },
    ParseCase{ { "-n", "{1,2}" }, 0, { { "noise-model", " [1|2] #0 s0" } }, 0, "", "" },
    ParseCase{ { "-v" }, 0, { { "verbose", "1 #0 s0" } }, 0, "", "" },
    ParseCase{ { "-o", "-i", "x" }, 0, { { "output", "1 #0 s0" }, { "input-image", "x #1 s0" } }, 0, "", "" },
    ParseCase{ { "-d", "-5" }, 0, { { "image-dimensionality", "-5 #0 s0" } }, 0, "", "" },
    ParseCase{ { "-d", "-0.5" }, 0, { { "image-dimensionality", "-0.5 #0 s0" } }, 0, "", "" },
    ParseCase{ { "-d", "-inf" }, 0, { { "image-dimensionality", "-inf #0 s0" } }, 0, "", "" },
    ParseCase{ { "-d", "" }, 0, { { "image-dimensionality", " #0 s0" } }, 0, "", "" },
    ParseCase{ { "-d", "-1e-20" }, 0, { { "image-dimensionality", "1 #0 s0" } }, 0, "", "" },
    ParseCase{ { "-d", "--" }, 0, { { "image-dimensionality", "1 #0 s0" } }, 0, "", "" },
    ParseCase{ { "-d", "-0.0" }, 1, { { "image-dimensionality", "1 #0 s0" } }, 1, InvalidFlag("0."), InvalidFlags },
    ParseCase{ { "-d", "2", "-0.5" }, 0, { { "image-dimensionality", "-0.5 #1 s0; 2 #0 s0" } }, 0, "", "" },
    ParseCase{ { "-d", "-0" }, 1, { { "image-dimensionality", "1 #0 s0" } }, 1, InvalidFlag("0"), InvalidFlags },
    ParseCase{ { "-d", "-x" }, 1, { { "image-dimensionality", "1 #0 s0" } }, 1, InvalidFlag("x"), InvalidFlags },
    ParseCase{ { "-0.5" }, 1, {}, 1, InvalidFlag("0."), InvalidFlags },
    ParseCase{ { "-help" }, 1, {}, 1, InvalidFlag("he"), InvalidFlags },
    ParseCase{ { "--verbose=1" }, 1, {}, 1, InvalidFlag("verbose=1"), InvalidFlags },
    ParseCase{ { "--Help" }, 1, {}, 1, InvalidFlag("Help"), InvalidFlags },
    ParseCase{ { "--information", "stray", "words", "-", "--", "" }, 0, {}, 0, "", "" },
    ParseCase{ { "--foo", "-5", "bar" }, 1, {}, 1, InvalidFlag("foo"), InvalidFlags },
    ParseCase{ { "-dx", "3", "-v" }, 1, { { "verbose", "1 #1 s0" } }, 1, InvalidFlag("dx"), InvalidFlags },
    ParseCase{ { "--i", "a", "-help", "-x" },
               1,
               { { "input-image", "a #0 s0" } },
               2,
               InvalidFlag("he") + InvalidFlag("x"),
               InvalidFlags },
    ParseCase{ { "-v", "a", "b", "-i", "c", "-v", "d" },
               0,
               { { "verbose", "d #3 s0; b #1 s1; a #0 s1" }, { "input-image", "c #2 s0" } },
               0, "", "" },
    ParseCase{ { "-v", "a", "-v", "b" }, 0, { { "verbose", "b #1 s0; a #0 s0" } }, 0, "", "" },
    ParseCase{ { "-v", "a", "-i", "x", "-v", "b" },
               0,
               { { "verbose", "b #2 s0; a #0 s1" }, { "input-image", "x #1 s0" } },
               0, "", "" },
    ParseCase{ { "-v", "-i", "x", "-v", "b" },
               0,
               { { "verbose", "b #2 s0; 1 #0 s1" }, { "input-image", "x #1 s0" } },
               0, "", "" },
    // An invalid flag leaves the stage numbers unassigned.
    ParseCase{ { "-v", "a", "-i", "x", "-v", "b", "--bogus" },
               1,
               { { "verbose", "b #2 s0; a #0 s0" }, { "input-image", "x #1 s0" } },
               1, InvalidFlag("bogus"), InvalidFlags },
    ParseCase{ { "-help", "-v", "--help" },
               1,
               { { "verbose", "1 #1 s0" }, { "help", "1 #2 s0" } },
               1, InvalidFlag("he"), InvalidFlags }));

// Element zero becomes the command name only when more elements follow. With one element, or with
// a count of zero and a null array, the earlier name stays and Parse still returns 0.
TEST(CommandLineParser, CommandNameComesFromElementZeroOnlyWithArguments)
{
  Parser::Pointer parser = MakeGrainerParser();
  parser->SetCommand("Other");
  const ArgumentArray alone("Grainer", {});
  EXPECT_EQ(parser->Parse(alone.Count(), alone.Data()), 0);
  EXPECT_STREQ(parser->GetCommand(), "Other");
  EXPECT_EQ(parser->Parse(0, nullptr), 0);
  EXPECT_STREQ(parser->GetCommand(), "Other");

  // The time stamp is read after SetCommand and the first two parses, so the later comparison
  // covers just the parse that renames the command.
  const itk::ModifiedTimeType t = parser->GetMTime();
  const ArgumentArray         withArgs("Renamed", { "-v" });
  EXPECT_EQ(parser->Parse(withArgs.Count(), withArgs.Data()), 0);
  EXPECT_STREQ(parser->GetCommand(), "Renamed");
  EXPECT_EQ(parser->GetMTime(), t) << "taking the command name is a plain assignment";
}

// With a count of one, element zero is treated as an argument and not as a name. Here "-v" is
// stored as a value of verbose and the command stays "Grainer".
TEST(CommandLineParser, SingleElementIsScannedAsAnArgument)
{
  Parser::Pointer     parser = MakeGrainerParser();
  const ArgumentArray argv("-v", {});
  EXPECT_EQ(parser->Parse(argv.Count(), argv.Data()), 0);
  EXPECT_EQ(DescribeValues(parser->GetOption("verbose")), "1 #0 s0");
  EXPECT_STREQ(parser->GetCommand(), "Grainer");
}

// Parsing again adds to the stored values instead of replacing them, and the argument order starts
// from 0 again. Stages are then worked out over old and new values together.
TEST(CommandLineParser, SecondParseAddsValuesAndRenumbersStages)
{
  Parser::Pointer     parser = MakeGrainerParser();
  const ArgumentArray first("Grainer", { "-v", "a" });
  const ArgumentArray second("Grainer", { "-v", "b" });
  ASSERT_EQ(parser->Parse(first.Count(), first.Data()), 0);
  ASSERT_EQ(parser->Parse(second.Count(), second.Data()), 0);
  // Both values carry order 0, so they fall into separate stages.
  EXPECT_EQ(DescribeValues(parser->GetOption("verbose")), "b #0 s0; a #0 s1");
}

// A one-character name is looked up among the short names, so an option whose long name is "x" is
// not found by GetOption("x"). ValidateFlag does match the long name and accepts it.
TEST(CommandLineParser, OneCharacterLongNameAnswersWithoutMessage)
{
  Parser::Pointer parser = Parser::New();
  parser->AddOption(MakeOption("x", '\0', {}, ""));
  EXPECT_TRUE(parser->GetOption("x").IsNull());
  EXPECT_TRUE(parser->ValidateFlag("x"));

  const ArgumentArray argv("cmd", { "-x", "1" });
  quarntest::CaptureStdStreams capture;
  // The result follows ValidateFlag and not the list of unknown options: the flag is accepted, so
  // Parse returns 0 and prints nothing, yet the option still lands among the unknown ones.
  EXPECT_EQ(parser->Parse(argv.Count(), argv.Data()), 0);
  EXPECT_EQ(capture.Out(), "");
  EXPECT_EQ(capture.Err(), "");
  EXPECT_EQ(CountUnknownOptions(parser), 1u);
}

// Lookups are exact: "Help" fails on case and "noise" does not match as a prefix. A one-character
// string behaves like the character overload and searches short names.
TEST(CommandLineParser, GetOptionLookups)
{
  Parser::Pointer parser = MakeGrainerParser();
  EXPECT_EQ(parser->GetOption("noise-model")->GetShortName(), 'n');
  EXPECT_EQ(parser->GetOption("n")->GetLongName(), "noise-model");
  EXPECT_EQ(parser->GetOption('o')->GetLongName(), "output");
  EXPECT_EQ(parser->GetOption("")->GetShortName(), 'h') << "the empty name finds the first option without long name";
  // Both version and help have no short name; version was registered earlier, so the null
  // character finds it.
  EXPECT_EQ(parser->GetOption('\0')->GetLongName(), "version");
  EXPECT_TRUE(parser->GetOption("Help").IsNull());
  EXPECT_TRUE(parser->GetOption("noise").IsNull());
  EXPECT_TRUE(parser->GetOption('z').IsNull());
}

// An unknown name that looks like a number, such as "5", is refused silently, while "nope" is
// refused with a message.
TEST(CommandLineParser, ValidateFlagMessagesOnlyForFlagLikeNames)
{
  Parser::Pointer              parser = MakeGrainerParser();
  quarntest::CaptureStdStreams capture;
  EXPECT_TRUE(parser->ValidateFlag("help"));
  EXPECT_TRUE(parser->ValidateFlag("h"));
  EXPECT_TRUE(parser->ValidateFlag("")) << "the h option has the empty long name";
  EXPECT_FALSE(parser->ValidateFlag("5"));
  EXPECT_FALSE(parser->ValidateFlag("nope"));
  EXPECT_EQ(capture.Out(), InvalidFlag("nope"));

  // The captured text accumulates, so seeing the same single message again shows that refusing the
  // empty name on a parser without options printed nothing.
  Parser::Pointer empty = Parser::New();
  EXPECT_FALSE(empty->ValidateFlag(""));
  EXPECT_EQ(capture.Out(), InvalidFlag("nope"));
}

// An empty prefix matches even the empty string, and a text shorter than the prefix does not
// match.
TEST(CommandLineParser, StartsWith)
{
  Parser::Pointer parser = Parser::New();
  EXPECT_TRUE(parser->starts_with("--help", "--"));
  EXPECT_TRUE(parser->starts_with("x", ""));
  EXPECT_TRUE(parser->starts_with("", ""));
  EXPECT_FALSE(parser->starts_with("-", "--"));
  EXPECT_FALSE(parser->starts_with("a-", "-"));
}

// Collects ITK messages in a string in place of displaying them. Plain text gets a "TEXT:" mark
// and warnings are added as they come, so a message sent through the wrong channel fails the exact
// comparison.
class CapturingOutputWindow : public itk::OutputWindow
{
public:
  using Self = CapturingOutputWindow;
  using Pointer = itk::SmartPointer<Self>;
  // Supplies New without asking the object factories, so the tests get exactly this class. The
  // macro relies on the Self and Pointer aliases above.
  itkFactorylessNewMacro(Self);
  void
  DisplayText(const char * text) override
  {
    m_Text += "TEXT:" + std::string(text);
  }
  void
  DisplayWarningText(const char * text) override
  {
    m_Text += text;
  }
  std::string m_Text;
};

// Replaces process-wide ITK state for the length of one test. The window and the warning flag are
// shared with the other tests in the program, so what SetUp changes TearDown must restore.
class DuplicateRegistration : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    // Has to be read before SetInstance replaces it. The smart pointer also keeps the old window
    // alive until TearDown hands it back.
    m_Previous = itk::OutputWindow::GetInstance();
    m_Window = CapturingOutputWindow::New();
    itk::OutputWindow::SetInstance(m_Window);
    m_WarningDisplay = itk::Object::GetGlobalWarningDisplay();
    // Warnings are forced on because an earlier setting of off would leave the window empty and
    // hide a refused option.
    itk::Object::GlobalWarningDisplayOn();
  }
  void
  TearDown() override
  {
    itk::OutputWindow::SetInstance(m_Previous);
    itk::Object::SetGlobalWarningDisplay(m_WarningDisplay);
  }

  // Builds the full warning, including the line in the parser's source that issues it. Moving that
  // code changes the number and the callers' arguments with it.
  std::string
  Warning(const Parser * parser, unsigned int line, const std::string & what) const
  {
    return "WARNING: In Utilities/quarnCommandLineParser, line " + std::to_string(line) +
           "\nCommandLineParser (" + quarntest::AddressText(parser) + "): " + what + "\n\n";
  }

  itk::OutputWindow::Pointer     m_Previous;
  CapturingOutputWindow::Pointer m_Window;
  bool                           m_WarningDisplay{ true };
};

// The fixture's window is installed before the parser is built, so an empty text proves that none
// of the registrations clashed.
TEST_F(DuplicateRegistration, AllEightNoiseToolOptionsRegister)
{
  Parser::Pointer parser = MakeGrainerParser();
  EXPECT_EQ(m_Window->m_Text, "");
  for (const char * name : { "image-dimensionality", "input-image", "noise-model", "output", "version", "verbose",
                             "h", "help" })
  {
    EXPECT_TRUE(parser->GetOption(name).IsNotNull()) << name;
  }
}

// An option is refused whole if either of its names is taken. The short name is checked first, and
// a clash there does not skip the long check, so "output" with 'n' gives two warnings in that
// order.
TEST_F(DuplicateRegistration, TakenNamesAreRefusedWithWarnings)
{
  Parser::Pointer parser = MakeGrainerParser();
  // Holding a reference keeps the first option alive, so the later pointer comparison cannot match
  // a new object at a reused address.
  Option::Pointer original = parser->GetOption("output");

  parser->AddOption(MakeOption("output", 'n', {}, ""));
  EXPECT_EQ(m_Window->m_Text, Warning(parser, 71, "Duplicate short option '-n'") +
                                Warning(parser, 75, "Duplicate long option '--output'"));
  EXPECT_EQ(parser->GetOption("output").GetPointer(), original.GetPointer());

  m_Window->m_Text.clear();
  parser->AddOption(MakeOption("v", 'q', {}, ""));
  EXPECT_EQ(m_Window->m_Text, Warning(parser, 75, "Duplicate long option '--v'"))
    << "a one-character long name is checked against the short names";
  // The short name 'q' was free, but the clash on "v" kept the option out, so 'q' finds nothing.
  EXPECT_TRUE(parser->GetOption('q').IsNull());

  m_Window->m_Text.clear();
  itk::Object::GlobalWarningDisplayOff();
  parser->AddOption(MakeOption("help", '\0', {}, ""));
  EXPECT_EQ(m_Window->m_Text, "");

  // Options without names are always taken; the first one found by the null
  // character stays the version option.
  parser->AddOption(MakeOption("", '\0', {}, ""));
  EXPECT_EQ(parser->GetOption('\0')->GetLongName(), "version");
  EXPECT_EQ(m_Window->m_Text, "");
}

// One argument list for the regrouping step, with either the joined list or the exception it
// should raise.
struct RegroupCase
{
  std::vector<std::string> args; // after the command name
  std::vector<std::string> result;
  // The line in the parser's source that throws, which tells the different bracket checks apart.
  unsigned int             line; // 0: no exception
  // The description from just after the parser's address to its end.
  std::string              text;
};

// GoogleTest's printing hook; it shows the quoted arguments so that a failing row can be
// recognised.
void
PrintTo(const RegroupCase & c, std::ostream * os)
{
  for (const auto & a : c.args)
  {
    *os << '"' << a << "\" ";
  }
}

class Regrouping : public ::testing::TestWithParam<RegroupCase>
{};

TEST_P(Regrouping, NormalisedGroupsOrBracketException)
{
  const RegroupCase & c = GetParam();
  Parser::Pointer     parser = Parser::New();
  // The command name ends in a bracket on purpose. Element zero must come back as "cmd)", neither
  // checked nor rewritten to "cmd]".
  const ArgumentArray argv("cmd)", c.args);
  if (c.line == 0)
  {
    std::vector<std::string> expected{ "cmd)" };
    expected.insert(expected.end(), c.result.begin(), c.result.end());
    EXPECT_EQ(parser->RegroupCommandLineArguments(argv.Count(), argv.Data()), expected);
    // Without this return a successful row would go on to the part that demands an exception.
    return;
  }
  try
  {
    parser->RegroupCommandLineArguments(argv.Count(), argv.Data());
    // FAIL records the failure and returns from the test; it does not throw an ITK exception, so
    // the handler below does not see it.
    FAIL() << "no exception";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_STREQ(e.GetFile(), "Utilities/quarnCommandLineParser");
    EXPECT_EQ(e.GetLine(), c.line);
    EXPECT_STREQ(e.GetLocation(), "unknown");
    EXPECT_EQ(std::string(e.GetDescription()),
              "ITK ERROR: CommandLineParser(" + quarntest::AddressText(parser) + c.text);
  }
}

// Begins with "): " because it follows the address in the description. It must stay above the next
// two constants, which are built from it in order of definition at start-up.
const std::string Incorrect = "): Incorrect command line specification. ";
const std::string MissingLeft = Incorrect + "Missing leftDelimiterPosition? ";
const std::string MissingRight = Incorrect + "Missing rightDelimiterPosition? ";

// Pieces are joined without a separator until the group closes, so "a[", "b", "c]" becomes
// "a[bc]", and an empty piece adds nothing. Round, curly and angle brackets come back square, even
// when mixed as in "a[1)". The error texts show how far the rewriting got: "Shot(2)" is reported
// as "Shot(2]", and "(b" inside an open group as "[b". Text after the closing bracket, as in
// "x[1]y", is an error as well.
INSTANTIATE_TEST_SUITE_P(
  Brackets,
  Regrouping,
  ::testing::Values(RegroupCase{ { "[a,", "b]" }, { "[a,b]" }, 0, "" },
                    RegroupCase{ { "AdditiveGaussian[0,", "1]", "x" }, { "AdditiveGaussian[0,1]", "x" }, 0, "" },
                    RegroupCase{ { "{a}", "(a)", "<a>", "a[1)" }, { "[a]", "[a]", "[a]", "a[1]" }, 0, "" },
                    RegroupCase{ { "(", "x", "", ")" }, { "[x]" }, 0, "" },
                    RegroupCase{ { "a[", "b", "c]", "d" }, { "a[bc]", "d" }, 0, "" },
                    RegroupCase{ { "", "-v", "a{b" }, { "", "-v", "a{b" }, 0, "" },
                    RegroupCase{ { ")" }, {}, 276, Incorrect + "]" },
                    RegroupCase{ { "a]" }, {}, 276, Incorrect + "a]" },
                    RegroupCase{ { "Shot(2)" }, {}, 276, Incorrect + "Shot(2]" },
                    RegroupCase{ { "x[1]y" }, {}, 284, Incorrect + "x[1]y" },
                    RegroupCase{ { "a[", "b[c]" }, {}, 238, MissingLeft + "b[c]" },
                    RegroupCase{ { "a[", "(b" }, {}, 238, MissingLeft + "[b" },
                    RegroupCase{ { "a[", "b]c" }, {}, 246, MissingRight + "b]c" },
                    // A right delimiter before the first left one, and a group left open.
                    RegroupCase{ { "]x[" }, {}, 276, Incorrect + "]x[" },
                    RegroupCase{ { "-n", "a[1" }, {}, 246, MissingRight + "a[1" },
                    RegroupCase{ { "a[0,", "1" }, {}, 246, MissingRight + "a[0,1" }));

// Regrouping covers the whole line before anything is stored. The good "-v x" ahead of the bad
// bracket therefore leaves no value, the command is not renamed, and "--bogus" is neither reported
// nor kept.
TEST(CommandLineParser, BracketErrorStoresNothing)
{
  Parser::Pointer     parser = MakeGrainerParser();
  const ArgumentArray argv("Renamed", { "-v", "x", "-n", "Shot(2)", "--bogus" });
  quarntest::CaptureStdStreams capture;
  try
  {
    parser->Parse(argv.Count(), argv.Data());
    FAIL() << "no exception";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_EQ(e.GetLine(), 276u);
    const std::string description = e.GetDescription();
    // "Shot(2]" has seven characters, so this compares the end of the description and skips the
    // address in front.
    EXPECT_EQ(description.substr(description.size() - 7), "Shot(2]");
  }
  EXPECT_STREQ(parser->GetCommand(), "Grainer");
  EXPECT_EQ(parser->GetOption("verbose")->GetNumberOfFunctions(), 0u);
  EXPECT_EQ(CountUnknownOptions(parser), 0u);
  EXPECT_EQ(capture.Out(), "");
  EXPECT_EQ(capture.Err(), "");
}

// CreateAnother yields a parser of the same class but copies neither the command name nor the
// options.
TEST(CommandLineParser, ClassNameAndCreateAnother)
{
  Parser::Pointer parser = MakeGrainerParser();
  EXPECT_STREQ(parser->GetNameOfClass(), "CommandLineParser");
  itk::LightObject::Pointer another = parser->CreateAnother();
  // A borrowed pointer; the smart pointer above owns the new parser and has to outlive it.
  auto *                    fresh = dynamic_cast<Parser *>(another.GetPointer());
  ASSERT_NE(fresh, nullptr);
  EXPECT_STREQ(fresh->GetCommand(), "");
  EXPECT_TRUE(fresh->GetOption("help").IsNull());
}

// Setting a text equal to the current one leaves the modification time alone, also when it arrives
// through the other overload.
TEST(CommandLineParser, TextSettersCompareFirst)
{
  Parser::Pointer parser = Parser::New();
  parser->SetCommandDescription("d");
  itk::ModifiedTimeType t = parser->GetMTime();
  parser->SetCommandDescription(std::string("d"));
  EXPECT_EQ(parser->GetMTime(), t);
  // The cast selects the character pointer overload. Null stores the empty string and raises the
  // modification time, although a new parser's command is already empty.
  parser->SetCommand(static_cast<const char *>(nullptr));
  EXPECT_GT(parser->GetMTime(), t);
  EXPECT_STREQ(parser->GetCommand(), "");
  EXPECT_STREQ(parser->GetCommandDescription(), "d");
}

} // namespace
