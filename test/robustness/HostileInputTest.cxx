// Small crafted files that once passed off garbage, hung, over-read or ate memory, or
// that a reader would read with made-up or wrong values:
// each must end both programs with status 1, the read failure report naming the
// file and its fault, and no output.
#include "QuarnCraftedFiles.h"
#include "QuarnTestSupport.h"
#include "quarnImageIORegistration.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkRGBPixel.h"
#include "itkSymmetricSecondRankTensor.h"
#include "itkVector.h"
#include "itk_zlib.h"
#include "gtest/gtest.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace quarntest;

// Generous for the sanitizer build; only a hang comes near it.
constexpr double kTimeoutSeconds = 60.0;

// One crafted input and the failure it must cause. Cases() fills these by position, so a new field
// belongs at the end with a default, or the trailing flags of the existing entries shift.
// HostileInput runs the programs on the file and compares their error text with reason.
struct HostileCase
{
  // Becomes the last part of the googletest name, so it must be unique and hold letters, digits
  // and underscores only. The test body also compares it to skip ReaderExhaustsMemory in
  // AddressSanitizer builds, so renaming that entry needs both places changed.
  std::string                                     id;
  // Relative to the test's temporary directory; make must create a file of exactly this name
  // there. It also ends the expected message, as "file DIR/<input>".
  std::string                                     input;     // the file the programs are given
  unsigned int                                    dimension; // for the -d option and Warplet
  std::function<void(const TempDir &)>            make;      // writes the input and what it names
  std::string                                     reason;    // after "ITK ERROR: <class>(ADDR): "
  // Adds a third run, Grainer without -d, which must end with the same text as the two runs that
  // are told the dimension.
  bool refusedUnopened = false; // refused before any reader opens it, also where Grainer infers the dimension
  // Each run is then started through /usr/bin/env with LD_PRELOAD set. The cases using it write a
  // whole, plain NIfTI file, so the fault comes from the preloaded library and not from the bytes.
  bool throughShim = false;     // read with the reader fault shim preloaded
  // Adds the same third run as refusedUnopened; the separate flag marks files that do get opened,
  // such as the two-byte JPEG of JpegStartOnly, where the library itself crashes.
  bool inferredToo = false;     // fails the same where Grainer infers the dimension
};

// Makes a named pipe with no writer. Opening one for reading in the ordinary way blocks until a
// writer comes, so a program that opened it would hang until the test's timeout. The ASSERT
// returns from this function only, not from the calling lambda.
void
Fifo(const std::string & path)
{
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

// Builds a MetaImage text header. NDims is counted from the words of dims, so "4 4 3" gives 3 and
// the two cannot disagree. Each line in extra must bring its own line end. ElementDataFile comes
// last because it closes a MetaImage header: after LOCAL the voxels follow directly, after LIST
// the file names do.
std::string
MetaHeader(const std::string & dims, const std::string & type, const std::string & extra, const std::string & data)
{
  std::string size;
  std::istringstream words(dims);
  int                n = 0;
  for (std::string word; words >> word;)
  {
    ++n;
  }
  return "ObjectType = Image\nNDims = " + std::to_string(n) + "\nDimSize = " + dims + "\nElementType = " + type +
         "\n" + extra + "ElementDataFile = " + data + "\n";
}

/** A 4 x 3 (x 2) image of the pixel type written by its format's own writer, with the
 * given number of its last bytes cut off. */
template <typename TPixel, unsigned int VDimension>
std::function<void(const TempDir &)>
WrittenThenCut(const std::string & name, std::size_t dropped)
{
  // The captures are copies because the function runs much later, when the test calls make, long
  // after the arguments of this call are gone.
  return [name, dropped](const TempDir & dir) {
    itk::Size<VDimension> size;
    // Fills all axes with 2 first and then sets the first two, so the same code gives 4 x 3 in two
    // dimensions and 4 x 3 x 2 in three, without touching an index that a 2-D size lacks.
    size.Fill(2);
    size[0] = 4;
    size[1] = 3;
    WriteImageOf<TPixel, VDimension>(dir.File(name), size, [](itk::SizeValueType) { return TPixel(7); });
    const std::string bytes = ReadFile(dir.File(name));
    // dropped must not exceed the file's length, or the unsigned subtraction wraps and substr
    // keeps everything. For example the float GIPL file of 352 bytes with 20 dropped leaves 332,
    // the two numbers the GiplCut case expects in its message.
    WriteFile(dir.File(name), bytes.substr(0, bytes.size() - dropped));
  };
}

/** A small JPEG written by ITK's writer, its frame header then made to declare side x side. */
std::string
JpegDeclaring(unsigned int side)
{
  // A directory of its own, since this runs while the case table is built, before any test has
  // made one. Only the bytes are returned, so nothing later depends on the directory.
  const TempDir dir;
  WriteImageOf<unsigned char, 2>(dir.File("small.jpg"), itk::Size<2>{ { 16, 16 } },
                                 [](itk::SizeValueType at) { return static_cast<unsigned char>(at * 7); });
  std::string bytes = ReadFile(dir.File("small.jpg"));
  // ITK's writer writes progressive JPEG.
  const auto frame = bytes.find("\xff\xc2");
  // A function that returns a string cannot use the ASSERT macros, which return nothing, so the
  // failure is recorded and the unchanged bytes go back. Patching at npos + 5 would wrap round to
  // the start of the file.
  if (frame == std::string::npos)
  {
    ADD_FAILURE() << "no progressive frame header";
    return bytes;
  }
  // Behind the two marker bytes come two of segment length and one of sample precision, so the
  // height is at +5 and the width at +7, both two bytes, big-endian. side must therefore fit 16
  // bits. The scan data still describes 16 x 16 pixels, which is what makes the declared size
  // impossible.
  SetBytes(bytes, frame + 5, side, 2, true);
  SetBytes(bytes, frame + 7, side, 2, true);
  return bytes;
}

/** A PNG file of side x side 8-bit grey values whose one image data chunk holds the
 * first ten rows only; idatBytes is that chunk's length. */
std::string
PngOfTenRows(unsigned int side, std::size_t & idatBytes)
{
  // Makes one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
  // CRC covers type and data, hence body. With a wrong CRC a reader could refuse the chunk for
  // that, and the case would no longer test what it is meant to.
  const auto chunk = [](const std::string & type, const std::string & data) {
    std::string out;
    PutBytes(out, data.size(), 4, true);
    const std::string body = type + data;
    out += body;
    PutBytes(out, crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size())), 4, true);
    return out;
  };
  std::string header;
  PutBytes(header, side, 4, true);
  PutBytes(header, side, 4, true);
  // The explicit length is needed here and in the other binary literals: built from a plain C
  // string, the std::string would stop at the first zero byte.
  header += std::string("\x08\x00\x00\x00\x00", 5);
  // Each PNG row carries one filter byte before its pixels, hence side + 1. For side 40000 that is
  // 10 x 40001 = 400010 bytes of zeros, where the whole image would take 40000 x 40001 =
  // 1600040000, the number the PngDataBeyondDeflate case expects.
  const std::string rows(10 * (std::size_t{ side } + 1), '\0');
  // compressBound gives the largest size the result can have. compress then overwrites packedBytes
  // with the real size, and the resize below must follow, or the chunk would end in unused zeros.
  std::string       packed(compressBound(static_cast<uLong>(rows.size())), '\0');
  uLongf            packedBytes = static_cast<uLongf>(packed.size());
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(&packed[0]), &packedBytes, reinterpret_cast<const Bytef *>(rows.data()),
                     static_cast<uLong>(rows.size())),
            Z_OK);
  packed.resize(packedBytes);
  // Handed back because the expected failure message quotes this length, and it depends on how
  // well zlib packs the rows.
  idatBytes = packed.size();
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

/** A 64 x 64 JPEG written by ITK's writer (progressive), its first scan cut in half and
 * the end-of-image marker put after it. */
std::string
JpegCutInItsFirstScan()
{
  // Multiplying the index by 37 modulo 251 gives neighbouring pixels different values, so the
  // first scan has enough data in it for half of it to be a real loss.
  const TempDir dir;
  WriteImageOf<unsigned char, 2>(dir.File("whole.jpg"), itk::Size<2>{ { 64, 64 } },
                                 [](itk::SizeValueType at) { return static_cast<unsigned char>((at * 37) % 251); });
  const std::string bytes = ReadFile(dir.File("whole.jpg"));
  // The first start-of-scan marker. A progressive file has several scans; cutting within the first
  // one also drops all the later ones.
  const auto        scan = bytes.find("\xff\xda");
  // The two bytes after the marker give the scan header's length, high byte first, and count
  // themselves, so the coded data starts at scan + 2 + length. The casts matter where char is
  // signed: a byte of 0x80 or more would otherwise widen to a negative number and spoil the sum.
  const auto        data = scan + 2 + ((static_cast<unsigned char>(bytes[scan + 2]) << 8) | static_cast<unsigned char>(bytes[scan + 3]));
  // The next 0xff byte bounds the stretch that is cut. The check below catches a search that found
  // nothing, since npos is not less than the size.
  const auto        next = bytes.find('\xff', data);
  EXPECT_LT(next, bytes.size());
  // Keeps everything up to the middle of that stretch: with data at 600 and next at 800, 700 bytes
  // stay. The end-of-image marker is then put on, so a check that looks only for that marker at
  // the end would accept the file.
  return bytes.substr(0, data + (next - data) / 2) + "\xff\xd9";
}

