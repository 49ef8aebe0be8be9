/*
 * Compares the parser's help menu, word wrapping and Print output with exact text, blanks
 * included. The noise tool's menu is stored once as lines marked for the brief form; FullMenu and
 * BriefMenu assemble the expected text from it, and Menu renders the actual one. Other tests build
 * small parsers to pin down value lists, continuation columns, indentation limits and empty texts.
 * A recording stream buffer also checks at which points the menu is flushed.
 */
#include "quarnOptionsTestHelpers.h"

#include "QuarnTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using quarntest::ArgumentArray;
using quarntest::MakeGrainerParser;
using quarntest::MakeOption;
using quarntest::Option;
using quarntest::Parser;

// Ends the last line with a newline too, so an empty string in the list stands for one blank line.
std::string
Lines(const std::vector<std::string> & lines)
{
  std::string text;
  for (const auto & line : lines)
  {
    text += line + "\n";
  }
  return text;
}

std::string
Blanks(std::size_t n)
{
  return std::string(n, ' ');
}

std::string
Menu(const Parser * parser, int indent, bool brief)
{
  std::ostringstream oss;
  parser->PrintMenu(oss, itk::Indent(indent), brief);
  return oss.str();
}

// The assertion returns from this helper only. The calling test carries on and fails at its own
// comparison.
void
ParseArgs(Parser * parser, const std::vector<std::string> & args)
{
  const ArgumentArray argv("Grainer", args);
  ASSERT_EQ(parser->Parse(argv.Count(), argv.Data()), 0);
}

// These constants are used in the menu table below and must be defined before it, since they are
// initialised in order. The levels are one and two indentations of 5 blanks. The third is the
// column where further usages of -n line up: 5 + 6 for "-n, --" + 11 for "noise-model" + 1 blank =
// 23.
const std::string I = Blanks(5);
const std::string II = Blanks(10);
const std::string Cont = Blanks(23);

// The noise tool's full menu; the brief form keeps the lines marked true.
const std::vector<std::pair<std::string, bool>> GrainerMenu = {
  { "", true },
  { "COMMAND: ", true },
  { I + "Grainer", true },
  { II + "Add various types of noise to an image. ", false },
  { "", true },
  { "OPTIONS: ", true },
  { I + "-d, --image-dimensionality 2/3/4", true },
  { II + "This option forces the image to be treated as a specified-dimensional image. If ", false },
  { II + "not specified, the program tries to infer the dimensionality from the input ", false },
  { II + "image. ", false },
  { "", false },
  { I + "-i, --input-image inputImageFilename", true },
  { II + "A scalar image is expected as input for noise correction. ", false },
  { "", false },
  { I + "-n, --noise-model AdditiveGaussian[<mean=0.0>,<standardDeviation=1.0>]", true },
  { Cont + "SaltAndPepper[<probability=0.01>,<saltValue=minPixelType>,<pepperValue=maxPixelType>]", true },
  { Cont + "Shot[<scale=1.0>]", true },
  { Cont + "Speckle[<standardDeviation=1.0>]", true },
  { II + "Use different noise models each with its own (default) parameters. ", false },
  { "", false },
  { I + "-o, --output noiseCorruptedImage", true },
  { II + "The output consists of the noise corrected version of the input image. ", false },
  { "", false },
  { I + "--version ", true },
  { II + "Get version information. ", false },
  { "", false },
  { I + "-v, --verbose (0)/1", true },
  { II + "Verbose output. ", false },
  { "", false },
  { I + "-h ", true },
  { II + "Print the help menu (short version). ", false },
  { "", false },
  { I + "--help ", true },
  { II + "Print the help menu. ", false },
  { "", false },
};

/** The full menu lines, with extra lines inserted after the given 1-based line numbers. */
std::string
FullMenu(const std::vector<std::pair<std::size_t, std::string>> & inserts = {})
{
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < GrainerMenu.size(); ++i)
  {
    lines.push_back(GrainerMenu[i].first);
    // Positions refer to the stored table and not to the growing result, so an insert at 19 does
    // not shift a later one at 34.
    for (const auto & [after, line] : inserts)
    {
      if (after == i + 1)
      {
        lines.push_back(line);
      }
    }
  }
  return Lines(lines);
}

