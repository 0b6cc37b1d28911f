// Body streams the HTTP connection sends from: a file, bytes in memory, and the byte-range
// view over another stream. One connection uses a stream at a time, on its worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

class THttpDocStream {
 public:
  virtual ~THttpDocStream() = default;
  virtual int64_t Size() const = 0;
  // Moves the read position; positions past the end read nothing.
  virtual void Seek(int64_t position) = 0;
  // Reads up to count bytes at the read position; 0 at the end or on a read error.
  virtual std::size_t Read(char* buffer, std::size_t count) = 0;
};

// A file opened for reading. Sizes are 64-bit.
class THttpFileStream final : public THttpDocStream {
 public:
  // Nothing when the file cannot be opened for reading or is not a regular file.
  static std::unique_ptr<THttpFileStream> Open(const std::string& path);
  // Takes an open descriptor of a regular file of the given size (closed with the stream).
  static std::unique_ptr<THttpFileStream> Adopt(int fd, int64_t size) {
    return std::unique_ptr<THttpFileStream>(new THttpFileStream(fd, size));
  }
  ~THttpFileStream() override;
  int64_t Size() const override { return FSize; }
  void Seek(int64_t position) override { FPosition = position < 0 ? 0 : position; }
  std::size_t Read(char* buffer, std::size_t count) override;
  // The descriptor, for sending straight from the file (the stream keeps owning it).
  int Fd() const { return FFd; }

 private:
  THttpFileStream(int fd, int64_t size) : FFd(fd), FSize(size) {}
  int FFd;
  int64_t FSize;
  int64_t FPosition = 0;
};

class THttpMemoryStream final : public THttpDocStream {
 public:
  THttpMemoryStream() = default;
  explicit THttpMemoryStream(std::string data) : FData(std::move(data)) {}
  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
  void Seek(int64_t position) override;
  std::size_t Read(char* buffer, std::size_t count) override;
  void Write(std::string_view data) { FData.append(data); }
  const std::string& Data() const { return FData; }
  // The bytes from the read position on, without copying; Skip moves past count of them.
  std::string_view Rest() const {
    return FPosition < FData.size() ? std::string_view(FData).substr(FPosition) : std::string_view();
  }
  void Skip(std::size_t count) { FPosition += count; }

 private:
  std::string FData;
  std::size_t FPosition = 0;
};

// Concatenation of literal texts and slices of a source stream it owns: the body of a
// single range (one slice) or of a multipart/byteranges answer.
class THttpRangeStream final : public THttpDocStream {
 public:
  explicit THttpRangeStream(std::unique_ptr<THttpDocStream> source) : FSource(std::move(source)) {}
  void AddText(std::string text);
  void AddSlice(int64_t offset, int64_t length);
  int64_t Size() const override { return FSize; }
  void Seek(int64_t position) override { FPosition = position < 0 ? 0 : position; }
  std::size_t Read(char* buffer, std::size_t count) override;

 private:
  struct Piece {
    int64_t Start;   // position of the piece within this stream
    int64_t Length;
    int64_t Offset;  // offset in the source for a slice, -1 for a text
    std::string Text;
  };
  std::unique_ptr<THttpDocStream> FSource;
  std::vector<Piece> FPieces;
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

}  // namespace zv
