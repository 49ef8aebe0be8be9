#ifndef QuarnFuzzSupport_h
#define QuarnFuzzSupport_h

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace quarnfuzz
{

/** Drops what the code under test writes to std::cout and std::cerr: the targets
 * run millions of inputs and the text itself is checked by the ordinary tests. */
class SilenceStdStreams
{
public:
  SilenceStdStreams()
    : m_OldOut(std::cout.rdbuf(&m_Null))
    , m_OldErr(std::cerr.rdbuf(&m_Null))
  {}
  ~SilenceStdStreams()
  {
    std::cout.rdbuf(m_OldOut);
    std::cerr.rdbuf(m_OldErr);
  }
  SilenceStdStreams(const SilenceStdStreams &) = delete;
  SilenceStdStreams & operator=(const SilenceStdStreams &) = delete;

private:
  class NullBuffer : public std::streambuf
  {
  protected:
    int_type
    overflow(int_type c) override
    {
      return traits_type::not_eof(c);
    }
    std::streamsize
    xsputn(const char *, std::streamsize n) override
    {
      return n;
    }
  };
  NullBuffer       m_Null;
  std::streambuf * m_OldOut;
  std::streambuf * m_OldErr;
};

/** The input as one argument text: up to its first NUL byte, as a C string holds it. */
inline std::string
ArgumentText(const uint8_t * data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  return text.substr(0, text.find('\0'));
}

/** Splits the input at NUL bytes, the one byte a process argument cannot hold. */
inline std::vector<std::string>
SplitArguments(const uint8_t * data, size_t size)
{
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i)
  {
    if (data[i] == 0)
    {
      args.emplace_back();
    }
    else
    {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  return args;
}

/** A broken invariant is a finding like a crash: report it and abort. */
[[noreturn]] inline void
Fail(const char * what, const std::string & input)
{
  std::fprintf(stderr, "invariant broken: %s (input '%s')\n", what, input.c_str());
  std::abort();
}

} // namespace quarnfuzz

#define QUARN_FUZZ_CHECK(condition, input)                                                                             \
  do                                                                                                                   \
  {                                                                                                                    \
    if (!(condition))                                                                                                  \
    {                                                                                                                  \
      quarnfuzz::Fail(#condition, input);                                                                              \
    }                                                                                                                  \
  } while (false)

#endif
