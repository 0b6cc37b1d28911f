#include "engine/mtserver/http_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zv {

std::unique_ptr<THttpFileStream> THttpFileStream::Open(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer is refused below instead of holding the
  // worker thread in open(); reads of a regular file are not affected by it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<THttpFileStream>(new THttpFileStream(fd, static_cast<int64_t>(st.st_size)));
}

THttpFileStream::~THttpFileStream() { ::close(FFd); }

std::size_t THttpFileStream::Read(char* buffer, std::size_t count) {
  if (FPosition >= FSize) return 0;
  count = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(count), FSize - FPosition));
  for (;;) {
    const ssize_t n = ::pread(FFd, buffer, count, FPosition);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    FPosition += n;
    return static_cast<std::size_t>(n);
  }
}

void THttpMemoryStream::Seek(int64_t position) {
  FPosition = position < 0 ? 0 : static_cast<std::size_t>(position);
}

std::size_t THttpMemoryStream::Read(char* buffer, std::size_t count) {
  if (FPosition >= FData.size()) return 0;
  count = std::min(count, FData.size() - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, count);
  FPosition += count;
  return count;
}

void THttpRangeStream::AddText(std::string text) {
  const int64_t len = static_cast<int64_t>(text.size());
  FPieces.push_back(Piece{FSize, len, -1, std::move(text)});
  FSize += len;
}

void THttpRangeStream::AddSlice(int64_t offset, int64_t length) {
  FPieces.push_back(Piece{FSize, length, offset, std::string()});
  FSize += length;
}

std::size_t THttpRangeStream::Read(char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count && FPosition < FSize) {
    // The piece holding the read position: the last one starting at or before it.
    auto it = std::upper_bound(FPieces.begin(), FPieces.end(), FPosition,
                               [](int64_t pos, const Piece& p) { return pos < p.Start; });
    const Piece& piece = *(it - 1);
    const int64_t within = FPosition - piece.Start;
    const std::size_t want = static_cast<std::size_t>(
        std::min<int64_t>(static_cast<int64_t>(count - done), piece.Length - within));
    std::size_t got;
    if (piece.Offset < 0) {
      std::memcpy(buffer + done, piece.Text.data() + within, want);
      got = want;
    } else {
      FSource->Seek(piece.Offset + within);
      got = FSource->Read(buffer + done, want);
      if (got == 0) break;  // the file shrank under us: end the body early
    }
    done += got;
    FPosition += static_cast<int64_t>(got);
  }
  return done;
}

}  // namespace zv