/** An arithmetic-coded JPEG of side x side grey values whose scan holds nothing. */
std::string
ArithmeticJpegWithoutData(unsigned int side)
{
  // Put together by hand, since none of the writers used here is asked for arithmetic coding. The
  // segment lengths count their own two bytes: 0x43 is 67, that is 2 + 1 + the 64 table entries
  // added next.
  std::string out("\xff\xd8\xff\xdb\x00\x43\x00", 7);
  out += std::string(64, '\x01');
  out += std::string("\xff\xc9\x00\x0b\x08", 5);
  // Height and width, two bytes each, so side is limited to 65535. They are equal here, so their
  // order does not show.
  PutBytes(out, side, 2, true);
  PutBytes(out, side, 2, true);
  out += std::string("\x01\x01\x11\x00", 4);
  // The scan header followed at once by the end-of-image marker, 12 bytes in all. That is the
  // count in the message of JpegArithmeticWithoutData, which measures from the scan marker to the
  // end of the file.
  out += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\xff\xd9", 12);
  return out;
}

/** A bottom-up 8-bit BMP of width x height grey values whose pixels are the run-length
 * codes given (RLE8). */
std::string
BmpRle8(unsigned int width, unsigned int height, const std::string & codes)
{
  // 256 entries of four bytes, three equal colour values and a zero, so that index i is shown as
  // grey i. The table takes 1024 bytes.
  std::string palette;
  for (unsigned int i = 0; i < 256; ++i)
  {
    palette += std::string(3, static_cast<char>(i)) + std::string(1, '\0');
  }
  // Where the run-length codes begin: 14 bytes of file header, 40 of image header and the 1024 of
  // the palette make 1078.
  const std::size_t offset = 14 + 40 + palette.size();
  std::string       out("BM");
  // The rest of the file header and the start of the image header, little-endian: file size, a
  // reserved zero, the offset of the codes, the image header's own size, width and height. A
  // positive height means the first row of codes is the bottom row of the image.
  for (const std::uint64_t value : { std::uint64_t{ offset + codes.size() }, std::uint64_t{ 0 }, std::uint64_t{ offset },
                                     std::uint64_t{ 40 }, std::uint64_t{ width }, std::uint64_t{ height } })
  {
    PutBytes(out, value, 4, false);
  }
  PutBytes(out, 1, 2, false);
  PutBytes(out, 8, 2, false);
  // The leading 1 selects RLE8 compression, and the second value is the length of the codes. It
  // gives the true length, so what is wrong in a hostile file is where the codes stop and not a
  // size that disagrees with the file.
  for (const std::uint64_t value : { std::uint64_t{ 1 }, std::uint64_t{ codes.size() }, std::uint64_t{ 2835 },
                                     std::uint64_t{ 2835 }, std::uint64_t{ 256 }, std::uint64_t{ 0 } })
  {
    PutBytes(out, value, 4, false);
  }
  return out + palette + codes;
}

/** RLE8 codes of one 20-pixel row: two runs and five pixels stored as they are. */
std::string
Rle8Row(unsigned int row)
{
  // A run of 10 pixels of value row * 10, a run of 5 pixels of 200, then five literal pixels 1 to
  // 5: 10 + 5 + 5 = 20. The last zero pads the odd number of literals to an even count, as RLE8
  // requires. No end-of-line code is added, so callers choose how a row ends.
  return std::string("\x0a", 1) + static_cast<char>(row * 10) + std::string("\x05\xc8\x00\x05\x01\x02\x03\x04\x05\x00", 10);
}

/** The bytes as one zlib stream, as MetaImage keeps compressed data. */
std::string
ZlibStream(const std::string & bytes)
{
  // The buffer starts at the worst-case size and is cut to what compress really wrote; left
  // longer, the slice files would carry zeros after the stream.
  std::string packed(compressBound(static_cast<uLong>(bytes.size())), '\0');
  uLongf      packedBytes = static_cast<uLongf>(packed.size());
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(&packed[0]), &packedBytes, reinterpret_cast<const Bytef *>(bytes.data()),
                     static_cast<uLong>(bytes.size())),
            Z_OK);
  packed.resize(packedBytes);
  return packed;
}

/** A compressed MetaImage of 64 x 64 x 4 bytes whose slices are in files of their own,
 * the last inflating to lastBytes. */
std::function<void(const TempDir &)>
MetaCompressedSlices(unsigned int lastBytes)
{
  // Serves both sides of the check: with 10 the last slice is too short and the read must fail,
  // with 4096 every slice is whole and CompressedMetaImageSlicesRead expects success.
  return [lastBytes](const TempDir & dir) {
    for (unsigned int k = 0; k < 4; ++k)
    {
      // A slice is 64 x 64 = 4096 one-byte voxels. Files s0.z to s2.z inflate to exactly that, and
      // only s3.z follows lastBytes, so a check that looks at the first file alone would miss the
      // short one.
      WriteFile(dir.File("s" + std::to_string(k) + ".z"), ZlibStream(std::string(k < 3 ? 4096 : lastBytes, '\x32')));
    }
    // The names follow LIST one to a line, and MetaHeader adds the line end after the last. That
    // end is needed: the MetaListLastNameUnended case shows that a last name without one is
    // refused.
    WriteFile(dir.File("slices.mhd"), MetaHeader("64 64 4", "MET_UCHAR", "CompressedData = True\n", "LIST\ns0.z\ns1.z\ns2.z\ns3.z"));
  };
}

/** A JPEG 2000 codestream of side x side grey values in tiles of tile x tile, of which
 * only the first is there (with empty packets). */
std::string
Jpeg2000FirstTileOnly(unsigned int side, unsigned int tile)
{
  std::string out("\xff\x4f\xff\x51", 4);
  // The segment's length, which counts itself: 2 for this field, 2 for the next, 8 x 4 for the
  // sizes, 2 for the number of components and 3 for the one component make 41. Adding a component
  // would mean changing it.
  PutBytes(out, 41, 2, true);
  PutBytes(out, 0, 2, true);
  // Pairs of x and y, in the order the codestream fixes: image size, image offset, tile size, tile
  // offset. With side 512 and tile 64 the grid is 8 x 8, so the file ought to hold 64 tiles.
  for (const std::uint64_t value : { std::uint64_t{ side }, std::uint64_t{ side }, std::uint64_t{ 0 }, std::uint64_t{ 0 },
                                     std::uint64_t{ tile }, std::uint64_t{ tile }, std::uint64_t{ 0 }, std::uint64_t{ 0 } })
  {
    PutBytes(out, value, 4, true);
  }
  PutBytes(out, 1, 2, true);
  out += std::string("\x07\x01\x01", 3);
  // Coding style: one layer, no wavelet levels; quantisation: none.
  out += std::string("\xff\x52\x00\x0c\x00\x00\x00\x01\x00\x00\x04\x04\x00\x01", 14);
  out += std::string("\xff\x5c\x00\x04\x40\x48", 6);
  // The one tile part there is, of tile 0. Its length field of 0x0f counts from its own marker and
  // matches these 15 bytes, so the tile is complete in itself and the sole fault is that the other
  // tiles never follow.
  out += std::string("\xff\x90\x00\x0a\x00\x00\x00\x00\x00\x0f\x00\x01\xff\x93\x00", 15);
  return out + "\xff\xd9";
}

/** A legacy VTK header of 4 x 3 x 2 unsigned bytes, stored or written out. */
std::string
VtkHeader(const char * storage)
{
  // The header ends in a line end, so callers append the values directly: raw bytes after
  // "BINARY", numbers as text after "ASCII". POINT_DATA 24 is 4 x 3 x 2, the count the two Vtk
  // cases fall short of.
  return std::string("# vtk DataFile Version 3.0\ncut\n") + storage +
         "\nDATASET STRUCTURED_POINTS\nDIMENSIONS 4 3 2\nSPACING 1 1 1\nORIGIN 0 0 0\nPOINT_DATA 24\n"
         "SCALARS s unsigned_char 1\nLOOKUP_TABLE default\n";
}

/** The bytes as one gzip member whose trailer claims they were claimed bytes long. */
std::string
GzipClaiming(const std::string & bytes, std::uint32_t claimed)
{
  // The braces zero the struct, and zlib needs that: null allocator fields make it use its own
  // allocation functions.
  z_stream stream{};
  // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer in
  // place of its own wrapper.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Asked after deflateInit2 so that the bound includes the gzip wrapper. With that much room one
  // deflate call with Z_FINISH completes the stream, which the check for Z_STREAM_END relies on.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  // zlib declares its input pointer without const but does not write through it, hence the cast.
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // A gzip member ends in the length of its uncompressed data, four bytes, little-endian. Only
  // that field is overwritten; the compressed data and the CRC before it stay correct.
  SetBytes(out, out.size() - 4, claimed, 4, false);
  return out;
}

/** The header of a NIfTI pair ("ni1") or, without the magic, an Analyze header, whose
 * data starts at the start of the .img file. */
std::string
PairHeader(bool nifti)
{
  // Keeps the first 348 bytes, the header proper, and drops what a single-file NIfTI has between
  // header and voxels. The image is 8 x 16 x 16 one-byte voxels, so the .img file must hold 2048
  // bytes, and the offset of 0 says they begin at its first byte.
  std::string header = NiftiFile(NiftiHeader{ { 3, 8, 16, 16 }, 2, 8, 0.0f, {} }, 0).substr(0, 348);
  // The magic fills the last four of the 348 bytes. For Analyze they are zeroed and not just left
  // alone, since NiftiFile supplies a header with a magic of its own.
  header.replace(344, 4, nifti ? std::string("ni1\0", 4) : std::string(4, '\0'));
  return header;
}

