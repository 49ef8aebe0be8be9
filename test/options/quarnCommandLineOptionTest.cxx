/*
 * Tests how an option value is split into a name and parameters, how an option stores its values
 * and usage lines, and when a change updates the modification time. AddFunction parses the text
 * and puts the resulting OptionFunction in front of the earlier ones, where GetFunction reaches it
 * by index. The time checks rely on ITK's time stamps growing with each Modified() call.
 */
#include "quarnCommandLineOption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using itk::quarn::CommandLineOption;
using itk::quarn::OptionFunction;

struct SplitCase
{
  std::string              text;
  std::string              name;
  std::vector<std::string> parameters;
};

void
PrintTo(const SplitCase & c, std::ostream * os)
{
  *os << '"' << c.text << '"';
}

class ValueSplitting : public ::testing::TestWithParam<SplitCase>
{};

TEST_P(ValueSplitting, NameAndParameters)
{
  const SplitCase &         c = GetParam();
  CommandLineOption::Pointer option = CommandLineOption::New();
  option->AddFunction(c.text, '[', ']', 7);

  ASSERT_EQ(option->GetNumberOfFunctions(), 1u);
  const OptionFunction::Pointer value = option->GetFunction(0);
  EXPECT_EQ(value->GetName(), c.name);
  EXPECT_EQ(value->GetArgOrder(), 7u);
  EXPECT_EQ(value->GetStageID(), 0u);
  const OptionFunction::ParameterStackType parameters = value->GetParameters();
  EXPECT_EQ(std::vector<std::string>(parameters.begin(), parameters.end()), c.parameters);
  EXPECT_EQ(value->GetNumberOfParameters(), c.parameters.size());
}

// The rows fix these rules. Text without both brackets is all name. Otherwise the name ends at the
// first '[', earlier commas included, and spaces are kept. Empty brackets give one empty
// parameter, not none. The first ']' closes the list, so "a[b[1]]" gives "b[1". If that ']' stands
// ahead of the '[', the parameters run to the end of the text: "]a[1]" gives "1]". A comma beyond
// the ']' also carries the list on: "a[1]x,y" gives "1]x" and "y".
INSTANTIATE_TEST_SUITE_P(
  AddFunction,
  ValueSplitting,
  ::testing::Values(SplitCase{ "a[1,2]", "a", { "1", "2" } },
                    SplitCase{ "a[1, 2]", "a", { "1", " 2" } },
                    SplitCase{ "a[]", "a", { "" } },
                    SplitCase{ "a[ ]", "a", { " " } },
                    SplitCase{ "a[1,,2]", "a", { "1", "", "2" } },
                    SplitCase{ "a[,]", "a", { "", "" } },
                    SplitCase{ "[1,2]", "", { "1", "2" } },
                    SplitCase{ "(1,2)", "(1,2)", {} },
                    SplitCase{ "a", "a", {} },
                    SplitCase{ "", "", {} },
                    SplitCase{ "a[1", "a[1", {} },
                    SplitCase{ "a]", "a]", {} },
                    SplitCase{ "x,y[1,2]", "x,y", { "1", "2" } },
                    SplitCase{ "a[1]x", "a", { "1" } },
                    SplitCase{ "a[1]x,y", "a", { "1]x", "y" } },
                    SplitCase{ "a[b[1]]", "a", { "b[1" } },
                    SplitCase{ "a]b[", "a]b", { "" } },
                    SplitCase{ "]a[1]", "]a", { "1]" } }));

TEST(CommandLineOption, ValuesAreKeptMostRecentFirst)
{
  CommandLineOption::Pointer option = CommandLineOption::New();
  EXPECT_EQ(option->GetNumberOfFunctions(), 0u);
  EXPECT_TRUE(option->GetFunction(0).IsNull());

  option->AddFunction("first", '[', ']', 0);
  option->AddFunction("second", '[', ']', 1);
  option->AddFunction("third", '[', ']', 2);

  ASSERT_EQ(option->GetNumberOfFunctions(), 3u);
  EXPECT_EQ(option->GetFunction(0)->GetName(), "third");
  EXPECT_EQ(option->GetFunction(1)->GetName(), "second");
  EXPECT_EQ(option->GetFunction(2)->GetName(), "first");
  EXPECT_TRUE(option->GetFunction(3).IsNull());

  // The copies share the value objects with the option.
  const CommandLineOption::FunctionStackType functions = option->GetFunctions();
  ASSERT_EQ(functions.size(), 3u);
  EXPECT_EQ(functions[0].GetPointer(), option->GetFunction(0).GetPointer());
  functions[2]->SetStageID(4);
  EXPECT_EQ(option->GetFunction(2)->GetStageID(), 4u);
}

// The two paths are text without brackets, kept whole as the name, and text that is split.
// `before` is read again in between, or the second check would pass on the first change.
TEST(CommandLineOption, AddFunctionMarksModifiedOnBothPaths)
{
  CommandLineOption::Pointer option = CommandLineOption::New();
  itk::ModifiedTimeType      before = option->GetMTime();
  option->AddFunction("plain", '[', ']', 0);
  EXPECT_GT(option->GetMTime(), before);
  before = option->GetMTime();
  option->AddFunction("a[1]", '[', ']', 1);
  EXPECT_GT(option->GetMTime(), before);
}

