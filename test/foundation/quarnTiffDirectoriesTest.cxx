// The TIFF page-directory walk that runs before the TIFF reader: loops, page counts
// beyond what the reader can count, pages that differ or that the reader reads wrong,
// cut chains and data beyond the file, in both byte orders and in BigTIFF; sound
// multi-page files pass and still read, tiled and 32-bit integer pages through libtiff.
#include "QuarnCraftedFiles.h"
#include "QuarnTestSupport.h"
#include "ReadWriteData.h"
#include "quarnTiffDirectories.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <tuple>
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
    // Pages the reader would pass off with wrong values: grey ones are read through libtiff.
    { "grey tiles", { { 16, 16, 1, 8, 0, true, 1, true } }, -1, "" },
    { "unsigned 32-bit samples", { { 4, 4, 1, 32 } }, -1, "" },
    { "colour tiles", { { 16, 16, 3, 8, 0, true, 1, true } }, -1,
      "its pages are stored in tiles of other than one grey sample of 8, 16 or 32 bits a pixel, which the TIFF reader reads wrong" },
    { "tiles of 4 bits", { { 16, 16, 1, 4, 0, true, 1, true } }, -1, "stored in tiles of other than one grey sample" },
    { "pairs of signed 32-bit samples", { { 4, 4, 2, 32, 0, true, 2 } }, -1,
      "its samples are 32-bit integers other than one grey sample a pixel, which the TIFF reader reads wrong" },
    { "32-bit floating-point samples", { { 4, 4, 1, 32, 0, true, 3 } }, -1, "" },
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

// ITK's TIFF reader gives wrong values for tiled pages and 32-bit integers; they are
// read through libtiff instead. tifffile writes them, and the same ramp is expected.
const char * const kPagesScript = R"(
import sys, numpy as np, tifffile
folder = sys.argv[1]
ramp = np.arange(3 * 40 * 50).reshape(3, 40, 50)  # pages, rows, columns
grey = dict(photometric='minisblack')
tifffile.imwrite(folder + '/tiles8.tif', (ramp % 256).astype(np.uint8), tile=(16, 16), **grey)
tifffile.imwrite(folder + '/tiles16.tif', (ramp * 7).astype('>u2'), tile=(16, 32), **grey)
tifffile.imwrite(folder + '/tilesZ.tif', (ramp * 7 - 20000).astype(np.int16), tile=(32, 16), compression='zlib', **grey)
tifffile.imwrite(folder + '/int32.tif', (ramp - 3000).astype(np.int32) * 1000, **grey)
tifffile.imwrite(folder + '/uint32.tif', ramp.astype(np.uint32) * 5000, rowsperstrip=7, **grey)
)";

TEST(TiffDirectories, TiledAndIntegerPagesReadTheirValues)
{
  quarntest::TempDir dir;
  const auto         made = quarntest::RunPython(kPagesScript, { dir.Path() });
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::pair<const char *, double (*)(double)>> files = {
    { "tiles8.tif", [](double i) { return std::fmod(i, 256.0); } },
    { "tiles16.tif", [](double i) { return i * 7; } },
    { "tilesZ.tif", [](double i) { return i * 7 - 20000; } },
    { "int32.tif", [](double i) { return (i - 3000) * 1000; } },
    { "uint32.tif", [](double i) { return i * 5000; } },
  };
  for (const auto & [name, value] : files)
  {
    SCOPED_TRACE(name);
    const std::string file = dir.File(name);
    EXPECT_TRUE(Quarn::NeedsOwnTiffRead(file));
    itk::Image<float, 3>::Pointer volume;
    {
      quarntest::CaptureStdStreams capture;
      Quarn::LoadImage(volume, file.c_str());
      ASSERT_TRUE(volume.IsNotNull()) << capture.Err();
      EXPECT_EQ(capture.Err(), "");
    }
    ASSERT_EQ(volume->GetLargestPossibleRegion().GetSize(), (itk::Size<3>{ { 50, 40, 3 } }));
    for (unsigned int i = 0; i < 50 * 40 * 3; ++i)
    {
      ASSERT_EQ(volume->GetBufferPointer()[i], static_cast<float>(value(i))) << "voxel " << i;
    }
    // A 2-D read takes the first page.
    itk::Image<float, 2>::Pointer first;
    Quarn::LoadImage(first, file.c_str());
    ASSERT_TRUE(first.IsNotNull());
    ASSERT_EQ(first->GetLargestPossibleRegion().GetSize(), (itk::Size<2>{ { 50, 40 } }));
    EXPECT_EQ(first->GetBufferPointer()[50 * 40 - 1], static_cast<float>(value(50 * 40 - 1)));
  }
  // Grainer passes the values on when its noise is none.
  const std::string output = dir.File("out.nii");
  const auto        run = quarntest::RunProgram(QUARN_GRAINER_EXE, { "-d", "3", "-i", dir.File("tiles16.tif"), "-n", "AdditiveGaussian[0,0]", "-o", output });
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto written = quarntest::ReadImage<itk::Image<float, 3>>(output);
  ASSERT_EQ(written->GetLargestPossibleRegion().GetSize(), (itk::Size<3>{ { 50, 40, 3 } }));
  for (unsigned int i = 0; i < 50 * 40 * 3; ++i)
  {
    ASSERT_EQ(written->GetBufferPointer()[i], static_cast<float>(i * 7)) << "voxel " << i;
  }
  // Strips of 8 and 16 bits stay with the TIFF reader.
  EXPECT_FALSE(Quarn::NeedsOwnTiffRead(quarntest::DataFile("real/chessboard_GRAY_U16.tif")));
}

// Tiles that libtiff cannot decode, or that could not fit their page, are damage, not a
// page of made-up values.
TEST(TiffDirectories, UndecodableTilesAreDamage)
{
  // The one 16 x 16 tile follows the header; its directory's entries start at byte 266.
  const auto entry = [](std::size_t index) { return 8 + 256 + 2 + index * 12 + 8; };
  const std::vector<std::tuple<const char *, std::size_t, std::uint64_t, std::string>> cases = {
    // Compression (entry 4): LZW, over bytes that are no LZW stream.
    { "garbage as LZW", entry(4), 5, "The file is damaged: the TIFF library failed on it: " },
    // Tile width (entry 8).
    { "a tile far wider than its page", entry(8), 1u << 20, "The file is damaged: its tiles are larger than its pages\n" },
  };
  quarntest::TempDir dir;
  for (const auto & [label, at, value, expect] : cases)
  {
    SCOPED_TRACE(label);
    const std::string file = dir.File("tile.tif");
    std::string       bytes = TiffFile({ { 16, 16, 1, 8, 0, true, 1, true } });
    quarntest::SetBytes(bytes, at, value, value > 0xffff ? 4 : 2, false);
    bytes.replace(8, 4, "\xff\xff\xff\xff");
    quarntest::WriteFile(file, bytes);
    ASSERT_TRUE(Quarn::NeedsOwnTiffRead(file));
    itk::Image<float, 2>::Pointer image;
    quarntest::CaptureStdStreams  capture;
    Quarn::LoadImage(image, file.c_str());
    EXPECT_TRUE(image.IsNull());
    EXPECT_NE(capture.Err().find(expect), std::string::npos) << capture.Err();
  }
}
} // namespace
