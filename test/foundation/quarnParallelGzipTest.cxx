#include "quarnParallelGzip.h"
#include "quarnWriteChecks.h"
#include "ReadWriteData.h"
#include "QuarnTestSupport.h"

#include "itkDefaultConvertPixelTraits.h"
#include "itkImageRegionIterator.h"
#include "itkMultiThreaderBase.h"
#include "itkVector.h"
#include "itk_zlib.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using quarntest::ReadFile;
using quarntest::RunPython;
using quarntest::TempDir;
using quarntest::WriteFile;

constexpr std::size_t Block = Quarn::GzipBlockBytes;

// Bytes like float voxels with noise: random low bytes, a few repeated high ones,
// so the compressor both matches and gives up; or text that repeats across blocks,
// so back-references reach into the block before.
std::string
MakeBytes(std::size_t count, bool text, unsigned int seed)
{
  std::mt19937 random(seed);
  std::string  bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i)
  {
    bytes[i] = text ? "voxel spacing origin direction "[(i * 7 + i / 4096) % 31]
                    : static_cast<char>(i % 4 >= 2 ? 0x44 + (i % 4) : random() & 0xff);
  }
  return bytes;
}

// Reads a whole gzip file with zlib's gzread, as ITK's NIfTI reader does.
std::string
GzRead(const std::string & fileName)
{
  std::string result;
  gzFile      file = gzopen(fileName.c_str(), "rb");
  if (file == nullptr)
  {
    ADD_FAILURE() << "gzopen failed";
    return result;
  }
  std::vector<char> buffer(1 << 16);
  int               got = 0;
  while ((got = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
  {
    result.append(buffer.data(), static_cast<std::size_t>(got));
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(gzclose(file), Z_OK);
  return result;
}

// For each pair of arguments, the uncompressed file and its compressed copy: Python's
// gzip gives the same bytes, and the first header's extra field holds the file's
// compressed and uncompressed lengths.
const char * const PythonSameBytes = R"(
import gzip, struct, sys
args = sys.argv[1:]
for plain, packed in zip(args[0::2], args[1::2]):
    raw, data = open(plain, 'rb').read(), open(packed, 'rb').read()
    assert gzip.decompress(data) == raw, packed + ': other bytes'
    assert data[3] & 4, packed + ': no extra field'
    xlen, sid, slen, whole, plainlen = struct.unpack('<H2sHQQ', data[10:32])
    assert (xlen, sid, slen) == (20, b'Qz', 16), packed + ': another extra field'
    assert (whole, plainlen) == (len(data), len(raw)), packed + ': other lengths'
print('same')
)";

// A file's bytes and why a check turns them down (empty: it takes them).
struct FileCase
{
  const char * label;
  std::string  data;
  std::string  reason;
};

struct ThreadCount
{
  explicit ThreadCount(unsigned int threads)
    : m_Previous(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads())
  {
    if (threads > 0)
    {
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    }
  }
  ~ThreadCount() { itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(m_Previous); }
  ThreadCount(const ThreadCount &) = delete;
  ThreadCount &
  operator=(const ThreadCount &) = delete;

  unsigned int m_Previous;
};
} // namespace

TEST(CompressFileInParallel, RoundTripsThroughZlibAndPython)
{
  struct Case
  {
    const char * label;
    std::size_t  bytes;
    bool         text;
    unsigned int threads; // 0: all the process may use
  };
  // One and two workers make the ring of blocks wrap around many times.
  const Case cases[] = {
    { "empty", 0, false, 0 },
    { "one byte", 1, false, 0 },
    { "one block less a byte", Block - 1, false, 0 },
    { "exactly one block", Block, false, 0 },
    { "one block and a byte", Block + 1, true, 0 },
    { "odd size, many blocks", 7 * Block + 4099, false, 0 },
    { "many blocks of text", 9 * Block, true, 0 },
    { "one worker", 5 * Block + 17, true, 1 },
    { "two workers", 11 * Block + 3, false, 2 },
  };
  TempDir                  dir;
  std::vector<std::string> pairs;
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.label);
    const ThreadCount threads(c.threads);
    const std::string plain = dir.File(std::to_string(pairs.size()) + ".raw");
    const std::string packed = plain + ".gz";
    const std::string bytes = MakeBytes(c.bytes, c.text, static_cast<unsigned>(c.bytes));
    WriteFile(plain, bytes);
    ASSERT_EQ(Quarn::CompressFileInParallel(plain, packed), "");
    EXPECT_EQ(GzRead(packed), bytes);
    EXPECT_EQ(Quarn::CheckGzipFile(packed, bytes.size()), "");
    // The first header gives the whole lengths, which the cheap check trusts.
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    ASSERT_TRUE(Quarn::RecordedGzipLengths(packed, compressed, uncompressed));
    EXPECT_EQ(compressed, ReadFile(packed).size());
    EXPECT_EQ(uncompressed, bytes.size());
    EXPECT_EQ(Quarn::CheckImageDataLength(packed, bytes.size(), false), "");
    pairs.push_back(plain);
    pairs.push_back(packed);
  }
  const auto r = RunPython(PythonSameBytes, pairs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "same\n");
}

