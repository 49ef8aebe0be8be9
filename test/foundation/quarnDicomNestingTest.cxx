// The nesting bound on DICOM data sets, walked before the DICOM library reads them.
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
} // namespace
