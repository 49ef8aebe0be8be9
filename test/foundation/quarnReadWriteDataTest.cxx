/*
 * Exercises the loading and writing of ITK images through files and through handles registered in
 * memory. The tests build a small known volume, pass it to Quarn::WriteImage or Quarn::LoadImage,
 * and compare pixels, geometry and the exact text on the standard streams with what is expected or
 * with what a plain ITK reader gives. A load that fails is expected to null the caller's pointer
 * and print a message, while a write that fails is expected to throw. Some tests also count memory
 * mappings in /proc/self/maps to see who owns the pixels. The handle tests share a registration
 * table, so their fixture unregisters its handles after each test.
 */
#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"
#include "itkVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <filesystem>
#include <regex>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
using FloatImage3 = itk::Image<float, 3>;
using FloatImage2 = itk::Image<float, 2>;
using ShortImage3 = itk::Image<short, 3>;
using FieldImage3 = itk::Image<itk::Vector<float, 3>, 3>;

// Builds a volume of 4 x 3 x 2 = 24 voxels holding 1.0, 2.5, 4.0 and so on up to 1 + 23 * 1.5 =
// 35.5. Other tests rely on these values being distinct, positive and exact in float. Size,
// spacing and origin differ on each axis, so swapped axes show up in a comparison.
FloatImage3::Pointer
MakeImage()
{
  auto                 image = FloatImage3::New();
  FloatImage3::SizeType size = { { 4, 3, 2 } };
  image->SetRegions(size);
  const double spacing[3] = { 0.5, 2.0, 1.5 };
  image->SetSpacing(spacing);
  const double origin[3] = { -1.0, 2.0, 3.5 };
  image->SetOrigin(origin);
  image->Allocate();
  float value = 1.0f;
  for (itk::ImageRegionIterator<FloatImage3> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(value);
    value += 1.5f;
  }
  return image;
}

// Compares voxel by voxel in double, which holds both float and short exactly, so images of
// different pixel types can be compared without rounding. Only sizes and values are compared;
// geometry is left to the caller. A failed ASSERT leaves this helper alone, and the calling test
// carries on.
template <typename TA, typename TB>
void
ExpectSamePixels(const TA * a, const TB * b)
{
  // The sizes must agree before the loop starts: it watches only the end of the first image, and
  // the second iterator would run past its buffer if that image were smaller.
  ASSERT_EQ(a->GetLargestPossibleRegion().GetSize(), b->GetLargestPossibleRegion().GetSize());
  itk::ImageRegionConstIterator<TA> ia(a, a->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<TB> ib(b, b->GetLargestPossibleRegion());
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    ASSERT_EQ(static_cast<double>(ia.Get()), static_cast<double>(ib.Get())) << "at " << ia.GetIndex();
  }
}

// Exception texts carry object addresses, which differ from run to run.
std::string
WithoutAddresses(const std::string & text)
{
  return std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "ADDR");
}

// The spaces around the full stop and the newline belong to the message, because callers compare
// it with the whole of the captured error stream.
std::string
MissingFileMessage(const std::string & name)
{
  return " file " + name + " does not exist . \n";
}

/** The three-part read failure report for an exception that the reader raises. */
std::string
ReadFailureMessage(const std::string & name)
{
  auto reader = itk::ImageFileReader<FloatImage3>::New();
  reader->SetFileName(name);
  std::ostringstream printed;
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    printed << e;
  }
  // This has to be EXPECT and not ASSERT, since a fatal assertion cannot be used in a function
  // that returns a value. If the reader accepts the file, the test is marked failed and a report
  // without exception text is still returned.
  EXPECT_FALSE(printed.str().empty()) << "the reader accepted " << name;
  return "Exception caught during reference file reading \n" + printed.str() + " file " + name + "\n";
}

using quarntest::InTempDir;
} // namespace