// Writes a 4 x 3 x 2 image with the value in every pixel through ITK's writer, which picks the
// format by the extension of path. TPixel also fixes the pixel type stored, so a vector, tensor or
// colour pixel gives a file of several components. Update throws when the write fails, which fails
// the test.
template <typename TPixel>
void
WriteFilled(const std::string & path, const TPixel & value)
{
  using ImageType = itk::Image<TPixel, 3>;
  auto image = ImageType::New();
  image->SetRegions(typename ImageType::SizeType{ { 4, 3, 2 } });
  image->Allocate();
  image->FillBuffer(value);
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

/** Replaces the dataset of an HDF5 file (written by ITK's writer or a real MINC 2 file)
 * with one of its shape, type and attributes in chunks of its first axis, none of them
 * stored, or the first one only. */
std::function<void(const TempDir &)>
Hdf5Unstored(const std::string & name, const std::string & source, const std::string & dataset, bool firstChunk)
{
  // Copies its arguments, since the function runs after Cases() has returned.
  return [=](const TempDir & dir) {
    const std::string path = dir.File(name);
    // An empty source means the file is made here by ITK's writer, otherwise the given file is
    // copied. Working on the copy matters, because the script below opens it for changing and the
    // test data must stay as it is.
    if (source.empty())
    {
      WriteFilled<float>(path, 7.0f);
    }
    else
    {
      fs::copy_file(source, path);
    }
    // The script reads shape, type, attributes and values before it deletes the old dataset,
    // because they go with it. The new one is chunked, since HDF5 allocates a chunk when something
    // is written to it and answers a read of an unwritten chunk with the fill value. With 'first'
    // one slice along the first axis is written, so that chunk alone is stored.
    const auto r = RunPython("import sys, h5py\n"
                             "path, name, first = sys.argv[1], sys.argv[2], sys.argv[3] == 'first'\n"
                             "with h5py.File(path, 'r+') as f:\n"
                             "    old = f[name]\n"
                             "    attrs, shape, dtype, data = dict(old.attrs), old.shape, old.dtype, old[...]\n"
                             "    del f[name]\n"
                             "    new = f.create_dataset(name, shape=shape, dtype=dtype, chunks=(1,) + shape[1:])\n"
                             "    for key, value in attrs.items():\n"
                             "        new.attrs[key] = value\n"
                             "    if first:\n"
                             "        new[:1] = data[:1]\n",
                             { path, dataset, firstChunk ? "first" : "none" });
    ASSERT_EQ(r.status, 0) << r.err;
  };
}

// Builds the whole table once, when googletest registers the tests. Files whose length appears in
// the expected message are made up front, so that message and file come from the same bytes. The
// make functions own copies of what they need, since they run after this function has returned.
std::vector<HostileCase>
Cases()
{
  // Puts off making the bytes until the test runs, for inputs that read a data file first. The
  // returned lambda copies both arguments, so it may outlive this function.
  const auto file = [](const std::string & name, std::function<std::string(const TempDir &)> bytes) {
    return [name, bytes](const TempDir & dir) { WriteFile(dir.File(name), bytes(dir)); };
  };
  // A 16 x 16 picture that declares 40000 x 40000. In blocks of 8 x 8 that is 5000 x 5000 =
  // 25000000, the figure the JpegFrameBeyondItsData case expects.
  const std::string bigJpeg = JpegDeclaring(40000);
  const std::string cutJpeg = JpegCutInItsFirstScan();
  // The same JPEG inside a DICOM file that declares the same size. The expected message counts the
  // bytes after the pixel data element's 12-byte header: 4 of tag, 2 of value type, 2 reserved and
  // 4 of length.
  const std::string bigDicom = EncapsulatedDicomFile("1.2.840.10008.1.2.4.50", 40000, 40000, 1, bigJpeg);
  // Filled in by the PngOfTenRows call below, which must come before the table is built, since the
  // expected message there quotes it. Deflate shrinks data about 1032 times at most, so the full
  // 1600040000 bytes would need over 1.5 million; ten packed rows are far fewer.
  std::size_t       bigPngData = 0;
  const std::string bigPng = PngOfTenRows(40000, bigPngData);
  // For inputs whose bytes are known now. Holding file by reference is fine because fixed is used
  // within this function only; the function it returns holds its own copies of the name and the
  // bytes.
  const auto fixed = [&file](const std::string & name, const std::string & bytes) {
    return file(name, [bytes](const TempDir &) { return bytes; });
  };
  // One page more than 65535, the largest number a 16-bit page counter can hold.
  std::vector<TiffPage> manyPages(65536, TiffPage{ 1, 1, 1, 8, 0, false });
  // The default header describes 2048 bytes of voxels starting at byte 352, hence the 2400 in the
  // expected messages. With bitpix 0 a size worked out from bitpix would be 0 and any file would
  // seem long enough; the message shows that the size has to come from the data type.
  NiftiHeader           noBitpix;
  noBitpix.bitpix = 0;
  // A size computed from a negative bitpix would be negative, or huge once unsigned. The expected
  // message is again the 2400 bytes that the data type gives.
  NiftiHeader negativeBitpix;
  negativeBitpix.bitpix = -8;
  // The data type asks for four bytes a voxel: 352 + 2048 x 4 = 8544 bytes, against the 2400 the
  // file holds. Going by bitpix the file would look complete.
  NiftiHeader falseBitpix; // float voxels that bitpix calls bytes
  falseBitpix.datatype = 16;
  // A fourth axis of length 0 would make the product of the axes 0. The expected size is still
  // 2400 bytes, so the empty axis has to count as one.
  NiftiHeader emptyFourth;
  emptyFourth.dim = { 4, 8, 16, 16, 0 };
  // NaN compares false with every number, so a check of the form "offset less than 352" would let
  // it pass. It needs a test of its own and has its own message.
  NiftiHeader nanOffset;
  nanOffset.voxOffset = std::nanf("");
  // 512 x 512 x 512 voxels of four bytes are 512 MiB, or 536870912 bytes. The case that uses it
  // has GzipClaiming write that number plus 352 into the trailer, so the claimed length agrees
  // with the header and only the compressed data gives the file away.
  NiftiHeader huge;
  huge.dim = { 3, 512, 512, 512 };
  huge.datatype = 16;
  huge.bitpix = 32;
  NiftiHeader nanSform; // vnl aborts on it
  nanSform.sform = { std::nanf(""), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0 };

  return {
    // MetaImage inputs the reader cannot fill.
    { "MetaDataFileIsADirectory", "d.mhd", 2,
      [](const TempDir & dir) {
        // The header is in order and the name it gives exists, so a check for existence alone
        // would pass.
        fs::create_directory(dir.File("data"));
        WriteFile(dir.File("d.mhd"), MetaHeader("4 4", "MET_UCHAR", "", "data"));
      },
      "The file cannot be read: its data file DIR/data is a directory, not a regular file", true },
    { "MetaNoChannels", "c.mha", 2,
      fixed("c.mha", MetaHeader("4 4", "MET_UCHAR", "ElementNumberOfChannels = 0\n", "LOCAL") + std::string(16, 'x')),
      "The file cannot be read: its header declares pixels of no components" },
    { "MetaPatternFilesMissing", "p.mhd", 3, fixed("p.mhd", MetaHeader("4 4 3", "MET_UCHAR", "", "s%02d.raw 1 3 1")),
      "The file cannot be read: its data file DIR/s01.raw does not exist", true },
    { "MetaListFilesMissing", "l.mhd", 3,
      fixed("l.mhd", MetaHeader("4 4 2", "MET_UCHAR", "", "LIST 2D") + "one.raw\ntwo.raw\n"),
      "The file cannot be read: its data file DIR/one.raw does not exist", true },
    { "MetaPatternAsFormat", "f.mhd", 3, fixed("f.mhd", MetaHeader("4 4 3", "MET_UCHAR", "", "s%s%n 1 3 1")),
      "The file cannot be read: its data file pattern \"s%s%n 1 3 1\" is not a name with one number and a first, "
      "last and step value", true },
    { "MetaCompressedGarbage", "z.mha", 2,
      fixed("z.mha", MetaHeader("4 4", "MET_UCHAR", "CompressedData = True\nCompressedDataSize = 40\n", "LOCAL") +
                       std::string(40, '\x5a')),
      "The file is damaged: its compressed data inflates to 0 bytes, fewer than the 16 bytes its header gives" },
    { "MetaCompressedShort", "zs.mha", 2,
      [](const TempDir & dir) {
        // The stream itself is sound and CompressedDataSize gives its true length. It inflates to
        // 10 bytes where 4 x 4 voxels need 16, so the shortage shows only once the data is
        // inflated.
        const std::string ten(10, '\x07');
        uLongf            size = compressBound(ten.size());
        std::string       z(size, '\0');
        compress(reinterpret_cast<Bytef *>(&z[0]), &size, reinterpret_cast<const Bytef *>(ten.data()), ten.size());
        z.resize(size);
        WriteFile(dir.File("zs.mha"), MetaHeader("4 4", "MET_UCHAR", "CompressedData = True\nCompressedDataSize = " + std::to_string(size) + "\n", "LOCAL") + z);
      },
      "The file is damaged: its compressed data inflates to 10 bytes, fewer than the 16 bytes its header gives" },
    { "MetaLongLongShort", "q.mha", 2,
      fixed("q.mha", MetaHeader("4 4", "MET_LONG_LONG", "", "LOCAL") + std::string(20, '\0')),
      "The file is damaged: its data holds 20 bytes, fewer than the 128 bytes its header gives" },
    // NIfTI headers whose bitpix, dimensions or offset disagree with the data.
    { "NiftiBitpixZero", "b0.nii", 3, fixed("b0.nii", NiftiFile(noBitpix, 100)),
      "The file is damaged: the file holds 452 bytes, fewer than the 2400 bytes of its image data" },
    { "NiftiBitpixNegative", "bn.nii", 3, fixed("bn.nii", NiftiFile(negativeBitpix, 100)),
      "The file is damaged: the file holds 452 bytes, fewer than the 2400 bytes of its image data" },
    { "NiftiBitpixFalse", "bf.nii", 3, fixed("bf.nii", NiftiFile(falseBitpix, 2048)),
      "The file is damaged: the file holds 2400 bytes, fewer than the 8544 bytes of its image data" },
    { "NiftiEmptyFourthAxis", "e4.nii", 3, fixed("e4.nii", NiftiFile(emptyFourth, 100)),
      "The file is damaged: the file holds 452 bytes, fewer than the 2400 bytes of its image data" },
    { "NiftiOffsetNaN", "no.nii", 3, fixed("no.nii", NiftiFile(nanOffset, 100)),
      "The file is damaged: its header gives no valid offset of its data" },
    // The NIfTI library would read the voxels of p.img in place of p.img.gz's.
    { "NiftiPairBesideUncompressedData", "p.hdr.gz", 3,
      [](const TempDir & dir) {
        // Both data files have the right length of 2048 bytes, with different values. The pair
        // would be in order without p.img; it is the presence of that file beside p.img.gz that
        // must be refused.
        WriteFile(dir.File("p.hdr.gz"), Gzipped(PairHeader(true)));
        WriteFile(dir.File("p.img.gz"), Gzipped(std::string(2048, '\1')));
        WriteFile(dir.File("p.img"), std::string(2048, '\2'));
      },
      "The file cannot be read: the NIfTI library would take its voxels from the file DIR/p.img beside it" },
    // 512 MiB declared in a file of a hundred bytes whose trailer claims them.
    { "NiftiGzipBeyondDeflate", "big.nii.gz", 3, fixed("big.nii.gz", GzipClaiming(NiftiFile(huge, 1u << 16), 352u + (512u << 20))),
      "The file is damaged: the file's compressed data is incomplete" },
    // Compressed data far too short for the image declared, which the readers would fill
    // a buffer of the image's size for before they fail, or pass off.
    { "JpegFrameBeyondItsData", "big.jpg", 2, fixed("big.jpg", bigJpeg),
      "The file is damaged: its compressed data holds " + std::to_string(bigJpeg.size() - bigJpeg.find("\xff\xda")) +
        " bytes, too few for the 25000000 blocks of 8 x 8 values its header gives" },
    { "DicomJpegBeyondItsData", "big.dcm", 2, fixed("big.dcm", bigDicom),
      "The file is damaged: its compressed pixel data holds " +
        std::to_string(bigDicom.size() - bigDicom.find(std::string("\xe0\x7f\x10\x00OB", 6)) - 12) +
        " bytes, too few for its 40000 x 40000 image of 1 frame" },
    // Cut JPEG data that libjpeg decodes with a warning only, making up the rest.
    { "JpegProgressiveScanCutShort", "cut.jpg", 2, fixed("cut.jpg", cutJpeg),
      "The file is damaged: its progressive JPEG data ends before its last scan" },
    { "JpegBaselineScanCutShort", "cut.jpg", 2,
      [](const TempDir & dir) {
        // Made with Pillow because ITK's writer gives progressive files and this case needs a
        // baseline one. As in JpegCutInItsFirstScan, half the coded data is kept, here measured up
        // to the last two bytes, and the end-of-image marker is put back on.
        const auto r = RunPython("import io, sys, numpy as np\n"
                                 "from PIL import Image\n"
                                 "out = io.BytesIO()\n"
                                 "Image.fromarray((np.arange(4096) * 37 % 251).astype(np.uint8).reshape(64, 64)).save(out, 'JPEG')\n"
                                 "j = out.getvalue()\n"
                                 "scan = j.index(b'\\xff\\xda')\n"
                                 "data = scan + 2 + int.from_bytes(j[scan + 2:scan + 4], 'big')\n"
                                 "open(sys.argv[1], 'wb').write(j[:data + (len(j) - 2 - data) // 2] + b'\\xff\\xd9')\n",
                                 { dir.File("cut.jpg") });
        ASSERT_EQ(r.status, 0) << r.err;
      },
      "The file is damaged: its JPEG data ends early or is corrupt" },
    { "DicomJpegScanCutShort", "cut.dcm", 2, fixed("cut.dcm", EncapsulatedDicomFile("1.2.840.10008.1.2.4.50", 64, 64, 1, cutJpeg)),
      "The file is damaged: its JPEG data ends early or is corrupt" },
    { "JpegArithmeticWithoutData", "arith.jpg", 2, fixed("arith.jpg", ArithmeticJpegWithoutData(40000)),
      "The file is damaged: its compressed data holds 12 bytes, too few for the 25000000 blocks of 8 x 8 values its "
      "header gives" },
    // A short gzip member, then bytes that end in the whole image's length as its trailer
    // would: zlib stops at the member's end and the GIPL reader takes what it got.
    { "GiplGzipShortWithMadeUpTrailer", "short.gipl.gz", 2,
      [](const TempDir & dir) {
        // A whole 64 x 64 image first, so that the header inside the short member is a real one
        // that declares all 4096 pixels.
        WriteImageOf<unsigned char, 2>(dir.File("whole.gipl"), itk::Size<2>{ { 64, 64 } },
                                       [](itk::SizeValueType) { return static_cast<unsigned char>(9); });
        // The 256-byte header and 100 of the 4096 pixels go into one complete gzip member. Sixteen
        // zero bytes and then 256 + 4096 = 4352 follow it, so a check that trusts the last four
        // bytes of the file would find just the length it hopes for.
        std::string bytes = Gzipped(ReadFile(dir.File("whole.gipl")).substr(0, 256 + 100)) + std::string(16, '\0');
        PutBytes(bytes, 256 + 64 * 64, 4, false);
        WriteFile(dir.File("short.gipl.gz"), bytes);
      },
      "The file is damaged: the file's compressed data is incomplete" },
    // Run-length codes that end before the last row: the reader makes up the rest.
    { "BmpRunLengthEndsEarly", "short.bmp", 2,
      fixed("short.bmp", BmpRle8(20, 6, Rle8Row(0) + std::string("\0\0", 2) + Rle8Row(1) + std::string("\0\0\0\1", 4))),
      "The file is damaged: its run-length data ends in row 3 of its 6 rows" },
    { "BmpRunLengthOnlyItsEnd", "empty.bmp", 2, fixed("empty.bmp", BmpRle8(20000, 20000, std::string("\0\1", 2))),
      "The file is damaged: its run-length data ends in row 1 of its 20000 rows" },
    { "MetaCompressedSliceShort", "slices.mhd", 3, MetaCompressedSlices(10),
      "The file is damaged: its data file s3.z inflates to 10 bytes, fewer than the 4096 bytes of its slice" },
    // JPEG 2000 tiles that are not there, which OpenJPEG gives as zeros.
    { "Jpeg2000TilesMissing", "tiles.j2k", 2, fixed("tiles.j2k", Jpeg2000FirstTileOnly(512, 64)),
      "The file is damaged: its JPEG 2000 data holds 1 of its 64 tiles" },
    { "DicomJpeg2000TilesMissing", "tiles.dcm", 2,
      fixed("tiles.dcm", EncapsulatedDicomFile("1.2.840.10008.1.2.4.90", 512, 512, 1, Jpeg2000FirstTileOnly(512, 64))),
      "The file is damaged: its JPEG 2000 data holds 1 of its 64 tiles" },
    { "NrrdGzipBeyondDeflate", "big.nrrd", 2,
      fixed("big.nrrd", "NRRD0004\ntype: uchar\ndimension: 2\nsizes: 40000 40000\nencoding: gzip\n\n" +
                          Gzipped(std::string(1000, '\0'))),
      "The file is damaged: the file's compressed data is incomplete" },
    { "NrrdBzip2", "big.nhdr", 2,
      [](const TempDir & dir) {
        // The data file is a complete bzip2 stream, so it is the encoding that must be named as
        // the fault, before the 40000 x 40000 size comes into it.
        WriteFile(dir.File("big.nhdr"), "NRRD0004\ntype: uchar\ndimension: 2\nsizes: 40000 40000\nencoding: bzip2\n"
                                        "data file: big.raw.bz2\n\n");
        // 1000 zero bytes.
        WriteFile(dir.File("big.raw.bz2"), std::string("\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\x01\xe8\xd0\x60\x00"
                                                       "\x00\x01\xc0\x01\xc0\x00\x00\x80\x00\x08\x20\x00\x20\xaa\x6d"
                                                       "\x41\x98\xba\x83\xc5\xdc\x91\x4e\x14\x24\x00\x7a\x34\x18\x00",
                                                       45));
      },
      "The file cannot be read: its data is compressed with bzip2, which ITK's NRRD reader cannot inflate" },
    // HDF5 gives its fill value for what was never stored: gigabytes, from a file of kilobytes.
    { "Hdf5ImageNeverStored", "never.h5", 3, Hdf5Unstored("never.h5", "", "/ITKImage/0/VoxelData", false),
      "The file is damaged: its image data was never stored in it" },
    { "Hdf5ImagePartlyStored", "part.h5", 3, Hdf5Unstored("part.h5", "", "/ITKImage/0/VoxelData", true),
      "The file is damaged: it holds only part of its image data" },
    { "Hdf5ImageInOtherFiles", "virtual.h5", 3,
      [](const TempDir & dir) {
        WriteFilled<float>(dir.File("virtual.h5"), 7.0f);
        // The dataset is replaced by a virtual one that maps to a dataset in absent.h5, a file
        // that is never made. HDF5 then reads the fill value of 0 for all of it without an error,
        // which would pass for an image of zeros.
        const auto r = RunPython("import sys, h5py\n"
                                 "with h5py.File(sys.argv[1], 'r+') as f:\n"
                                 "    old = f['/ITKImage/0/VoxelData']\n"
                                 "    shape, dtype = old.shape, old.dtype\n"
                                 "    del f['/ITKImage/0/VoxelData']\n"
                                 "    layout = h5py.VirtualLayout(shape=shape, dtype=dtype)\n"
                                 "    layout[:] = h5py.VirtualSource('absent.h5', 'data', shape=shape)\n"
                                 "    f['/ITKImage/0'].create_virtual_dataset('VoxelData', layout, fillvalue=0)\n",
                                 { dir.File("virtual.h5") });
        ASSERT_EQ(r.status, 0) << r.err;
      },
      "The file is damaged: its image data is kept in other files, which are not read" },
    { "MincImageNeverStored", "never.mnc", 3,
      Hdf5Unstored("never.mnc", DataFile("real/small.mnc"), "/minc-2.0/image/0/image", false),
      "The file is damaged: its image data was never stored in it" },
    // Inputs that would block the reader for ever.
    { "FifoInput", "fifo.nii", 3, [](const TempDir & dir) { Fifo(dir.File("fifo.nii")); },
      "The file cannot be read: it is a FIFO, not a regular file", true },
    { "NrrdDataFileIsAFifo", "h.nhdr", 2,
      [](const TempDir & dir) {
        // The header is an ordinary file and the pipe is the data file it names, so checking the
        // input path alone would not prevent the hang.
        Fifo(dir.File("h.raw"));
        WriteFile(dir.File("h.nhdr"), "NRRD0004\ntype: uchar\ndimension: 2\nsizes: 4 4\nencoding: raw\n"
                                      "data file: h.raw\n\n");
      },
      "The file cannot be read: its data file DIR/h.raw is a FIFO, not a regular file", true },
    { "TiffDirectoryLoop", "loop.tif", 2, fixed("loop.tif", TiffFile({ { 4, 4 } }, { false, false, 0 })),
      "The file cannot be read: its chain of page directories loops back to the directory at byte 24", true },
    { "TiffDirectoryLoopBigEndian", "loopbe.tif", 3,
      fixed("loopbe.tif", TiffFile({ { 4, 4 }, { 4, 4 } }, { true, false, 0 })),
      "The file cannot be read: its chain of page directories loops back to the directory at byte 24", true },
    // Pages the TIFF reader cannot hold or count.
    { "TiffPagesShrink", "shrink.tif", 3, fixed("shrink.tif", TiffFile({ { 300, 300 }, { 2, 2 } })),
      "The file cannot be read: its pages differ in size or pixel type: page 1 is 300 x 300 with 1 samples of 8 "
      "bits, page 2 is 2 x 2 with 1 samples of 8 bits", true },
    { "TiffPagesGrow", "grow.tif", 3, fixed("grow.tif", TiffFile({ { 2, 2 }, { 300, 300 } })),
      "The file cannot be read: its pages differ in size or pixel type: page 1 is 2 x 2 with 1 samples of 8 bits, "
      "page 2 is 300 x 300 with 1 samples of 8 bits", true },
    { "TiffThumbnailBetweenPages", "thumb.tif", 3,
      fixed("thumb.tif", TiffFile({ { 300, 300 }, { 2, 2, 1, 8, 1 }, { 300, 300 } })),
      "The file cannot be read: its pages differ in size or pixel type: page 1 is 300 x 300 with 1 samples of 8 "
      "bits, page 2 is 2 x 2 with 1 samples of 8 bits", true },
    { "TiffPagesDifferInBits", "bits.tif", 3, fixed("bits.tif", TiffFile({ { 4, 4 }, { 4, 4, 1, 16 } })),
      "The file cannot be read: its pages differ in size or pixel type: page 1 is 4 x 4 with 1 samples of 8 bits, "
      "page 2 is 4 x 4 with 1 samples of 16 bits", true },
    { "TiffPagesBeyondCount", "many.tif", 3, fixed("many.tif", TiffFile(manyPages)),
      "The file cannot be read: it holds more than 65535 pages, more than the TIFF reader can count", true },
    // Small files that declare images larger than any memory.
    { "TiffHuge", "huge.tif", 2, fixed("huge.tif", TiffFile({ { 2147483647, 2147483647, 1, 8, 0, false } })),
      "The file cannot be read: its header declares 4611686014132420609 bytes of image data, more than the MEMORY "
      "bytes of this machine's memory" },
    { "PngTextChunkBeyondTheFile", "text.png", 2,
      [](const TempDir & dir) {
        // A sound start, signature and header chunk for a 1 x 1 grey image, so that the reader
        // gets as far as the text chunk.
        std::string png("\x89PNG\r\n\x1a\n", 8);
        PutBytes(png, 13, 4, true);
        png += "IHDR";
        PutBytes(png, 1, 4, true);
        PutBytes(png, 1, 4, true);
        png += std::string("\x08\x00\x00\x00\x00", 5);
        // Skips the 8 signature bytes and the 4 length bytes; the CRC covers the 17 bytes after
        // them, 4 of type and 13 of data. The pointer goes into png's own buffer, so it holds only
        // until the next append: the CRC is computed before PutBytes adds to the string, and the
        // pointer must not be used afterwards.
        const auto * header = reinterpret_cast<const Bytef *>(png.data() + 12);
        PutBytes(png, crc32(0, header, 17), 4, true);
        // The declared length is 2147483647, while 108 bytes of chunk data follow. A reader that
        // allocates by the declared length would ask for 2 GiB.
        PutBytes(png, 0x7fffffff, 4, true);
        png += "tEXtComment" + std::string(1, '\0') + std::string(100, 'x');
        WriteFile(dir.File("text.png"), png);
      },
      "The file cannot be read: its tEXt chunk declares 2147483647 bytes, more than the file holds", true },
    { "PngDataBeyondDeflate", "big.png", 2, fixed("big.png", bigPng),
      "The file cannot be read: its image data chunks hold " + std::to_string(bigPngData) +
        " bytes, too few for the 1600040000 bytes of its image", true },
    { "DicomNestedDeep", "nested.dcm", 2, fixed("nested.dcm", NestedDicomFile(100000)),
      "The file cannot be read: its data sets nest more than 64 sequences deep", true },
    { "MetaHuge", "huge.mha", 3, fixed("huge.mha", MetaHeader("100000 100000 100000", "MET_FLOAT", "", "LOCAL")),
      "The file cannot be read: its header declares 4000000000000000 bytes of image data, more than the MEMORY "
      "bytes of this machine's memory" },
    // Cut files whose readers would make up the voxels they lack.
    { "GiplCut", "cut.gipl", 3, WrittenThenCut<float, 3>("cut.gipl", 20),
      "The file is damaged: the file holds 332 bytes, fewer than the 352 bytes of its image data" },
    { "MrcCut", "cut.mrc", 3, WrittenThenCut<float, 3>("cut.mrc", 20),
      "The file is damaged: the file holds 1100 bytes, fewer than the 1120 bytes of its image data" },
    { "BioRadCut", "cut.pic", 3, WrittenThenCut<unsigned char, 3>("cut.pic", 5),
      "The file is damaged: the file holds 95 bytes, fewer than the 100 bytes of its image data" },
    { "BmpCut", "cut.bmp", 2, WrittenThenCut<unsigned char, 2>("cut.bmp", 3),
      "The file is damaged: the file holds 1087 bytes, fewer than the 1090 bytes of its image data" },
    { "JpegWithoutItsEnd", "cut.jpg", 2, WrittenThenCut<unsigned char, 2>("cut.jpg", 2),
      "The file is damaged: its compressed data ends before its end-of-image marker" },
    { "VtkBinaryCut", "cut.vtk", 3, fixed("cut.vtk", VtkHeader("BINARY") + std::string(20, '\x07')),
      "The file is damaged: the file holds " + std::to_string(VtkHeader("BINARY").size() + 20) + " bytes, fewer than the " +
        std::to_string(VtkHeader("BINARY").size() + 24) + " bytes of its image data" },
    { "VtkTextCut", "text.vtk", 3, fixed("text.vtk", VtkHeader("ASCII") + "1 2 3 4 5 6 7 8 9 10\n11 12 13 14 15 16 17 18 19 20\n"),
      "The file is damaged: its text data holds 20 numbers, fewer than the 24 values its header gives" },
    { "GE4Cut", "cut.MR", 3, fixed("cut.MR", GE4File(4, 3).substr(0, kSigna4HeaderBytes + 14)),
      "The file is damaged: the file holds 14350 bytes, fewer than the 14360 bytes of its image data" },
    { "GE4SeriesFileCut", "whole.MR", 3,
      [](const TempDir & dir) {
        // The reader reads the other file of the series too, its pixels from the end.
        WriteFile(dir.File("whole.MR"), GE4File(4, 3));
        // Cut to 14000 bytes, less than the header and pixels together take. whole.MR, the file
        // the programs are given, is complete, so the check has to follow the series to find the
        // short one.
        WriteFile(dir.File("other.MR"), GE4File(4, 3).substr(0, 14000));
      },
      "The file is damaged: its data file other.MR holds 14000 bytes, fewer than the 14360 bytes of its image data" },
    { "GE5Cut", "cut.MR", 3, fixed("cut.MR", GE5File(4, 3).substr(0, 8212)),
      "The file is damaged: the file holds 8212 bytes, fewer than the 8216 bytes of its image data" },
    { "BrukerCut", "2dseq", 3,
      [](const TempDir & dir) {
        // The Bruker format keeps the image's description in visu_pars beside the data file, so
        // both must be written. The 4 x 3 x 2 one-byte image needs 24 bytes and gets 20.
        WriteFile(dir.File("visu_pars"), BrukerVisuPars(4, 3));
        WriteFile(dir.File("2dseq"), std::string(20, '\x07'));
      },
      "The file is damaged: the file holds 20 bytes, fewer than the 24 bytes of its image data" },
    { "StimulateDataCut", "cut.spr", 2,
      [](const TempDir & dir) {
        // The header names no data file, so the data is looked for under the header's own name in
        // cut.sdt. Two-byte words in 4 x 3 pixels need 24 bytes.
        WriteFile(dir.File("cut.spr"), "numDim: 2\ndim: 4 3\ndataType: WORD\n");
        WriteFile(dir.File("cut.sdt"), std::string(20, '\x07'));
      },
      "The file is damaged: its data file cut.sdt holds 20 bytes, fewer than the 24 bytes of its image data" },
    { "StimulateNamedDataCut", "named.spr", 2,
      [](const TempDir & dir) {
        // The header names its data file, beside it; the one of its own name is whole.
        WriteFile(dir.File("named.spr"), "numDim: 2\ndim: 4 3\ndataType: WORD\nstimFileName: other.sdt\n");
        // Has the full 24 bytes, while other.sdt is one short. A check that looked beside the
        // header by name, and not at stimFileName, would pass the file.
        WriteFile(dir.File("named.sdt"), std::string(24, '\x07'));
        WriteFile(dir.File("other.sdt"), std::string(23, '\x07'));
      },
      "The file is damaged: its data file other.sdt holds 23 bytes, fewer than the 24 bytes of its image data" },
    { "NiftiPairDataCut", "pair.hdr", 3,
      [](const TempDir & dir) {
        WriteFile(dir.File("pair.hdr"), PairHeader(true));
        WriteFile(dir.File("pair.img"), std::string(1000, '\x07'));
      },
      "The file is damaged: its data file pair.img holds 1000 bytes, fewer than the 2048 bytes of its image data" },
    { "NiftiPairNamedByItsData", "pair.img", 3,
      [](const TempDir & dir) {
        // The programs are given the .img file here, so the header has to be found from it. The
        // data is a single byte short, which shows that the comparison is exact.
        WriteFile(dir.File("pair.hdr"), PairHeader(true));
        WriteFile(dir.File("pair.img"), std::string(2047, '\x07'));
      },
      "The file is damaged: its data file pair.img holds 2047 bytes, fewer than the 2048 bytes of its image data" },
    { "AnalyzeDataCut", "analyze.hdr", 3,
      [](const TempDir & dir) {
        // Without the NIfTI magic this is an Analyze header, and an empty .img file is the extreme
        // of a cut one: it must give the same message, with 0 bytes, and not an error of its own.
        WriteFile(dir.File("analyze.hdr"), PairHeader(false));
        WriteFile(dir.File("analyze.img"), "");
      },
      "The file is damaged: its data file analyze.img holds 0 bytes, fewer than the 2048 bytes of its image data" },
    { "MetaTextCut", "text.mha", 2,
      fixed("text.mha", MetaHeader("4 3", "MET_FLOAT", "BinaryData = False\n", "LOCAL") + "1 2.5 -3 4e1\n5 6 7 8\n"),
      "The file is damaged: its text data holds 8 numbers, fewer than the 12 values its header gives" },
    { "MetaTextWithAWord", "word.mha", 2,
      fixed("word.mha", MetaHeader("4 3", "MET_UCHAR", "BinaryData = False\n", "LOCAL") + "1 2 3 4 5 6 seven 8 9 10 11 12\n"),
      "The file is damaged: its text data holds 6 numbers, fewer than the 12 values its header gives" },
    { "MetaListLastNameUnended", "l.mhd", 3,
      [](const TempDir & dir) {
        // Both files hold their full 4 x 4 = 16 bytes, so the one fault left is the missing line
        // end after two.raw.
        WriteFile(dir.File("one.raw"), std::string(16, '\x07'));
        WriteFile(dir.File("two.raw"), std::string(16, '\x07'));
        WriteFile(dir.File("l.mhd"), MetaHeader("4 4 2", "MET_UCHAR", "", "LIST 2D") + "one.raw\ntwo.raw");
      },
      "The file cannot be read: the last name in its list of data files, two.raw, has no line end, so the MetaImage "
      "reader would leave its data out", true },
    { "DicomRowsBeyondItsPixels", "rows.dcm", 2,
      file("rows.dcm",
           [](const TempDir &) {
             // Rows (0028,0010), explicit VR: 128 rows of pixel data declared as 200.
             std::string       bytes = ReadFile(DataFile("real/CT_small.dcm"));
             // The tag, the value type US and the value's length of 2. The value itself starts
             // right behind these eight bytes, which is why the next line adds rows.size() to the
             // position found.
             const std::string rows("\x28\x00\x10\x00US\x02\x00", 8);
             SetBytes(bytes, bytes.find(rows) + rows.size(), 200, 2, false);
             return bytes;
           }),
      "The file is damaged: its pixel data holds fewer bytes than its rows, columns and frames need" },
    { "TiffChainCut", "chain.tif", 3,
      file("chain.tif",
           [](const TempDir &) {
             // Five equal pages, cut 30 bytes beyond the length of a file of three. The chain thus
             // leads rightly through page 3, and its next link points at a directory for page 4
             // that the file no longer holds in full.
             const std::string whole = TiffFile(std::vector<TiffPage>(5, TiffPage{ 4, 4 }));
             return whole.substr(0, TiffFile(std::vector<TiffPage>(3, TiffPage{ 4, 4 })).size() + 30);
           }),
      "The file is damaged: the directory of its page 4, at byte 486, lies beyond the end of the file or is cut short" },
    // Pages the TIFF reader would give wrong values for, in layouts not read otherwise.
    { "TiffTiledColour", "tiled.tif", 2, fixed("tiled.tif", TiffFile({ { 16, 16, 3, 8, 0, true, 1, true } })),
      "The file cannot be read: its pages are stored in tiles of other than one grey sample of 8, 16 or 32 bits a "
      "pixel, which the TIFF reader reads wrong", true },
    { "TiffSigned32Pairs", "i32.tif", 2, fixed("i32.tif", TiffFile({ { 4, 4, 2, 32, 0, true, 2 } })),
      "The file cannot be read: its samples are 32-bit integers other than one grey sample a pixel, which the TIFF "
      "reader reads wrong", true },
    // What the image libraries do with some files, caught in the reading child.
    { "JpegStartOnly", "start.jpg", 2, fixed("start.jpg", "\xff\xd8"),
      "The file is damaged: the image library failed on it (SIGSEGV)", false, false, true },
    { "NiftiSformNaN", "nan.nii", 3, fixed("nan.nii", NiftiFile(nanSform, 2048)),
      "The file is damaged: the image library failed on it (SIGABRT)" },
    { "ReaderHangs", "hang.nii", 3, fixed("hang.nii", NiftiFile(NiftiHeader(), 2048)),
      "The file is damaged: the image library did not finish reading it within 11 s", false, true },
    { "ReaderExhaustsMemory", "memory.nii", 3, fixed("memory.nii", NiftiFile(NiftiHeader(), 2048)),
      "The file is damaged: the image library needed more than 257 MB", false, true },
    { "ReaderThrowsStandardException", "length.nii", 3, fixed("length.nii", NiftiFile(NiftiHeader(), 2048)),
      "The file is damaged: the image library failed on it (std::length_error: vector::_M_default_append)", false,
      true },
    { "ReaderThrowsUnnamedException", "unnamed.nii", 3, fixed("unnamed.nii", NiftiFile(NiftiHeader(), 2048)),
      "The file is damaged: the image library failed on it (an exception of type int)", false, true },
  };
}

// googletest finds this overload through the type's namespace and uses it to print the parameter.
// Without it the struct would be dumped as raw bytes in the failure reports.
void
PrintTo(const HostileCase & c, std::ostream * os)
{
  *os << c.id;
}

// Needs no set-up of its own: the parameter carries the whole case, and each test body makes its
// own temporary directory.
class HostileInput : public ::testing::TestWithParam<HostileCase>
{};

std::string
Masked(const std::string & text, const TempDir & dir)
{
  std::string masked = std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "ADDR");
  masked = std::regex_replace(masked, std::regex("than the [0-9]+ bytes of this machine"), "than the MEMORY bytes of this machine");
  masked = std::regex_replace(masked, std::regex("\nLine: [0-9]+\n"), "\nLine: LINE\n");
  // The directory is replaced by plain search and not by a regular expression, where a dot or
  // other special character in the path would need escaping.
  std::string::size_type at = 0;
  while ((at = masked.find(dir.Path(), at)) != std::string::npos)
  {
    masked.replace(at, dir.Path().size(), "DIR");
  }
  return masked;
}

