// Plain NIfTI files, as they are or gzip-compressed, are read by the project's own voxel
// read: the image must be the one ITK's reader gives, bit for bit, with its geometry and
// header fields, for every stored type, byte order and scaling; other files still go
// through ITK's reader, and a damaged file is reported as before.
#include "ReadWriteData.h"
#include "QuarnTestSupport.h"
#include "quarnParallelGzip.h"

#include "itkMetaDataObject.h"
#include "itkVector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

namespace
{
// Hand-laid files (the header through nibabel, the data as raw bytes) on an oblique
// grid: every stored type in both byte orders, unscaled and scaled, with the extreme
// and non-finite values; scaling fields the NIfTI library or ITK take as no scaling;
// 2-D, 4-D and 5-D layouts; an offset that is not whole; and copies of real files.
// Each is also written gzip-compressed by nibabel (gz/) and as several gzip members one
// after another (members/), cut inside the header and across the chunks of reading, one
// of them empty.
const char * const kFixturesScript = R"(
import os, sys, shutil, gzip, numpy as np, nibabel as nb
from nibabel.openers import Opener
out = sys.argv[1]
angle = 0.3
affine = np.array([[np.cos(angle), -np.sin(angle), 0, -4.5], [np.sin(angle), np.cos(angle), 0, 7.0],
                   [0, 0, 1.5, 2.25], [0, 0, 0, 1]]) @ np.diag([0.8, 1.1, 1.0, 1.0])
rng = np.random.default_rng(7)

def write(name, data, dtype, endian='<', slope=None, inter=None, offset=352):
    hdr = nb.Nifti1Header(endianness=endian)
    hdr.set_data_dtype(dtype)
    hdr.set_data_shape(data.shape)
    hdr.set_sform(affine, 1)
    hdr.set_qform(affine, 1)
    if slope is not None:
        hdr['scl_slope'], hdr['scl_inter'] = slope, inter
    hdr['vox_offset'] = offset
    with open(f'{out}/{name}.nii', 'wb') as f:
        f.write(hdr.binaryblock + b'\0' * (int(offset) - 348))
        f.write(np.asarray(data, dtype=np.dtype(dtype).newbyteorder(endian)).tobytes(order='F'))

def values(dtype, shape=(6, 5, 7)):
    t = np.dtype(dtype)
    n = int(np.prod(shape))
    if t.kind == 'f':
        v = rng.normal(0, 1000, n).astype(t)
        special = [np.nan, np.inf, -np.inf, -0.0, np.finfo(t).tiny / 4, np.finfo(t).max, np.finfo(t).min, 2.5]
    else:
        info = np.iinfo(t)
        v = rng.integers(info.min, info.max, n, dtype=t, endpoint=True)
        special = [info.min, info.max, 0, 1, info.min + 1, info.max - 1, 2**24 + 1, 2**53 + 1, 127, 255]
        special = [s for s in special if info.min <= s <= info.max]
    with np.errstate(over='ignore', invalid='ignore'):
        v[:len(special)] = np.array(special, dtype=object).astype(t)
        v[::997] = special[0]
    return v.reshape(shape, order='F')

for dtype in ['int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64', 'float32', 'float64']:
    data = values(dtype)
    for endian, order in (('<', 'le'), ('>', 'be')):
        write(f'{dtype}_{order}', data, dtype, endian)
        write(f'{dtype}_{order}_scaled', data, dtype, endian, 0.37, -3.5)

scalings = {'nanslope': (np.nan, 0), 'nanslopeshift': (np.nan, 5), 'zeroslope': (0, 5), 'identity': (1, 0), 'shift': (1, 2.5),
            'infslope': (np.inf, 0), 'naninter': (2, np.nan), 'negative': (-1, 0)}
for dtype in ['int16', 'float32']:
    data = values(dtype)
    for name, (slope, inter) in scalings.items():
        write(f'{dtype}_{name}', data, dtype, '<', slope, inter)

write('plane', values('float32', (6, 5)), 'float32')
write('series', values('float32', (4, 3, 2, 5)), 'float32', '>')
write('series_scaled', values('int16', (4, 3, 2, 5)), 'int16', '<', 0.5, 1)
write('fivedim', values('float32', (4, 3, 2, 1, 1)), 'float32')
# Several chunks of reading, the last one partial.
for dtype, endian in (('int16', '>'), ('float32', '<'), ('float64', '>')):
    write(f'large_{dtype}', values(dtype, (160, 128, 67)), dtype, endian)
write('halfoffset', values('float32'), 'float32', '<', None, None, 352.5)

vectors = nb.Nifti1Image(np.random.default_rng(4).normal(size=(4, 5, 6, 1, 3)).astype(np.float32), affine)
vectors.header.set_intent('vector')
nb.save(vectors, out + '/vector.nii')
for real in sys.argv[2:]:
    shutil.copy(real, out)

os.mkdir(out + '/gz')
os.mkdir(out + '/members')
for name in sorted(os.listdir(out)):
    if not name.endswith('.nii'):
        continue
    data = open(f'{out}/{name}', 'rb').read()
    with Opener(f'{out}/gz/{name}.gz', 'wb') as g:
        g.write(data)
    step = max(517, len(data) // 5)
    cuts = [0, 200, 200] + list(range(200 + step, len(data), step)) + [len(data)]
    with open(f'{out}/members/{name}.gz', 'wb') as g:
        for first, end in zip(cuts, cuts[1:]):
            g.write(gzip.compress(data[first:end], mtime=0))
)";

// Where each fixture is: as written, compressed by nibabel, as several members.
const char * const kForms[] = { "", "gz/", "members/" };

const char * const kStoredTypes[] = { "int8",  "uint8", "int16",  "uint16",  "int32",
                                      "uint32", "int64", "uint64", "float32", "float64" };

std::vector<std::pair<std::string, std::string>>
StringFields(const itk::MetaDataDictionary & dictionary)
{
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto & key : dictionary.GetKeys())
  {
    std::string value = "(not text)";
    itk::ExposeMetaData<std::string>(dictionary, key, value);
    fields.emplace_back(key, value);
  }
  return fields;
}