// Two forms count as a pointer: a name that begins with lower-case 0x, whatever follows, or
// exactly sixteen hexadecimal digits in either case. Fifteen and seventeen digits are refused. The
// sixteen 0xe9 bytes have the right length but are negative where char is signed, so they test
// that such bytes are not taken for digits.
TEST(FileIsPointer, TellsPointerFormFromFileNames)
{
  const struct
  {
    const char * name;
    bool         pointer;
  } cases[] = {
    { "0x1f", true },
    { "0x", true },
    { "0xzz.nii", true },
    { "0X1f", false },
    { "x0", false },
    { "0", false },
    { "", false },
    { "0123456789abcdef", true },
    { "0123456789ABCDEF", true },
    { "DEADbeef00112233", true },
    { "0123456789abcde", false },
    { "0123456789abcdef0", false },
    { "0123456789abcdeg", false },
    { "0123456789abcd.f", false },
    { "\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9", false },
    { "image0x1f.nii", false },
  };
  for (const auto & c : cases)
  {
    EXPECT_EQ(FileIsPointer(c.name), c.pointer) << '"' << c.name << '"';
  }
}

TEST(QUARNFileExists, TrueForReadablePathsOnly)
{
  quarntest::TempDir dir;
  quarntest::WriteFile(dir.File("image.nii"), "x");
  // The link's target is never created, so the entry is in the directory but cannot be opened; the
  // table expects links to be followed. A directory, by contrast, counts as existing.
  std::filesystem::create_symlink(dir.File("gone"), dir.File("dangling"));
  const struct
  {
    std::string path;
    bool        exists;
  } cases[] = {
    { "", false },
    { dir.File("image.nii"), true },
    { dir.Path(), true },
    { dir.File("missing.nii"), false },
    { dir.File("dangling"), false },
    { dir.File("image.nii/inner"), false },
  };
  for (const auto & c : cases)
  {
    EXPECT_EQ(QUARNFileExists(c.path), c.exists) << '"' << c.path << '"';
  }
}

// Names shorter than three bytes mean no image, even when such a file exists.
TEST_F(InTempDir, ShortNamesDoNothing)
{
  // The file holds a real image, so a load of "ab" can come back empty only because of the name's
  // length. The last name in the list is one character but two bytes in UTF-8, which shows that
  // bytes are counted.
  quarntest::WriteFile("ab", quarntest::ReadFile(quarntest::DataFile("real/anatomical.nii")));
  for (const char * name : { "", "-", "ab", "\xc3\xa9" })
  {
    // The target starts out holding an image, so the null check below proves that LoadImage clears
    // it and does not merely leave it alone.
    FloatImage3::Pointer target = MakeImage();
    {
      quarntest::CaptureStdStreams capture;
      Quarn::LoadImage(target, name);
      EXPECT_NO_THROW(Quarn::WriteImage(MakeImage(), name));
      // With a short name even a null image is accepted quietly, whereas a null image with a real
      // file name throws, as EmptyImageFailsWithPlainException shows.
      EXPECT_NO_THROW(Quarn::WriteImage(FloatImage3::Pointer(), name));
      EXPECT_EQ(capture.Out(), "");
      EXPECT_EQ(capture.Err(), "") << '"' << name << '"';
    }
    EXPECT_TRUE(target.IsNull()) << '"' << name << '"';
  }
  // The one entry is "ab" itself, so no write created a file under "-" or the two-byte name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 1);
}

TEST_F(InTempDir, MissingFileIsReported)
{
  // A three-byte name in UTF-8 is long enough, and names beginning 0x are files unless registered.
  for (const std::string & name :
       { std::string("\xc3\xa9" "a"), std::string("0x1000"), std::string("missing.nii"), m_Dir.File("none/at/all.mha") })
  {
    FloatImage3::Pointer      target = MakeImage();
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(target, name.c_str());
    EXPECT_TRUE(target.IsNull());
    EXPECT_EQ(capture.Out(), "");
    EXPECT_EQ(capture.Err(), MissingFileMessage(name));
  }
}

TEST(LoadImage, ReaderExceptionsAreReportedInThreeParts)
{
  quarntest::TempDir dir;
  quarntest::WriteFile(dir.File("notes.txt"), "no image format holds this\n");
  quarntest::WriteFile(dir.File("broken.nii"), "too short for a NIfTI header");
  for (const std::string & name : { dir.Path(), dir.File("notes.txt"), dir.File("broken.nii") })
  {
    // The expected report is made before the capture begins, so nothing the direct reader prints
    // can end up in the text being compared.
    const std::string         expected = ReadFailureMessage(name);
    FloatImage3::Pointer      target = MakeImage();
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(target, name.c_str());
    EXPECT_TRUE(target.IsNull()) << name;
    EXPECT_EQ(capture.Out(), "");
    EXPECT_EQ(WithoutAddresses(capture.Err()), WithoutAddresses(expected));
    // Makes sure that the exception's own text reached the error stream, and not just the fixed
    // first and last parts of the report.
    EXPECT_NE(capture.Err().find("Description: "), std::string::npos) << capture.Err();
  }
}

