#include "ReadWriteData.h"
#include "QuarnCraftedFiles.h"
#include "QuarnTestSupport.h"

#include "gdcmTrace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

// Some readers fill a short file silently, and GDCM aborts on some cut DICOM
// files (in the reading child): both programs must fail such an input with status 1 and a
// line on the standard error stream, and write nothing.
namespace
{
struct DamagedCase
{
  const char * label;
  const char * source; // under test/data/real
  const char * name;   // the damaged copy
  std::size_t  keep;   // bytes kept; 0 keeps the file and gzips it cut in half
  const char * expect; // on the standard error stream
};

const DamagedCase Cases[] = {
  { "raw NIfTI cut in its data", "anatomical.nii", "cut.nii", 40000, "The file is damaged: the file holds 40000 bytes" },
  { "gzipped NIfTI cut", "anatomical.nii", "cut.nii.gz", 0, "The file is damaged: the file's compressed data is incomplete" },
  { "DICOM cut in its pixels", "CT_small.dcm", "cut.dcm", 39000, "The file is damaged: its pixel data is incomplete" },
  { "DICOM cut in its header", "CT_small.dcm", "cut.dcm", 1000, "The file is damaged: the image library failed on it (SIGABRT)\n\n file " },
  { "MetaImage cut in its compressed data", "BrainT1SliceBorder20DirectionPlus30.mhd", "cut.mha", 5000,
    "The file is damaged: its data holds" },
};

std::string
MakeDamagedCopy(const quarntest::TempDir & dir, const DamagedCase & c)
{
  std::string whole = quarntest::ReadFile(quarntest::DataFile(std::string("real/") + c.source));
  if (std::string(c.name) == "cut.mha")
  {
    // One file: the header with its data written after it.
    const auto at = whole.find("ElementDataFile");
    whole = whole.substr(0, at) + "ElementDataFile = LOCAL\n" +
            quarntest::ReadFile(quarntest::DataFile("real/BrainT1SliceBorder20DirectionPlus30.zraw"));
  }
  const std::string path = dir.File(c.name);
  if (c.keep > 0)
  {
    quarntest::WriteFile(path, whole.substr(0, c.keep));
    return path;
  }
  const std::string plain = dir.File("plain.nii");
  quarntest::WriteFile(plain, whole);
  const auto zipped = quarntest::RunProgram("/bin/sh", { "-c", "gzip -c \"$0\" > \"$0.gz\"", plain });
  EXPECT_EQ(zipped.status, 0);
  const std::string gz = quarntest::ReadFile(plain + ".gz");
  quarntest::WriteFile(path, gz.substr(0, gz.size() / 2));
  return path;
}

TEST(DamagedInput, BothProgramsFailAndWriteNothing)
{
  for (const auto & c : Cases)
  {
    SCOPED_TRACE(c.label);
    quarntest::TempDir dir;
    const std::string  input = MakeDamagedCopy(dir, c);
    const std::string  output = dir.File("out.nii");
    const std::vector<std::vector<std::string>> runs = {
      { QUARN_GRAINER_EXE, "-d", "2", "-i", input, "-n", "Shot", "-o", output },
      { QUARN_WARPLET_EXE, "2", "Exponential", input, output, "10", "1", "1", "1" },
    };
    for (const auto & run : runs)
    {
      const auto r = quarntest::RunProgram(run[0], std::vector<std::string>(run.begin() + 1, run.end()));
      EXPECT_EQ(r.signal, 0) << run[0];
      EXPECT_EQ(r.status, 1) << run[0] << "\n" << r.err;
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << run[0] << "\n" << r.err;
      EXPECT_FALSE(quarntest::FileExists(output)) << run[0];
    }
  }
}

TEST(DamagedInput, IntactFilesStillRead)
{
  for (const char * name :
       { "anatomical.nii", "CT_small.dcm", "functional.nii", "BrainT1SliceBorder20DirectionPlus30.mhd" })
  {
    SCOPED_TRACE(name);
    itk::Image<float, 3>::Pointer image;
    quarntest::CaptureStdStreams  capture;
    Quarn::LoadImage(image, quarntest::DataFile(std::string("real/") + name).c_str());
    EXPECT_TRUE(image.IsNotNull());
    EXPECT_EQ(capture.Err(), "");
  }
  // The same data gzipped reads too, through the length kept in its trailer.
  quarntest::TempDir dir;
  const std::string  plain = dir.File("a.nii");
  quarntest::WriteFile(plain, quarntest::ReadFile(quarntest::DataFile("real/anatomical.nii")));
  ASSERT_EQ(quarntest::RunProgram("/bin/sh", { "-c", "gzip \"$0\"", plain }).status, 0);
  itk::Image<float, 3>::Pointer image;
  Quarn::LoadImage(image, (plain + ".gz").c_str());
  EXPECT_TRUE(image.IsNotNull());
}
} // namespace