// Characters print as numbers.
template <typename T>
auto
Printable(const T & value)
{
  if constexpr (std::is_arithmetic_v<T>)
  {
    return +value;
  }
  else
  {
    return value;
  }
}

// Reads the file through the image file functions and through ITK's reader alone;
// expects the same image from both, and whether the project's voxel read took it.
template <typename TImage>
void
ExpectReadIsITKRead(const std::string & file, bool plain)
{
  SCOPED_TRACE(file + " as " + std::to_string(TImage::ImageDimension) + "-D of " +
               itk::ImageIOBase::GetComponentTypeAsString(
                 itk::ImageIOBase::MapPixelType<typename TImage::PixelType>::CType));
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(file);
  reader->Update();
  typename TImage::Pointer reference = reader->GetOutput();
  Quarn::KeepLeadingDirection(*reference, *reader->GetImageIO());
  Quarn::NiftiStorage storage;
  EXPECT_EQ(Quarn::PlainNiftiStorage(file, *reader->GetImageIO(), storage), plain);

  typename TImage::Pointer image;
  Quarn::LoadImage(image, file.c_str());
  ASSERT_TRUE(image.IsNotNull());
  EXPECT_EQ(image->GetLargestPossibleRegion(), reference->GetLargestPossibleRegion());
  EXPECT_EQ(image->GetBufferedRegion(), reference->GetLargestPossibleRegion());
  EXPECT_EQ(image->GetSpacing(), reference->GetSpacing());
  EXPECT_EQ(image->GetOrigin(), reference->GetOrigin());
  EXPECT_EQ(image->GetDirection(), reference->GetDirection());
  EXPECT_EQ(StringFields(image->GetMetaDataDictionary()), StringFields(reference->GetMetaDataDictionary()));
  const auto pixels = reference->GetLargestPossibleRegion().GetNumberOfPixels();
  ASSERT_EQ(image->GetPixelContainer()->Size(), pixels);
  // Bit for bit, so that NaN and -0 count too; the first difference is shown.
  const auto * got = image->GetBufferPointer();
  const auto * expected = reference->GetBufferPointer();
  for (std::size_t i = 0; i < pixels; ++i)
  {
    if (std::memcmp(got + i, expected + i, sizeof(*got)) != 0)
    {
      ADD_FAILURE() << "pixel " << i << " is " << std::setprecision(17) << Printable(got[i]) << ", ITK's reader gives "
                    << Printable(expected[i]);
      break;
    }
  }
}

using Check = std::function<void(const std::string &, bool)>;

template <typename TPixel, unsigned int VDimension = 3>
Check
As()
{
  return &ExpectReadIsITKRead<itk::Image<TPixel, VDimension>>;
}

