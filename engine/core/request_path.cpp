#include "engine/core/request_path.h"

#include <vector>

#include "platform/vcl/ascii.h"

namespace zv {

namespace {

// Length of the separator that starts at `at` as the matching form sees it ("/", "\", "%2F",
// "%5C" in any case), 0 when none does.
std::size_t SeparatorAt(std::string_view path, std::size_t at) {
  const char c = path[at];
  if (c == '/' || c == '\\') return 1;
  if (c == '%' && at + 2 < path.size()) {
    const char a = path[at + 1], b = path[at + 2];
    if ((a == '2' && (b == 'f' || b == 'F')) || (a == '5' && (b == 'c' || b == 'C'))) return 3;
  }
  return 0;
}

bool IsDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

// RFC 3986 section 5.2.4 on an absolute path, segment by segment; false when ".." would climb
// above the root.
bool RemoveDotSegments(std::string_view path, std::string& out) {
  // The thread's list, emptied for each path: it keeps its block from one request to the next.
  thread_local std::vector<std::string_view> segments;
  segments.clear();
  bool trailingSlash = false;
  std::size_t at = 1;  // after the leading "/"
  while (true) {
    const std::size_t slash = path.find('/', at);
    const std::string_view segment =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    const bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailingSlash = last;
    } else if (segment == "..") {
      if (segments.empty()) return false;
      segments.pop_back();
      trailingSlash = last;
    } else {
      segments.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    at = slash + 1;
  }
  out.clear();
  for (std::string_view segment : segments) {
    out += '/';
    out.append(segment);
  }
  if (trailingSlash || out.empty()) out += '/';
  return true;
}

}  // namespace

bool NormaliseRequestPath(std::string_view path, NormalisedRequestPath& out) {
  if (path == "*") {
    out.Path = out.Match = "*";
    return true;
  }
  if (path.empty() || path.front() != '/') return false;
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return false;
    const int high = platform::AsciiHexValue(path[i + 1]);
    const int low = platform::AsciiHexValue(path[i + 2]);
    if (high < 0 || low < 0) return false;
    const auto c = static_cast<unsigned char>(high * 16 + low);
    if (c == 0) return false;
    if (platform::IsUriUnreserved(c)) {
      decoded += static_cast<char>(c);
    } else {
      decoded.append(path.substr(i, 3));  // kept as the client wrote it
    }
    i += 2;
  }
  if (!RemoveDotSegments(decoded, out.Path)) return false;

  // The matching form: every separator one "/", runs of them one, and a segment's parameters
  // (from its first ";") left out.
  out.Match.clear();
  out.Match.reserve(out.Path.size());
  std::size_t segmentStart = 0;
  bool inParameters = false;
  for (std::size_t i = 0; i < out.Path.size();) {
    const std::size_t separator = SeparatorAt(out.Path, i);
    if (separator == 0) {
      inParameters = inParameters || out.Path[i] == ';';
      if (!inParameters) out.Match += out.Path[i];
      ++i;
      continue;
    }
    inParameters = false;
    if (IsDotSegment(std::string_view(out.Match).substr(segmentStart))) return false;
    if (out.Match.empty() || out.Match.back() != '/') out.Match += '/';
    segmentStart = out.Match.size();
    i += separator;
  }
  return !IsDotSegment(std::string_view(out.Match).substr(segmentStart));
}

bool IsNormalRequestPath(std::string_view path) {
  // Without "%" nothing is decoded and without "\\" the only separator is "/"; without "//" and
  // "/." no segment is empty or a dot segment, and without ";" no segment has parameters, so the
  // dot removal and the matching form both give the path back unchanged.
  if (path.empty() || path.front() != '/') return false;
  char previous = 0;
  for (const char c : path) {
    if (c == '%' || c == '\\' || c == ';' || (previous == '/' && (c == '/' || c == '.'))) {
      return false;
    }
    previous = c;
  }
  return true;
}

bool NormaliseRequestHost(std::string_view host, std::string& out) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // Copied whole, then lower-cased in place (no character appended one at a time).
  out.assign(host);
  char previous = '.';  // a leading dot is an empty label
  for (char& c : out) {
    if (c == '.' && previous == '.') return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    previous = c;
  }
  return previous != '.' || out.empty();
}

std::string_view SkipPathSegments(std::string_view path, std::size_t count) {
  std::size_t at = 0;
  auto skipSeparators = [&] {
    while (at < path.size()) {
      const std::size_t separator = SeparatorAt(path, at);
      if (separator == 0) break;
      at += separator;
    }
  };
  skipSeparators();
  for (std::size_t n = 0; n < count && at < path.size(); ++n) {
    while (at < path.size() && SeparatorAt(path, at) == 0) ++at;
    skipSeparators();
  }
  return path.substr(at);
}

}  // namespace zv