namespace
{
// The voxels of a 5 x 4 x 3 ramp: each holds its own index, x fastest.
constexpr unsigned int kRampVoxels = 5 * 4 * 3;

template <typename TPixel, unsigned int VDimension>
void
WriteRamp(const std::string & path)
{
  itk::Size<VDimension> size;
  size.Fill(3);
  size[0] = 5;
  size[1] = 4;
  quarntest::WriteImageOf<TPixel, VDimension>(path, size, [](itk::SizeValueType i) { return static_cast<TPixel>(i); });
}

/** Reads the file as a float volume of the size whose voxel i holds value(i), the
 * readers saying nothing but warnings (the NIfTI reader's that Analyze is old). */
void
ExpectVoxels(const std::string & path, const itk::Size<3> & size, const std::function<float(unsigned int)> & value)
{
  itk::Image<float, 3>::Pointer image;
  quarntest::CaptureStdStreams  capture;
  Quarn::LoadImage(image, path.c_str());
  ASSERT_TRUE(image.IsNotNull()) << capture.Err();
  EXPECT_EQ(capture.Err().find("Exception"), std::string::npos) << capture.Err();
  ASSERT_EQ(image->GetLargestPossibleRegion().GetSize(), size);
  for (unsigned int i = 0; i < image->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
  {
    ASSERT_EQ(image->GetBufferPointer()[i], value(i)) << "voxel " << i;
  }
}

// nibabel and tifffile write the same ramp, as independent writers of the pairs and of
// multi-page TIFF.
const char * const kRampScript = R"(
import sys, numpy as np, nibabel as nib, tifffile
folder = sys.argv[1]
ramp = np.arange(60).reshape(3, 4, 5)           # z, y, x
volume = np.ascontiguousarray(ramp.transpose())  # x, y, z for nibabel
nib.save(nib.Nifti1Pair(volume.astype(np.float32), np.eye(4)), folder + '/pair.hdr')
nib.save(nib.AnalyzeImage(volume.astype(np.int16), np.eye(4)), folder + '/analyze.hdr')
tifffile.imwrite(folder + '/pages8.tif', ramp.astype(np.uint8), photometric='minisblack')
tifffile.imwrite(folder + '/pages16.tif', (ramp * 1000).astype(np.uint16), photometric='minisblack')
)";

// Honest files of each format whose data length is now checked read their voxels as before.
TEST(DamagedInput, HonestFilesOfTheCheckedFormatsReadTheirVoxels)
{
  quarntest::TempDir dir;
  const auto         made = quarntest::RunPython(kRampScript, { dir.Path() });
  ASSERT_EQ(made.status, 0) << made.err;
  WriteRamp<float, 3>(dir.File("ramp.gipl"));
  WriteRamp<float, 3>(dir.File("ramp.gipl.gz"));
  WriteRamp<float, 3>(dir.File("ramp.mrc"));
  WriteRamp<float, 3>(dir.File("ramp.vtk"));
  WriteRamp<unsigned char, 3>(dir.File("ramp.pic"));
  WriteRamp<unsigned char, 2>(dir.File("ramp.bmp"));
  WriteRamp<float, 3>(dir.File("pairgz.hdr.gz"));
  WriteRamp<float, 3>(dir.File("ramp.spr"));
  std::string numbers;
  for (unsigned int i = 0; i < kRampVoxels; ++i)
  {
    numbers += std::to_string(i) + (i % 5 == 4 ? "\n" : " ");
  }
  quarntest::WriteFile(dir.File("text.mha"), "ObjectType = Image\nNDims = 3\nDimSize = 5 4 3\nElementType = MET_FLOAT\n"
                                             "BinaryData = False\nElementDataFile = LOCAL\n" + numbers);
  quarntest::WriteFile(dir.File("text.vtk"), "# vtk DataFile Version 3.0\nramp\nASCII\nDATASET STRUCTURED_POINTS\n"
                                             "DIMENSIONS 5 4 3\nSPACING 1 1 1\nORIGIN 0 0 0\nPOINT_DATA 60\n"
                                             "SCALARS s float 1\nLOOKUP_TABLE default\n" + numbers);
  const std::vector<std::pair<const char *, float>> files = {
    { "pair.hdr", 1.0f },   { "pair.img", 1.0f },     { "analyze.hdr", 1.0f }, { "pairgz.hdr.gz", 1.0f },
    { "ramp.gipl", 1.0f },  { "ramp.gipl.gz", 1.0f }, { "ramp.mrc", 1.0f },    { "ramp.vtk", 1.0f },
    { "ramp.pic", 1.0f },   { "text.mha", 1.0f },     { "text.vtk", 1.0f },    { "pages8.tif", 1.0f },
    { "pages16.tif", 1000.0f }, { "ramp.spr", 1.0f },
  };
  for (const auto & [name, step] : files)
  {
    SCOPED_TRACE(name);
    ExpectVoxels(dir.File(name), itk::Size<3>{ { 5, 4, 3 } }, [step = step](unsigned int i) { return step * static_cast<float>(i); });
  }
  itk::Image<float, 2>::Pointer picture;
  Quarn::LoadImage(picture, dir.File("ramp.bmp").c_str());
  ASSERT_TRUE(picture.IsNotNull());
  for (unsigned int i = 0; i < 20; ++i)
  {
    ASSERT_EQ(picture->GetBufferPointer()[i], static_cast<float>(i)) << "pixel " << i;
  }
  // Lossy, so only whole: its end marker is found.
  WriteRamp<unsigned char, 2>(dir.File("ramp.jpg"));
  quarntest::CaptureStdStreams capture;
  Quarn::LoadImage(picture, dir.File("ramp.jpg").c_str());
  EXPECT_TRUE(picture.IsNotNull());
  EXPECT_EQ(capture.Err(), "");
}

// The slices of the GE series and the Bruker and Stimulate files whose data length is
// now checked read their pixels as before: a slice file alone, a series of two (read
// through its first file), and data files found beside the header or named by it.
TEST(DamagedInput, HonestSlicesOfTheCheckedFormatsReadTheirPixels)
{
  quarntest::TempDir dir;
  for (const char * folder : { "ge4", "ge4series", "ge5", "bruker", "stimulate" })
  {
    ASSERT_EQ(mkdir(dir.File(folder).c_str(), 0700), 0);
  }
  quarntest::WriteFile(dir.File("ge4/i.MR"), quarntest::GE4File(4, 3));
  quarntest::WriteFile(dir.File("ge4series/a.MR"), quarntest::GE4File(4, 3));
  quarntest::WriteFile(dir.File("ge4series/b.MR"), quarntest::GE4File(4, 3));
  quarntest::WriteFile(dir.File("ge5/i.MR"), quarntest::GE5File(4, 3));
  quarntest::WriteFile(dir.File("bruker/visu_pars"), quarntest::BrukerVisuPars(4, 3));
  quarntest::WriteFile(dir.File("bruker/2dseq"), quarntest::SlicePixels(4, 3, false));
  const std::string header = "numDim: 2\ndim: 4 3\ndataType: WORD\n";
  quarntest::WriteFile(dir.File("stimulate/beside.spr"), header);
  quarntest::WriteFile(dir.File("stimulate/beside.sdt"), quarntest::SlicePixels(4, 3, true));
  quarntest::WriteFile(dir.File("stimulate/named.spr"), header + "stimFileName: data.sdt\n");
  quarntest::WriteFile(dir.File("stimulate/data.sdt"), quarntest::SlicePixels(4, 3, true));
  const std::vector<std::pair<const char *, unsigned int>> files = {
    { "ge4/i.MR", 1 }, { "ge4series/a.MR", 2 }, { "ge5/i.MR", 1 }, { "bruker/2dseq", 1 },
    { "stimulate/beside.spr", 1 }, { "stimulate/named.spr", 1 },
  };
  for (const auto & [name, slices] : files)
  {
    SCOPED_TRACE(name);
    ExpectVoxels(dir.File(name), itk::Size<3>{ { 4, 3, slices } }, [](unsigned int i) { return static_cast<float>(100 + i % 12); });
  }
}
} // namespace