TEST(CompressFileInParallel, IsAsSmallAsOneStreamAndReplacesTheTarget)
{
  TempDir           dir;
  const std::string bytes = MakeBytes(6 * Block + 5, false, 3) + MakeBytes(3 * Block, true, 4);
  WriteFile(dir.File("a.raw"), bytes);
  WriteFile(dir.File("a.raw.gz"), std::string(20 * Block, 'x'));
  ASSERT_EQ(Quarn::CompressFileInParallel(dir.File("a.raw"), dir.File("a.raw.gz")), "");
  const auto parallel = ReadFile(dir.File("a.raw.gz")).size();

  uLongf            bound = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<Bytef> whole(bound);
  ASSERT_EQ(compress2(whole.data(), &bound, reinterpret_cast<const Bytef *>(bytes.data()),
                      static_cast<uLong>(bytes.size()), 6),
            Z_OK);
  // Within a few per cent of one stream at zlib's default level, as ITK writes.
  EXPECT_LT(parallel, bound + bound / 40) << "one stream: " << bound;
  EXPECT_EQ(GzRead(dir.File("a.raw.gz")), bytes);
}

TEST(CompressFileInParallel, ReportsFailuresToReadAndWrite)
{
  TempDir dir;
  WriteFile(dir.File("a.raw"), MakeBytes(3 * Block, false, 5));
  EXPECT_EQ(Quarn::CompressFileInParallel(dir.File("missing.raw"), dir.File("a.gz")), std::strerror(ENOENT));
  EXPECT_EQ(Quarn::CompressFileInParallel(dir.File("a.raw"), dir.File("no/a.gz")), std::strerror(ENOENT));
  EXPECT_EQ(Quarn::CompressFileInParallel(dir.Path(), dir.File("b.gz")), std::strerror(EISDIR));
  EXPECT_EQ(Quarn::CompressFileInParallel(dir.File("a.raw"), dir.File("./a.raw")),
            "the source and the target are the same file");
  EXPECT_EQ(ReadFile(dir.File("a.raw")).size(), 3 * Block);

  // A full disk, as a file size limit in a child shows it with the size signal ignored.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    close(channel[0]);
    const rlimit limit{ 64 * 1024, 64 * 1024 };
    signal(SIGXFSZ, SIG_IGN);
    const std::string reason = setrlimit(RLIMIT_FSIZE, &limit) == 0
                                 ? Quarn::CompressFileInParallel(dir.File("a.raw"), dir.File("a.gz"))
                                 : std::string("setrlimit failed");
    const auto written = write(channel[1], reason.data(), reason.size());
    _exit(written == static_cast<ssize_t>(reason.size()) ? 0 : 2);
  }
  close(channel[1]);
  std::string reason;
  char        buffer[256];
  ssize_t     got = 0;
  while ((got = read(channel[0], buffer, sizeof(buffer))) > 0)
  {
    reason.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(reason, std::strerror(EFBIG));
  EXPECT_NE(Quarn::CheckGzipFile(dir.File("a.gz"), 3 * Block), "");
}

