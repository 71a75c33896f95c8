// Paths inside a configuration file: a key is parsed once, and every way of reaching its
// node (yaml-cpp's tree with or without the read index, libyaml's map of the text, the
// exports, the splices of a save) finds the same node.
#include "config/config_path.h"

#include <yaml-cpp/yaml.h>

#include "config/config_index.h"
#include "config/key_readers.h"
#include "config/yaml_text_map.h"
#include "config_home.h"

using namespace tav;

namespace {

using tav_test::ConfigRead;
using tav_test::Error;

TEST(KeyPaths, ParsedOnceWithEmptyComponentsSkipped) {
  struct Case {
    const char* text;
    const char* components;  // name, or name[index], or [index] for a skipped one, by "|"
    const char* parent;
  };
  const Case cases[] = {
      {"a/b", "a|b", "a"},
      {"a//b", "a|b", "a"},
      {"/a/b", "a|b", "/a"},
      {"a/b/", "a|b", "a"},
      {"//", "", ""},
      {"list[2]/x]", "list[2]|x[0]", "list[2]"},
      {"[3]/id", "[3]|id", "[3]"},
      {"list[ -1x]", "list[-1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const KeyPath path = ParseKeyPath(c.text);
    std::string components;
    for (const PathComponent& component : path.components) {
      if (!components.empty()) components += "|";
      components += component.name;
      if (component.indexed) components += "[" + std::to_string(component.index) + "]";
    }
    EXPECT_EQ(components, c.components);
    EXPECT_EQ(path.ParentText(), c.parent);
  }
  EXPECT_TRUE(AtRoot(ParseKeyPath("[1]/[2]").components));
  EXPECT_FALSE(AtRoot(ParseKeyPath("[1]/a").components));
}

// Aliases, a map keyed by numbers (by value: 0x2 is 2), sequences, a null and a scalar.
const char kDocument[] =
    "base: &b\n"
    "  x: '1'\n"
    "  s: [a, b]\n"
    "ref: *b\n"
    "anchored: &v val\n"
    "alias: *v\n"
    "numbers: {0: zero, 1: one, 0x2: two}\n"
    "list: [l0, {k: v}, [n0, n1]]\n"
    "nothing:\n"
    "text: plain\n";

enum class Outcome { kValue, kCollection, kMissing, kThroughScalar };

struct Row {
  const char* key;  // below the configuration name
  Outcome outcome;
  const char* value = "";
};

// clang-format off
const Row kRows[] = {
    {"base/x",           Outcome::kValue, "1"},
    {"ref/x",            Outcome::kValue, "1"},      // through an alias
    {"ref/s[1]",         Outcome::kValue, "b"},
    {"alias",            Outcome::kValue, "val"},
    {"anchored",         Outcome::kValue, "val"},
    {"numbers[1]",       Outcome::kValue, "one"},    // a map keyed by numbers, by value
    {"numbers/1",        Outcome::kValue, "one"},    // and by the key's text
    {"numbers[2]",       Outcome::kValue, "two"},
    {"numbers/2",        Outcome::kMissing},
    {"numbers[3]",       Outcome::kMissing},
    {"list[0]",          Outcome::kValue, "l0"},
    {"list[1]/k",        Outcome::kValue, "v"},
    {"list[1]//k/",      Outcome::kValue, "v"},      // empty components are skipped
    {"[3]/text",         Outcome::kValue, "plain"},  // an index without a name stays put
    {"list[2]",          Outcome::kCollection},
    {"ref",              Outcome::kCollection},
    {"list[3]",          Outcome::kMissing},
    {"list[-1]",         Outcome::kMissing},
    {"list/0",           Outcome::kMissing},         // a sequence has no names
    {"nothing/x",        Outcome::kMissing},         // below a null
    {"nope",             Outcome::kMissing},
    {"base/nope/deeper", Outcome::kMissing},
    {"text/x",           Outcome::kThroughScalar},
    {"text[0]",          Outcome::kThroughScalar},
};
// clang-format on

// What a reading found, in words, so that every way in can be compared with the row.
std::string Described(Outcome outcome, const std::string& value = "") {
  switch (outcome) {
    case Outcome::kValue:
      return "value " + value;
    case Outcome::kCollection:
      return "collection";
    case Outcome::kMissing:
      return "missing";
    case Outcome::kThroughScalar:
      return "through a scalar";
  }
  return "";
}

template <typename Node>
std::string InTree(const Resolution<Node>& at, const YAML::Node& node) {
  if (!at.found()) return Described(node.IsScalar() ? Outcome::kThroughScalar : Outcome::kMissing);
  return node.IsScalar() ? Described(Outcome::kValue, node.Scalar()) : Described(Outcome::kCollection);
}

std::string InText(const TextMap& map, const std::string& key) {
  const size_t node = FindTextNode(map, ParseKeyPath(key).components);
  if (node == TextNode::kNone) return Described(Outcome::kMissing);
  const TextNode& text = map.Node(node);
  if (text.kind != TextNode::Kind::kScalar) return Described(Outcome::kCollection);
  return Described(Outcome::kValue, text.value);
}

// libyaml's map cannot tell a walk into a scalar from a missing node.
std::string AsLibyamlSees(const std::string& described) {
  return described == Described(Outcome::kThroughScalar) ? Described(Outcome::kMissing) : described;
}

std::string ByExport(const ConfigRead& read) {
  if (read.code == 0) return Described(Outcome::kValue, read.value);
  if (read.message.find("parameter is not found") != std::string::npos) return Described(Outcome::kMissing);
  if (read.message.find("operator[] call on a scalar") != std::string::npos) {
    return Described(Outcome::kThroughScalar);
  }
  if (read.message.find("bad conversion") != std::string::npos) return Described(Outcome::kCollection);
  return "code " + std::to_string(read.code) + ": " + read.message;
}

class KeyPathAgreement : public tav_test::ConfigHome {
 protected:
  // The velnor file is kept after a read and read through its index; the OAuth file, which
  // holds a secret, is parsed for every read.
  // The second is open to its owner only, so that it is parsed at every read, never kept.
  void WriteBoth(const std::string& text) const {
    Write("etc/velnor.yaml", text);
    Write("var/velnor/oauth.yml", text);
    chmod(Path("var/velnor/oauth.yml").c_str(), 0600);
  }
};

TEST_F(KeyPathAgreement, EveryWayInReadsTheSameNode) {
  WriteBoth(kDocument);
  const YAML::Node document = YAML::Load(kDocument);
  const std::shared_ptr<const ConfigIndex> index = ConfigIndex::Build(document, kDocument, 1 << 20);
  ASSERT_NE(index, nullptr);
  const std::optional<TextMap> map = TextMap::Read(kDocument);
  ASSERT_TRUE(map.has_value());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.key);
    const std::string expected = Described(row.outcome, row.value);
    const std::vector<PathComponent> path = ParseKeyPath(row.key).components;
    const Resolution<YAML::Node> tree = Resolve(TreeReader(document), path, Aliases::kFollow);
    const Resolution<IndexedNode> indexed = Resolve(IndexedTreeReader(document, *index), path, Aliases::kFollow);
    EXPECT_EQ(InTree(tree, tree.node), expected) << "yaml-cpp";
    EXPECT_EQ(InTree(indexed, indexed.node.node), expected) << "yaml-cpp through the index";
    EXPECT_EQ(InText(*map, row.key), AsLibyamlSees(expected)) << "libyaml";
    EXPECT_EQ(ByExport(Get(std::string("velnor/") + row.key)), expected) << "get, kept and indexed";
    EXPECT_EQ(ByExport(Get(std::string("oauth/") + row.key)), expected) << "get, parsed";
  }
}

