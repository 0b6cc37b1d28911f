// The one reading of a request's path and host that every rule, filter, cache key and back-end
// request of a proxy uses. A back end that decodes and normalises paths (most do) must never be
// asked for something the proxy's rules judged under another name, so a path is normalised once,
// right after the request head is read (RFC 3986 section 6.2.2):
//   - percent-encoded unreserved characters (letters, digits, "-", ".", "_", "~") are decoded;
//   - dot segments are removed; a path that climbs above the root is refused;
//   - an invalid percent-encoding and an encoded NUL are refused.
// The normalised path is what is keyed, rewritten and forwarded. Rules see a stricter form of
// it: an encoded "/" or "\" (and a plain "\", a separator to some back ends) divides segments and
// runs of "/" count as one, as nginx matches them; a segment's parameters (from its first ";",
// which many back ends drop before they read the segment) are left out. Separators and
// parameters are still forwarded as they came. A path whose matching form would hold a dot
// segment (e.g. "/a/..%2Fb", "/a/..;/b") means different things to different back ends and is
// refused as well.
//
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv {

struct NormalisedRequestPath {
  std::string Path;   // forwarded, keyed and rewritten
  std::string Match;  // what URL rules see
};

// Normalises an origin-form path (no query; "*" stays "*"). False when the path must be
// refused with 400.
bool NormaliseRequestPath(std::string_view path, NormalisedRequestPath& out);

// True when NormaliseRequestPath would take the path as it is, for both forms: it starts with
// "/" and holds no "%", no "\\", no ";", no "//" and no segment that starts with "." (one scan, no
// copy). A caller may then use the path itself and skip the full reading; false says nothing
// about whether the path is valid.
bool IsNormalRequestPath(std::string_view path);

// A host name as rules compare it: lower-cased and without one trailing dot ("Probe." ->
// "probe"). False for a name with an empty label ("a..b", ".a"); "" stays "".
bool NormaliseRequestHost(std::string_view host, std::string& out);

// The rest of a normalised path after its first `count` segments, segments divided as the
// matching form divides them (so a rule's prefix is cut where the rule saw it end).
std::string_view SkipPathSegments(std::string_view path, std::size_t count);

}  // namespace zv