// Runs both programs on the crafted file, and Grainer a second time without -d where a flag asks
// for it. A hang shows as a timeout, a crash as a signal and a wrongly accepted file as status 0,
// so the checks tell the ways of failing apart.
TEST_P(HostileInput, BothProgramsFailNamingTheFile)
{
  const HostileCase & c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves a vast range of addresses for its shadow memory at start-up, so
  // under such a limit the program would fail before it reads anything.
  if (c.id == "ReaderExhaustsMemory")
  {
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  }
#endif
  TempDir             dir;
  c.make(dir);
  const std::string input = dir.File(c.input);
  const std::string output = dir.File("out.nii");
  const std::string d = std::to_string(c.dimension);
  // The first word of each run is the program, the rest its arguments. All runs share one output
  // path, and each must leave it absent, so a leftover of one run cannot be taken for that of the
  // next.
  std::vector<std::vector<std::string>> runs = {
    { QUARN_GRAINER_EXE, "-d", d, "-i", input, "-n", "Shot", "-o", output },
    { QUARN_WARPLET_EXE, d, "Exponential", input, output, "10", "1", "1", "1" },
  };
  // Without -d Grainer has to find a reader and infer the dimension first. That is extra work on
  // the damaged file and may fail in other words, so only flagged cases promise the same message
  // there.
  if (c.refusedUnopened || c.inferredToo)
  {
    runs.push_back({ QUARN_GRAINER_EXE, "-i", input, "-n", "Shot", "-o", output });
  }
  if (c.throughShim)
  {
    // Adds to the options already set and does not replace them, so a sanitizer run keeps its
    // settings. The extra option is needed because the preloaded library comes ahead of the
    // sanitizer's runtime, an order which AddressSanitizer refuses by default.
    const char *      sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0";
    for (auto & run : runs)
    {
      // env sets the variables for the started program alone, so the test process itself runs
      // without the shim. Three words are put in front, which is why the trace below takes the
      // program's name from index 3.
      run.insert(run.begin(), { "/usr/bin/env", "LD_PRELOAD=" QUARN_READER_FAULT_SHIM, "ASAN_OPTIONS=" + options });
    }
  }
  // Looked for anywhere in the text, while ending must be its very end. The "Line:" line lies
  // between the two and is left out of both, so moving code in the checks does not break the
  // tests.
  const std::string expected = "Exception caught during reference file reading \n\nitk::ExceptionObject (ADDR)\n"
                               "Location: \"unknown\" \nFile: Utilities/quarnReadChecks\n";
  const std::string ending = "Description: ITK ERROR: ImageFileReader(ADDR): " + c.reason + "\n\n file DIR/" + c.input + "\n";
  for (const auto & run : runs)
  {
    SCOPED_TRACE(run[c.throughShim ? 3 : 0]);
    const auto r = RunProgram(run[0], std::vector<std::string>(run.begin() + 1, run.end()), kTimeoutSeconds);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    const std::string err = Masked(r.err, dir);
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    // Guards the subtraction below: with a shorter text it would wrap, and substr would throw in
    // place of showing what was printed.
    ASSERT_GE(err.size(), ending.size()) << err;
    EXPECT_EQ(err.substr(err.size() - ending.size()), ending);
    EXPECT_FALSE(FileExists(output));
  }
}