// Index 0 is "a[1,2]" and index 1 "plain", since the newest value comes first. An empty result may
// mean a missing parameter or an empty one, as in "a[]"; GetNumberOfParameters tells the two
// apart.
TEST(OptionFunction, ParameterReadsPastTheEndGiveEmptyText)
{
  CommandLineOption::Pointer option = CommandLineOption::New();
  option->AddFunction("plain", '[', ']', 0);
  option->AddFunction("a[1,2]", '[', ']', 1);
  EXPECT_EQ(option->GetFunction(0)->GetParameter(1), "2");
  EXPECT_EQ(option->GetFunction(0)->GetParameter(2), "");
  EXPECT_EQ(option->GetFunction(0)->GetParameter(5), "");
  EXPECT_EQ(option->GetFunction(1)->GetParameter(0), "");
}

TEST(OptionFunction, SettersCompareBeforeMarkingModified)
{
  OptionFunction::Pointer value = OptionFunction::New();
  EXPECT_EQ(value->GetArgOrder(), 0u);
  EXPECT_EQ(value->GetStageID(), 0u);
  EXPECT_EQ(value->GetNumberOfParameters(), 0u);

  value->SetName("x");
  itk::ModifiedTimeType t = value->GetMTime();
  // None of these three calls changes the stored value, so the time must stay the same, whether
  // the name arrives as a character array or a string.
  value->SetName(std::string("x"));
  value->SetArgOrder(0);
  value->SetStageID(0);
  EXPECT_EQ(value->GetMTime(), t);

  value->SetArgOrder(3);
  EXPECT_GT(value->GetMTime(), t);
  t = value->GetMTime();
  value->SetParameters(value->GetParameters());
  EXPECT_GT(value->GetMTime(), t) << "SetParameters marks modified in every case";

  t = value->GetMTime();
  // The cast picks the character-array overload. Null stands for empty text, and since the name
  // was "x", this is a change.
  value->SetName(static_cast<const char *>(nullptr));
  EXPECT_GT(value->GetMTime(), t);
  EXPECT_STREQ(static_cast<const OptionFunction *>(value.GetPointer())->GetName(), "");
}

TEST(CommandLineOption, UsageLinesGrowToTheIndex)
{
  CommandLineOption::Pointer option = CommandLineOption::New();
  // Setting index 3 of an empty list makes four lines, 0 to 2 of them empty. A later set inside
  // that range replaces a line without changing the count, and reading index 4 gives empty text.
  option->SetUsageOption(3, "fourth");
  ASSERT_EQ(option->GetNumberOfUsageOptions(), 4u);
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(option->GetUsageOption(i), "");
  }
  EXPECT_EQ(option->GetUsageOption(3), "fourth");

  option->SetUsageOption(1, "second");
  EXPECT_EQ(option->GetNumberOfUsageOptions(), 4u);
  EXPECT_EQ(option->GetUsageOption(1), "second");
  EXPECT_EQ(option->GetUsageOption(3), "fourth");
  EXPECT_EQ(option->GetUsageOption(4), "");

  const itk::ModifiedTimeType t = option->GetMTime();
  option->SetUsageOption(1, "second");
  EXPECT_GT(option->GetMTime(), t) << "an unchanged usage line still marks modified";
}

TEST(CommandLineOption, TextSettersAndNullCharacterArrays)
{
  CommandLineOption::Pointer option = CommandLineOption::New();
  EXPECT_EQ(option->GetShortName(), '\0');
  EXPECT_EQ(option->GetLongName(), "");
  EXPECT_EQ(option->GetDescription(), "");

  itk::ModifiedTimeType t = option->GetMTime();
  option->SetLongName(static_cast<const char *>(nullptr));
  EXPECT_GT(option->GetMTime(), t) << "a null array marks modified even when already empty";
  EXPECT_EQ(option->GetLongName(), "");

  option->SetLongName("output");
  t = option->GetMTime();
  // Equal text given as a string leaves the time alone, in contrast to the null array above. The
  // short name is still '\0', its initial value, so that call changes nothing either.
  option->SetLongName(std::string("output"));
  option->SetShortName('\0');
  EXPECT_EQ(option->GetMTime(), t);

  option->SetShortName('o');
  option->SetDescription(static_cast<const char *>(nullptr));
  option->SetDescription("text");
  EXPECT_EQ(option->GetShortName(), 'o');
  EXPECT_EQ(option->GetDescription(), "text");
}

TEST(OptionObjects, ClassNameAndCreateAnother)
{
  CommandLineOption::Pointer option = CommandLineOption::New();
  OptionFunction::Pointer    value = OptionFunction::New();
  // Both classes report the same name, so GetNameOfClass can't tell an option from a value; the
  // dynamic_cast below can.
  EXPECT_STREQ(option->GetNameOfClass(), "Option");
  EXPECT_STREQ(value->GetNameOfClass(), "Option");

  option->SetLongName("x");
  option->AddFunction("v", '[', ']', 0);
  // CreateAnother gives a new object of the same class in its default state, not a copy: the long
  // name and the value added above must be absent. `another` has to outlive `fresh`, a raw pointer
  // that doesn't keep the object alive.
  itk::LightObject::Pointer another = option->CreateAnother();
  auto *                    fresh = dynamic_cast<CommandLineOption *>(another.GetPointer());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetLongName(), "");
  EXPECT_EQ(fresh->GetNumberOfFunctions(), 0u);

  value->SetName("n");
  itk::LightObject::Pointer anotherValue = value->CreateAnother();
  auto *                    freshValue = dynamic_cast<OptionFunction *>(anotherValue.GetPointer());
  ASSERT_NE(freshValue, nullptr);
  EXPECT_EQ(freshValue->GetName(), "");
}

} // namespace
