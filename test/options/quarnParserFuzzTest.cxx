/*
 * Throws 3000 random argument arrays at the parser and checks what holds whatever the input. Each
 * seed builds a fresh parser and ends in one of two ways. Either Parse raises an exception of a
 * known form and leaves every option empty, or it returns 0 or 1 with order numbers that never
 * repeat and a menu that can still be printed.
 */
#include "quarnOptionsTestHelpers.h"

#include "QuarnTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace
{
using quarntest::ArgumentArray;
using quarntest::Parser;

// Mixes known and unknown flags, negative numbers that look like flags, blanks, and unbalanced or
// misplaced brackets.
const char * const Pieces[] = { "-d", "-i", "-n", "-o", "-v", "-h", "--help", "--version", "--verbose", "-x",
                                "--", "-", "", " ", "word", "a.nii", "3", "-5", "-0", "-0.5", "-1e-20", "1e999",
                                "-inf", "nan", "[", "]", "(", ")", "{", "}", "<", ">", ",", "[a,", "b]", "a[1]",
                                "Shot(2)", "x[1]y", "]x[", "a]b[", "[1,2]", ",,", "-help", "--verbose=1", "\t" };

std::string
RandomArgument(std::mt19937 & rng)
{
  // Both bounds are inclusive, hence the minus 1.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(Pieces) - 1);
  std::uniform_int_distribution<int>         joins(0, 2);
  std::string                                text = Pieces[pick(rng)];
  // One to three pieces are joined without a separator: "-n", "[" and "3" give "-n[3]".
  for (int j = joins(rng); j > 0; --j)
  {
    text += Pieces[pick(rng)];
  }
  return text;
}

// Fixed seeds keep any failure reproducible.
TEST(ParserRobustness, RandomArgumentArraysParseOrRaiseTheBracketException)
{
  for (unsigned int seed = 0; seed < 3000; ++seed)
  {
    // A new engine for each seed lets one failing seed be rerun alone.
    std::mt19937                        rng(seed);
    // With a count of 0 the parser sees only the command name.
    std::uniform_int_distribution<int>  count(0, 9);
    std::vector<std::string>            args;
    for (int k = count(rng); k > 0; --k)
    {
      args.push_back(RandomArgument(rng));
    }
    Parser::Pointer     parser = quarntest::MakeGrainerParser();
    const ArgumentArray argv("Grainer", args);
    int                 result = -1;
    bool                threw = false;
    {
      quarntest::CaptureStdStreams capture;
      try
      {
        result = parser->Parse(argv.Count(), argv.Data());
      }
      catch (const itk::ExceptionObject & e)
      {
        threw = true;
        EXPECT_STREQ(e.GetFile(), "Utilities/quarnCommandLineParser") << "seed " << seed;
        const unsigned int line = e.GetLine();
        // The exception has to carry one of four fixed line numbers, so this list must follow any
        // change to them.
        EXPECT_TRUE(line == 238 || line == 246 || line == 276 || line == 284) << "seed " << seed;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(e.GetDescription()).rfind("ITK ERROR: CommandLineParser(", 0), 0u) << "seed " << seed;
      }
    }
    if (threw)
    {
      for (const char * name : { "image-dimensionality", "input-image", "noise-model", "output", "version",
                                 "verbose", "h", "help" })
      {
        // A parse that throws must not leave the values it had read so far in any option.
        EXPECT_EQ(parser->GetOption(name)->GetNumberOfFunctions(), 0u) << "seed " << seed;
      }
      continue;
    }
    EXPECT_TRUE(result == 0 || result == 1) << "seed " << seed;
    // Every value that reached the scan carries a distinct order number.
    std::vector<unsigned int> orders;
    for (const char * name : { "image-dimensionality", "input-image", "noise-model", "output", "version", "verbose",
                               "h", "help" })
    {
      for (const auto & function : parser->GetOption(name)->GetFunctions())
      {
        orders.push_back(function->GetArgOrder());
      }
    }
    std::sort(orders.begin(), orders.end());
    // Sorting puts equal numbers side by side: 3, 1, 3 becomes 1, 3, 3, and the search then stops
    // at the first 3 instead of the end.
    EXPECT_EQ(std::adjacent_find(orders.begin(), orders.end()), orders.end()) << "seed " << seed;

    std::ostringstream menu;
    parser->PrintMenu(menu, itk::Indent(5), false);
    EXPECT_FALSE(menu.str().empty());
  }
}

} // namespace
