/*
 * Compresses a file into gzip on several threads, reads back the lengths such a file records about
 * itself, and measures a gzip file by inflating it. CompressFileInParallel checks and opens both
 * files, and Compress then reads blocks in order into a BlockPipeline, whose workers run
 * DeflateBlock while the calling thread writes the finished members in source order. Once the last
 * member is out, Compress goes back to fill in the lengths field of the first header, which
 * RecordedGzipLengths later parses. InflatedGzipLength and CheckGzipFile do not use that field:
 * they decode the data with zlib. Failures travel as text, and an empty string means success.
 */
#include "quarnParallelGzip.h"
#include "quarnFileDescriptor.h"

#include "itkMultiThreaderBase.h"
#include "itk_zlib.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Quarn
{

namespace
{
// The layout: each block of the source is its own gzip member, deflated on its own
// (no dictionary across blocks: libdeflate compresses whole buffers only, and does so
// several times faster than zlib), and the file is the members one after another,
// which every gzip reader takes as one stream. A member's trailer holds only its own
// length, so the first member's header carries an extra field with the whole file's
// compressed and uncompressed lengths, filled in once they are known: the cheap
// complete-write check reads them instead of inflating the file.
constexpr std::size_t BlockBytes = GzipBlockBytes;
constexpr std::size_t HeaderBytes = 10;
constexpr std::size_t TrailerBytes = 8;
constexpr std::size_t ExtraFieldBytes = 2 + GzipLengthsFieldBytes; // XLEN, then the subfield
// 10 + 2 + 20 = 32 bytes, so the first member's deflate data starts at offset 32 and any later
// member's at offset 10 of that member.
constexpr std::size_t FirstHeaderBytes = HeaderBytes + ExtraFieldBytes;

// Keep the opening words "the file": InDataFile in quarnReadChecks.cxx looks for them at the start
// of a reason to put a data file's name in their place.
const char * const Incomplete = "the file's compressed data is incomplete";
const char * const Damaged = "the file's compressed data is damaged";

std::size_t
UsableCores()
{
  // ITK's default is capped by the CPUs this process may be scheduled on: a default of 16 under an
  // affinity mask of 4 gives 4. If the mask cannot be read, ITK's number stands.
  std::size_t cores = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  cpu_set_t   set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
  {
    cores = std::min(cores, static_cast<std::size_t>(CPU_COUNT(&set)));
  }
  return std::max<std::size_t>(cores, 1);
}

// Writes the lowest byte first, whatever the machine's own order: 20 in 2 bytes becomes 0x14 0x00.
// Bits above the given bytes are dropped.
void
PutLittleEndian(Bytef * out, std::uint64_t value, int bytes)
{
  for (int i = 0; i < bytes; ++i)
  {
    out[i] = static_cast<Bytef>((value >> (8 * i)) & 0xff);
  }
}

// One slot of the ring, used again for later blocks. The caller fills input, length and first
// before Submit; a worker then sets output and error, and the caller reads them after Wait.
struct Block
{
  std::vector<Bytef> input = std::vector<Bytef>(BlockBytes);
  std::size_t        length = 0;
  bool               first = false;
  std::vector<Bytef> output; // the whole member
  const char *       error = nullptr;
  // Read and written only under the pipeline's mutex, as it is what Wait sleeps on.
  bool               done = false;
};

// Makes a block one gzip member; the first one's lengths field is left zero.
const char *
DeflateBlock(libdeflate_compressor * compressor, int level, Block & block)
{
  const std::size_t header = block.first ? FirstHeaderBytes : HeaderBytes;
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, block.length);
  // Sized for the worst case and zeroed, which is what leaves the lengths field at zero until
  // Compress patches it. The resize at the end cuts it to the real size.
  block.output.assign(header + bound + TrailerBytes, 0);
  Bytef * const out = block.output.data();
  // No name and no time, as zlib's own gzip writer leaves them; the extra flags say
  // fastest or best as zlib sets them.
  const Bytef fixed[HeaderBytes] = { 0x1f, 0x8b, 8, static_cast<Bytef>(block.first ? 4 : 0), 0, 0, 0, 0,
                                     static_cast<Bytef>(level == 1 ? 4 : level == 9 ? 2 : 0), 3 };
  std::memcpy(out, fixed, HeaderBytes);
  if (block.first)
  {
    // XLEN is 20 and the subfield's own length 16, because the latter leaves out the 4 bytes of id
    // and length.
    PutLittleEndian(out + HeaderBytes, GzipLengthsFieldBytes, 2);
    out[HeaderBytes + 2] = GzipLengthsFieldId[0];
    out[HeaderBytes + 3] = GzipLengthsFieldId[1];
    PutLittleEndian(out + HeaderBytes + 4, GzipLengthsFieldBytes - 4, 2);
  }
  const std::size_t packed =
    libdeflate_deflate_compress(compressor, block.input.data(), block.length, out + header, bound);
  // libdeflate returns 0 when the result does not fit the space given.
  if (packed == 0)
  {
    return "the compressor failed";
  }
  Bytef * const trailer = out + header + packed;
  // The gzip trailer: the CRC-32 of the uncompressed bytes, then their count modulo 2^32. Each
  // covers this member alone.
  PutLittleEndian(trailer, libdeflate_crc32(0, block.input.data(), block.length), 4);
  PutLittleEndian(trailer + 4, block.length & 0xffffffffu, 4);
  block.output.resize(header + packed + TrailerBytes);
  return nullptr;
}

// A ring of blocks: the caller fills them in order and takes them back in order,
// while the workers deflate them.
class BlockPipeline
{
public:
  // Threads start in the body, not the initialiser list, because Work uses the queue, the mutex
  // and the conditions, which are declared after m_Threads and so are built later.
  BlockPipeline(std::size_t workers, std::size_t slots, int level)
    : m_Blocks(slots)
    , m_Level(level)
  {
    m_Threads.reserve(workers);
    try
    {
      for (std::size_t i = 0; i < workers; ++i)
      {
        m_Threads.emplace_back([this] { Work(); });
      }
    }
    catch (...)
    {
      // The destructor does not run for an object whose constructor threw, and destroying a thread
      // that is still joinable ends the process. The workers already started must be joined here.
      Stop();
      throw;
    }
  }

  ~BlockPipeline() { Stop(); }

  BlockPipeline(const BlockPipeline &) = delete;
  BlockPipeline &
  operator=(const BlockPipeline &) = delete;

  std::size_t
  Slots() const
  {
    return m_Blocks.size();
  }

  // Indices count blocks from the start of the source and wrap here: with 5 slots, block 7 uses
  // slot 2.
  Block &
  Slot(std::size_t index)
  {
    return m_Blocks[index % m_Blocks.size()];
  }

  // The slot must be free: its previous block has to be waited for and written out first, or the
  // caller would overwrite data still in use.
  void
  Submit(std::size_t index)
  {
    {
      const std::lock_guard<std::mutex> lock(m_Mutex);
      // Reset before the index is queued; otherwise Wait would see the flag of the slot's previous
      // block and hand back that old member.
      Slot(index).done = false;
      m_Queue.push_back(index);
    }
    m_Work.notify_one();
  }

  // Blocks until this one block is deflated, even if later ones finish earlier, which is how the
  // output keeps the source's order. The result stays valid until the slot is filled again.
  Block &
  Wait(std::size_t index)
  {
    Block &                      block = Slot(index);
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Done.wait(lock, [&block] { return block.done; });
    return block;
  }

private:
  // Blocks still queued are dropped, while one being deflated is finished before its thread can be
  // joined.
  void
  Stop()
  {
    {
      const std::lock_guard<std::mutex> lock(m_Mutex);
      m_Stopping = true;
    }
    m_Work.notify_all();
    for (auto & thread : m_Threads)
    {
      thread.join();
    }
    m_Threads.clear();
  }

  void
  Work()
  {
    // Each worker has its own, as a libdeflate compressor must not be used by two threads at once.
    // If it cannot be allocated the worker keeps running and marks its blocks as failed, so that
    // Wait still returns.
    libdeflate_compressor * const compressor = libdeflate_alloc_compressor(m_Level);
    for (;;)
    {
      std::size_t index = 0;
      {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Work.wait(lock, [this] { return m_Stopping || !m_Queue.empty(); });
        if (m_Stopping)
        {
          break;
        }
        index = m_Queue.front();
        m_Queue.pop_front();
      }
      Block &      block = Slot(index);
      const char * error = nullptr;
      try
      {
        error = compressor != nullptr ? DeflateBlock(compressor, m_Level, block)
                                      : "not enough memory for the compressor";
      }
      catch (const std::bad_alloc &)
      {
        // An exception leaving a thread's function would end the process, so it becomes the
        // block's error.
        error = "not enough memory for the compressor";
      }
      {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        block.error = error;
        block.done = true;
      }
      m_Done.notify_all();
    }
    libdeflate_free_compressor(compressor);
  }

  std::vector<Block>       m_Blocks;
  int                      m_Level;
  std::vector<std::thread> m_Threads;
  std::deque<std::size_t>  m_Queue;
  std::mutex               m_Mutex;
  std::condition_variable  m_Work;
  std::condition_variable  m_Done;
  bool                     m_Stopping{ false };
};

// Writes at a fixed offset without moving the descriptor's position, going on after short writes
// and interrupts. A write of zero bytes is reported as EIO rather than retried for ever.
std::string
PutAt(int fd, const Bytef * data, std::size_t count, off_t offset)
{
  while (count > 0)
  {
    const ssize_t n = pwrite(fd, data, count, offset);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n <= 0)
    {
      return std::strerror(n < 0 ? errno : EIO);
    }
    data += n;
    offset += n;
    count -= static_cast<std::size_t>(n);
  }
  return std::string();
}