// Grainer reads one scalar value a voxel: it refuses files whose pixels are several
// values (folding them into one would pass off a made-up image), keeps reading colour
// as grey, and Warplet, which needs only the domain, still takes them all.
TEST(NonScalarInput, GrainerRefusesWhatItWouldFoldWarpletTakesAll)
{
  // Unlike HostileCase, make gets the full path of the file, since each case writes a single file.
  // An empty io chooses the branch that expects success.
  struct Case
  {
    const char *                         input;
    const char *                         dimension;
    std::function<void(const std::string &)> make;
    const char * io;     // the IO class in the report; empty when Grainer accepts the file
    const char * pixels; // its pixel type and components as the report gives them
  };
  const std::vector<Case> cases = {
    { "vector3.nii", "3", [](const std::string & p) { WriteFilled(p, itk::Vector<float, 3>(std::array<float, 3>{ 10, 20, 30 }.data())); },
      "NiftiImageIO", "vector with 3 components" },
    { "vector2.nii", "3", [](const std::string & p) { WriteFilled(p, itk::Vector<float, 2>(std::array<float, 2>{ 2, 5 }.data())); },
      "NiftiImageIO", "vector with 2 components" },
    { "tensor.nii", "3", [](const std::string & p) { WriteFilled(p, itk::SymmetricSecondRankTensor<float, 3>(1.0f)); },
      "NiftiImageIO", "symmetric_second_rank_tensor with 6 components" },
    { "complex.nii", "3",
      [](const std::string & p) {
        // 4 x 3 x 2 = 24 voxels, each a pair of floats of 64 bits, hence 24 x 8 = 192 bytes of
        // data. The file is complete, so its pixel type is the only ground for refusing it.
        NiftiHeader complex;
        complex.dim = { 3, 4, 3, 2 };
        complex.datatype = 32;
        complex.bitpix = 64;
        WriteFile(p, NiftiFile(complex, 24 * 8));
      },
      "NiftiImageIO", "complex with 2 components" },
    { "frames.mgz", "4",
      [](const std::string & p) { WriteFile(p, Gzipped(MGHFile(4, 3, 2, 3, 3, std::string(24 * 3 * 4, '\0')))); },
      "MGHImageIO", "vector with 3 components" },
    { "colour.nii", "3", [](const std::string & p) { WriteFilled(p, itk::RGBPixel<unsigned char>(std::array<unsigned char, 3>{ 10, 20, 30 }.data())); },
      "", "" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.input);
    TempDir           dir;
    const std::string input = dir.File(c.input);
    c.make(input);
    const std::string output = dir.File("out.nii");
    // The dimension comes from the case because frames.mgz is given to Grainer as 4-D. Warplet
    // below gets 3 for all the files, since it needs just the space the image covers.
    const auto        grainer = RunProgram(QUARN_GRAINER_EXE, { "-d", c.dimension, "-i", input, "-n", "Shot", "-o", output }, kTimeoutSeconds);
    if (std::string(c.io).empty())
    {
      EXPECT_EQ(grainer.status, 0) << grainer.err;
      // Accepting colour must be silent as well: a warning would also fail the test.
      EXPECT_EQ(grainer.err, "");
      EXPECT_TRUE(FileExists(output));
    }
    else
    {
      EXPECT_EQ(grainer.status, 1);
      // Compares the whole error text, not only its end, so anything printed before or after the
      // report fails the test.
      EXPECT_EQ(Masked(grainer.err, dir),
                std::string("Exception caught during reference file reading \n\nitk::ExceptionObject (ADDR)\n"
                            "Location: \"unknown\" \nFile: Utilities/quarnReadChecks\nLine: LINE\n"
                            "Description: ITK ERROR: ") +
                  c.io + "(ADDR): The file does not hold a scalar image: its pixels are of type " + c.pixels +
                  ", where one scalar value is read\n\n file DIR/" + c.input + "\n");
      EXPECT_FALSE(FileExists(output));
    }
    // Takes away what Grainer may have written, so that the file found after the next run is
    // Warplet's. Removing a file that is not there is no error.
    fs::remove(output);
    const auto warplet = RunProgram(QUARN_WARPLET_EXE, { "3", "Exponential", input, output, "10", "1", "1", "1" }, kTimeoutSeconds);
    EXPECT_EQ(warplet.status, 0) << warplet.err;
    EXPECT_TRUE(FileExists(output));
  }
}