// Each stored type read as itself.
const std::map<std::string, Check> kAsStored = {
  { "int8", As<signed char>() },       { "uint8", As<unsigned char>() },   { "int16", As<short>() },
  { "uint16", As<unsigned short>() },  { "int32", As<int>() },             { "uint32", As<unsigned int>() },
  { "int64", As<long>() },             { "uint64", As<unsigned long>() },  { "float32", As<float>() },
  { "float64", As<double>() },
};

std::string
WithoutAddresses(const std::string & text)
{
  return std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "ADDRESS");
}

class NiftiVoxels : public quarntest::InTempDir
{
protected:
  void
  SetUp() override
  {
    InTempDir::SetUp();
    const auto made = quarntest::RunPython(kFixturesScript, { m_Dir.Path(), quarntest::DataFile("real/anatomical.nii"),
                                                              quarntest::DataFile("real/functional.nii") });
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The fixture of that name in one of the forms.
  std::string
  Fixture(const std::string & form, const std::string & name) const
  {
    return m_Dir.File(form + name + (form.empty() ? ".nii" : ".nii.gz"));
  }
};

TEST_F(NiftiVoxels, EveryStoredTypeAndByteOrderReadsAsITKReadsIt)
{
  for (const std::string form : kForms)
  {
    for (const std::string type : kStoredTypes)
    {
      for (const std::string order : { "le", "be" })
      {
        for (const std::string scaling : { "", "_scaled" })
        {
          const std::string file = Fixture(form, type + "_" + order + scaling);
          As<float>()(file, true);
          As<double>()(file, true);
          if (scaling.empty())
          {
            kAsStored.at(type)(file, true);
          }
          if (scaling.empty() && type.compare(0, 5, "float") != 0)
          {
            As<unsigned char>()(file, true); // wrapped; a float out of range has no defined value
          }
        }
      }
    }
  }
}

TEST_F(NiftiVoxels, ScalingFieldsAreTakenAsITKTakesThem)
{
  for (const std::string form : kForms)
  {
    for (const std::string type : { "int16", "float32" })
    {
      for (const std::string scaling :
           { "nanslope", "nanslopeshift", "zeroslope", "identity", "shift", "infslope", "naninter", "negative" })
      {
        const std::string file = Fixture(form, type + "_" + scaling);
        As<float>()(file, true);
        kAsStored.at(type)(file, true);
      }
    }
  }
}

TEST_F(NiftiVoxels, LayoutsAndViewsReadAsITKReadsThem)
{
  const struct
  {
    std::string name;
    Check       check;
  } cases[] = {
    { "anatomical", As<float>() }, // big-endian int16
    { "anatomical", As<float, 2>() }, // its first slice
    { "anatomical", As<short>() },
    { "functional", As<float>() }, // 4-D int16: its first volume
    { "functional", As<float, 4>() },
    { "plane", As<float, 2>() },
    { "plane", As<float>() },
    { "series", As<float, 4>() },
    { "series", As<float>() },
    { "series", As<float, 2>() },
    { "series_scaled", As<float>() },
    { "fivedim", As<float>() },
    { "fivedim", As<float, 4>() },
    { "large_int16", As<float>() },
    { "large_int16", As<short>() },
    { "large_float32", As<float>() },
    { "large_float32", As<double>() },
    { "large_float64", As<float>() },
  };
  for (const std::string form : kForms)
  {
    for (const auto & c : cases)
    {
      c.check(Fixture(form, c.name), true);
    }
  }
}

TEST_F(NiftiVoxels, OtherFilesAreLeftToITKsReader)
{
  for (const std::string form : kForms)
  {
    As<float>()(Fixture(form, "halfoffset"), false);
    ExpectReadIsITKRead<itk::Image<itk::Vector<float, 3>, 3>>(Fixture(form, "vector"), false);
  }
}

TEST_F(NiftiVoxels, ReportsACutFileAsBefore)
{
  const std::string cut = m_Dir.File("cut.nii");
  std::filesystem::copy_file(quarntest::DataFile("real/anatomical.nii"), cut);
  // Cut inside the last layers, and inside the first.
  for (const std::uintmax_t size : { std::uintmax_t{ 60000 }, std::uintmax_t{ 1000 } })
  {
    SCOPED_TRACE(size);
    std::filesystem::resize_file(cut, size);
    itk::Image<float, 3>::Pointer image;
    std::string                   message;
    {
      const quarntest::CaptureStdStreams capture;
      Quarn::LoadImage(image, cut.c_str());
      message = WithoutAddresses(capture.Err());
    }
    EXPECT_TRUE(image.IsNull());
    EXPECT_EQ(std::regex_replace(message, std::regex("Line: [0-9]+"), "Line: LINE"),
              "Exception caught during reference file reading \n\n"
              "itk::ExceptionObject (ADDRESS)\n"
              "Location: \"unknown\" \n"
              "File: Utilities/quarnReadChecks\n"
              "Line: LINE\n"
              "Description: ITK ERROR: ImageFileReader(ADDRESS): The file is damaged: the file holds " +
                std::to_string(size) + " bytes, fewer than the 68002 bytes of its image data\n\n file " + cut + "\n");
  }
}

// The storage a reading child sends is what this process reads the file by: taken only
// when it is one an uncompressed file can have, its value size from its stored type.
TEST(NiftiStorage, FromAnotherProcessIsTakenOnlyWhenSound)
{
  using C = itk::IOComponentEnum;
  Quarn::NiftiStorage sound;
  sound.offset = 352;
  sound.stored = C::DOUBLE;
  sound.valueBytes = 1;
  sound.scaledIn = C::FLOAT;
  sound.slope = 2.0;
  sound.intercept = -1.0;
  struct Case
  {
    const char *                               what;
    std::function<void(Quarn::NiftiStorage &)> change;
    bool                                       taken;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case   cases[] = {
    { "as sent", [](Quarn::NiftiStorage &) {}, true },
    { "unscaled", [](Quarn::NiftiStorage & s) { s.scaledIn = C::UNKNOWNCOMPONENTTYPE; }, true },
    { "no stored type", [](Quarn::NiftiStorage & s) { s.stored = C::UNKNOWNCOMPONENTTYPE; }, false },
    { "a type NIfTI does not store", [](Quarn::NiftiStorage & s) { s.stored = C::LONG; }, false },
    { "scaled in integers", [](Quarn::NiftiStorage & s) { s.scaledIn = C::SHORT; }, false },
    { "inside the header", [](Quarn::NiftiStorage & s) { s.offset = 351; }, false },
    { "far beyond any file", [](Quarn::NiftiStorage & s) { s.offset = std::uint64_t{ 1 } << 50; }, false },
    { "slope not a number", [nan](Quarn::NiftiStorage & s) { s.slope = nan; }, false },
    { "infinite intercept", [inf](Quarn::NiftiStorage & s) { s.intercept = -inf; }, false },
    { "compressed", [](Quarn::NiftiStorage & s) { s.compressed = true; }, false },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.what);
    Quarn::NiftiStorage storage = sound;
    c.change(storage);
    EXPECT_EQ(Quarn::SoundNiftiStorage(storage), c.taken);
    if (c.taken)
    {
      EXPECT_EQ(storage.valueBytes, 8u);
    }
  }
}

TEST_F(NiftiVoxels, ReportsAFileCutAfterItsHeaderWasRead)
{
  // Cut in its second chunk of reading and in its last.
  for (const std::uintmax_t size : { std::uintmax_t{ 1500000 }, std::uintmax_t{ 5400000 } })
  {
    SCOPED_TRACE(size);
    const std::string file = m_Dir.File("large_float32.nii");
    auto              reader = itk::ImageFileReader<itk::Image<float, 3>>::New();
    reader->SetFileName(file);
    reader->UpdateOutputInformation();
    std::filesystem::resize_file(file, size);
    std::vector<float> pixels(160 * 128 * 67);
    EXPECT_EQ(Quarn::ReadNiftiVoxels(file, *reader->GetImageIO(), pixels.data(), pixels.size()),
              "its data ends before the image does");
  }
}

} // namespace

