// Cleans, joins and compares the path texts made from each input (split at
// NUL bytes) and checks the promises the installation check depends on:
// - a cleaned path is clean: cleaning it again changes nothing; it has no
//   empty element, no "." element (but for the whole path "."), no trailing
//   "/" (but for "/" itself), ".." only leading a relative path, and it keeps
//   the input's elements in order;
// - a joined path stays rooted as its root is, whatever the later element
//   starts with: a leading "/" in it changes nothing;
// - a joined path is within its root exactly when a walk of the elements
//   from the root ends below the root: always when the cleaned relative part
//   does not start with "..", never when a relative root loses more elements
//   to ".." than the part adds;
// - the parent directory and the base name join back into the path;
// - PathFault names the first broken rule of three (a control character, an
//   element over 255 bytes, a path over 4095 bytes) exactly when one is
//   broken, for the raw input too (NUL bytes included) and for paths long
//   enough to cross the length limit; cleaning and joining paths that hold no
//   control character and no long element never make one.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/text.h"

namespace {

[[noreturn]] void Broken(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s: \"%.*s\" \"%.*s\"\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// The elements of a path, without the empty ones a leading, repeated or
// trailing "/" makes.
std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (end > i) elements.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return elements;
}

// A clean path as a place: rooted or not, how many levels it climbs above
// the starting directory, then the names it descends into.
struct Place {
  bool rooted = false;
  std::size_t ups = 0;
  std::vector<std::string_view> names;
};

Place PlaceOf(std::string_view clean) {
  Place place;
  place.rooted = clean.starts_with('/');
  for (std::string_view e : Elements(clean)) {
    if (e == "..") {
      ++place.ups;
    } else if (e != ".") {
      place.names.push_back(e);
    }
  }
  return place;
}

// The meaning of "within" for clean paths: the same start, then the root's
// names followed by any others.
bool PlaceWithin(const Place& root, const Place& path) {
  return root.rooted == path.rooted && root.ups == path.ups &&
         path.names.size() >= root.names.size() &&
         std::equal(root.names.begin(), root.names.end(), path.names.begin());
}

// The name rules, stated plainly.
std::string_view ExpectedFault(std::string_view path) {
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
  }
  for (std::string_view e : Elements(path)) {
    if (e.size() > 255) return "has an element longer than 255 bytes";
  }
  if (path.size() > 4095) return "is longer than 4095 bytes";
  return {};
}

void CheckFault(std::string_view path) {
  const std::string_view fault = tb::PathFault(path);
  if (fault != ExpectedFault(path)) Broken("fault differs from the rules", path, fault);
}

// `piece` repeated until it is `size` bytes or longer, joined by `separator`
// (none when empty): paths long enough to cross the limits, which inputs of
// the fuzzer's usual lengths never reach.
std::string Repeated(std::string_view piece, std::size_t size, std::string_view separator) {
  std::string out;
  if (piece.empty()) return out;
  while (out.size() < size) out.append(piece).append(separator);
  return out;
}

// Cleaning drops and keeps elements but never makes a control character or
// a longer element; a join is no longer than its parts and one "/".
void CheckFaultKept(std::string_view input, std::string_view root) {
  const std::string_view fault = tb::PathFault(input);
  if (fault == "holds a control character") return;
  const std::string clean = tb::CleanPath(input);
  const std::string_view after = tb::PathFault(clean);
  if (after == "holds a control character") Broken("cleaning made a control character", input);
  if (fault.empty() && !after.empty() && after != "is longer than 4095 bytes") {
    Broken("cleaning made a long element", input, clean);
  }
  const std::string joined = tb::JoinPath({root, input});
  if (joined.size() > root.size() + 1 + input.size()) Broken("join grew", root, input);
}