std::string
Compress(int in, int out, std::uint64_t sourceBytes, int level)
{
  // Rounded up, and at least 1 for an empty source: 1310720 bytes are 2.5 blocks, so 3. The size
  // only sets the numbers of threads and slots; the loop below reads until a short block, even if
  // the file has changed since.
  const auto blocks = static_cast<std::size_t>(std::max<std::uint64_t>(1, (sourceBytes + BlockBytes - 1) / BlockBytes));
  const std::size_t workers = std::min(UsableCores(), blocks);
  // Two blocks beyond one per worker keep them busy while the oldest is written;
  // the memory held is that ring of blocks, in and out, whatever the file size.
  BlockPipeline pipeline(workers, std::min(blocks, workers + 2), level);

  std::string   error;
  std::uint64_t total = 0;
  std::uint64_t packed = 0;
  // Both only grow: read counts blocks submitted and written those taken back, so read - written
  // slots are in use.
  std::size_t   read = 0;
  std::size_t   written = 0;
  bool          end = false;
  while (error.empty() && (!end || written < read))
  {
    while (!end && read - written < pipeline.Slots())
    {
      Block & block = pipeline.Slot(read);
      block.first = read == 0;
      error = ReadFully(in, block.input.data(), BlockBytes, block.length);
      if (!error.empty())
      {
        return error;
      }
      // A source of an exact multiple of the block size ends with a read of 0 bytes, which sets
      // end but is not submitted.
      end = block.length < BlockBytes;
      // An empty source still makes one (empty) member.
      if (block.length == 0 && read > 0)
      {
        break;
      }
      pipeline.Submit(read++);
    }
    if (written < read)
    {
      const Block & block = pipeline.Wait(written++);
      if (block.error != nullptr)
      {
        // Leaving early destroys the pipeline, which stops and joins the workers.
        return block.error;
      }
      error = WriteFully(out, block.output.data(), block.output.size());
      total += block.length;
      packed += block.output.size();
    }
  }
  if (!error.empty())
  {
    return error;
  }
  Bytef lengths[16];
  PutLittleEndian(lengths, packed, 8);
  PutLittleEndian(lengths + 8, total, 8);
  // Offset 16 is past the 10 fixed bytes, XLEN, the id and the subfield length. This comes last,
  // so a file whose writing stopped earlier still has zeros there.
  return PutAt(out, lengths, sizeof(lengths), HeaderBytes + 6);
}

} // namespace