TEST(LoadImage, ShortPixelsArriveAsFloat)
{
  const std::string file = quarntest::DataFile("real/anatomical.nii");
  // The stored type is asked of the ImageIO first. If the file did not hold short, the load below
  // would not exercise the conversion to float this test is about.
  auto              io = itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  ASSERT_TRUE(io);
  io->SetFileName(file);
  io->ReadImageInformation();
  ASSERT_EQ(io->GetComponentType(), itk::IOComponentEnum::SHORT);

  FloatImage3::Pointer      image;
  quarntest::CaptureStdStreams capture;
  Quarn::LoadImage(image, file.c_str());
  ASSERT_TRUE(image);
  EXPECT_EQ(capture.Err(), "");

  // The reference is read as short, with no conversion. Each 16-bit value is exact in float, so
  // the comparison needs no tolerance.
  auto reader = itk::ImageFileReader<ShortImage3>::New();
  reader->SetFileName(file);
  reader->Update();
  const ShortImage3 * shorts = reader->GetOutput();
  EXPECT_EQ(image->GetSpacing(), shorts->GetSpacing());
  EXPECT_EQ(image->GetOrigin(), shorts->GetOrigin());
  EXPECT_EQ(image->GetDirection(), shorts->GetDirection());
  ExpectSamePixels(image.GetPointer(), shorts);
  const auto size = image->GetLargestPossibleRegion().GetSize();
  // Pins the volume to 33 * 41 * 25 = 33825 voxels, so two equally empty or truncated images
  // cannot pass.
  EXPECT_EQ(size[0] * size[1] * size[2], 33u * 41u * 25u);
}

// The shared mappings of this process whose name holds the text: pixels are read into a
// shared memory file ("/memfd:quarn-pixels"), or, where that cannot be sized, into an
// anonymous shared mapping ("/dev/zero (deleted)"). Counting only those leaves out the
// thread stacks and heap arenas that come and go with the pools.
namespace
{
// Counts lines of /proc/self/maps, which exists on Linux only. The second field is four characters
// such as "rw-s", whose last one is s for a shared mapping and p for a private one. The result is
// signed so that counts can be added and compared as differences.
std::ptrdiff_t
SharedPixelMappings(const char * name)
{
  std::ifstream  maps("/proc/self/maps");
  std::ptrdiff_t shared = 0;
  for (std::string line; std::getline(maps, line);)
  {
    std::istringstream fields(line);
    std::string        range, permissions;
    fields >> range >> permissions;
    shared += permissions.size() == 4 && permissions[3] == 's' && line.find(name) != std::string::npos;
  }
  return shared;
}

// The permissions of the mapping of this process that holds the bytes from address on;
// empty when none does.
std::string
MappingHolding(const void * address, std::size_t bytes)
{
  // Each line starts like "1000-3000 rw-p" in hexadecimal, with the end address exclusive. A block
  // of 0x1ff0 bytes at 0x1010 ends at 0x3000 and is held; one byte more is not. The test is
  // containment because a mapping can be larger than the block, and a block that spans two
  // mappings gives the empty string.
  const auto     start = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream  maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
  {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char           dash = 0;
    std::string    permissions;
    std::istringstream fields(line);
    // The first number stops at the dash, which the char then consumes, so the second number can
    // be read. The hex setting stays in force for both.
    fields >> std::hex >> from >> dash >> to >> permissions;
    if (from <= start && start + bytes <= to)
    {
      return permissions;
    }
  }
  return std::string();
}
} // namespace

