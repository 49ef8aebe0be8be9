// The TIFF page-directory walk that runs before the TIFF reader: loops, page counts
// beyond what the reader can count, and pages that differ, in both byte orders and
// in BigTIFF; sound multi-page files pass and still read.
#include "QuarnCraftedFiles.h"
#include "QuarnTestSupport.h"
#include "ReadWriteData.h"
#include "quarnTiffDirectories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using quarntest::TiffFile;
using quarntest::TiffLayout;
using quarntest::TiffPage;

struct ChainCase
{
  const char *          label;
  std::vector<TiffPage> pages;
  int                   loopTo;
  std::string           reason; // empty: the chain is sound
};

TEST(TiffDirectories, FindsLoopsAndDifferingPagesInEveryLayout)
{
  const std::string differ = "its pages differ in size or pixel type: page 1 is 4 x 4 with 1 samples of 8 bits, page 2 is ";
  const std::vector<ChainCase> cases = {
    { "one page", { { 4, 4 } }, -1, "" },
    { "three equal pages", { { 4, 4 }, { 4, 4 }, { 4, 4 } }, -1, "" },
    // The reader takes a thumbnail for a page of the first page's size.
    { "a thumbnail between full pages", { { 4, 4 }, { 2, 2, 1, 8, 1 }, { 4, 4 } }, -1, differ + "2 x 2 with 1 samples of 8 bits" },
    { "a page pointing at itself", { { 4, 4 } }, 0, "loops back to the directory at byte " },
    { "the last page pointing at the second", { { 4, 4 }, { 4, 4 }, { 4, 4 } }, 1, "loops back to the directory at byte " },
    { "a smaller page", { { 4, 4 }, { 2, 2 } }, -1, differ + "2 x 2 with 1 samples of 8 bits" },
    { "a taller page", { { 4, 4 }, { 4, 5 } }, -1, differ + "4 x 5 with 1 samples of 8 bits" },
    { "more samples", { { 4, 4 }, { 4, 4, 3 } }, -1, differ + "4 x 4 with 3 samples of 8 bits" },
    { "more bits", { { 4, 4 }, { 4, 4, 1, 16 } }, -1, differ + "4 x 4 with 1 samples of 16 bits" },
  };
  quarntest::TempDir dir;
  for (const bool bigEndian : { false, true })
  {
    for (const bool bigTiff : { false, true })
    {
      for (const auto & c : cases)
      {
        SCOPED_TRACE(std::string(c.label) + (bigEndian ? ", big-endian" : ", little-endian") +
                     (bigTiff ? ", BigTIFF" : ""));
        const std::string file = dir.File("chain.tif");
        quarntest::WriteFile(file, TiffFile(c.pages, TiffLayout{ bigEndian, bigTiff, c.loopTo }));
        const std::string reason = Quarn::CheckTiffDirectories(file);
        if (c.reason.empty())
        {
          EXPECT_EQ(reason, "");
        }
        else
        {
          EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
      }
    }
  }
}

TEST(TiffDirectories, CountsPagesUpToWhatTheReaderCounts)
{
  quarntest::TempDir dir;
  for (const std::uint32_t pages : { Quarn::MaximumTiffPages, Quarn::MaximumTiffPages + 1 })
  {
    SCOPED_TRACE(pages);
    const std::string file = dir.File("many.tif");
    quarntest::WriteFile(file, TiffFile(std::vector<TiffPage>(pages, TiffPage{ 1, 1, 1, 8, 0, false })));
    EXPECT_EQ(Quarn::CheckTiffDirectories(file),
              pages > Quarn::MaximumTiffPages ? "it holds more than 65535 pages, more than the TIFF reader can count" : "");
  }
}

TEST(TiffDirectories, LeavesOtherAndCutFilesToTheReader)
{
  quarntest::TempDir dir;
  const std::string  whole = TiffFile({ { 4, 4 }, { 2, 2 } });
  // Cut inside the second directory: the walk cannot see the second page.
  const std::vector<std::pair<const char *, std::string>> files = {
    { "not a TIFF file", "P5\n4 4\n255\n" },
    { "an empty file", "" },
    { "a header only", whole.substr(0, 8) },
    { "cut in the second directory", whole.substr(0, whole.size() - 40) },
  };
  for (const auto & [label, bytes] : files)
  {
    SCOPED_TRACE(label);
    const std::string file = dir.File("other.tif");
    quarntest::WriteFile(file, bytes);
    EXPECT_EQ(Quarn::CheckTiffDirectories(file), "");
  }
}

TEST(TiffDirectories, SoundMultiPageFilesStillRead)
{
  quarntest::TempDir dir;
  for (const bool bigEndian : { false, true })
  {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    const std::string file = dir.File("pages.tif");
    quarntest::WriteFile(file, TiffFile({ { 5, 4 }, { 5, 4 }, { 5, 4 } }, TiffLayout{ bigEndian }));
    itk::Image<float, 3>::Pointer image;
    quarntest::CaptureStdStreams  capture;
    Quarn::LoadImage(image, file.c_str());
    ASSERT_TRUE(image.IsNotNull()) << capture.Err();
    EXPECT_EQ(image->GetLargestPossibleRegion().GetSize(), (itk::Size<3>{ { 5, 4, 3 } }));
  }
}
} // namespace
