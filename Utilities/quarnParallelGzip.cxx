#include "quarnParallelGzip.h"

#include "itkMultiThreaderBase.h"
#include "itk_zlib.h"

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
// The layout: one gzip member whose deflate stream is the blocks' streams one
// after another. Each block is deflated on its own, primed with the 32 KiB before
// it as its dictionary (so the split costs almost nothing in size), and ended with
// a sync flush, which closes its deflate data on a byte boundary without marking
// it final; an empty final block ends the stream. The trailer holds the CRC of the
// whole data, combined from the blocks' CRCs, and the whole length. So the output
// is an ordinary single-member gzip file: readers that stop after a first member
// read all of it, and its trailer gives the whole length, as the complete-write
// check and tools that list gzip files expect.
constexpr std::size_t BlockBytes = GzipBlockBytes;
constexpr std::size_t WindowBytes = std::size_t{ 1 } << 15;

const char * const Incomplete = "the file's compressed data is incomplete";
const char * const Damaged = "the file's compressed data is damaged";

class FileDescriptor
{
public:
  explicit FileDescriptor(int fd)
    : m_Fd(fd)
  {}
  ~FileDescriptor()
  {
    if (m_Fd >= 0)
    {
      close(m_Fd);
    }
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &
  operator=(const FileDescriptor &) = delete;

  int
  Get() const
  {
    return m_Fd;
  }

  // Closing reports the errors a file system may hold back until then.
  std::string
  Close()
  {
    const int fd = m_Fd;
    m_Fd = -1;
    return close(fd) == 0 ? std::string() : std::strerror(errno);
  }

private:
  int m_Fd;
};

// Reads until count bytes or the end of the file; got is what was read.
std::string
ReadFully(int fd, Bytef * data, std::size_t count, std::size_t & got)
{
  got = 0;
  while (got < count)
  {
    const ssize_t n = read(fd, data + got, count - got);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n < 0)
    {
      return std::strerror(errno);
    }
    if (n == 0)
    {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return std::string();
}

std::string
WriteFully(int fd, const Bytef * data, std::size_t count)
{
  while (count > 0)
  {
    const ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n <= 0)
    {
      return std::strerror(n < 0 ? errno : EIO);
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return std::string();
}

std::size_t
UsableCores()
{
  std::size_t cores = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  cpu_set_t   set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
  {
    cores = std::min(cores, static_cast<std::size_t>(CPU_COUNT(&set)));
  }
  return std::max<std::size_t>(cores, 1);
}

struct Block
{
  std::vector<Bytef> input = std::vector<Bytef>(WindowBytes + BlockBytes); // dictionary, then the block
  std::size_t        dictionary = 0;
  std::size_t        length = 0;
  std::vector<Bytef> output;
  uLong              crc = 0;
  const char *       error = nullptr;
  bool               done = false;
};

// Deflates a block to a byte boundary without ending the stream.
const char *
DeflateBlock(z_stream & stream, Block & block)
{
  if (deflateReset(&stream) != Z_OK ||
      (block.dictionary > 0 &&
       deflateSetDictionary(&stream, block.input.data(), static_cast<uInt>(block.dictionary)) != Z_OK))
  {
    return "the compressor failed";
  }
  Bytef * const data = block.input.data() + block.dictionary;
  stream.next_in = data;
  stream.avail_in = static_cast<uInt>(block.length);
  block.output.resize(deflateBound(&stream, block.length) + 64);
  std::size_t produced = 0;
  for (;;)
  {
    stream.next_out = block.output.data() + produced;
    stream.avail_out = static_cast<uInt>(block.output.size() - produced);
    if (deflate(&stream, Z_SYNC_FLUSH) == Z_STREAM_ERROR)
    {
      return "the compressor failed";
    }
    produced = block.output.size() - stream.avail_out;
    if (stream.avail_out != 0)
    {
      break;
    }
    block.output.resize(2 * block.output.size());
  }
  block.output.resize(produced);
  block.crc = crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(block.length));
  return nullptr;
}

// A ring of blocks: the caller fills them in order and takes them back in order,
// while the workers deflate them.
class BlockPipeline
{
public:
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

  Block &
  Slot(std::size_t index)
  {
    return m_Blocks[index % m_Blocks.size()];
  }

  void
  Submit(std::size_t index)
  {
    {
      const std::lock_guard<std::mutex> lock(m_Mutex);
      Slot(index).done = false;
      m_Queue.push_back(index);
    }
    m_Work.notify_one();
  }

  Block &
  Wait(std::size_t index)
  {
    Block &                      block = Slot(index);
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Done.wait(lock, [&block] { return block.done; });
    return block;
  }

private:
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
    z_stream   stream{};
    const bool ready = deflateInit2(&stream, m_Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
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
        error = ready ? DeflateBlock(stream, block) : "not enough memory for the compressor";
      }
      catch (const std::bad_alloc &)
      {
        error = "not enough memory for the compressor";
      }
      {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        block.error = error;
        block.done = true;
      }
      m_Done.notify_all();
    }
    if (ready)
    {
      deflateEnd(&stream);
    }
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

void
PutLittleEndian32(Bytef * out, uLong value)
{
  for (int i = 0; i < 4; ++i)
  {
    out[i] = static_cast<Bytef>((value >> (8 * i)) & 0xff);
  }
}

std::string
Compress(int in, int out, std::uint64_t sourceBytes, int level)
{
  const auto blocks = static_cast<std::size_t>(std::max<std::uint64_t>(1, (sourceBytes + BlockBytes - 1) / BlockBytes));
  const std::size_t workers = std::min(UsableCores(), blocks);
  // Two blocks beyond one per worker keep them busy while the oldest is written;
  // the memory held is that ring of blocks, in and out, whatever the file size.
  BlockPipeline pipeline(workers, std::min(blocks, workers + 2), level);

  // No name and no time, as zlib's own gzip writer leaves them; the extra flags say
  // fastest or best as zlib sets them.
  const Bytef header[10] = { 0x1f, 0x8b, 8, 0, 0, 0, 0, 0, static_cast<Bytef>(level == 1 ? 4 : level == 9 ? 2 : 0), 3 };
  std::string error = WriteFully(out, header, sizeof(header));

  uLong         crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  std::size_t   read = 0;
  std::size_t   written = 0;
  bool          end = false;
  while (error.empty() && (!end || written < read))
  {
    while (!end && read - written < pipeline.Slots())
    {
      Block & block = pipeline.Slot(read);
      block.dictionary = 0;
      if (read > 0)
      {
        // The slot of the block before is never this one while that block is unwritten.
        const Block & previous = pipeline.Slot(read - 1);
        const auto    before = previous.dictionary + previous.length;
        block.dictionary = std::min(WindowBytes, before);
        std::memmove(block.input.data(), previous.input.data() + before - block.dictionary, block.dictionary);
      }
      error = ReadFully(in, block.input.data() + block.dictionary, BlockBytes, block.length);
      if (!error.empty())
      {
        return error;
      }
      end = block.length < BlockBytes;
      if (block.length == 0)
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
        return block.error;
      }
      error = WriteFully(out, block.output.data(), block.output.size());
      crc = crc32_combine(crc, block.crc, static_cast<z_off_t>(block.length));
      total += block.length;
    }
  }
  if (!error.empty())
  {
    return error;
  }
  Bytef trailer[10] = { 3, 0 }; // an empty final block
  PutLittleEndian32(trailer + 2, crc);
  PutLittleEndian32(trailer + 6, static_cast<uLong>(total & 0xffffffffu));
  return WriteFully(out, trailer, sizeof(trailer));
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
    error = e.code().message();
  }
  const std::string closing = out.Close();
  return error.empty() ? closing : error;
}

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
  if (!reason.empty() || bytes == expectedBytes)
  {
    return reason;
  }
  std::ostringstream text;
  text << "the file's compressed data holds " << bytes << " bytes, not the " << expectedBytes << " expected";
  return text.str();
}

} // namespace Quarn