// An exception a reader throws while Grainer asks which reader takes the file (to
// infer the dimension) is reported as a read failure naming the file.
TEST(HostileProbe, ExceptionWhileFindingTheReaderNamesTheFile)
{
  TempDir           dir;
  const std::string input = dir.File("probe.nii");
  const std::string output = dir.File("out.nii");
  // The file itself is whole, so the failure has to come from the preloaded shim.
  WriteFile(input, NiftiFile(NiftiHeader(), 2048));
  const char *      sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0";
  // There is no -d, since the search for a reader that infers the dimension is the step under
  // test.
  const auto        r = RunProgram("/usr/bin/env",
                                   { "LD_PRELOAD=" QUARN_READER_FAULT_SHIM, "ASAN_OPTIONS=" + options, QUARN_GRAINER_EXE, "-i",
                                     input, "-n", "Shot", "-o", output },
                            kTimeoutSeconds);
  EXPECT_EQ(r.status, 1);
  const std::string err = Masked(r.err, dir);
  // rfind with position 0 can match at the start only, so this checks that the text begins with
  // the program's own heading.
  EXPECT_EQ(err.rfind("Exception caught during reference file reading \n", 0), 0u) << err;
  // Starts at the colon, so the name of whatever reported the error is left open. The last line is
  // the point: the exception's message does not name the file, so the program has to add it.
  const std::string ending = ": ITK ERROR: No directories found in TIFF file.\n\n file DIR/probe.nii\n";
  ASSERT_GE(err.size(), ending.size()) << err;
  EXPECT_EQ(err.substr(err.size() - ending.size()), ending);
  EXPECT_FALSE(FileExists(output));
}