// Keeps the marked lines: the command, the names and the usages, but no descriptions and no blank
// lines between options.
std::string
BriefMenu()
{
  std::vector<std::string> lines;
  for (const auto & [line, brief] : GrainerMenu)
  {
    if (brief)
    {
      lines.push_back(line);
    }
  }
  return Lines(lines);
}

TEST(HelpMenu, GrainerFullAndBriefMenus)
{
  // The inserts at 19 and 34 in the next test rely on this table length.
  ASSERT_EQ(GrainerMenu.size(), 35u);
  Parser::Pointer parser = MakeGrainerParser();
  EXPECT_EQ(Menu(parser, 5, false), FullMenu());
  EXPECT_EQ(Menu(parser, 5, true), BriefMenu());
}

TEST(HelpMenu, FullMenuShowsParsedValues)
{
  Parser::Pointer parser = MakeGrainerParser();
  ParseArgs(parser, { "--help" });
  EXPECT_EQ(Menu(parser, 5, false), FullMenu({ { 34, II + "<VALUES>: 1" } }));

  Parser::Pointer several = MakeGrainerParser();
  ParseArgs(several, { "-n", "Shot", "-n", "Speckle[1]", "--help" });
  EXPECT_EQ(Menu(several, 5, false),
            FullMenu({ { 19, II + "<VALUES>: Speckle[1], Shot" }, { 34, II + "<VALUES>: 1" } }));
  EXPECT_EQ(Menu(several, 5, true), BriefMenu()) << "the brief menu never shows values";
}

// Values are put back together from name and parameters, so a blank after a comma, empty brackets
// and a missing name have to survive the round trip.
TEST(HelpMenu, ValuesLines)
{
  const std::pair<std::vector<std::string>, std::string> cases[] = {
    { { "Shot[2]" }, "Shot[2]" },
    { { "SaltAndPepper[0.05,0,255]" }, "SaltAndPepper[0.05,0,255]" },
    { { "Shot", "Speckle[1]" }, "Speckle[1], Shot" },
    { { "Speckle[1,2]", "Shot[2]" }, "Shot[2], Speckle[1,2]" },
    { { "a[1, 2]" }, "a[1, 2]" },
    { { "[1,2]" }, "[1,2]" },
    { { "a[]" }, "a[]" },
  };
  for (const auto & [values, shown] : cases)
  {
    Parser::Pointer parser = Parser::New();
    Option::Pointer option = MakeOption("opt", '\0', {}, "");
    unsigned int    order = 0;
    for (const auto & v : values)
    {
      // A rising order number mimics successive arguments on a command line.
      option->AddFunction(v, '[', ']', order++);
    }
    parser->AddOption(option);
    // With indentation 1 the unset command leaves a line of one blank, and the empty description
    // adds no line.
    EXPECT_EQ(Menu(parser, 1, false),
              Lines({ "", "COMMAND: ", " ", "", "OPTIONS: ", " --opt ", "  <VALUES>: " + shown, "" }));
  }
}

// The continuation prefix is ".." throughout, so the result shows which line breaks receive it.
struct WrapCase
{
  std::string  text;
  unsigned int width;
  std::string  result;
};

// Each word is followed by a blank that does not count towards the width: "aa bb" is exactly 5 and
// fits, then "cc" moves to a new line with the prefix. A word as long as the width or longer gets
// a line of its own without prefix, and so does the word after it: "a abcdef b" gives "a ",
// "abcdef", "b ". Runs of blanks collapse, while tabs and newlines stay inside words.
TEST(HelpMenu, WordWrap)
{
  const WrapCase cases[] = {
    { "aa bb cc", 5, "aa bb \n..cc " },
    { "abcd e", 5, "abcd \n..e " },
    { "a   b", 5, "a b " },
    { "a abcdef b", 5, "a \nabcdef\nb " },
    { "abcde", 5, "\nabcde\n" },
    { "abcdef ghijkl", 5, "\nabcdef\n\nghijkl\n" },
    { "", 5, "" },
    { "    ", 80, "" },
    { "  lead trail  ", 80, "lead trail " },
    { "tab\there new\nline", 80, "tab\there new\nline " },
    { "abcd abcd", 9, "abcd abcd " },
    { "abcd abcde", 9, "abcd \n..abcde " },
  };
  Parser::Pointer parser = Parser::New();
  for (const auto & c : cases)
  {
    EXPECT_EQ(parser->BreakUpStringIntoNewLines(c.text, "..", c.width), c.result) << '"' << c.text << '"';
  }
}

