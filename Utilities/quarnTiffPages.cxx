/*
 * Decodes the pages of a TIFF file through libtiff and hands their samples on as doubles, one
 * full-width row at a time. ReadTiffPages goes through the pages in order, gathers a strip or a
 * row of tiles into a band, converts the samples with Sample, and passes the finished rows to the
 * caller's function. Failures come back as text, with an empty string for success. The handlers
 * installed at the start leave libtiff's first complaint in a per-thread string, which the failure
 * text then quotes.
 */
#include "quarnTiffPages.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace Quarn
{

namespace
{
// The library's first error in this thread; its warnings are not failures.
thread_local std::string tiffError;

// Keeps the first message until ReadTiffPages clears the string, so later errors cannot replace
// it. A message longer than 511 characters is cut to fit the buffer.
void
NoteError(const char * module, const char * format, va_list arguments)
{
  if (!tiffError.empty())
  {
    return;
  }
  char text[512];
  std::vsnprintf(text, sizeof(text), format, arguments);
  tiffError = std::string(module != nullptr ? module : "TIFF") + ": " + text;
}

void
IgnoreWarning(const char *, const char *, va_list)
{}

// One stored sample as a value; libtiff has put it in this machine's byte order.
double
Sample(const unsigned char * at, std::uint16_t bits, std::uint16_t format)
{
  // The stored byte 0xFF becomes -1 when format is 2 (signed) and 255 otherwise.
  if (bits == 8)
  {
    return format == 2 ? static_cast<double>(*reinterpret_cast<const std::int8_t *>(at)) : *at;
  }
  if (bits == 16)
  {
    std::uint16_t value;
    std::memcpy(&value, at, 2);
    return format == 2 ? static_cast<double>(static_cast<std::int16_t>(value)) : value;
  }
  // Depths other than 8 and 16 end up here and take four bytes, so at must have four readable
  // bytes.
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  if (format == 3)
  {
    float real;
    std::memcpy(&real, &value, 4);
    return real;
  }
  return format == 2 ? static_cast<double>(static_cast<std::int32_t>(value)) : value;
}

struct TiffCloser
{
  void
  operator()(TIFF * tiff) const
  {
    TIFFClose(tiff);
  }
};
} // namespace

// Rows already given to put stay given when a later piece or page fails, so the caller must
// discard them on a non-empty result. The values pointer holds one row and is good only during the
// call, because the band is refilled.
std::string
ReadTiffPages(const std::string & fileName, std::uint64_t pages, std::uint64_t width, std::uint64_t height,
              const std::function<void(std::uint64_t at, const double * values)> & put)
{
  // Debian's libtiff, not the one ITK bundles under other names: its handlers are ours.
  TIFFSetErrorHandler(NoteError);
  TIFFSetWarningHandler(IgnoreWarning);
  // The string outlives a call, so without this an earlier file's error would be blamed on this
  // one.
  tiffError.clear();
  const auto failed = [](const char * what) {
    return tiffError.empty() ? std::string(what) : "the TIFF library failed on it: " + tiffError;
  };
  // Read, not mapped: the mapped file would add its size to the run's resident memory.
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(fileName.c_str(), "rm"));
  if (tiff == nullptr)
  {
    return failed("the TIFF library cannot open it");
  }
  for (std::uint64_t page = 0; page < pages; ++page)
  {
    std::uint32_t pageWidth = 0;
    std::uint32_t pageHeight = 0;
    std::uint16_t bits = 1;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    if (!TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(page)) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &pageWidth) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &pageHeight))
    {
      return failed("its pages cannot be read");
    }
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    if (pageWidth != width || pageHeight != height)
    {
      return "its pages differ in size";
    }
    const std::size_t sampleBytes = bits / 8;
    const bool        tiled = TIFFIsTiled(tiff.get()) != 0;
    std::uint32_t     pieceWidth = pageWidth;
    std::uint32_t     pieceHeight = 0;
    if (tiled)
    {
      TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &pieceWidth);
      TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &pieceHeight);
    }
    else
    {
      TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &pieceHeight);
      // An absent rows-per-strip tag defaults to the largest 32-bit number, meaning one strip for
      // the whole page; the limit turns that into the page's height.
      pieceHeight = std::min(pieceHeight, pageHeight);
    }
    if (pieceWidth == 0 || pieceHeight == 0)
    {
      return "its tiles or strips have no size";
    }
    // Tiles are multiples of 16 pixels: a larger one than its page needs holds nothing.
    if (pieceWidth > pageWidth + 15 || pieceHeight > pageHeight + 15)
    {
      // For a page 20 pixels wide the limit is 35, so tiles 32 wide pass and tiles 48 wide stop
      // here.
      return "its tiles are larger than its pages";
    }
    const tmsize_t pieceBytes = tiled ? TIFFTileSize(tiff.get()) : TIFFStripSize(tiff.get());
    // The product is taken in 64 bits so that it does not wrap at 32.
    if (pieceBytes <= 0 || static_cast<std::uint64_t>(pieceBytes) < std::uint64_t{ pieceWidth } * pieceHeight * sampleBytes)
    {
      return failed("its tiles or strips are smaller than their pixels");
    }
    std::vector<unsigned char> piece(static_cast<std::size_t>(pieceBytes));
    // A band of tiles (or one strip) at a time, each row handed on once whole.
    std::vector<double> band(static_cast<std::size_t>(width) * std::min(pieceHeight, pageHeight));
    for (std::uint32_t top = 0; top < pageHeight; top += pieceHeight)
    {
      const std::uint32_t rows = std::min(pieceHeight, pageHeight - top);
      for (std::uint32_t left = 0; left < pageWidth; left += pieceWidth)
      {
        const tmsize_t got = tiled ? TIFFReadTile(tiff.get(), piece.data(), left, top, 0, 0)
                                   : TIFFReadEncodedStrip(tiff.get(), TIFFComputeStrip(tiff.get(), top, 0),
                                                          piece.data(), pieceBytes);
        const std::uint32_t columns = std::min(pieceWidth, pageWidth - left);
        // The last row counts only up to its last used column. With 8-bit tiles of 16 x 16 on a 20
        // x 20 page, the corner tile has 4 rows and 4 columns in use and needs 3 * 16 + 4 = 52
        // bytes.
        const tmsize_t      needed = static_cast<tmsize_t>(((rows - 1) * std::uint64_t{ pieceWidth } + columns) * sampleBytes);
        if (got < needed)
        {
          return failed("its tiles or strips hold fewer pixels than the page");
        }
        for (std::uint32_t y = 0; y < rows; ++y)
        {
          for (std::uint32_t x = 0; x < columns; ++x)
          {
            // Rows are pieceWidth samples apart in the piece but width apart in the band, and
            // padding beyond the page's edge is left behind.
            band[std::size_t{ y } * width + left + x] =
              Sample(piece.data() + (std::size_t{ y } * pieceWidth + x) * sampleBytes, bits, format);
          }
        }
      }
      for (std::uint32_t y = 0; y < rows; ++y)
      {
        // The position counts pixels from the start of page 0: with pages of 20 x 10, row 3 of
        // page 2 starts at (2 * 10 + 3) * 20 = 460.
        put((page * height + top + y) * width, band.data() + std::size_t{ y } * width);
      }
    }
  }
  return std::string();
}

} // namespace Quarn