// The reading child hands back what a reader in this process would give: the same
// pixels, geometry and dictionary (writers take notes from it), and the image owns its
// mapping, so reading again and again in one process leaves nothing behind.
TEST(LoadImage, ReadingInAChildGivesWhatTheReaderGives)
{
  const auto mappings = [] { return SharedPixelMappings("/memfd:quarn-pixels") + SharedPixelMappings("/dev/zero"); };
  std::ptrdiff_t before = 0;
  // The first round compares everything with a direct reader, and the later ones only load. The
  // baseline is taken after the second round, so mappings that are made once and kept do not count
  // as growth.
  for (int round = 0; round < 20; ++round)
  {
    for (const char * name : { "anatomical.nii", "functional.nii", "CT_small.dcm", "small.mnc",
                               "BrainT1SliceBorder20DirectionPlus30.mhd",
                               "BrainProtonDensitySliceBorder20DirectionPlus30.nhdr", "camera.png",
                               "chessboard_GRAY_U16.tif" })
    {
      SCOPED_TRACE(name);
      const std::string    file = quarntest::DataFile(std::string("real/") + name);
      FloatImage3::Pointer image;
      {
        quarntest::CaptureStdStreams capture;
        Quarn::LoadImage(image, file.c_str());
        ASSERT_TRUE(image) << capture.Err();
      }
      if (round > 0)
      {
        continue;
      }
      auto reader = itk::ImageFileReader<FloatImage3>::New();
      reader->SetFileName(file);
      reader->Update();
      // This is a plain pointer into the reader's output, so the reader has to stay alive until
      // the comparisons are done.
      FloatImage3 * direct = reader->GetOutput();
      // As LoadImage places it: the leading axes of a file of more, MINC in the others' world.
      Quarn::KeepLeadingDirection(*direct, *reader->GetImageIO());
      if (Quarn::IsMincImageIO(*reader->GetImageIO()))
      {
        Quarn::MirrorWorldXY(*direct);
      }
      EXPECT_EQ(image->GetLargestPossibleRegion(), direct->GetLargestPossibleRegion());
      EXPECT_EQ(image->GetSpacing(), direct->GetSpacing());
      EXPECT_EQ(image->GetOrigin(), direct->GetOrigin());
      EXPECT_EQ(image->GetDirection(), direct->GetDirection());
      ExpectSamePixels(image.GetPointer(), direct);
      const auto & ours = image->GetMetaDataDictionary();
      const auto & theirs = direct->GetMetaDataDictionary();
      EXPECT_EQ(ours.GetKeys(), theirs.GetKeys());
      for (const auto & key : theirs.GetKeys())
      {
        SCOPED_TRACE(key);
        ASSERT_TRUE(ours.HasKey(key));
        EXPECT_STREQ(ours.Get(key)->GetMetaDataObjectTypeName(), theirs.Get(key)->GetMetaDataObjectTypeName());
        std::string ourText;
        std::string theirText;
        // ExposeMetaData returns false when the entry is not a string. Such entries are compared
        // by type name only, and string entries by their text as well.
        if (itk::ExposeMetaData(theirs, key, theirText))
        {
          EXPECT_TRUE(itk::ExposeMetaData(ours, key, ourText));
          EXPECT_EQ(ourText, theirText);
        }
      }
    }
    if (round == 1)
    {
      before = mappings();
    }
  }
  // Eighteen rounds follow the baseline, so a mapping left behind by just one of the eight files
  // would add 18, far above the allowance of 2.
  EXPECT_LE(mappings(), before + 2);
  // What is counted is what an image read holds.
  FloatImage3::Pointer held;
  // The file must not be an uncompressed NIfTI, since those voxels go to a private mapping and
  // would add nothing to this count. The equality below is stricter than the bound above: the
  // count has to be back at the baseline before this load.
  Quarn::LoadImage(held, quarntest::DataFile("real/small.mnc").c_str());
  ASSERT_TRUE(held);
  EXPECT_EQ(mappings(), before + 1);
}

// An uncompressed NIfTI file's voxels are read by this process's own read, into a
// private mapping that the image holds and unmaps when it is released; nothing shared
// is mapped for them.
TEST(LoadImage, UncompressedNiftiVoxelsAreReadIntoAPrivateMappingTheImageOwns)
{
  const auto shared = [] { return SharedPixelMappings("/memfd:quarn-pixels") + SharedPixelMappings("/dev/zero"); };
  const auto before = shared();
  FloatImage3::Pointer image;
  Quarn::LoadImage(image, quarntest::DataFile("real/anatomical.nii").c_str());
  ASSERT_TRUE(image);
  EXPECT_EQ(shared(), before);
  // The address and size are noted while the image is alive. After the release the pointer serves
  // only as a number to look up in the mapping list and must not be dereferenced.
  const float *     pixels = image->GetBufferPointer();
  const std::size_t bytes = image->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(float);
  EXPECT_EQ(MappingHolding(pixels, bytes), "rw-p");
  image = nullptr;
  EXPECT_EQ(MappingHolding(pixels, bytes), "");
}

