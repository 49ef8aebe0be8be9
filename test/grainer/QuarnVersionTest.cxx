/*
 * Checks the form of the version and build texts and the way they are handed out. The numbers in
 * the release text must agree with the separate number functions, the extended text must join the
 * other two, and text requested during static initialisation must equal the text seen later.
 * Repeated calls must return the same object.
 */
#include "QuarnVersion.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace
{
// Initialised before main, possibly before the version unit's own start-up step.
const std::string VersionSeenAtStartUp = Quarn::Version::ExtendedVersionString();

TEST(QuarnVersion, ReleaseTextCarriesTheReleaseNumbersCountAndRevision)
{
  const std::string & version = Quarn::Version::VersionString();
  std::smatch         m;
  ASSERT_TRUE(std::regex_match(version, m, std::regex(R"(([0-9]+)\.([0-9]+)\.([0-9]+)\.post[0-9]+-g[0-9a-f]{7})")))
    << version;
  EXPECT_EQ(std::stoi(m[1]), Quarn::Version::MajorVersion());
  EXPECT_EQ(std::stoi(m[2]), Quarn::Version::MinorVersion());
  EXPECT_EQ(std::stoi(m[3]), Quarn::Version::PatchVersion());
  EXPECT_GE(Quarn::Version::TweakVersion(), 0);
}

TEST(QuarnVersion, BuildStampIsTwentyCharactersOfDateAndTime)
{
  const std::string & date = Quarn::Version::BuildDate();
  EXPECT_EQ(date.size(), 20u);
  // The fixed widths add up: month 3, day 2 with a space before a single digit, year 4, time 8 and
  // three separating spaces make 20.
  EXPECT_TRUE(std::regex_match(
    date, std::regex(R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-3][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9])")))
    << date;
}

TEST(QuarnVersion, ExtendedTextIsExactlyTwoLines)
{
  const std::string & text = Quarn::Version::ExtendedVersionString();
  EXPECT_EQ(text, "Quarn Version: " + Quarn::Version::VersionString() + "\nCompiled: " + Quarn::Version::BuildDate() + "\n");
}

TEST(QuarnVersion, TextAskedForDuringStaticInitialisationIsWhole)
{
  EXPECT_EQ(VersionSeenAtStartUp, Quarn::Version::ExtendedVersionString());
}

TEST(QuarnVersion, EveryCallGivesTheSameTextObject)
{
  // Addresses are compared, not contents: equal text in a fresh object would fail.
  EXPECT_EQ(&Quarn::Version::VersionString(), &Quarn::Version::VersionString());
  EXPECT_EQ(&Quarn::Version::BuildDate(), &Quarn::Version::BuildDate());
  EXPECT_EQ(&Quarn::Version::ExtendedVersionString(), &Quarn::Version::ExtendedVersionString());
}
} // namespace
