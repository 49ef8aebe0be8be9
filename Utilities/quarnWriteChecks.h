#ifndef quarnWriteChecks_h
#define quarnWriteChecks_h

#include "itkImageIOBase.h"
#include "itkIntTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quarn
{

/** Why a file of this name cannot be created or replaced here; empty when it can. */
std::string
WhyNotWritable(const std::string & fileName);

/** Why the file just written does not hold a whole image of the given size and
 * pixel bytes; empty when it does. Reads the header back with the format's own
 * reader, then checks the data as far as each format allows cheaply and exactly:
 * data lengths against the header's data offset, compressed streams to their end,
 * and otherwise the last slab (or the whole image) read back. */
std::string
CheckWrittenFile(const std::string & fileName, const std::vector<itk::SizeValueType> & size, std::uint64_t pixelBytes);

/** Why a file does not hold dataBytes of image data, as far as its length shows;
 * empty when it does or when that cannot be told. raw: the data is stored
 * uncompressed in this file. A gzip file is judged by its uncompressed length: it is
 * inflated to its end, unless readerChecksStream (the reader fails a short stream
 * itself), where the lengths the file records are taken when they fit. */
std::string
CheckImageDataLength(const std::string & fileName, std::uint64_t dataBytes, bool raw, bool readerChecksStream = false);

/** Why a file holds fewer than dataBytes bytes as it is stored, for formats that are
 * never compressed (data that starts like a gzip stream is not taken for one); empty
 * when it holds them or is not a regular file. */
std::string
CheckStoredDataLength(const std::string & fileName, std::uint64_t dataBytes);

/** The data file that a detached NRRD header names, beside the header; empty when the
 * data follows the header, which then ends at headerBytes. */
std::string
NrrdDataFile(const std::string & header, std::uint64_t & headerBytes);

/** The data file of an Analyze or two-file NIfTI pair, from either name; empty for
 * other names. */
std::string
PairedDataFile(const std::string & fileName);

/** Why a gzip file is not one whole, undamaged stream; empty when it is, and for
 * files that are not gzip. Inflates the file to its end, checking its CRC. */
std::string
CheckGzipStream(const std::string & fileName);

/** For a name that its format writes as one gzip-compressed file (.nii.gz, .hdr.gz with
 * its .img.gz, .mgz, .gipl.gz): the name under which the same format writes it
 * uncompressed, to be compressed afterwards on all cores by CompressWrittenFiles.
 * Empty when the name is written as it is. */
std::string
UncompressedName(const std::string & fileName);

/** Compresses the files that its format wrote for the uncompressed name (OutputFiles)
 * each into its compressed name beside it, and removes the uncompressed ones; the
 * reason when that fails. */
std::string
CompressWrittenFiles(const std::string & plainName);

/** The files that a format writes for a name, data files first and the header
 * last: the name itself, and the data file of a header (.hdr/.img pairs, plain or
 * compressed; .spr with its .sdt; .mhd and .nhdr by the data file that the written
 * header names). */
std::vector<std::string>
OutputFiles(const std::string & fileName, std::string & reason);

/** A Stimulate header (.spr) names its data file by the path it was written under,
 * inside the hidden folder, which is gone once the files are moved in; without that
 * line readers take the .sdt beside the header. Removes it; the reason when the
 * header cannot be rewritten. Nothing for other names. */
std::string
ForgetWrittenDataPath(const std::string & fileName);

/** The file that writing to a name replaces: the name itself, or, for a symbolic
 * link, the file the link leads to (which may not exist yet). Empty, with the
 * reason set, when the links form a loop, or when a link in a sticky folder that
 * others may write belongs neither to this user nor to the folder's owner. */
std::string
ResolveOutputName(const std::string & fileName, std::string & reason);

/** An output written all or nothing. Its files are made under their final names
 * in a fresh hidden folder beside the output (so a header keeps naming its data
 * file), synced, and moved into place only once complete and checked, data files
 * first, under a lock on the output's folder. A header and its data file replace
 * an earlier pair together or not at all: the earlier files are set aside first
 * and put back when a move fails. A new file keeps the owner, permissions, access
 * lists and extended attributes of the file it replaces. The folder and all it
 * holds go on every way out, a stopping signal included.
 */
class StagedOutput
{
public:
  explicit StagedOutput(std::string fileName);
  ~StagedOutput();
  StagedOutput(const StagedOutput &) = delete;
  StagedOutput &
  operator=(const StagedOutput &) = delete;

  /** Resolves a link, checks the name and makes the folder; the reason when it cannot. */
  std::string
  Prepare();

  /** Where the writer writes: the final file name inside the folder. */
  const std::string &
  StagedName() const
  {
    return m_StagedName;
  }

  /** Asks the disk to start taking the written files, so that their sync when they are
   * moved into place finds most of it done; failures are left to that sync. */
  void
  StartWriteback() const;

  /** Moves the files into place; the reason when a step fails. A target that
   * cannot be renamed over (a mount point) is overwritten in place. */
  std::string
  Publish();

  /** The reason, or the system's text for a full disk when the file system holding
   * the staged files is full: a cut write's own reason seldom says that. */
  std::string
  WithCause(const std::string & reason) const;

  /** The text with the folder's paths turned back into the names the user gave. */
  std::string
  InUserTerms(std::string text) const;

  /** A writer's error in the user's terms, naming the user's file when the writer
   * did not, and the full disk when that is why it failed (WithCause). */
  std::string
  WriterFailure(const std::string & description) const;

private:
  std::string
  RemoveFolder();

  std::string m_UserName;
  std::string m_FinalName;
  std::string m_Folder;
  std::string m_StagedName;
};

/** Watches the HDF5 files that one write opens (HDF5 and MINC files). The HDF5
 * library only finds out that it cannot write when it flushes, at the latest when
 * the file is closed; a failed close then throws out of the image IO's destructor
 * or, in this HDF5 version, leaves the file's ID registered over freed memory,
 * which the library's own shutdown at exit then touches. */
class HDF5WriteWatch
{
public:
  HDF5WriteWatch();
  ~HDF5WriteWatch();
  HDF5WriteWatch(const HDF5WriteWatch &) = delete;
  HDF5WriteWatch &
  operator=(const HDF5WriteWatch &) = delete;

  /** Flushes the files the write left open. When a flush fails, the file's
   * remaining writes go to the null device, so that its close succeeds and the
   * incomplete file can simply be removed. The reason when a flush failed. */
  std::string
  FlushOpenedFiles(const itk::ImageIOBase * io);

  /** After the image IO is released: when a file's close failed inside a writer,
   * the process ends at exit without running the HDF5 library's shutdown. */
  void
  CheckClosed() const;

private:
  std::vector<std::int64_t> m_FilesBefore;
  long long                 m_CountBefore{ 0 };
  void *                    m_SavedPrinter{ nullptr };
  void *                    m_SavedPrinterData{ nullptr };
};

} // namespace Quarn

#endif