// An MGH image whose spacing is 1e38 reads, but reading a .nii written with it back
// never ends (vnl's SVD does not converge): the write fails, naming the output.
TEST(HostileWrite, ReadBackThatDoesNotEndFailsTheWrite)
{
  TempDir     dir;
  std::string mgh = MGHFile(4, 4, 4, 1, 3, std::string(64 * 4, '\0'));
  // Copies the float's bits into an integer, because SetBytes takes integers, and writes them
  // big-endian as MGH files store them.
  const auto  putFloat = [&mgh](std::size_t at, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    SetBytes(mgh, at, bits, 4, true);
  };
  // A two-byte flag in front of the twelve floats. When it is not set, readers use default spacing
  // and axes in place of those in the file, and the extreme spacing would have no effect.
  SetBytes(mgh, 28, 1, 2, true); // the spacing and axes below hold
  // Three spacings, then three axis directions of three values each. The axes are unit vectors at
  // right angles, so the spacing of 1e38 is the only extreme in the header.
  const float layout[] = { 1e38f, 1e38f, 1e38f, -1, 0, 0, 0, 0, -1, 0, 1, 0 };
  for (std::size_t i = 0; i < 12; ++i)
  {
    // Four bytes a value from byte 30 on: the first lands at 30, the last at 30 + 4 x 11 = 74.
    putFloat(30 + 4 * i, layout[i]);
  }
  const std::string input = dir.File("wide.mgh");
  const std::string output = dir.File("out.nii");
  WriteFile(input, mgh);
  for (const auto & run : std::vector<std::vector<std::string>>{
         { QUARN_GRAINER_EXE, "-d", "3", "-i", input, "-n", "Shot", "-o", output },
         { QUARN_WARPLET_EXE, "3", "Exponential", input, output, "10", "1", "1", "1" } })
  {
    SCOPED_TRACE(run[0]);
    const auto r = RunProgram(run[0], std::vector<std::string>(run.begin() + 1, run.end()), kTimeoutSeconds);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    // The 11 seconds are the program's own limit on reading back. It lies well under
    // kTimeoutSeconds, so the program has to give up by itself and not be stopped by the test.
    const std::string ending =
      "Cannot write the file DIR/out.nii: reading it back, the image library did not finish reading it within 11 s\n";
    const std::string err = Masked(r.err, dir);
    ASSERT_GE(err.size(), ending.size()) << err;
    EXPECT_EQ(err.substr(err.size() - ending.size()), ending);
    EXPECT_FALSE(FileExists(output));
    // The input must be the only entry left in the directory, so a temporary file left behind by
    // the failed write is caught too, whatever its name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
  }
}