std::string
CompressFileInParallel(const std::string & source, const std::string & target, int level)
{
  if (level < 0 || level > 9)
  {
    return std::strerror(EINVAL);
  }
  FileDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat    status;
  if (in.Get() < 0 || fstat(in.Get(), &status) != 0)
  {
    return std::strerror(errno);
  }
  // Truncating the target must not empty the source.
  struct stat existing;
  // Device and inode are compared, not names, so links to the source are caught too. A target that
  // does not exist fails stat and is simply created.
  if (stat(target.c_str(), &existing) == 0 && existing.st_dev == status.st_dev && existing.st_ino == status.st_ino)
  {
    return "the source and the target are the same file";
  }
  FileDescriptor out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.Get() < 0)
  {
    return std::strerror(errno);
  }
  std::string error;
  try
  {
    error = Compress(in.Get(), out.Get(), static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0)), level);
  }
  catch (const std::bad_alloc &)
  {
    error = std::strerror(ENOMEM);
  }
  catch (const std::system_error & e)
  {
    // Starting a thread throws this when the system refuses one.
    error = e.code().message();
  }
  // Closed even after a failure, as close can report a late write error; the first error takes
  // precedence.
  const std::string closing = out.Close();
  return error.empty() ? closing : error;
}

// False, with both outputs untouched, for a file under 32 bytes or without this field. The values
// are returned as stored and not compared with the file, so an unfinished file can give true and
// two zeros.
bool
RecordedGzipLengths(const std::string & fileName, std::uint64_t & compressedBytes, std::uint64_t & uncompressedBytes)
{
  FileDescriptor in(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  Bytef          header[FirstHeaderBytes];
  std::size_t    got = 0;
  if (in.Get() < 0 || !ReadFully(in.Get(), header, sizeof(header), got).empty() || got != sizeof(header) ||
      header[0] != 0x1f || header[1] != 0x8b || header[2] != 8 || (header[3] & 4) == 0)
  {
    return false;
  }
  const auto little = [&header](std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
    {
      value = (value << 8) | header[at + static_cast<std::size_t>(i)];
    }
    return value;
  };
  // Ours is the only subfield, first in the field.
  if (little(HeaderBytes, 2) != GzipLengthsFieldBytes || header[HeaderBytes + 2] != GzipLengthsFieldId[0] ||
      header[HeaderBytes + 3] != GzipLengthsFieldId[1] || little(HeaderBytes + 4, 2) != GzipLengthsFieldBytes - 4)
  {
    return false;
  }
  compressedBytes = little(HeaderBytes + 6, 8);
  uncompressedBytes = little(HeaderBytes + 14, 8);
  return true;
}

// The offset must be the start of a member. On failure bytes holds what came out before it.
std::string
InflatedGzipLength(const std::string & fileName, std::uint64_t & bytes, std::uint64_t offset)
{
  bytes = 0;
  FileDescriptor in(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0 || lseek(in.Get(), static_cast<off_t>(offset), SEEK_SET) < 0)
  {
    return std::strerror(errno);
  }
  std::vector<Bytef> input;
  std::vector<Bytef> output;
  try
  {
    input.resize(std::size_t{ 1 } << 20);
    output.resize(std::size_t{ 1 } << 22);
  }
  catch (const std::bad_alloc &)
  {
    return std::strerror(ENOMEM);
  }
  z_stream stream{};
  // 15 is the largest window and 16 makes zlib accept only gzip, whose trailer it checks against
  // the data.
  if (inflateInit2(&stream, 15 + 16) != Z_OK)
  {
    return std::strerror(ENOMEM);
  }
  std::string reason;
  bool        inMember = false;
  bool        anyMember = false;
  for (;;)
  {
    if (stream.avail_in == 0)
    {
      std::size_t got = 0;
      reason = ReadFully(in.Get(), input.data(), input.size(), got);
      if (!reason.empty() || got == 0)
      {
        break;
      }
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(got);
    }
    // Bytes after a member's end must be another whole member.
    inMember = true;
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    bytes += output.size() - stream.avail_out;
    if (status == Z_STREAM_END)
    {
      inMember = false;
      anyMember = true;
      // Keeps the unread input, so the next member goes on from the same buffer.
      inflateReset(&stream);
    }
    else if (status == Z_MEM_ERROR)
    {
      reason = std::strerror(ENOMEM);
      break;
    }
    else if (status != Z_OK && status != Z_BUF_ERROR)
    {
      reason = Damaged;
      break;
    }
  }
  inflateEnd(&stream);
  // Input that ends inside a member is cut short; so is an empty file, which has no member at all.
  if (reason.empty() && (inMember || !anyMember))
  {
    reason = Incomplete;
  }
  return reason;
}

std::string
CheckGzipFile(const std::string & fileName, std::uint64_t expectedBytes)
{
  std::uint64_t     bytes = 0;
  const std::string reason = InflatedGzipLength(fileName, bytes);
  // A bad stream's own reason comes first, since its count is only partial.
  if (!reason.empty() || bytes == expectedBytes)
  {
    return reason;
  }
  std::ostringstream text;
  text << "the file's compressed data holds " << bytes << " bytes, not the " << expectedBytes << " expected";
  return text.str();
}

} // namespace Quarn
