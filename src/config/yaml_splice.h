// One change of a configuration document turned into a change of its text: the bytes of the
// changed node, entry or element are replaced, and every other byte stays.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config_path.h"
#include "config/yaml_text_map.h"

namespace tav {

// text.replace(offset, removed, inserted); nothing to do when both are empty.
struct Splice {
  size_t offset = 0;
  size_t removed = 0;
  std::string inserted;

  bool Empty() const { return removed == 0 && inserted.empty(); }
  void ApplyTo(std::string& text) const { text.replace(offset, removed, inserted); }
};

// The splice that makes the text hold the node at path of the document (the document as it
// is after the change): a scalar replaced in place, a new entry after the last one of its
// map (or inside the braces of a flow map), a new element after the last one of its
// sequence; through an alias, the document's own node in the alias's place. Nothing when
// the change cannot be made in place: the node changes kind (where it is no map entry), a
// map has complex keys, or the layout around the change is not one of the above. map must
// be the TextMap of text.
std::optional<Splice> SpliceSet(const std::string& text, const TextMap& map, const std::vector<PathComponent>& path,
                                const YAML::Node& document);

// The splice that removes the first entry named by the last component of path from the map
// the components before it lead to (or the element at its index from the sequence under
// its name): the lines from its key through the end of its value in block style (the first
// entry of a "- " item: up to the next entry, which moves up behind the "- "), the entry
// and one comma in flow style, and the whole element where the map is a sequence's element
// left without entries. An empty splice when there is no such entry; nothing when it cannot
// be removed in place. Through an alias, the document's copy of the anchored node goes in
// the alias's place (document: as it is after the change).
std::optional<Splice> SpliceDelete(const std::string& text, const TextMap& map, const std::vector<PathComponent>& path,
                                   const YAML::Node& document);

// How many entries named by the last component of path the map the components before it
// lead to holds (a key may be repeated): the splices a delete of them all takes.
size_t EntriesNamed(const TextMap& map, const std::vector<PathComponent>& path);

// The block scalar that ends the text on a line without a line break, whose value a break
// appended there would change; TextNode::kNone when there is none.
size_t OpenBlockScalar(const std::string& text, const TextMap& map);

}  // namespace tav