// Compressed MetaImage slices in files of their own read when each inflates to its slice.
TEST(HonestInput, CompressedMetaImageSlicesRead)
{
  TempDir dir;
  // Makes the function and calls it at once. The files differ from those of
  // MetaCompressedSliceShort in the length of the last slice alone, so success here shows that the
  // check does not refuse this layout as such.
  MetaCompressedSlices(4096)(dir);
  const auto r = RunProgram(QUARN_GRAINER_EXE, { "-d", "3", "-i", dir.File("slices.mhd"), "-n", "Shot", "-o", dir.File("out.nii") },
                            kTimeoutSeconds);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExists(dir.File("out.nii")));
}

// Tiled JPEG 2000 files (a codestream, and one in its JP2 boxes, tiles offset) read.
TEST(HonestInput, TiledJpeg2000Reads)
{
  TempDir    dir;
  // The codestream has 512 / 128 = 4 tiles a side, 16 in all, each of them present, as against the
  // 1 of 64 in Jpeg2000TilesMissing. The offsets in the second file shift the tile grid against
  // the image, so a tile count that ignored them could go wrong.
  const auto made = RunPython("import sys, numpy as np\n"
                              "from PIL import Image\n"
                              "image = Image.fromarray((np.arange(512 * 512) % 251).astype(np.uint8).reshape(512, 512))\n"
                              "image.save(sys.argv[1] + '/tiled.j2k', 'JPEG2000', tile_size=(128, 128), no_jp2=True)\n"
                              "image.save(sys.argv[1] + '/tiled.jp2', 'JPEG2000', tile_size=(100, 100), tile_offset=(10, 10), "
                              "offset=(20, 20))\n",
                              { dir.Path() });
  ASSERT_EQ(made.status, 0) << made.err;
  // Both runs write the same out.nii, so the exit status is what tells whether the second file was
  // read.
  for (const char * name : { "tiled.j2k", "tiled.jp2" })
  {
    SCOPED_TRACE(name);
    const auto r = RunProgram(QUARN_GRAINER_EXE, { "-d", "2", "-i", dir.File(name), "-n", "Shot", "-o", dir.File("out.nii") },
                              kTimeoutSeconds);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A MINC 1 (netCDF) file cut inside its image: the netCDF library reads the rest as zeros.
TEST(HostileMinc1, CutImageFailsNamingTheFile)
{
  TempDir    dir;
  // The image is 3 x 4 x 5 floats, 240 bytes. The variables for its maximum and minimum are
  // created after it, so their two doubles are the last 16 bytes of the file.
  const auto made = RunPython("import sys, numpy as np\n"
                              "from scipy.io import netcdf_file\n"
                              "f = netcdf_file(sys.argv[1], 'w', version=1)\n"
                              "for name, n in (('zspace', 3), ('yspace', 4), ('xspace', 5)):\n"
                              "    f.createDimension(name, n)\n"
                              "image = f.createVariable('image', 'f', ('zspace', 'yspace', 'xspace'))\n"
                              "image.varid = b'MINC standard variable'; image.vartype = b'group________'\n"
                              "image.version = b'MINC Version    1.0'; image.signtype = b'signed__'\n"
                              "image.complete = b'true_'; image.valid_range = np.array([0.0, 59.0])\n"
                              "image[:] = np.arange(60, dtype=np.float32).reshape(3, 4, 5)\n"
                              "f.createVariable('image-max', 'd', ()).assignValue(59.0)\n"
                              "f.createVariable('image-min', 'd', ()).assignValue(0.0)\n"
                              "f.close()\n",
                              { dir.File("whole.mnc") });
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string whole = ReadFile(dir.File("whole.mnc"));
  // The image's 240 bytes come before the two doubles of its maximum and minimum.
  WriteFile(dir.File("cut.mnc"), whole.substr(0, whole.size() - 100));
  // The image ends 16 bytes before the end of the whole file, so that is how much is needed. Of
  // the 100 bytes cut off, 16 are the two doubles and 84 belong to the image. The real path is
  // used here, since this test does not mask the output.
  const std::string ending = "The file is damaged: the file holds " + std::to_string(whole.size() - 100) +
                             " bytes, fewer than the " + std::to_string(whole.size() - 16) +
                             " bytes of its image data\n\n file " + dir.File("cut.mnc") + "\n";
  for (const auto & run : std::vector<std::vector<std::string>>{
         { QUARN_GRAINER_EXE, "-d", "3", "-i", dir.File("cut.mnc"), "-n", "Shot", "-o", dir.File("out.nii") },
         { QUARN_WARPLET_EXE, "3", "Exponential", dir.File("cut.mnc"), dir.File("out.nii"), "10", "1", "1", "1" } })
  {
    SCOPED_TRACE(run[0]);
    const auto r = RunProgram(run[0], std::vector<std::string>(run.begin() + 1, run.end()), kTimeoutSeconds);
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.err.size(), ending.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - ending.size()), ending);
    EXPECT_FALSE(FileExists(dir.File("out.nii")));
  }
  // The uncut file must read, which shows that the failures above come from the cut and not from
  // something else in the hand-made file.
  const auto r = RunProgram(QUARN_GRAINER_EXE, { "-d", "3", "-i", dir.File("whole.mnc"), "-n", "Shot", "-o", dir.File("out.nii") },
                            kTimeoutSeconds);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Run-length BMP files whose codes reach the last row read: each line ended by its code,
// or the last by the end of the bitmap, or rows skipped by a delta code.
TEST(HonestInput, RunLengthBmpReadsWhereItsCodesReachTheLastRow)
{
  // The two RLE8 codes that close a row and the whole bitmap. Their explicit lengths keep the zero
  // bytes.
  const std::string eol("\0\0", 2);
  const std::string end("\0\1", 2);
  std::string       everyLine;
  std::string       lastByItsEnd;
  for (unsigned int row = 0; row < 6; ++row)
  {
    everyLine += Rle8Row(row) + eol;
    // The last row gets no end-of-line code here, and the end-of-bitmap code added below closes
    // it. The check must count that row as reached.
    lastByItsEnd += Rle8Row(row) + (row < 5 ? eol : std::string());
  }
  // After row 0 and its line end the position is at the start of row 1. The delta code moves it 0
  // pixels across and 3 rows on, to row 4; rows 4 and 5 follow. Rows 1 to 3 have no codes, yet the
  // last row is reached, so the file must read. In BmpRunLengthEndsEarly the codes stop without
  // such a move.
  const std::string skipped = Rle8Row(0) + eol + std::string("\0\2\0\3", 4) + Rle8Row(4) + eol + Rle8Row(5) + end;
  for (const std::string & codes : { everyLine + end, lastByItsEnd + end, skipped })
  {
    // A new directory for each set of codes, so an output file can only come from the run just
    // made.
    TempDir dir;
    WriteFile(dir.File("in.bmp"), BmpRle8(20, 6, codes));
    const auto r = RunProgram(QUARN_GRAINER_EXE, { "-d", "2", "-i", dir.File("in.bmp"), "-n", "Shot", "-o", dir.File("out.nii") },
                              kTimeoutSeconds);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FileExists(dir.File("out.nii")));
  }
}

// Cases() is evaluated when the tests are registered, so its helper files are made even if a
// filter then leaves these tests out. The lambda names each test by its id, which gives names such
// as Crafted/HostileInput.BothProgramsFailNamingTheFile/MetaHuge to filter by.
INSTANTIATE_TEST_SUITE_P(Crafted, HostileInput, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase> & info) { return info.param.id; });

} // namespace