// The lengths a file records (our own field, the trailer) are believed only for a reader
// that fails a short stream itself; for the others the stream is inflated to its end, so
// made-up lengths cannot pass off a short stream.
TEST(CheckImageDataLength, TrustsTheRecordedLengthsOnlyWhenTheSizeMatches)
{
  TempDir           dir;
  const std::string bytes = MakeBytes(5 * Block + 77, false, 8);
  WriteFile(dir.File("a.raw"), bytes);
  ASSERT_EQ(Quarn::CompressFileInParallel(dir.File("a.raw"), dir.File("a.gz")), "");
  const std::string good = ReadFile(dir.File("a.gz"));
  ASSERT_GT(good.size(), 32u);

  const std::string incomplete = "the file's compressed data is incomplete";
  const auto        changed = [&good](std::size_t at, char value) {
    std::string copy = good;
    copy[at] = value;
    return copy;
  };
  // A plain stream of the first thousand bytes, padded, ending in the whole length as a
  // trailer would.
  gzFile plain = gzopen(dir.File("short.gz").c_str(), "wb");
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(gzwrite(plain, bytes.data(), 1000), 1000);
  ASSERT_EQ(gzclose(plain), Z_OK);
  std::string faked = ReadFile(dir.File("short.gz"));
  faked += std::string(good.size() - faked.size() - 4, '\0');
  for (int i = 0; i < 4; ++i)
  {
    faked += static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
  }
  struct Case
  {
    const char * label;
    std::string  data;
    std::string  believed;  // the reader fails a short stream itself
    std::string  inflated;  // otherwise
  };
  const Case cases[] = {
    { "whole", good, "", "" },
    { "cut short", good.substr(0, good.size() - 100), incomplete, incomplete },
    { "junk after it", good + "junk", incomplete, incomplete },
    // Recorded as one byte short: the field is believed, the data not inflated.
    { "recorded as shorter", changed(24, static_cast<char>(good[24] - 1)), incomplete, "" },
    // Another subfield: the length is found by inflating, as for any gzip file.
    { "another subfield, whole", changed(13, 'y'), "", "" },
    { "another subfield, cut", changed(13, 'y').substr(0, good.size() - 100), incomplete, incomplete },
    { "a short stream and a made-up trailer", faked, "", incomplete },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.label);
    WriteFile(dir.File("b.gz"), c.data);
    EXPECT_EQ(Quarn::CheckImageDataLength(dir.File("b.gz"), bytes.size(), false, true), c.believed);
    EXPECT_EQ(Quarn::CheckImageDataLength(dir.File("b.gz"), bytes.size(), false), c.inflated);
  }
}

TEST(CheckGzipFile, CatchesCutAndDamagedFiles)
{
  TempDir           dir;
  const std::string bytes = MakeBytes(4 * Block + 333, false, 6);
  WriteFile(dir.File("a.raw"), bytes);
  ASSERT_EQ(Quarn::CompressFileInParallel(dir.File("a.raw"), dir.File("a.gz")), "");
  const std::string good = ReadFile(dir.File("a.gz"));

  const std::string incomplete = "the file's compressed data is incomplete";
  const std::string damaged = "the file's compressed data is damaged";
  const auto        flipped = [&good](std::size_t at) {
    std::string copy = good;
    copy[at] = static_cast<char>(copy[at] ^ 0x10);
    return copy;
  };
  const FileCase cases[] = {
    { "empty file", "", incomplete },
    { "header only", good.substr(0, 10), incomplete },
    { "cut in half", good.substr(0, good.size() / 2), incomplete },
    { "cut at a block's end", good.substr(0, good.size() - 10), incomplete },
    { "trailer cut", good.substr(0, good.size() - 3), incomplete },
    { "one byte short", good.substr(0, good.size() - 1), incomplete },
    { "a byte changed in the data", flipped(good.size() / 3), damaged },
    { "the checksum changed", flipped(good.size() - 6), damaged },
    { "the length changed", flipped(good.size() - 2), damaged },
    { "not gzip", bytes.substr(0, 1000), damaged },
    { "junk after the member", good + "junk", damaged },
    { "a second member cut", good + good.substr(0, 100), incomplete },
    { "whole but another length", good,
      "the file's compressed data holds " + std::to_string(bytes.size()) + " bytes, not the " +
        std::to_string(bytes.size() - 1) + " expected" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.label);
    WriteFile(dir.File("b.gz"), c.data);
    EXPECT_EQ(Quarn::CheckGzipFile(dir.File("b.gz"), bytes.size() - (c.data == good ? 1 : 0)), c.reason);
  }
  EXPECT_EQ(Quarn::CheckGzipFile(dir.File("missing.gz"), 0), std::strerror(ENOENT));

  // Concatenated members are one gzip file of their summed length.
  WriteFile(dir.File("b.gz"), good + good);
  std::uint64_t length = 0;
  EXPECT_EQ(Quarn::InflatedGzipLength(dir.File("b.gz"), length), "");
  EXPECT_EQ(length, 2 * bytes.size());

  // As does a file zlib's gzip writer made, as ITK's writers use it.
  gzFile file = gzopen(dir.File("c.gz").c_str(), "wb6");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  ASSERT_EQ(gzclose(file), Z_OK);
  EXPECT_EQ(Quarn::CheckGzipFile(dir.File("c.gz"), bytes.size()), "");
}