namespace
{
// Readers that take damaged data silently still say so, on the standard error stream or
// on the DICOM library's warning stream: those words make the read a failure.
TEST(DamagedInput, ReaderMessagesThatReportDamage)
{
  const std::vector<std::tuple<const char *, bool, const char *>> cases = {
    { "MetaImage: M_ReadElementsData: data not read completely", false, "its data could not be read completely" },
    { "MetaImage: M_ReadElementsData: file stream is fail after read", false, "its data could not be read completely" },
    { "MetaImage: Read: cannot open slice", false, "a data file it names cannot be opened" },
    { "MET_UncompressStream: ERROR Stream is not valid!", false, "its compressed data does not inflate" },
    { "Incomplete Pixel Data", true, "its pixel data is incomplete" },
    { "Requesting too much data. Truncating result", true,
      "its pixel data holds fewer bytes than its rows, columns and frames need" },
    { "NiftiImageIO: analyze.hdr is Analyze file and it's deprecated", false, "" },
    { "Cannot read more length than what is remaining in the file", true, "" },
  };
  for (const auto & [message, dicom, damage] : cases)
  {
    SCOPED_TRACE(message);
    quarntest::CaptureStdStreams capture;
    std::string                  seen;
    {
      const Quarn::ReaderMessageWatch watch;
      (dicom ? gdcm::Trace::GetWarningStream() : std::cerr) << "Warning: " << message << "\n";
      seen = watch.Damage();
    }
    EXPECT_EQ(seen, damage);
    // Passed on as it came.
    EXPECT_NE(capture.Err().find(message), std::string::npos);
  }
}
} // namespace