// Tokens are added behind what the vector already holds. Without delimiters the whole text is one
// token, and a text that is empty or made of delimiters adds none, so the size stays at 4.
TEST(HelpMenu, TokenizeStringAppends)
{
  Parser::Pointer          parser = Parser::New();
  std::vector<std::string> tokens{ "x" };
  parser->TokenizeString(" a,b ", tokens, " ,");
  EXPECT_EQ(tokens, (std::vector<std::string>{ "x", "a", "b" }));
  parser->TokenizeString(" a,b ", tokens, "");
  EXPECT_EQ(tokens, (std::vector<std::string>{ "x", "a", "b", " a,b " }));
  parser->TokenizeString("", tokens, "");
  parser->TokenizeString(",,, ", tokens, " ,");
  EXPECT_EQ(tokens.size(), 4u);
}

// Later usages start in the column of the first one: indentation 2, then 6 for "-q, --", the 45
// characters of the name and 1 blank. Without a short name the middle part is 2, which gives 2 + 2
// + 4 + 1 = 9 for "--long". An empty usage still takes its line, and an option without names shows
// as a bare "--".
TEST(HelpMenu, NamePartsAndContinuationColumns)
{
  const std::string longName(45, 'L');
  Parser::Pointer   parser = Parser::New();
  parser->SetCommand("cmd");
  parser->AddOption(MakeOption("", '\0', { "u0", "u1" }, ""));
  parser->AddOption(MakeOption(longName, 'q', { "first", "", "third" }, ""));
  parser->AddOption(MakeOption("long", '\0', { "", "second" }, ""));
  parser->AddOption(MakeOption("", 's', { "one" }, ""));

  const std::vector<std::string> expected = {
    "",
    "COMMAND: ",
    "  cmd",
    "",
    "OPTIONS: ",
    "  -- u0",
    Blanks(5) + "u1",
    "  -q, --" + longName + " first",
    Blanks(2 + 45 + 7),
    Blanks(2 + 45 + 7) + "third",
    "  --long ",
    Blanks(9) + "second",
    "  -s one",
  };
  EXPECT_EQ(Menu(parser, 2, true), Lines(expected));
}

// 40 is the largest indentation that takes effect; 41 and 100 print the same text as 0. The
// continuation column follows the indentation, 11 without it and 40 + 11 = 51 with it.
TEST(HelpMenu, IndentationLevelsZeroAndAboveForty)
{
  Parser::Pointer parser = Parser::New();
  parser->SetCommand("cmd");
  parser->SetCommandDescription("Does things.");
  parser->AddOption(MakeOption("name", 'n', { "a", "b" }, "Text."));
  parser->GetOption("name")->AddFunction("v[1]", '[', ']', 0);

  const std::string flat = Lines({ "", "COMMAND: ", "cmd", "Does things. ", "", "OPTIONS: ", "-n, --name a",
                                   Blanks(11) + "b", "Text. ", "<VALUES>: v[1]", "" });
  EXPECT_EQ(Menu(parser, 0, false), flat);
  EXPECT_EQ(Menu(parser, 41, false), flat);
  EXPECT_EQ(Menu(parser, 100, false), flat);
  EXPECT_EQ(Menu(parser, 40, true),
            Lines({ "", "COMMAND: ", Blanks(40) + "cmd", "", "OPTIONS: ", Blanks(40) + "-n, --name a",
                    Blanks(51) + "b" }));
}

// A description of blanks is not the same as an empty one: it has no words, but still prints its
// indentation as a line of 10 blanks.
TEST(HelpMenu, EmptyAndBlankTexts)
{
  Parser::Pointer parser = Parser::New();
  EXPECT_EQ(Menu(parser, 5, false), Lines({ "", "COMMAND: ", I, "", "OPTIONS: " }))
    << "no options: the menu ends with the OPTIONS line";

  parser->SetCommandDescription("   ");
  parser->AddOption(MakeOption("blank", '\0', {}, "   "));
  EXPECT_EQ(Menu(parser, 5, false),
            Lines({ "", "COMMAND: ", I, II, "", "OPTIONS: ", I + "--blank ", II, "" }));
}