namespace
{
// The bytes as gzip members: one ending inside the header, then four across the data.
std::vector<std::string>
InMembers(const std::string & bytes)
{
  std::vector<std::string> members{ quarntest::Gzipped(bytes.substr(0, 200)) };
  const std::size_t        step = (bytes.size() - 200) / 4 + 1;
  for (std::size_t first = 200; first < bytes.size(); first += step)
  {
    members.push_back(quarntest::Gzipped(bytes.substr(first, step)));
  }
  return members;
}

std::string
Joined(const std::vector<std::string> & members)
{
  std::string joined;
  for (const auto & member : members)
  {
    joined += member;
  }
  return joined;
}

// A member's trailer: its data's CRC-32, then its length.
constexpr std::size_t kTrailerBytes = 8;

void
Flip(std::string & member, std::size_t at)
{
  member[at] = static_cast<char>(member[at] ^ 0x41);
}

template <typename TPixel>
std::string
ReadVoxels(const std::string & file, itk::ImageFileReader<itk::Image<float, 3>> & reader)
{
  std::vector<TPixel> pixels(reader.GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels());
  return Quarn::ReadNiftiVoxels(file, *reader.GetImageIO(), pixels.data(), pixels.size());
}
} // namespace

TEST_F(NiftiVoxels, ReportsADamagedCompressedStream)
{
  const std::string plain = quarntest::ReadFile(Fixture("", "large_float32"));
  const std::string file = m_Dir.File("damaged.nii.gz");
  using Spoil = std::function<void(std::vector<std::string> &)>;
  const char * const cut = "its data ends before the image does";
  const char * const bad = "its compressed data does not inflate";
  const struct
  {
    const char * label;
    Spoil        spoil;
    const char * reason;
  } cases[] = {
    { "the check sum of a member in the data", [](auto & m) { Flip(m[2], m[2].size() - kTrailerBytes); }, bad },
    { "the last member's check sum", [](auto & m) { Flip(m.back(), m.back().size() - kTrailerBytes); }, bad },
    { "a member's length", [](auto & m) { Flip(m[1], m[1].size() - 1); }, bad },
    { "its deflate data", [](auto & m) { Flip(m[3], m[3].size() / 2); }, bad },
    { "cut inside a member", [](auto & m) { m.resize(4), m[3].resize(m[3].size() / 2); }, cut },
    { "cut inside the last trailer's check sum", [](auto & m) { m.back().resize(m.back().size() - 6); },
      "the file's compressed data is incomplete" },
    { "whole members that end before the data", [](auto & m) { m.pop_back(); }, cut },
    { "a stream that ends at the data's offset",
      [&plain](auto & m) { m.resize(2), m[1] = quarntest::Gzipped(plain.substr(200, 152)); }, cut },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.label);
    // The header is read from the whole file, the data from the damaged one.
    quarntest::WriteFile(file, Joined(InMembers(plain)));
    auto reader = itk::ImageFileReader<itk::Image<float, 3>>::New();
    reader->SetFileName(file);
    reader->UpdateOutputInformation();
    auto members = InMembers(plain);
    c.spoil(members);
    quarntest::WriteFile(file, Joined(members));
    EXPECT_EQ(ReadVoxels<float>(file, *reader), c.reason); // inflated in place
    EXPECT_EQ(ReadVoxels<double>(file, *reader), c.reason); // through the chunk buffer
  }
}

