// The nesting bound on DICOM data sets, walked before the DICOM library reads them, and the
// least data each encapsulated encoding takes of the frames declared.
#include "QuarnCraftedFiles.h"
#include "QuarnTestSupport.h"
#include "quarnDicomNesting.h"

#include <gtest/gtest.h>

namespace
{
TEST(DicomNesting, RefusesOnlyBeyondTheBound)
{
  quarntest::TempDir dir;
  const std::string  file = dir.File("nested.dcm");
  for (const std::size_t levels : { std::size_t{ 1 }, std::size_t{ Quarn::MaximumDicomNesting },
                                    std::size_t{ Quarn::MaximumDicomNesting + 1 } })
  {
    SCOPED_TRACE(levels);
    quarntest::WriteFile(file, quarntest::NestedDicomFile(levels));
    EXPECT_EQ(Quarn::CheckDicomNesting(file),
              levels > Quarn::MaximumDicomNesting ? "its data sets nest more than 64 sequences deep" : "");
  }
}

TEST(DicomNesting, PassesRealAndOtherFiles)
{
  quarntest::TempDir dir;
  const std::string  deep = quarntest::NestedDicomFile(Quarn::MaximumDicomNesting + 1);
  // Cut before the nesting gets deep, and a file without the DICOM mark.
  const std::string cut = dir.File("cut.dcm");
  quarntest::WriteFile(cut, deep.substr(0, 200));
  const std::string other = dir.File("other.dcm");
  quarntest::WriteFile(other, deep.substr(200));
  for (const std::string & file : { quarntest::DataFile("real/CT_small.dcm"), cut, other })
  {
    SCOPED_TRACE(file);
    EXPECT_EQ(Quarn::CheckDicomNesting(file), "");
  }
}

TEST(DicomPixelData, EncapsulatedDataMustHoldTheLeastItsEncodingTakes)
{
  quarntest::TempDir dir;
  const std::string  file = dir.File("pixels.dcm");
  struct Case
  {
    const char * syntax;
    unsigned int side;
    unsigned int frames;
    std::size_t  fragment;
    bool         refused;
  };
  // Values after the fragment: 8 bytes of the two items' tags and the delimiter's 8.
  const Case cases[] = {
    { "1.2.840.10008.1.2.4.50", 64, 1, 100, false },    // 64 blocks: 8 bytes at least
    { "1.2.840.10008.1.2.4.50", 4000, 1, 100, true },   // 250000 blocks
    { "1.2.840.10008.1.2.4.51", 4000, 1, 40000, false },
    { "1.2.840.10008.1.2.4.50", 800, 40, 40000, true }, // 10000 blocks a frame: 50000 bytes
    { "1.2.840.10008.1.2.4.50", 800, 1, 40000, false },
    { "1.2.840.10008.1.2.4.70", 800, 1, 70000, true },   // 640000 values: 80000 bytes
    { "1.2.840.10008.1.2.4.70", 800, 1, 80000, false },
    { "1.2.840.10008.1.2.5", 800, 1, 9000, true },       // 640000 bytes: 10000 at least
    { "1.2.840.10008.1.2.5", 800, 1, 10000, false },
    { "1.2.840.10008.1.2.4.90", 40000, 1, 10, false },    // JPEG 2000: no floor
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(std::string(c.syntax) + " " + std::to_string(c.side) + " " + std::to_string(c.frames));
    const std::string bytes = quarntest::EncapsulatedDicomFile(c.syntax, c.side, c.side, c.frames, std::string(c.fragment, 'x'));
    quarntest::WriteFile(file, bytes);
    const std::string reason = Quarn::CheckDicomPixelData(file);
    EXPECT_EQ(reason.empty(), !c.refused) << reason;
    if (c.refused)
    {
      EXPECT_EQ(reason, "its compressed pixel data holds " + std::to_string(c.fragment + 24) + " bytes, too few for its " +
                          std::to_string(c.side) + " x " + std::to_string(c.side) + " image of " + std::to_string(c.frames) +
                          (c.frames == 1 ? " frame" : " frames"));
    }
  }
  // Native pixel data, and the real file, are left to the other checks.
  EXPECT_EQ(Quarn::CheckDicomPixelData(quarntest::DataFile("real/CT_small.dcm")), "");
}
} // namespace
