// Both programs on bad input of every kind: broken, empty and misnamed image files,
// directories, unwritable outputs, non-finite noise parameters, absurd counts and
// control-point lists, and one-voxel images. Every run must end on its own with
// status 0 or 1, explain a failure, leave no output behind when it fails, and
// never touch its inputs.
#include "QuarnTestSupport.h"
#include "ReadWriteData.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"
#include "gtest/gtest.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using quarntest::DataFile;
using quarntest::ReadFile;
using quarntest::WriteFile;

// Generous enough for the sanitizer build; only a hang comes near it.
constexpr double kTimeoutSeconds = 90.0;

template <unsigned int VDimension>
void
WriteSmallImage(const std::string & path, unsigned int side)
{
  using ImageType = itk::Image<float, VDimension>;
  auto                           image = ImageType::New();
  typename ImageType::SizeType   size;
  size.Fill(side);
  image->SetRegions(size);
  image->Allocate();
  float value = 1.0f;
  for (auto * p = image->GetBufferPointer(); p != image->GetBufferPointer() + image->GetPixelContainer()->Size(); ++p)
  {
    *p = value++;
  }
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

std::string
Prefix(const std::string & bytes, size_t n)
{
  return bytes.substr(0, std::min(n, bytes.size()));
}

void
PutInt16BigEndian(std::string & bytes, size_t offset, int16_t value)
{
  bytes[offset] = static_cast<char>((value >> 8) & 0xff);
  bytes[offset + 1] = static_cast<char>(value & 0xff);
}

void
PutFloatBigEndian(std::string & bytes, size_t offset, float value)
{
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  for (int i = 0; i < 4; ++i)
  {
    bytes[offset + i] = static_cast<char>((bits >> (24 - 8 * i)) & 0xff);
  }
}

/** A 284-byte MGH header (big-endian) followed by the given voxel bytes. */
std::string
MGHFile(int32_t width, int32_t height, int32_t depth, int32_t type, const std::string & voxels)
{
  std::string bytes(284, '\0');
  const int32_t fields[] = { 1, width, height, depth, 1, type, 0 };
  for (size_t i = 0; i < 7; ++i)
  {
    for (int b = 0; b < 4; ++b)
    {
      bytes[4 * i + b] = static_cast<char>((static_cast<uint32_t>(fields[i]) >> (24 - 8 * b)) & 0xff);
    }
  }
  return bytes + voxels;
}

/** The bad and the tiny input files, made once per test process in a directory of
 * their own, with their bytes recorded so that every run can be checked against them. */
class SweepInputs
{
public:
  static SweepInputs &
  Get()
  {
    static SweepInputs inputs;
    return inputs;
  }

  std::string
  Path(const std::string & name) const
  {
    return m_Dir.File(name);
  }

  /** Names of the files whose bytes changed, and of files that appeared or went. */
  std::vector<std::string>
  Changes() const
  {
    std::vector<std::string> changed;
    const auto               now = Snapshot();
    for (const auto & [name, bytes] : m_Bytes)
    {
      const auto it = now.find(name);
      if (it == now.end() || it->second != bytes)
      {
        changed.push_back(name);
      }
    }
    for (const auto & entry : now)
    {
      if (m_Bytes.count(entry.first) == 0)
      {
        changed.push_back(entry.first);
      }
    }
    return changed;
  }

private:
  SweepInputs()
  {
    const std::string anatomical = ReadFile(DataFile("real/anatomical.nii"));
    const std::string camera = ReadFile(DataFile("real/camera.png"));

    WriteSmallImage<2>(Path("ok2d.nii"), 8);
    WriteSmallImage<3>(Path("ok3d.nii"), 6);
    WriteSmallImage<4>(Path("ok4d.nii"), 3);
    WriteSmallImage<2>(Path("one2d.nii"), 1);
    WriteSmallImage<3>(Path("one3d.nii"), 1);
    WriteSmallImage<4>(Path("one4d.nii"), 1);
    WriteSmallImage<3>(Path("one3d.mha"), 1);

    for (const char * ext : { "nii", "nii.gz", "hdr", "mha", "nrrd", "mgh", "mgz", "png", "jpg", "tif", "bmp", "dcm",
                              "mnc", "h5", "vtk", "gipl" })
    {
      WriteFile(Path(std::string("empty.") + ext), "");
    }

    WriteFile(Path("trunc-header.nii"), Prefix(anatomical, 200));
    WriteFile(Path("trunc-data.nii"), Prefix(anatomical, 20000));
    WriteFile(Path("trunc.png"), Prefix(camera, 5000));
    WriteFile(Path("trunc.tif"), Prefix(ReadFile(DataFile("real/chessboard_GRAY_U16.tif")), 4000));
    WriteFile(Path("trunc.dcm"), Prefix(ReadFile(DataFile("real/CT_small.dcm")), 2000));
    WriteFile(Path("trunc.mnc"), Prefix(ReadFile(DataFile("real/small.mnc")), 20000));
    // Detached headers whose data files are cut short.
    WriteFile(Path("trunc.mhd"), ReadFile(DataFile("real/BrainT1SliceBorder20DirectionPlus30.mhd")));
    WriteFile(Path("BrainT1SliceBorder20DirectionPlus30.zraw"),
              Prefix(ReadFile(DataFile("real/BrainT1SliceBorder20DirectionPlus30.zraw")), 3000));
    WriteFile(Path("trunc.nhdr"), ReadFile(DataFile("real/BrainProtonDensitySliceBorder20DirectionPlus30.nhdr")));
    WriteFile(Path("BrainProtonDensitySliceBorder20DirectionPlus30.raw"),
              Prefix(ReadFile(DataFile("real/BrainProtonDensitySliceBorder20DirectionPlus30.raw")), 3000));

    // anatomical.nii is big-endian: dim[1..3] at bytes 42-47, datatype at 70, pixdim[1] at 80.
    std::string huge = anatomical;
    for (size_t axis = 0; axis < 3; ++axis)
    {
      PutInt16BigEndian(huge, 42 + 2 * axis, 32767);
    }
    WriteFile(Path("corrupt-huge-dims.nii"), huge);
    std::string negative = anatomical;
    PutInt16BigEndian(negative, 42, -5);
    WriteFile(Path("corrupt-negative-dim.nii"), negative);
    std::string datatype = anatomical;
    PutInt16BigEndian(datatype, 70, 9999);
    WriteFile(Path("corrupt-datatype.nii"), datatype);
    std::string nanSpacing = anatomical;
    PutFloatBigEndian(nanSpacing, 80, std::nanf(""));
    WriteFile(Path("corrupt-nan-spacing.nii"), nanSpacing);
    std::string zeroSpacing = anatomical;
    PutFloatBigEndian(zeroSpacing, 80, 0.0f);
    WriteFile(Path("corrupt-zero-spacing.nii"), zeroSpacing);
    std::string scrambled = anatomical;
    for (size_t i = 0; i < 348; i += 7)
    {
      scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5a);
    }
    WriteFile(Path("corrupt-header.nii"), scrambled);

    std::string garbage(4096, '\0');
    uint32_t    state = 12345;
    for (auto & c : garbage)
    {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    WriteFile(Path("garbage.nii"), garbage);
    WriteFile(Path("garbage.mgh"), garbage);
    WriteFile(Path("text.png"), "not an image\n");

    // Good files under names that do not fit them.
    WriteFile(Path("anatomical.png"), anatomical);
    WriteFile(Path("camera.nii"), camera);
    WriteFile(Path("anatomical"), anatomical);

    fs::create_directory(Path("adir"));
    fs::create_directory(Path("dir.nii"));

    WriteFile(Path("mgh-zero.mgh"), MGHFile(0, 4, 4, 3, ""));
    WriteFile(Path("mgh-negative.mgh"), MGHFile(-3, 4, 4, 3, std::string(64, '\0')));
    WriteFile(Path("mgh-huge.mgh"), MGHFile(100000, 100000, 100000, 3, std::string(64, '\0')));
    WriteFile(Path("mgh-overflow.mgh"), MGHFile(2147483647, 2147483647, 2147483647, 3, std::string(64, '\0')));
    WriteFile(Path("mgh-type.mgh"), MGHFile(2, 2, 2, 99, std::string(64, '\0')));
    WriteFile(Path("mgh-short.mgh"), MGHFile(4, 4, 4, 3, std::string(100, '\0')));

    m_Bytes = Snapshot();
  }

  std::map<std::string, std::string>
  Snapshot() const
  {
    std::map<std::string, std::string> bytes;
    for (const auto & entry : fs::recursive_directory_iterator(m_Dir.Path()))
    {
      const std::string name = fs::relative(entry.path(), m_Dir.Path()).string();
      bytes[name] = entry.is_directory() ? std::string("<directory>") : ReadFile(entry.path().string());
    }
    return bytes;
  }

  quarntest::TempDir                 m_Dir;
  std::map<std::string, std::string> m_Bytes;
};

enum class Expect
{
  Success,     // status 0 and, when an output is named, a readable output
  Failure,     // status 1 with a message on the standard error stream
  FailureOut,  // status 1 with a message on the standard output stream
  FailureAnyStream, // status 1 with a message on either stream
  Either       // the run may succeed or fail, but must do one of them properly
};

struct SweepCase
{
  std::string              name;
  std::string              program; // "Warplet" or "Grainer"
  std::vector<std::string> args;    // "@x" is input file x, "%x" is output x in the run's own folder
  Expect                   expect;
  std::string              reference{}; // input whose size a successful output must have
  std::string              knownDefect{}; // why the case is skipped while it still shows the fault
  bool                     zeroIsSound = false; // an all-zero output is the model's own answer
};

std::ostream &
operator<<(std::ostream & os, const SweepCase & c)
{
  os << c.program;
  for (const auto & a : c.args)
  {
    os << " " << a;
  }
  return os;
}

/** Size, number of components and, for float pixels, the values of an image file,
 * through the same IO layer. */
struct ImageFacts
{
  std::vector<size_t> size;
  unsigned int        components = 0;
  itk::IOComponentEnum componentType = itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
  bool                finite = true;  // no value is NaN or infinite
  bool                allZero = true; // every value is 0
};

ImageFacts
ReadFacts(const std::string & path)
{
  ImageFacts facts;
  auto       io = itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
  if (io.IsNull())
  {
    return facts;
  }
  io->SetFileName(path);
  io->ReadImageInformation();
  for (unsigned int d = 0; d < io->GetNumberOfDimensions(); ++d)
  {
    facts.size.push_back(io->GetDimensions(d));
  }
  // Trailing axes of length 1 carry no information (a 2-D image stored as 3-D).
  while (facts.size.size() > 1 && facts.size.back() == 1)
  {
    facts.size.pop_back();
  }
  facts.components = io->GetNumberOfComponents();
  facts.componentType = io->GetComponentType();
  if (facts.componentType == itk::IOComponentEnum::FLOAT)
  {
    itk::ImageIORegion region(io->GetNumberOfDimensions());
    for (unsigned int d = 0; d < io->GetNumberOfDimensions(); ++d)
    {
      region.SetSize(d, io->GetDimensions(d));
    }
    io->SetIORegion(region);
    std::vector<float> values(io->GetImageSizeInComponents());
    io->Read(values.data());
    for (const float v : values)
    {
      facts.finite = facts.finite && std::isfinite(v);
      facts.allZero = facts.allZero && v == 0.0f;
    }
  }
  return facts;
}

/** A file name as a part of a test name. */
std::string
Identifier(std::string name)
{
  for (auto & c : name)
  {
    c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

std::vector<SweepCase>
Cases()
{
  std::vector<SweepCase> cases;
  const auto add = [&cases](std::string name, std::string program, std::vector<std::string> args, Expect expect,
                            std::string reference = "", std::string knownDefect = "") {
    cases.push_back(
      { std::move(name), std::move(program), std::move(args), expect, std::move(reference), std::move(knownDefect) });
  };
  const auto addZeroIsSound = [&](std::string name, std::string program, std::vector<std::string> args,
                                  Expect expect, std::string reference) {
    add(std::move(name), std::move(program), std::move(args), expect, std::move(reference));
    cases.back().zeroIsSound = true;
  };

  // Faults below our code that no run can catch yet, each with its reason; none at present.
  const std::map<std::string, std::string> knownDefects = {};

  // Files that cannot be read, each through both programs.
  const std::vector<std::string> unreadable = {
    "empty.nii", "empty.nii.gz", "empty.hdr", "empty.mha", "empty.nrrd", "empty.mgh", "empty.mgz", "empty.png",
    "empty.jpg", "empty.tif", "empty.bmp", "empty.dcm", "empty.mnc", "empty.h5", "empty.vtk", "empty.gipl",
    "trunc-header.nii", "trunc-data.nii", "trunc.png", "trunc.tif", "trunc.dcm", "trunc.mnc", "trunc.mhd",
    "trunc.nhdr", "corrupt-huge-dims.nii", "corrupt-negative-dim.nii", "corrupt-datatype.nii", "corrupt-header.nii",
    "garbage.nii", "garbage.mgh", "text.png", "adir", "dir.nii", "missing.nii", "mgh-zero.mgh", "mgh-negative.mgh",
    "mgh-huge.mgh", "mgh-overflow.mgh", "mgh-type.mgh", "mgh-short.mgh"
  };
  for (const auto & file : unreadable)
  {
    const std::string id = Identifier(file);
    const auto  known = knownDefects.find(file);
    const auto  defect = known == knownDefects.end() ? std::string() : known->second;
    // Without the dimension option an IO class that reports no dimensions gives
    // "Unsupported dimension" on the standard output.
    add("Grainer_" + id, "Grainer", { "-i", "@" + file, "-n", "Shot", "-o", "%out.nii" }, Expect::FailureAnyStream,
        "", defect);
    add("GrainerDim3_" + id, "Grainer", { "-d", "3", "-i", "@" + file, "-n", "Shot", "-o", "%out.nii" },
        Expect::Failure, "", defect);
    add("WarpletBSpline_" + id, "Warplet", { "2", "BSpline", "@" + file, "%out.nii", "20" }, Expect::Failure, "",
        defect);
    add("WarpletExponential_" + id, "Warplet", { "3", "Exponential", "@" + file, "%out.nii", "20" },
        Expect::Failure, "", defect);
  }

  // Readable files under misleading names, and geometry that makes no sense: either answer,
  // as long as it is a proper one.
  for (const auto & file : { "anatomical.png", "camera.nii", "anatomical", "corrupt-nan-spacing.nii",
                             "corrupt-zero-spacing.nii" })
  {
    const std::string id = Identifier(file);
    add("GrainerOdd_" + id, "Grainer", { "-d", "3", "-i", std::string("@") + file, "-n", "Shot", "-o", "%out.nii" },
        Expect::Either, file);
    add("WarpletOdd_" + id, "Warplet", { "3", "Exponential", std::string("@") + file, "%out.nii", "20" },
        Expect::Either, file);
    // A flat domain (a 2-D image taken as 3-D) is all border.
    cases.back().zeroIsSound = std::string(file) == "camera.nii";
  }

  // Outputs that cannot be written.
  for (const auto & [id, out] : std::vector<std::pair<std::string, std::string>>{
         { "MissingFolder", "%missing/sub/out.nii" },
         { "UnknownExtension", "%out.unknownformat" },
         { "ExistingDirectory", "@dir.nii" } })
  {
    add("GrainerOutput" + id, "Grainer", { "-i", "@ok3d.nii", "-n", "Shot", "-o", out }, Expect::Failure);
    add("WarpletBSplineOutput" + id, "Warplet", { "2", "BSpline", "@ok2d.nii", out, "20" }, Expect::Failure);
    add("WarpletExponentialOutput" + id, "Warplet", { "3", "Exponential", "@ok3d.nii", out, "20" }, Expect::Failure);
  }

  // Noise parameters that are not finite numbers are refused by the conversion.
  for (const auto & [id, model] : std::vector<std::pair<std::string, std::string>>{
         { "GaussianNanMean", "AdditiveGaussian[nan,1]" },
         { "GaussianInfSigma", "AdditiveGaussian[0,inf]" },
         { "GaussianOverflow", "AdditiveGaussian[0,1e39]" },
         { "GaussianEmpty", "AdditiveGaussian[,2]" },
         { "SaltNan", "SaltAndPepper[nan]" },
         { "SaltInfValue", "SaltAndPepper[0.1,-inf]" },
         { "ShotInf", "Shot[inf]" },
         { "ShotNegInf", "Shot[-inf]" },
         { "SpeckleNan", "Speckle[NaN]" },
         { "BadBracket", "Shot(2)" },
         { "OpenBracket", "Shot[2" },
         { "UnknownModel", "Gauss" } })
  {
    add("GrainerNoise" + id, "Grainer", { "-v", "1", "-i", "@ok3d.nii", "-n", model, "-o", "%out.nii" },
        Expect::Failure);
  }
  // Finite parameters outside a model's domain: refused, with the reason when verbose.
  for (const auto & [id, model] : std::vector<std::pair<std::string, std::string>>{
         { "SaltProbabilityAboveOne", "SaltAndPepper[7]" },
         { "SaltNegativeProbability", "SaltAndPepper[-1]" },
         { "ShotZeroScale", "Shot[0]" },
         { "ShotNegativeScale", "Shot[-3]" },
         { "SpeckleNegative", "Speckle[-0.5]" } })
  {
    add("GrainerNoise" + id, "Grainer", { "-v", "1", "-i", "@ok3d.nii", "-n", model, "-o", "%out.nii" },
        Expect::Failure);
  }
  // Finite but extreme parameters inside it: the filters finish with sound images.
  for (const auto & [id, model] : std::vector<std::pair<std::string, std::string>>{
         { "GaussianHugeSigma", "AdditiveGaussian[0,3e38]" },
         { "GaussianNegativeSigma", "AdditiveGaussian[0,-3]" },
         { "SaltProbabilityOne", "SaltAndPepper[1]" },
         { "SpeckleZero", "Speckle[0]" },
         { "SpeckleSmall", "Speckle[0.001]" },
         { "SpeckleTiny", "Speckle[1e-30]" } })
  {
    add("GrainerNoise" + id, "Grainer", { "-i", "@ok3d.nii", "-n", model, "-o", "%out.nii" }, Expect::Success,
        "ok3d.nii");
  }
  // Counts of a mean below 1e-28, and gamma draws of a shape of 1e-60: all 0.
  for (const auto & [id, model] : std::vector<std::pair<std::string, std::string>>{
         { "ShotTinyScale", "Shot[1e-30]" }, { "SpeckleHuge", "Speckle[1e30]" } })
  {
    addZeroIsSound("GrainerNoise" + id, "Grainer", { "-i", "@ok3d.nii", "-n", model, "-o", "%out.nii" },
                   Expect::Success, "ok3d.nii");
  }

  // Grainer dimensions and flags.
  add("GrainerDimensionHuge", "Grainer", { "-d", "99999999999", "-i", "@ok3d.nii", "-n", "Shot" }, Expect::Failure);
  add("GrainerDimensionNegative", "Grainer", { "-d", "-1", "-i", "@ok3d.nii", "-n", "Shot" }, Expect::FailureOut);
  add("GrainerDimensionWord", "Grainer", { "-d", "three", "-i", "@ok3d.nii", "-n", "Shot" }, Expect::Failure);
  add("GrainerHelpWord", "Grainer", { "--help", "yes" }, Expect::Failure);
  add("GrainerVerboseWord", "Grainer", { "-v", "loud", "-i", "@ok3d.nii", "-n", "Shot" }, Expect::Failure);

  // One-voxel images.
  // One Poisson count of mean 1 is 0 about a third of the time.
  addZeroIsSound("GrainerOneVoxel2D", "Grainer", { "-i", "@one2d.nii", "-d", "2", "-n", "Shot", "-o", "%out.nii" },
                 Expect::Success, "one2d.nii");
  add("GrainerOneVoxel3D", "Grainer", { "-i", "@one3d.nii", "-n", "AdditiveGaussian", "-o", "%out.nii" },
      Expect::Success, "one3d.nii");
  add("GrainerOneVoxel4D", "Grainer", { "-d", "4", "-i", "@one4d.nii", "-n", "Speckle", "-o", "%out.nii" },
      Expect::Success, "one4d.nii");
  add("GrainerOneVoxelMeta", "Grainer", { "-d", "3", "-i", "@one3d.mha", "-n", "SaltAndPepper", "-o", "%out.mha" },
      Expect::Success, "one3d.mha");
  // A one-voxel domain is all border.
  addZeroIsSound("WarpletOneVoxel2DBoundary", "Warplet", { "2", "BSpline", "@one2d.nii", "%out.nii", "20" },
                 Expect::Either, "one2d.nii");
  addZeroIsSound("WarpletOneVoxel2DFree", "Warplet", { "2", "BSpline", "@one2d.nii", "%out.nii", "20", "1", "0" },
                 Expect::Either, "one2d.nii");
  addZeroIsSound("WarpletOneVoxel3DExponential", "Warplet", { "3", "Exponential", "@one3d.nii", "%out.nii", "20" },
                 Expect::Success, "one3d.nii");
  addZeroIsSound("WarpletOneVoxel3DBSpline", "Warplet",
                 { "3", "BSpline", "@one3d.nii", "%out.nii", "20", "1", "0" }, Expect::Either, "one3d.nii");

  // Warplet counts: out of range, negative, words.
  for (const auto & [id, position, text] : std::vector<std::tuple<std::string, size_t, std::string>>{
         { "DimensionHuge", 0, "99999999999" },
         { "DimensionWord", 0, "two" },
         { "PointsHuge", 4, "99999999999" },
         { "PointsNegative", 4, "-5" },
         { "PointsWord", 4, "many" },
         { "BoundaryWord", 6, "yes" },
         { "LevelsZero", 7, "0" },
         { "LevelsNegative", 7, "-1" },
         { "LevelsHuge", 7, "99999999999" },
         { "LevelsBeyondSpanCount", 7, "33" },
         { "LevelsAbsurd", 7, "1000" },
         { "SpansBeyondCount", 8, "600000000" } })
  {
    std::vector<std::string> args = { "2", "BSpline", "@ok2d.nii", "%out.nii", "20", "1", "1", "4", "4" };
    args[position] = text;
    add("WarpletBSpline" + id, "Warplet", args, Expect::Failure);
  }
  add("WarpletDimensionNegative", "Warplet", { "-2", "BSpline", "@ok2d.nii", "%out.nii" }, Expect::Failure);
  add("WarpletExponentialPointsNegative", "Warplet", { "2", "Exponential", "@ok2d.nii", "%out.nii", "-5" },
      Expect::Failure);
  add("WarpletExponentialSmoothingWord", "Warplet", { "2", "Exponential", "@ok2d.nii", "%out.nii", "20", "1", "1",
                                                      "nan" },
      Expect::Failure);
  add("WarpletExponentialSmoothingHuge", "Warplet",
      { "2", "Exponential", "@ok2d.nii", "%out.nii", "20", "1", "1", "2147483647" }, Expect::Success, "ok2d.nii");
  add("WarpletExponentialSmoothingPastBesselOverflow", "Warplet",
      { "3", "Exponential", "@ok3d.nii", "%out.nii", "20", "1", "1", "27" }, Expect::Success, "ok3d.nii");
  add("WarpletExponentialSmoothingNegative", "Warplet",
      { "2", "Exponential", "@ok2d.nii", "%out.nii", "20", "1", "1", "-3" }, Expect::Success, "ok2d.nii");
  add("WarpletUnknownType", "Warplet", { "2", "bsplines", "@ok2d.nii", "%out.nii" }, Expect::Failure);

  // Control-point lists.
  for (const auto & [id, list] : std::vector<std::pair<std::string, std::string>>{
         { "Empty", "" },
         { "Blank", " " },
         { "LoneX", "x" },
         { "Zero", "0" },
         { "ZeroByZero", "0x0" },
         { "SplineOrder", "3" },
         { "Negative", "-4" },
         { "NegativePair", "-4x5" },
         { "Huge", "99999999999" },
         { "Overflow", "1e40" },
         { "NotANumber", "nan" },
         { "Infinite", "inf" },
         { "Word", "abc" },
         { "TooMany", "4x4x4" },
         { "FloatOfTwoToThe32", "4294967295" },
         // Lattices that no machine can hold, refused before drawing.
         { "Absurd", "10000000" },
         { "AtTheLimit", "4294967040" } })
  {
    add("WarpletControlPoints" + id, "Warplet", { "2", "BSpline", "@ok2d.nii", "%out.nii", "20", "1", "1", "1", list },
        Expect::Failure);
  }
  // Empty pieces: refused, or read as repeats of the piece before.
  for (const auto & [id, list] : std::vector<std::pair<std::string, std::string>>{
         { "LeadingX", "x5" }, { "TrailingX", "5x" }, { "DoubledX", "5xx5" } })
  {
    add("WarpletControlPoints" + id, "Warplet", { "2", "BSpline", "@ok2d.nii", "%out.nii", "20", "1", "1", "1", list },
        Expect::Either, "ok2d.nii");
  }
  add("WarpletControlPointsFraction", "Warplet",
      { "2", "BSpline", "@ok2d.nii", "%out.nii", "20", "1", "1", "1", "5.9x4" }, Expect::Success, "ok2d.nii");

  // Displacement standard deviations that are no finite float are refused.
  for (const auto & [id, sigma] : std::vector<std::pair<std::string, std::string>>{
         { "Nan", "nan" }, { "Inf", "inf" }, { "NegInf", "-inf" }, { "Overflow", "1e39" } })
  {
    add("WarpletBSplineSigma" + id, "Warplet", { "2", "BSpline", "@ok2d.nii", "%out.nii", "20", sigma },
        Expect::Failure);
    add("WarpletExponentialSigma" + id, "Warplet", { "3", "Exponential", "@ok3d.nii", "%out.nii", "20", sigma },
        Expect::Failure);
  }
  // A word reads as 0: no displacement at all.
  addZeroIsSound("WarpletBSplineSigmaWord", "Warplet", { "2", "BSpline", "@ok2d.nii", "%out.nii", "20", "abc" },
                 Expect::Success, "ok2d.nii");
  addZeroIsSound("WarpletExponentialSigmaWord", "Warplet",
                 { "3", "Exponential", "@ok3d.nii", "%out.nii", "20", "abc" }, Expect::Success, "ok3d.nii");
  // Finite, but impulses beyond the largest float: a field that holds one is never
  // written (on this small domain the dilated impulses mostly cancel to finite values).
  add("WarpletExponentialSigmaBeyondFloats", "Warplet", { "3", "Exponential", "@ok3d.nii", "%out.nii", "200", "3e38" },
      Expect::Either, "ok3d.nii");
  add("WarpletBSplineSigmaBeyondFloats", "Warplet", { "2", "BSpline", "@ok2d.nii", "%out.nii", "200", "3e38" },
      Expect::Either, "ok2d.nii");
  return cases;
}

class BadInputSweep : public ::testing::TestWithParam<SweepCase>
{};

TEST_P(BadInputSweep, EndsProperly)
{
  const SweepCase &   c = GetParam();
  const SweepInputs & inputs = SweepInputs::Get();
  quarntest::TempDir  runDir;

  std::vector<std::string> args;
  std::vector<std::string> outputs;
  for (const auto & a : c.args)
  {
    if (!a.empty() && a[0] == '@')
    {
      args.push_back(inputs.Path(a.substr(1)));
    }
    else if (!a.empty() && a[0] == '%')
    {
      args.push_back(runDir.File(a.substr(1)));
      outputs.push_back(args.back());
    }
    else
    {
      args.push_back(a);
    }
  }
  const std::string exe = c.program == "Warplet" ? QUARN_WARPLET_EXE : QUARN_GRAINER_EXE;

  const auto r = quarntest::RunProgram(exe, args, kTimeoutSeconds);

  std::vector<std::string> problems;
  const auto               problem = [&problems](bool broken, const std::string & what) {
    if (broken)
    {
      problems.push_back(what);
    }
  };
  problem(r.timedOut, "hangs");
  problem(r.signal != 0, "ended by signal " + std::to_string(r.signal));
  problem(!r.timedOut && r.signal == 0 && r.status != 0 && r.status != 1, "status " + std::to_string(r.status));
  for (const auto & name : inputs.Changes())
  {
    problem(true, "input changed: " + name);
  }
  for (const auto & entry : fs::directory_iterator(runDir.Path()))
  {
    const std::string name = entry.path().filename().string();
    problem(name.find(".quarn-") != std::string::npos, "a staged output stayed behind: " + name);
  }

  const bool failed = r.status == 1;
  switch (c.expect)
  {
    case Expect::Success:
      problem(r.status != 0, "did not succeed");
      break;
    case Expect::Failure:
      problem(!failed, "did not fail");
      problem(failed && r.err.empty(), "failed without a message on the standard error stream");
      break;
    case Expect::FailureOut:
      problem(!failed, "did not fail");
      problem(failed && r.out.empty(), "failed without a message on the standard output stream");
      break;
    case Expect::FailureAnyStream:
      problem(!failed, "did not fail");
      problem(failed && r.out.empty() && r.err.empty(), "failed without a message");
      break;
    case Expect::Either:
      problem(failed && r.err.empty(), "failed without a message on the standard error stream");
      break;
  }

  for (const auto & out : outputs)
  {
    if (r.status != 0)
    {
      problem(fs::exists(out), "a failed run left " + out);
      continue;
    }
    if (!fs::is_regular_file(out))
    {
      problem(true, "success without writing " + out);
      continue;
    }
    const ImageFacts written = ReadFacts(out);
    problem(written.componentType != itk::IOComponentEnum::FLOAT, "output pixels are not 32-bit float");
    problem(!c.reference.empty() && written.size != ReadFacts(inputs.Path(c.reference)).size,
            "output size differs from " + c.reference);
    const unsigned int components = c.program == "Grainer" ? 1u : (c.args[0] == "2" ? 2u : 3u);
    problem(written.components != components, "output has " + std::to_string(written.components) + " components");
    problem(!written.finite, "output holds values that are not finite numbers");
    // Every input here holds values other than 0.
    problem(written.allZero && !c.zeroIsSound, "output is all zero");
  }

  if (problems.empty())
  {
    return;
  }
  std::ostringstream report;
  report << c << "\nstatus " << r.status << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err << "\nproblems:";
  for (const auto & p : problems)
  {
    report << "\n  " << p;
  }
  if (r.err.find("AddressSanitizer: allocator is out of memory") != std::string::npos ||
      r.err.find("AddressSanitizer: requested allocation size") != std::string::npos)
  {
    // AddressSanitizer ends the process on an impossible allocation where the plain
    // build throws std::bad_alloc; the plain build's run of this case decides.
    GTEST_SKIP() << "impossible allocation under AddressSanitizer\n" << report.str();
  }
  if (!c.knownDefect.empty())
  {
    GTEST_SKIP() << "known defect: " << c.knownDefect << "\n" << report.str();
  }
  ADD_FAILURE() << report.str();
}

INSTANTIATE_TEST_SUITE_P(Runs, BadInputSweep, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SweepCase> & info) { return info.param.name; });

} // namespace