TEST_F(NiftiVoxels, StreamsThatZlibsReaderTakesReadAsITKReadsThem)
{
  const std::string plain = Fixture("", "large_int16");
  // The project's own compressed output: many members, the first with an extra field.
  const std::string own = m_Dir.File("own.nii.gz");
  ASSERT_EQ(Quarn::CompressFileInParallel(plain, own), "");
  // A file named .nii.gz that is not compressed is read as it is.
  const std::string stored = m_Dir.File("stored.nii.gz");
  std::filesystem::copy_file(plain, stored);
  for (const auto & file : { own, stored })
  {
    As<float>()(file, true);
    As<short>()(file, true);
  }
}

TEST_F(NiftiVoxels, ProgramsReportADamagedCompressedStream)
{
  // One member, whose length the checks before the read find right in its trailer.
  std::string zipped = quarntest::Gzipped(quarntest::ReadFile(Fixture("", "large_float32")));
  Flip(zipped, zipped.size() - kTrailerBytes);
  const std::string input = m_Dir.File("badsum.nii.gz");
  quarntest::WriteFile(input, zipped);
  const std::string output = m_Dir.File("out.nii.gz");
  const std::vector<std::vector<std::string>> runs = {
    { QUARN_GRAINER_EXE, "-d", "3", "-i", input, "-n", "AdditiveGaussian", "-o", output },
    { QUARN_WARPLET_EXE, "3", "Exponential", input, output, "10" },
  };
  for (const auto & run : runs)
  {
    SCOPED_TRACE(run[0]);
    const auto r = quarntest::RunProgram(run[0], std::vector<std::string>(run.begin() + 1, run.end()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::regex_replace(WithoutAddresses(r.err), std::regex("Line: [0-9]+"), "Line: LINE"),
              "Exception caught during reference file reading \n\n"
              "itk::ExceptionObject (ADDRESS)\n"
              "Location: \"unknown\" \n"
              "File: Utilities/quarnReadChecks\n"
              "Line: LINE\n"
              "Description: ITK ERROR: ImageFileReader(ADDRESS): The file is damaged: its compressed data does not "
              "inflate\n\n file " +
                input + "\n");
    EXPECT_FALSE(quarntest::FileExists(output));
  }
}