// After a set or a delete at any key, yaml-cpp's reading of the file written and libyaml's
// agree on that key: the save spliced the text, wrote it whole, or refused.
TEST_F(KeyPathAgreement, EveryChangeReadsBackAlike) {
  for (const Row& row : kRows) {
    for (const bool set : {true, false}) {
      SCOPED_TRACE(std::string(set ? "set " : "delete ") + row.key);
      WriteBoth(kDocument);
      const std::string key = std::string("velnor/") + row.key;
      Error error(set ? tav_config_set_value(key.c_str(), "new") : tav_config_delete_value(key.c_str()));
      if (!error.ok()) {
        // Only what cannot be reached may be refused: a walk into a scalar, or a delete of
        // what is not there.
        EXPECT_TRUE(row.outcome == Outcome::kThroughScalar || (!set && row.outcome == Outcome::kMissing))
            << error.message();
        EXPECT_EQ(Read("etc/velnor.yaml"), kDocument);
        continue;
      }
      const std::string saved = Read("etc/velnor.yaml");
      const std::optional<TextMap> map = TextMap::Read(saved);
      ASSERT_TRUE(map.has_value()) << saved;
      const std::string by_yaml_cpp = ByExport(Get(key));
      if (set) {
        EXPECT_EQ(by_yaml_cpp, Described(Outcome::kValue, "new")) << saved;
      }
      EXPECT_EQ(InText(*map, row.key), AsLibyamlSees(by_yaml_cpp)) << saved;
    }
  }
}

}  // namespace
