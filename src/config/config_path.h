// The paths inside a configuration file: slash-separated components that are map keys or
// "name[index]" elements of the sequence stored under name. A key is parsed once, and
// every way of reaching its node, in yaml-cpp's tree or in libyaml's map of the text, goes
// through Resolve.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tav {

struct PathComponent {
  std::string name;
  bool indexed = false;
  long index = 0;

  // An indexed component without a name ("[2]"): the walk stays where it is.
  bool Skipped() const { return indexed && name.empty(); }
};

struct KeyPath {
  std::string text;                       // as the caller gave it, for messages
  std::vector<PathComponent> components;  // the non-empty ones, in order

  // The text before the last component, for messages about the node that holds it.
  std::string ParentText() const;
};

// Empty components are skipped, so "a//b", "/a/b" and "a/b/" address "a/b". A component
// with a final "]" is indexed: the name is the text before the last "[" (the whole text
// without "]" when there is none, index 0), the index is read as strtol does.
KeyPath ParseKeyPath(const std::string& text);

// Whether the components lead to the document root: a walk follows none of them.
bool AtRoot(const std::vector<PathComponent>& components);

// Whether a walk goes on through an alias to the node it names, or stops there: a read
// follows it; an edit of the text in place cannot, since it would change the anchored
// node for every alias of it.
enum class Aliases { kFollow, kStop };

// Where a walk ended.
template <typename Node>
struct Resolution {
  enum class End { kFound, kMissing, kAlias };
  End end = End::kFound;
  // kFound: the node the path leads to. kMissing: the node that has no entry or element
  // for the step (a scalar, a sequence asked for a name, a map without that key, ...).
  // kAlias: the alias the walk stopped at.
  Node node;
  size_t step = 0;       // the component of the last step taken, or of the one that failed
  bool element = false;  // that step was the component's index, after its name

  bool found() const { return end == End::kFound; }
};

// Walks the first `count` components of path over a reader, which offers:
//   using Node = ...;                  a handle of one node, cheap to copy
//   Node Root() const;
//   bool IsAlias(const Node&) const;   Node Target(const Node&) const;
//   std::optional<Node> Entry(const Node& map, const std::string& name) const;
//   std::optional<Node> Element(const Node& collection, long index) const;
// Entry and Element give nothing where the node has no such entry or element.
template <typename Reader>
Resolution<typename Reader::Node> Resolve(const Reader& reader, const std::vector<PathComponent>& path, Aliases aliases,
                                          size_t count = static_cast<size_t>(-1)) {
  using Node = typename Reader::Node;
  // Handles are rebound with emplace, never assigned: assigning one yaml-cpp node to
  // another rewrites the document.
  std::optional<Node> node(reader.Root());
  auto stop = [&](typename Resolution<Node>::End end, size_t step, bool element) {
    return Resolution<Node>{end, *node, step, element};
  };
  size_t last = 0;
  bool last_element = false;
  for (size_t step = 0; step < path.size() && step < count; ++step) {
    const PathComponent& component = path[step];
    if (component.Skipped()) continue;
    for (const bool element : {false, true}) {
      if (element && !component.indexed) break;
      if (reader.IsAlias(*node)) {
        if (aliases == Aliases::kStop) return stop(Resolution<Node>::End::kAlias, step, element);
        node.emplace(reader.Target(*node));
      }
      std::optional<Node> next = element ? reader.Element(*node, component.index) : reader.Entry(*node, component.name);
      if (!next) return stop(Resolution<Node>::End::kMissing, step, element);
      node.emplace(std::move(*next));
      last = step;
      last_element = element;
    }
  }
  if (reader.IsAlias(*node)) {
    if (aliases == Aliases::kStop) return stop(Resolution<Node>::End::kAlias, last, last_element);
    node.emplace(reader.Target(*node));
  }
  return stop(Resolution<Node>::End::kFound, last, last_element);
}

}  // namespace tav
