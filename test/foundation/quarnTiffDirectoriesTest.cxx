// The TIFF page-directory walk that runs before the TIFF reader: loops, page counts
// beyond what the reader can count, pages that differ or that the reader reads wrong,
// cut chains and data beyond the file, in both byte orders and in BigTIFF; sound
// multi-page files pass and still read.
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
    // Pages the reader would pass off with wrong values.
    { "tiles", { { 16, 16, 1, 8, 0, true, 1, true } }, -1, "its pages are stored in tiles, which the TIFF reader reads wrong" },
    { "tiles of 16 bits", { { 16, 16, 1, 16, 0, true, 1, true }, { 16, 16, 1, 16, 0, true, 1, true } }, -1, "stored in tiles" },
    { "unsigned 32-bit samples", { { 4, 4, 1, 32 } }, -1, "its samples are 32-bit integers, which the TIFF reader reads wrong" },
    { "signed 32-bit samples", { { 4, 4, 1, 32, 0, true, 2 } }, -1, "its samples are 32-bit integers" },
    { "32-bit floating-point samples", { { 4, 4, 1, 32, 0, true, 3 } }, -1, "" },
    { "signed 16-bit samples", { { 4, 4, 1, 16, 0, true, 2 } }, -1, "" },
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
          EXPECT_EQ(Quarn::CheckTiffData(file), "");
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

// The reader stops at a cut chain and passes off the pages before it, and fills rows
// that a strip beyond the end would hold: the walk finds both, in every layout.
TEST(TiffDirectories, FindsCutChainsAndDataBeyondTheFile)
{
  struct CutCase
  {
    const char * label;
    std::size_t  keep;      // bytes of the five-page file kept; 0 keeps it whole
    std::size_t  stripEnds; // when not 0: the first strip's byte count is set to end there
    std::string  damage;    // from CheckTiffData
  };
  quarntest::TempDir dir;
  for (const bool bigEndian : { false, true })
  {
    for (const bool bigTiff : { false, true })
    {
      const TiffLayout  layout{ bigEndian, bigTiff };
      const std::string whole = TiffFile(std::vector<TiffPage>(5, TiffPage{ 4, 4 }), layout);
      const std::string three = TiffFile(std::vector<TiffPage>(3, TiffPage{ 4, 4 }), layout);
      const std::string fourth = std::to_string(three.size() + 16); // after its own 16 data bytes
      const std::string fileBytes = std::to_string(whole.size());
      const std::vector<CutCase> cases = {
        { "whole", 0, 0, "" },
        { "a header only", bigTiff ? 16u : 8u, 0, "the directory of its page 1, at byte " + std::string(bigTiff ? "32" : "24") +
                                                    ", lies beyond the end of the file or is cut short" },
        { "cut before the fourth directory", three.size() + 10, 0,
          "the directory of its page 4, at byte " + fourth + ", lies beyond the end of the file or is cut short" },
        { "cut inside the fourth directory", three.size() + 40, 0,
          "the directory of its page 4, at byte " + fourth + ", lies beyond the end of the file or is cut short" },
        { "a strip beyond the end", 0, whole.size() + 100,
          "the data of its page 1 ends at byte " + std::to_string(whole.size() + 100) + ", beyond the " + fileBytes +
            " bytes of the file" },
      };
      for (const auto & c : cases)
      {
        SCOPED_TRACE(std::string(c.label) + (bigEndian ? ", big-endian" : ", little-endian") + (bigTiff ? ", BigTIFF" : ""));
        std::string bytes = c.keep == 0 ? whole : whole.substr(0, c.keep);
        if (c.stripEnds != 0)
        {
          // The first page's strip starts right after the header; its byte count is the tenth entry.
          const std::size_t header = bigTiff ? 16 : 8;
          const std::size_t directory = header + 16;
          const std::size_t entry = directory + (bigTiff ? 8 + 9 * 20 + 12 : 2 + 9 * 12 + 8);
          quarntest::SetBytes(bytes, entry, c.stripEnds - header, 4, bigEndian);
        }
        const std::string file = dir.File("cut.tif");
        quarntest::WriteFile(file, bytes);
        EXPECT_EQ(Quarn::CheckTiffDirectories(file), "");
        EXPECT_EQ(Quarn::CheckTiffData(file), c.damage);
      }
    }
  }
  for (const auto & [label, bytes] : std::vector<std::pair<const char *, std::string>>{ { "not a TIFF file", "P5\n4 4\n255\n" },
                                                                                        { "an empty file", "" } })
  {
    SCOPED_TRACE(label);
    const std::string file = dir.File("other.tif");
    quarntest::WriteFile(file, bytes);
    EXPECT_EQ(Quarn::CheckTiffDirectories(file), "");
    EXPECT_EQ(Quarn::CheckTiffData(file), "");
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