// Under ulimit -f the shared memory file cannot be sized to hold the pixels: they are
// read in a second child into an anonymous shared mapping, as the reader gives them.
TEST(LoadImage, ReadsWhereTheMemoryFileCannotHoldThePixels)
{
  // An uncompressed NIfTI file's voxels need no shared mapping at all.
  for (const auto & [name, mapped] : { std::pair<const char *, int>{ "BrainProtonDensitySliceBorder20DirectionPlus30.nhdr", 1 },
                                       { "anatomical.nii", 0 } })
  {
    SCOPED_TRACE(name);
    const std::string file = quarntest::DataFile(std::string("real/") + name);
    auto              reader = itk::ImageFileReader<FloatImage3>::New();
    reader->SetFileName(file);
    reader->Update();
    // The pixels must take more than the 4096 bytes allowed below, that is more than 1024 floats,
    // or the lowered limit would never be reached.
    ASSERT_GT(reader->GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(float), 4096u);
    const auto anonymous = SharedPixelMappings("/dev/zero");
    const auto memoryFiles = SharedPixelMappings("/memfd:quarn-pixels");

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, which lets an unprivileged
    // process raise the soft one again afterwards.
    struct rlimit lowered = saved;
    lowered.rlim_cur = 4096;
    // By default SIGXFSZ ends the process. When it is ignored, growing a file past the limit fails
    // with an error the code can handle, and forked children inherit that setting.
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    FloatImage3::Pointer image;
    std::string          said;
    {
      quarntest::CaptureStdStreams capture;
      Quarn::LoadImage(image, file.c_str());
      said = capture.Out() + capture.Err();
    }
    // The limit and the signal handler are put back before anything is asserted about the image.
    // An ASSERT that returned earlier would leave the limit in force for the tests that follow in
    // this process.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    ASSERT_TRUE(image) << said;
    EXPECT_EQ(said, "");
    EXPECT_EQ(SharedPixelMappings("/dev/zero"), anonymous + mapped);
    EXPECT_EQ(SharedPixelMappings("/memfd:quarn-pixels"), memoryFiles);
    const FloatImage3 * direct = reader->GetOutput();
    EXPECT_EQ(image->GetLargestPossibleRegion(), direct->GetLargestPossibleRegion());
    EXPECT_EQ(image->GetSpacing(), direct->GetSpacing());
    EXPECT_EQ(image->GetOrigin(), direct->GetOrigin());
    ExpectSamePixels(image.GetPointer(), direct);
  }
}