// The menu wraps at 80. A word of exactly 80 characters moves to its own line and leaves the
// indentation alone on the line before. In the second option 78 + 1 + 2 = 81 is one too many, so
// "yy" wraps and gets the indentation again.
TEST(HelpMenu, WordsOfWidthOrMoreStandAlone)
{
  const std::string word(80, 'w');
  Parser::Pointer   parser = Parser::New();
  parser->AddOption(MakeOption("o", '\0', {}, word + " after " + word + " end"));
  parser->AddOption(MakeOption("p", '\0', {}, std::string(78, 'x') + " yy"));
  EXPECT_EQ(Menu(parser, 2, false),
            Lines({ "", "COMMAND: ", "  ", "", "OPTIONS: ", "  --o ", "    ", word, "after ", word,
                    "end ", "", "  --p ", "    " + std::string(78, 'x') + " ", "    yy ", "" }));
}

/** Records the length of the text at each flush. */
class FlushRecorder : public std::stringbuf
{
public:
  std::vector<std::size_t> m_Flushes;

protected:
  // A stream flush ends up here, and the text length at that moment marks its place. Returning 0
  // reports success and keeps the stream usable.
  int
  sync() override
  {
    m_Flushes.push_back(this->str().size());
    return 0;
  }
};

// Comparing the complete list of positions catches additional flushes as well as missing ones.
TEST(HelpMenu, EveryLineAndNamePartIsFlushed)
{
  Parser::Pointer parser = MakeGrainerParser();
  FlushRecorder   recorder;
  std::ostream    os(&recorder);
  parser->PrintMenu(os, itk::Indent(5), true);

  const std::string        text = recorder.str();
  std::vector<std::size_t> expected;
  for (std::size_t p = 0; p < text.size(); ++p)
  {
    if (text[p] == '\n')
    {
      // A flush at a line end happens after the newline is written, hence one past its position.
      expected.push_back(p + 1);
    }
  }
  // The name parts are flushed before the first usage line follows them.
  for (const char * namePart : { "-d, --image-dimensionality ", "-i, --input-image ", "-n, --noise-model ",
                                 "-o, --output ", "--version ", "-v, --verbose ", "-h ", "--help " })
  {
    const std::string::size_type at = text.find(I + namePart);
    ASSERT_NE(at, std::string::npos) << namePart;
    expected.push_back(at + I.size() + std::string(namePart).size());
  }
  // The name part positions were added after the line ends, whereas the recorder sees positions in
  // rising order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorder.m_Flushes, expected);
}

TEST(HelpMenu, PrintSelfListsOptionsAndUnknownOptions)
{
  Parser::Pointer parser = MakeGrainerParser();
  {
    std::ostringstream oss;
    parser->Print(oss, itk::Indent(0));
    const std::string text = oss.str();
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(text.rfind("CommandLineParser (", 0), 0u);
    EXPECT_NE(text.find("\n  Command: Grainer\n  Options: \n  Option ("), std::string::npos);
    EXPECT_EQ(text.find("Unknown Options: "), std::string::npos);
    std::size_t headers = 0;
    for (std::size_t p = text.find("  Option ("); p != std::string::npos; p = text.find("  Option (", p + 1))
    {
      ++headers;
    }
    EXPECT_EQ(headers, 8u);
  }

  const ArgumentArray          argv("Grainer", { "--what", "-v", "-z" });
  // Keeps the invalid flag messages of this parse out of the test's own output.
  quarntest::CaptureStdStreams capture;
  ASSERT_EQ(parser->Parse(argv.Count(), argv.Data()), 1);
  std::ostringstream oss;
  parser->Print(oss, itk::Indent(0));
  const std::string            text = oss.str();
  const std::string::size_type unknown = text.find("\n  Unknown Options: \n  Option (");
  ASSERT_NE(unknown, std::string::npos);
  std::size_t headers = 0;
  // Searching from the unknown header leaves out the eight registered options, so only --what and
  // -z are counted; -v is known.
  for (std::size_t p = text.find("  Option (", unknown); p != std::string::npos; p = text.find("  Option (", p + 1))
  {
    ++headers;
  }
  EXPECT_EQ(headers, 2u);
}

} // namespace