void CheckClean(std::string_view input) {
  const std::string clean = tb::CleanPath(input);
  if (clean.empty()) Broken("cleaned to nothing", input);
  if (tb::CleanPath(clean) != clean) Broken("cleaning twice differs", input, clean);
  if (clean.starts_with('/') != input.starts_with('/')) Broken("rootedness changed", input, clean);
  if (clean.find("//") != std::string::npos) Broken("empty element", input, clean);
  if (clean.size() > 1 && clean.ends_with('/')) Broken("trailing slash", input, clean);
  const auto elements = Elements(clean);
  bool names_seen = false;
  for (std::string_view e : elements) {
    if (e == "." && clean != ".") Broken("'.' element", input, clean);
    if (e == "..") {
      if (clean.starts_with('/')) Broken("'..' in a rooted path", input, clean);
      if (names_seen) Broken("'..' after a name", input, clean);
    } else {
      names_seen = true;
    }
  }
  // The names that remain are the input's own, in the input's order.
  const auto from = Elements(input);
  auto at = from.begin();
  for (std::string_view e : elements) {
    if (e == "." || e == "..") continue;
    at = std::find(at, from.end(), e);
    if (at == from.end()) Broken("name not from the input", input, clean);
    ++at;
  }
  const std::string parent = tb::ParentDir(clean);
  if (tb::JoinPath({parent, tb::BaseName(clean)}) != clean) {
    Broken("parent and base name do not join back", clean, parent);
  }
}

// A later element to join, with what the checks need to know of it.
struct Part {
  std::string_view x;
  std::string_view relative;  // x without its leading slashes
  std::string slashed;        // "/" + x
  std::string rel;            // the cleaned relative part
  bool climbs = false;        // rel starts with ".."
  bool more_dotdots = false;  // more ".." elements than names
};

Part PartOf(std::string_view x) {
  Part part;
  part.x = x;
  part.relative = x.substr(std::min(x.find_first_not_of('/'), x.size()));
  part.slashed = "/" + std::string(x);
  part.rel = tb::CleanPath(part.relative);
  part.climbs = part.rel == ".." || part.rel.starts_with("../");
  std::size_t dotdots = 0;
  std::size_t names = 0;
  for (std::string_view e : Elements(x)) {
    if (e == "..") {
      ++dotdots;
    } else if (e != ".") {
      ++names;
    }
  }
  part.more_dotdots = dotdots > names;
  return part;
}

void CheckJoin(const std::string& root, const Place& root_place, const Part& part) {
  const std::string_view x = part.x;
  const std::string joined = tb::JoinPath({root, x});
  if (tb::CleanPath(joined) != joined) Broken("join is not clean", root, x);
  if (joined.starts_with('/') != root.starts_with('/')) Broken("join changed rootedness", root, x);
  // However many slashes the later element starts with, it stays below.
  if (tb::JoinPath({root, part.relative}) != joined) {
    Broken("leading slash changed the join", root, x);
  }
  if (tb::JoinPath({root, part.slashed}) != joined) Broken("added slash changed the join", root, x);

  const bool within = tb::IsWithin(root, joined);
  if (within != PlaceWithin(root_place, PlaceOf(joined))) {
    Broken(within ? "outside path counted within" : "inside path counted outside", root, joined);
  }
  if (!part.climbs) {
    if (!within) Broken("descending join not within", root, x);
    const std::string& rel = part.rel;
    const std::string expected = rel == "."    ? root
                                 : root == "." ? rel
                                 : root == "/" ? "/" + rel
                                               : root + "/" + rel;
    if (joined != expected) Broken("descending join is not root/part", joined, expected);
  }
  // A relative root cannot win back more elements than the part names; a
  // rooted one can, as ".." stops at "/".
  if (!root_place.rooted && part.more_dotdots && within) {
    Broken("more '..' than names, yet within", root, x);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces = tb::Split(bytes, '\0');
  if (pieces.size() > 4) pieces.resize(4);
  for (std::string_view piece : pieces) CheckClean(piece);
  CheckFault(bytes);
  for (std::string_view piece : pieces) {
    CheckFault(piece);
    CheckFault(Repeated(piece, 4096, "/"));  // around the whole path's limit
    CheckFault(Repeated(piece, 250, ""));    // around an element's limit
    CheckFault(tb::JoinPath({"/home/u/.local/share/game/launcher", piece}));
    CheckFaultKept(piece, "/home/u/.local/share/game/launcher");
  }

  // The installation roots are absolute in practice; the others keep the
  // relative cases honest.
  const std::array<std::string, 6> roots = {
      tb::CleanPath(pieces.front()), "/", ".", "..", "/home/u/.local/share/game", "rel/dir",
  };
  std::vector<Part> parts;
  for (std::string_view piece : pieces) parts.push_back(PartOf(piece));
  for (const std::string& root : roots) {
    const Place root_place = PlaceOf(root);
    for (const Part& part : parts) CheckJoin(root, root_place, part);
  }
  return 0;
}