// The NIfTI library looks for a single file's data under the name with ".nii" first:
// given in.nii.gz beside an in.nii, it read the voxels of in.nii. The file named is read.
TEST(LoadImage, CompressedNiftiIsReadNotTheUncompressedFileBesideIt)
{
  quarntest::TempDir dir;
  const auto         named = MakeImage();
  auto               beside = MakeImage();
  for (itk::ImageRegionIterator<FloatImage3> it(beside, beside->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    // The values run from 1.0 to 35.5 and none is zero, so negation changes every voxel and
    // reading the wrong file fails at the first one.
    it.Set(-it.Get());
  }
  {
    quarntest::CaptureStdStreams capture;
    ASSERT_TRUE(Quarn::WriteImage(named, dir.File("in.nii.gz").c_str()));
    ASSERT_TRUE(Quarn::WriteImage(beside, dir.File("in.nii").c_str()));
  }
  FloatImage3::Pointer back;
  {
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(back, dir.File("in.nii.gz").c_str());
    ASSERT_TRUE(back) << capture.Err();
  }
  ExpectSamePixels(named.GetPointer(), back.GetPointer());
}

TEST(WriteImage, WritesWhatReadsBack)
{
  quarntest::TempDir dir;
  const auto         image = MakeImage();
  for (const std::string & name : { dir.File("out.nii.gz"), dir.File("out.mha"), dir.File("out.nrrd") })
  {
    // One capture spans the write and the read, so the check below requires both to be silent.
    quarntest::CaptureStdStreams capture;
    EXPECT_TRUE(Quarn::WriteImage(image, name.c_str()));
    FloatImage3::Pointer back;
    Quarn::LoadImage(back, name.c_str());
    ASSERT_TRUE(back) << capture.Err();
    EXPECT_EQ(capture.Out() + capture.Err(), "");
    ExpectSamePixels(image.GetPointer(), back.GetPointer());
    for (unsigned int i = 0; i < 3; ++i)
    {
      EXPECT_NEAR(back->GetSpacing()[i], image->GetSpacing()[i], 1e-6) << name;
      EXPECT_NEAR(back->GetOrigin()[i], image->GetOrigin()[i], 1e-6) << name;
    }
  }
}

TEST(WriteImage, CompressionIsRequested)
{
  quarntest::TempDir dir;
  const std::string  name = dir.File("out.mha");
  Quarn::WriteImage(MakeImage(), name.c_str());
  const std::string header = quarntest::ReadFile(name);
  // An .mha file holds its text header and the pixels together, so the whole file is searched, but
  // a failure prints only the first 400 bytes.
  EXPECT_NE(header.find("CompressedData = True"), std::string::npos) << header.substr(0, 400);
}

TEST(WriteImage, WriterErrorsPassThroughSilently)
{
  quarntest::TempDir dir;
  // A directory under the output's name lets the file's contents be written elsewhere but not put
  // in place, which tests the last step of a write.
  std::filesystem::create_directory(dir.File("taken.nii"));
  // NIfTI cannot create the last two but raises nothing itself.
  for (const std::string & name :
       { dir.File("out.unknownformat"), dir.File("no/such/dir/out.mha"), dir.File("no/such/dir/out.nii"),
         dir.File("taken.nii") })
  {
    quarntest::CaptureStdStreams capture;
    EXPECT_THROW(Quarn::WriteImage(MakeImage(), name.c_str()), itk::ExceptionObject) << name;
    EXPECT_EQ(capture.Out() + capture.Err(), "");
  }
  // The directory made above is the only entry allowed, so a failed write must leave neither a
  // partial output nor a staged file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("taken.nii")));
}

// The writer is given a staged name; its errors still name the file the caller gave.
TEST(WriteImage, WriterErrorsNameTheCallersFile)
{
  quarntest::TempDir dir;
  const std::string  name = dir.File("out.unknownformat");
  std::string        description;
  try
  {
    Quarn::WriteImage(MakeImage(), name.c_str());
  }
  catch (const itk::ExceptionObject & e)
  {
    description = e.GetDescription();
  }
  // If nothing was thrown the description is still empty and this search fails, so the test also
  // covers a write that wrongly succeeds.
  EXPECT_NE(description.find(name), std::string::npos) << description;
  EXPECT_EQ(description.find(".quarn-"), std::string::npos) << description;
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// An existing output, header and data file alike, is replaced whole and keeps its permissions.
TEST(WriteImage, ReplacesAnExistingOutputKeepingItsPermissions)
{
  quarntest::TempDir dir;
  const std::string  name = dir.File("out.mhd");
  // With compression the .mhd header keeps its pixels in out.zraw, so both files are put there
  // beforehand with mode 0640. Under the common umask 022 a new file would get 0644, which makes a
  // lost permission visible.
  for (const char * file : { "out.mhd", "out.zraw" })
  {
    quarntest::WriteFile(dir.File(file), "an earlier result");
    std::filesystem::permissions(dir.File(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                   std::filesystem::perms::group_read);
  }
  const auto image = MakeImage();
  EXPECT_TRUE(Quarn::WriteImage(image, name.c_str()));
  std::vector<std::string> names;
  for (const auto & entry : std::filesystem::directory_iterator(dir.Path()))
  {
    names.push_back(entry.path().filename().string());
    EXPECT_EQ(entry.status().permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_read)
      << names.back();
  }
  // Directory entries come in no particular order, so they are sorted before the comparison. The
  // exact list also shows that no staged file is left over.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{ "out.mhd", "out.zraw" }));
  FloatImage3::Pointer back;
  Quarn::LoadImage(back, name.c_str());
  ASSERT_TRUE(back);
  ExpectSamePixels(image.GetPointer(), back.GetPointer());
}

TEST(WriteImage, EmptyImageFailsWithPlainException)
{
  quarntest::TempDir           dir;
  const std::string            name = dir.File("out.nii");
  quarntest::CaptureStdStreams capture;
  bool                         plain = false;
  try
  {
    Quarn::WriteImage(FloatImage3::Pointer(), name.c_str());
  }
  catch (const itk::ExceptionObject &)
  {
    // itk::ExceptionObject derives from std::exception, so it has to be caught first; in the other
    // order this branch could never run.
    ADD_FAILURE() << "expected the standard base exception";
  }
  catch (const std::exception &)
  {
    plain = true;
  }
  EXPECT_TRUE(plain);
  EXPECT_EQ(capture.Out(), "");
  EXPECT_EQ(capture.Err(), "Image is nullptr.\n");
  EXPECT_FALSE(quarntest::FileExists(name));
}

namespace
{
/** A caller's slot for float volumes registered under a handle, removed afterwards. */
class HandOver : public InTempDir
{
protected:
  void
  TearDown() override
  {
    // The table outlives a single test and refers to the fixture's own pointer, so entries must go
    // before the fixture is destroyed. All three handles are unregistered whichever of them a test
    // used.
    for (const char * handle : { "0x1000", "0x2000", "00000000DEADBEEF" })
    {
      Quarn::UnregisterImageHandle(handle);
    }
    InTempDir::TearDown();
  }

  // Starts out null. A write to a registered handle is seen here, because registration ties the
  // handle to this variable and not to the image it holds at the time.
  FloatImage3::Pointer m_Slot;
};
} // namespace

TEST_F(HandOver, ReadOfSameTypeGivesACopy)
{
  m_Slot = MakeImage();
  const float * callerPixels = m_Slot->GetBufferPointer();
  for (const char * handle : { "0x1000", "00000000DEADBEEF" })
  {
    ASSERT_TRUE(Quarn::RegisterImageHandle(handle, m_Slot));
    FloatImage3::Pointer      target;
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(target, handle);
    ASSERT_TRUE(target);
    EXPECT_EQ(capture.Out() + capture.Err(), "");
    EXPECT_NE(target.GetPointer(), m_Slot.GetPointer());
    EXPECT_EQ(target->GetSpacing(), m_Slot->GetSpacing());
    EXPECT_EQ(target->GetOrigin(), m_Slot->GetOrigin());

    // The caller's image keeps its own pixels, untouched by what the tool does to the copy.
    ASSERT_EQ(m_Slot->GetBufferPointer(), callerPixels);
    EXPECT_NE(target->GetBufferPointer(), callerPixels);
    ExpectSamePixels(target.GetPointer(), m_Slot.GetPointer());
    // No voxel of MakeImage is negative, so if the copy shared its buffer with the slot, the
    // comparison with a fresh volume would fail. The second handle reuses the same slot and relies
    // on it being unchanged.
    target->FillBuffer(-7.0f);
    ExpectSamePixels(m_Slot.GetPointer(), MakeImage().GetPointer());
  }
}

// A registered handle with a null slot differs from an unknown one: the target is cleared in both
// cases, but only the unknown handle produces a message.
TEST_F(HandOver, EmptySlotReadsAsNoImageSilently)
{
  ASSERT_TRUE(Quarn::RegisterImageHandle("0x1000", m_Slot));
  FloatImage3::Pointer         target = MakeImage();
  quarntest::CaptureStdStreams capture;
  Quarn::LoadImage(target, "0x1000");
  EXPECT_TRUE(target.IsNull());
  EXPECT_EQ(capture.Out() + capture.Err(), "");
}

TEST_F(HandOver, OtherTypesAndUnregisteredHandlesAreFileNames)
{
  m_Slot = MakeImage();
  ASSERT_TRUE(Quarn::RegisterImageHandle("0x1000", m_Slot));
  {
    // The slot holds a 3-D image and the request is for a 2-D one. The types do not match, so the
    // handle is treated as a file name and reported as not existing.
    FloatImage2::Pointer         flat;
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(flat, "0x1000");
    EXPECT_TRUE(flat.IsNull());
    EXPECT_EQ(capture.Err(), MissingFileMessage("0x1000"));
  }
  {
    FloatImage3::Pointer         target;
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(target, "0x2000");
    EXPECT_TRUE(target.IsNull());
    EXPECT_EQ(capture.Err(), MissingFileMessage("0x2000"));
  }
  {
    // With a file of that name present, the unregistered handle reads the file.
    quarntest::WriteFile("0x2000", "not an image");
    FloatImage3::Pointer         target;
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(target, "0x2000");
    EXPECT_TRUE(target.IsNull());
    EXPECT_EQ(WithoutAddresses(capture.Err()), WithoutAddresses(ReadFailureMessage("0x2000")));
  }
  Quarn::UnregisterImageHandle("0x1000");
  {
    FloatImage3::Pointer         target;
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(target, "0x1000");
    EXPECT_TRUE(target.IsNull());
    EXPECT_EQ(capture.Err(), MissingFileMessage("0x1000"));
  }
  // Only the slot itself still refers to the image, so neither the loads nor the table kept a
  // reference.
  EXPECT_EQ(m_Slot->GetReferenceCount(), 1);
}

TEST_F(HandOver, WriteFillsTheSlotWithTheImageItself)
{
  ASSERT_TRUE(Quarn::RegisterImageHandle("0x1000", m_Slot));
  const auto                   image = MakeImage();
  quarntest::CaptureStdStreams capture;
  EXPECT_NO_THROW(Quarn::WriteImage(image, "0x1000"));
  EXPECT_EQ(m_Slot.GetPointer(), image.GetPointer());

  // An empty image is stored too, releasing the previous one.
  EXPECT_NO_THROW(Quarn::WriteImage(FloatImage3::Pointer(), "0x1000"));
  EXPECT_TRUE(m_Slot.IsNull());
  // The slot's reference was dropped when the null image was stored, which leaves the local
  // variable as the only owner.
  EXPECT_EQ(image->GetReferenceCount(), 1);
  EXPECT_EQ(capture.Out() + capture.Err(), "");
  EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(HandOver, WriteOfOtherTypeOrToUnregisteredHandleGoesToTheWriter)
{
  ASSERT_TRUE(Quarn::RegisterImageHandle("0x1000", m_Slot));
  // A vector image does not match the float slot, so the write goes to the file writer, which
  // throws because "0x1000" names no known format. The slot has to stay null.
  auto field = FieldImage3::New();
  field->SetRegions(MakeImage()->GetLargestPossibleRegion());
  field->Allocate(true);
  quarntest::CaptureStdStreams capture;
  EXPECT_THROW(Quarn::WriteImage(field, "0x1000"), itk::ExceptionObject);
  EXPECT_THROW(Quarn::WriteImage(MakeImage(), "0x2000"), itk::ExceptionObject);
  EXPECT_TRUE(m_Slot.IsNull());
  EXPECT_EQ(capture.Out() + capture.Err(), "");
}

TEST_F(HandOver, RegistrationRulesOfTheTable)
{
  FloatImage3::Pointer other = MakeImage();
  // 42 does not occur among MakeImage's values, so the load after the second registration shows
  // which slot the handle refers to.
  other->FillBuffer(42.0f);
  m_Slot = MakeImage();

  // Names not in pointer form are refused and stay file names.
  for (const char * handle : { "0X1000", "image.nii", "1000" })
  {
    EXPECT_FALSE(Quarn::RegisterImageHandle(handle, m_Slot)) << handle;
    FloatImage3::Pointer         target;
    quarntest::CaptureStdStreams capture;
    Quarn::LoadImage(target, handle);
    EXPECT_TRUE(target.IsNull());
    EXPECT_EQ(capture.Err(), MissingFileMessage(handle));
  }

  // A handle registered twice keeps the later slot.
  ASSERT_TRUE(Quarn::RegisterImageHandle("0x1000", m_Slot));
  ASSERT_TRUE(Quarn::RegisterImageHandle("0x1000", other));
  FloatImage3::Pointer target;
  Quarn::LoadImage(target, "0x1000");
  ASSERT_TRUE(target);
  ExpectSamePixels(target.GetPointer(), other.GetPointer());

  // Handles are compared byte for byte.
  FloatImage3::Pointer         spaced;
  quarntest::CaptureStdStreams capture;
  // With the trailing space the name still begins with 0x, but it is not the registered handle, so
  // it is looked up as a file.
  Quarn::LoadImage(spaced, "0x1000 ");
  EXPECT_TRUE(spaced.IsNull());
  EXPECT_EQ(capture.Err(), MissingFileMessage("0x1000 "));
}
