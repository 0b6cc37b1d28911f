#include "engine/rewrite/charset_codec.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr const char* DefaultCharset = "WINDOWS-1252";
// Longest charset name looked up; real names are far shorter.
constexpr size_t MaxCharsetNameLength = 40;

// Undecodable byte b travels as U+10FF00 + b, a plane-16 private-use character: four UTF-8
// bytes F4 8F (BC..BF) (80..BF).
void AppendEscapedByte(std::string& out, unsigned char b) {
  out += static_cast<char>(0xF4);
  out += static_cast<char>(0x8F);
  out += static_cast<char>(0xBC + (b >> 6));
  out += static_cast<char>(0x80 + (b & 0x3F));
}

bool IsEscapedByteAt(std::string_view text, size_t at) {
  return at + 3 < text.size() && static_cast<unsigned char>(text[at]) == 0xF4 &&
         static_cast<unsigned char>(text[at + 1]) == 0x8F &&
         (static_cast<unsigned char>(text[at + 2]) & 0xFC) == 0xBC &&
         (static_cast<unsigned char>(text[at + 3]) & 0xC0) == 0x80;
}

unsigned char EscapedByteAt(std::string_view text, size_t at) {
  return static_cast<unsigned char>(((static_cast<unsigned char>(text[at + 2]) - 0xBC) << 6) |
                                    (static_cast<unsigned char>(text[at + 3]) & 0x3F));
}

// Length of the UTF-8 sequence that starts with byte b (1 for a byte that starts none).
size_t Utf8SequenceLength(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

class Converter {
 public:
  Converter(const char* to, const char* from) : FHandle(iconv_open(to, from)) {}
  ~Converter() {
    if (Valid()) iconv_close(FHandle);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }

  // Converts `input` onto the end of `out`. `onInvalid` is called with the remaining input
  // when a sequence cannot be converted; it appends its replacement and answers how many
  // input bytes to skip.
  template <typename OnInvalid>
  void Convert(std::string_view input, std::string& out, OnInvalid onInvalid) {
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char buffer[4096];
    while (true) {
      char* outPtr = buffer;
      size_t outLeft = sizeof(buffer);
      const size_t result = inLeft > 0 ? iconv(FHandle, &in, &inLeft, &outPtr, &outLeft)
                                       : iconv(FHandle, nullptr, nullptr, &outPtr, &outLeft);
      const int error = errno;
      out.append(buffer, static_cast<size_t>(outPtr - buffer));
      if (result != static_cast<size_t>(-1)) {
        if (inLeft == 0 && in != nullptr) {
          in = nullptr;  // one more round writes the closing shift sequence
          continue;
        }
        return;
      }
      if (error == E2BIG) continue;
      if (inLeft == 0) return;
      // EILSEQ or EINVAL (a sequence cut short by the end): replace and go on after it.
      const size_t skip = std::min(inLeft, onInvalid(std::string_view(in, inLeft), out));
      in += skip;
      inLeft -= skip;
      iconv(FHandle, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  iconv_t FHandle;
};

bool IsPlainCharsetName(std::string_view name) {
  if (name.empty() || name.size() > MaxCharsetNameLength) return false;
  for (const unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string IconvCharsetName(std::string_view charset) {
  const std::string name = platform::UpperCase(platform::Trim(charset));
  if (!IsPlainCharsetName(name)) return DefaultCharset;
  Converter probe("UTF-8", name.c_str());
  return probe.Valid() ? name : DefaultCharset;
}

CharsetCodec::CharsetCodec(std::string_view charset) : FName(IconvCharsetName(charset)) {
  FUtf8 = FName == "UTF-8" || FName == "UTF8";
  if (FUtf8) {
    FAsciiCompatible = true;
    return;
  }
  // The characters markup is made of. Backslash and tilde are left out: some Japanese
  // charsets put the yen sign and the overline at those two bytes.
  static constexpr std::string_view Probe =
      "\t\r\n !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_"
      "abcdefghijklmnopqrstuvwxyz{|}";
  FAsciiCompatible = Encode(Probe) == Probe && Decode(Probe) == Probe;
}

std::string CharsetCodec::Decode(std::string_view bytes) const {
  if (FUtf8) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  Converter converter("UTF-8", FName.c_str());
  if (!converter.Valid()) return std::string(bytes);
  converter.Convert(bytes, out, [](std::string_view rest, std::string& o) {
    AppendEscapedByte(o, static_cast<unsigned char>(rest.front()));
    return size_t{1};
  });
  return out;
}

std::string CharsetCodec::Encode(std::string_view utf8) const {
  if (FUtf8) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  Converter converter(FName.c_str(), "UTF-8");
  if (!converter.Valid()) return std::string(utf8);
  const auto onInvalid = [](std::string_view rest, std::string& o) {
    o += '?';
    const size_t length = Utf8SequenceLength(static_cast<unsigned char>(rest.front()));
    return length <= rest.size() ? length : size_t{1};
  };
  size_t start = 0;
  for (size_t at = 0; at < utf8.size();) {
    if (!IsEscapedByteAt(utf8, at)) {
      // Escapes begin with F4, so only such bytes need the closer look.
      const size_t next = utf8.find('\xF4', at + 1);
      at = next == std::string_view::npos ? utf8.size() : next;
      continue;
    }
    converter.Convert(utf8.substr(start, at - start), out, onInvalid);
    out += static_cast<char>(EscapedByteAt(utf8, at));
    at += 4;
    start = at;
  }
  converter.Convert(utf8.substr(start), out, onInvalid);
  return out;
}

}  // namespace zv