namespace
{
template <typename TImage>
void
WriteNoisyImage(const std::string & fileName, const typename TImage::SizeType & size)
{
  auto image = TImage::New();
  image->SetRegions(size);
  typename TImage::SpacingType spacing;
  spacing.Fill(0.75);
  image->SetSpacing(spacing);
  image->Allocate();
  std::mt19937                    random(7);
  std::normal_distribution<float> noise(1000.0f, 30.0f);
  using Traits = itk::DefaultConvertPixelTraits<typename TImage::PixelType>;
  for (itk::ImageRegionIterator<TImage> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    typename TImage::PixelType pixel{};
    for (unsigned int c = 0; c < Traits::GetNumberOfComponents(); ++c)
    {
      Traits::SetNthComponent(c, pixel, noise(random));
    }
    it.Set(pixel);
  }
  Quarn::WriteImage<TImage>(image, fileName.c_str());
}

template <typename TImage>
void
ExpectSameImage(const std::string & plain, const std::string & packed)
{
  SCOPED_TRACE(packed);
  const auto a = quarntest::ReadImage<TImage>(plain);
  const auto b = quarntest::ReadImage<TImage>(packed);
  ASSERT_EQ(a->GetLargestPossibleRegion(), b->GetLargestPossibleRegion());
  EXPECT_EQ(a->GetSpacing(), b->GetSpacing());
  EXPECT_EQ(a->GetOrigin(), b->GetOrigin());
  EXPECT_EQ(a->GetDirection(), b->GetDirection());
  const auto bytes = a->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(typename TImage::PixelType);
  EXPECT_EQ(std::memcmp(a->GetBufferPointer(), b->GetBufferPointer(), bytes), 0);
}

// nibabel reads the compressed copy with the header and voxels of the uncompressed file.
const char * const NibabelSameImage = R"(
import sys, numpy as np, nibabel as nib
args = sys.argv[1:]
for plain, packed in zip(args[0::2], args[1::2]):
    a, b = nib.load(plain), nib.load(packed)
    assert a.shape == b.shape and a.get_data_dtype() == b.get_data_dtype(), packed
    assert np.array_equal(np.asanyarray(a.dataobj), np.asanyarray(b.dataobj)), packed + ': other voxels'
    assert np.array_equal(a.affine, b.affine), packed + ': other geometry'
print('same')
)";
} // namespace

TEST(CompressFileInParallel, ImagesReadBackByItkNibabelAndPython)
{
  using FloatImage = itk::Image<float, 3>;
  using FieldImage = itk::Image<itk::Vector<float, 3>, 3>;
  TempDir dir;
  // A few blocks each; the field also as a 4-D image of vectors.
  WriteNoisyImage<FloatImage>(dir.File("noisy.nii"), { { 96, 80, 70 } });
  WriteNoisyImage<FieldImage>(dir.File("field.nii"), { { 64, 60, 50 } });
  WriteNoisyImage<FloatImage>(dir.File("noisy.mgh"), { { 81, 77, 95 } });
  const std::vector<std::pair<std::string, std::string>> files = {
    { "noisy.nii", "noisy.nii.gz" }, { "field.nii", "field.nii.gz" }, { "noisy.mgh", "noisy.mgz" }
  };
  std::vector<std::string> pairs;
  for (const auto & f : files)
  {
    ASSERT_EQ(Quarn::CompressFileInParallel(dir.File(f.first), dir.File(f.second)), "") << f.second;
    ASSERT_GT(ReadFile(dir.File(f.first)).size(), 2 * Block);
    pairs.push_back(dir.File(f.first));
    pairs.push_back(dir.File(f.second));
  }
  ExpectSameImage<FloatImage>(dir.File("noisy.nii"), dir.File("noisy.nii.gz"));
  ExpectSameImage<FieldImage>(dir.File("field.nii"), dir.File("field.nii.gz"));
  ExpectSameImage<FloatImage>(dir.File("noisy.mgh"), dir.File("noisy.mgz"));

  for (const char * script : { NibabelSameImage, PythonSameBytes })
  {
    const auto r = RunPython(script, pairs);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "same\n");
  }
}
