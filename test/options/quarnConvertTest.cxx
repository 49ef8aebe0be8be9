/*
 * Checks how command line text becomes a bool, an unsigned int or a float, and the exact error
 * text when it cannot. TryConvert runs one conversion on a new parser and returns the value or the
 * exception's text, with the object's address swapped for a fixed word. Failure builds the
 * matching text from a table row, where a missing value means that an exception is expected. The
 * last tests cover the helpers that name types and lower-case text.
 */
#include "quarnOptionsTestHelpers.h"

#include "quarnUtilities.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace
{
using quarntest::Parser;

// Opens with "): " because it closes the bracket around the parser's address.
const std::string FirstLine = "): ERROR: Parse error occured during command line argument processing\n";

/** Converts and returns the value, or the exception's description with the
 * address replaced by ADDRESS; checks the exception's source and line. */
template <typename T>
std::pair<std::optional<T>, std::string>
TryConvert(const std::string & text)
{
  Parser::Pointer parser = Parser::New();
  try
  {
    return { parser->Convert<T>(text), "" };
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_STREQ(e.GetFile(), "Utilities/quarnCommandLineParser");
    EXPECT_EQ(e.GetLine(), 133u);
    EXPECT_STREQ(e.GetLocation(), "unknown");
    std::string                  description = e.GetDescription();
    // The address differs from run to run, so it must be replaced before the text can be compared
    // with a constant.
    const std::string            address = quarntest::AddressText(parser.GetPointer());
    const std::string::size_type at = description.find(address);
    EXPECT_EQ(at, std::string("ITK ERROR: CommandLineParser(").size());
    // The check above does not stop the function, and replace would throw on npos.
    if (at != std::string::npos)
    {
      description.replace(at, address.size(), "ADDRESS");
    }
    return { std::nullopt, description };
  }
}

// The key is the compiler's short name for the type, "b", "j" or "f", and the readable form is
// what the parser's type table makes of it.
std::string
Failure(const std::string & shown, const std::string & key, const std::string & readable)
{
  return "ITK ERROR: CommandLineParser(ADDRESS" + FirstLine + "ERROR: Unable to convert '" + shown + "' to type '" +
         key + "' as " + readable + "\n";
}

// An input with the flag it should give; no value means that the conversion must throw.
struct FlagCase
{
  std::string         text;
  std::optional<bool> value;
  std::string         shown; // the text in the error message
};

// Only a number equal to 0 or 1 converts, so "+1" and "01" pass while "true" and "2" do not.
// Leading white space is accepted. Trailing blanks, tabs, carriage returns and newlines are
// dropped, but a trailing "\v" makes the text invalid.
TEST(Convert, Flag)
{
  const FlagCase cases[] = {
    { "1", true, "" },          { "0", false, "" },        { "+1", true, "" },     { "01", true, "" },
    { "  1", true, "" },        { "\t\n1", true, "" },     { "1 ", true, "" },     { "1\t", true, "" },
    { "1\r", true, "" },        { "1\n", true, "" },       { "0 \r\n\t", false, "" },
    { "true", std::nullopt, "true" }, { "false", std::nullopt, "false" }, { "yes", std::nullopt, "yes" },
    { "2", std::nullopt, "2" }, { "-1", std::nullopt, "-1" }, { "1.0", std::nullopt, "1.0" },
    { "", std::nullopt, "" },   { "1\v", std::nullopt, "1\v" }, { "1 x", std::nullopt, "1 x" },
  };
  for (const auto & c : cases)
  {
    const auto [value, error] = TryConvert<bool>(c.text);
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(error, c.value ? "" : Failure(c.shown, "b", "Unmapped Type")) << '"' << c.text << '"';
  }
}

struct UnsignedCase
{
  std::string                 text;
  std::optional<unsigned int> value;
  // The text after trailing blanks are removed: "2x  " is reported as "2x", and a text of blanks
  // as an empty one.
  std::string                 shown;
};

// A minus sign wraps around 2^32 and is no error: -1 gives 4294967295 and -4294967295 gives 1. One
// above the maximum, 4294967296, fails. Leftover characters fail as well, so "3.0" and "0x3" are
// refused.
TEST(Convert, UnsignedInteger)
{
  const UnsignedCase cases[] = {
    { "3", 3u, "" },
    { " 3\n", 3u, "" },
    { "+7", 7u, "" },
    { "4294967295", 4294967295u, "" },
    { "-1", 4294967295u, "" },
    { "-4294967295", 1u, "" },
    { "4294967296", std::nullopt, "4294967296" },
    { "3.0", std::nullopt, "3.0" },
    { "3x", std::nullopt, "3x" },
    { "0x3", std::nullopt, "0x3" },
    { "3\f", std::nullopt, "3\f" },
    { "   ", std::nullopt, "" },
    { "2x  ", std::nullopt, "2x" },
    { "", std::nullopt, "" },
  };
  for (const auto & c : cases)
  {
    const auto [value, error] = TryConvert<unsigned int>(c.text);
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(error, c.value ? "" : Failure(c.shown, "j", "unsigned int")) << '"' << c.text << '"';
  }
}

struct FloatCase
{
  std::string          text;
  std::optional<float> value;
  std::string          shown;
};

// Too small and too large are treated differently: 1e-50 becomes 0, while 1e39 exceeds the float
// range and throws. The finite results in the table are exactly representable, so plain equality
// is enough.
TEST(Convert, Float)
{
  const FloatCase cases[] = {
    { "0.5", 0.5f, "" },  { ".5", 0.5f, "" },   { "5.", 5.0f, "" },       { "1e3", 1000.0f, "" },
    { "-2.5E-1", -0.25f, "" }, { "1e-50", 0.0f, "" }, { " 2 ", 2.0f, "" }, { "+3", 3.0f, "" },
    { "1e", std::nullopt, "1e" }, { ".", std::nullopt, "." },  { "nan", std::nullopt, "nan" },
    { "inf", std::nullopt, "inf" }, { "1e39", std::nullopt, "1e39" }, { "0x1p3", std::nullopt, "0x1p3" },
    { "1,5", std::nullopt, "1,5" }, { "", std::nullopt, "" },
  };
  for (const auto & c : cases)
  {
    const auto [value, error] = TryConvert<float>(c.text);
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(error, c.value ? "" : Failure(c.shown, "f", "float")) << '"' << c.text << '"';
  }
}

// Trailing white space is ignored for the conversion without being cut from the caller's string.
TEST(Convert, CallerTextIsUnchanged)
{
  Parser::Pointer   parser = Parser::New();
  const std::string text = "4 \n";
  EXPECT_EQ(parser->Convert<unsigned int>(text), 4u);
  EXPECT_EQ(text, "4 \n");
}

// Keys must match whole and in case, so "J" and "jj" are unmapped. Integer widths are merged: "s"
// and "l" both read "signed int". Bool has no entry, which is why the flag errors above say
// "Unmapped Type". The string key is taken from typeid because its spelling depends on the
// standard library.
TEST(ConvertToHumanReadable, FixedTable)
{
  const std::pair<std::string, std::string> cases[] = {
    { "a", "signed int" },        { "s", "signed int" },    { "i", "signed int" },   { "l", "signed int" },
    { "h", "unsigned int" },      { "t", "unsigned int" },  { "j", "unsigned int" }, { "m", "unsigned int" },
    { "f", "float" },             { "d", "double" },        { "Pc", "char *" },
    { typeid(std::string).name(), "std::string" },
    { "b", "Unmapped Type" },     { "J", "Unmapped Type" }, { "jj", "Unmapped Type" }, { "", "Unmapped Type" },
  };
  for (const auto & [key, readable] : cases)
  {
    EXPECT_EQ(itk::quarn::ConvertToHumanReadable(key), readable) << key;
  }
}

// Bytes above 127 must pass through unchanged, as must digits and punctuation.
TEST(ConvertToLowerCase, LettersOnly)
{
  const std::pair<std::string, std::string> cases[] = {
    { "AdditiveGaussian", "additivegaussian" },
    { "SaltAndPepper", "saltandpepper" },
    { "TRUE", "true" },
    { "A1-B_[2],Z.", "a1-b_[2],z." },
    { "\xC4\xD6x\xFF", "\xC4\xD6x\xFF" },
    { "", "" },
  };
  for (const auto & [input, expected] : cases)
  {
    // The function changes its argument in place, so it works on a copy of the constant table
    // entry.
    std::string text = input;
    ConvertToLowerCase(text);
    EXPECT_EQ(text, expected);
  }
}

} // namespace
