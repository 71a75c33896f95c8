// What a save writes: the loaded text with only the changed bytes replaced, or the whole
// document where the change cannot be made in place.
#include <yaml-cpp/yaml.h>

#include "config/config_file.h"
#include "config_home.h"

namespace {

using tav_test::ConfigHome;
using tav_test::Error;

const char kHandEdited[] =
    "# velnor main configuration, edited by hand (change OPS-1234)\n"
    "server:\n"
    "  url: \"https://m.example:8443\"   # production\n"
    "  port: 8443\n"
    "\n"
    "  # keep this off in production!\n"
    "  insecure: \"false\"\n"
    "version: \"1.10\"\n"
    "mode: '0755'\n"
    "answer: 'yes'\n"
    "anchors:\n"
    "  base: &b {x: 1}\n"
    "  derived: *b\n";

struct Fixture {
  const char* name;
  std::string before;
  const char* key;    // below "velnor/"
  const char* value;  // nullptr: delete the key
  std::string after;
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

class ConfigText : public ConfigHome {};

TEST_F(ConfigText, SavesChangeOnlyTheBytesOfTheChange) {
  const std::string hand = kHandEdited;
  const Fixture fixtures[] = {
      // Scalars replaced in place, in their quotes where the new text needs them.
      {"plain scalar", hand, "server/port", "9443", Replaced(hand, "8443\n", "9443\n")},
      {"quoted scalar, comment after it", hand, "server/url", "https://n.example",
       Replaced(hand, "\"https://m.example:8443\"", "https://n.example")},
      {"a caller's false is a boolean", hand, "server/insecure", "false", Replaced(hand, "\"false\"", "false")},
      {"single quotes kept where needed", hand, "mode", "a: b", Replaced(hand, "'0755'", "'a: b'")},
      {"double quotes where needed", "a: x  # c\n", "a", "#x", "a: \"#x\"  # c\n"},
      {"null word stays a string", "a: x\n", "a", "null", "a: \"null\"\n"},
      {"flow map value", "m: {x: 1, y: 2}  # c\n", "m/y", "3", "m: {x: 1, y: 3}  # c\n"},
      {"flow indicator in a flow map", "m: {x: 1, y: 2}\n", "m/y", "a,b", "m: {x: 1, y: \"a,b\"}\n"},
      {"anchored scalar keeps its anchor", "a: &v 1\nb: *v\n", "a", "2", "a: &v 2\nb: *v\n"},
      {"empty value", "a:\nb: 1\n", "a", "x", "a: x\nb: 1\n"},
      {"literal block", "a: |\n  x\n  y\n\nb: 1\n", "a", "z", "a: z\n\nb: 1\n"},
      {"non-ASCII", "name: caf\xc3\xa9  # \xc3\xa9\nb: x\n", "b", "\xc3\xbc",
       "name: caf\xc3\xa9  # \xc3\xa9\nb: \xc3\xbc\n"},
      {"CR LF", "a: 1\r\nb: 2\r\n", "a", "x", "a: x\r\nb: 2\r\n"},
      {"no final line break", "a: 1", "a", "2", "a: 2\n"},
      {"yaml-cpp's misreading of another value stays on disk", "a: '\n\n'\nb: 1\n", "b", "2", "a: '\n\n'\nb: 2\n"},

      // New entries after the last one of their map, indented like it.
      {"new key, anchors and quotes untouched", hand, "extra", "1", hand + "extra: 1\n"},
      {"new key after nested content", "a:\n  x:\n    y: 1\n  # before z\nz: 2\n", "a/w", "3",
       "a:\n  x:\n    y: 1\n  w: 3\n  # before z\nz: 2\n"},
      {"new intermediate maps", "a: 1\n", "b/c/d", "v", "a: 1\nb:\n  c:\n    d: v\n"},
      {"deep nesting", "a:\n  b:\n    c: 1\n# tail\n", "a/b/d/e", "2",
       "a:\n  b:\n    c: 1\n    d:\n      e: 2\n# tail\n"},
      {"new key in a flow map", "m: {x: 1}  # c\n", "m/y", "2", "m: {x: 1, y: 2}  # c\n"},
      {"new key in an empty flow map", "m: {}  # c\n", "m/y", "2", "m: {y: 2}  # c\n"},
      {"new key, CR LF", "a: 1\r\nb: 2\r\n", "c/d", "3", "a: 1\r\nb: 2\r\nc:\r\n  d: 3\r\n"},
      {"new key, no final line break", "a: 1", "b", "2", "a: 1\nb: 2\n"},
      {"new key in a file of comments", "# only a comment\n", "a", "1", "# only a comment\na: 1\n"},
      {"new key in a sequence item's map", "list:\n  - a: 1\n    b: 2\n", "list[0]/c", "3",
       "list:\n  - a: 1\n    b: 2\n    c: 3\n"},

      // A node that changes kind: its entry's lines.
      {"a map becomes a scalar", "a:\n  b: 1\n  c: 2\n# c\n", "a", "x", "a: x\n# c\n"},
      {"a flow map becomes a scalar", "m: {a: {b: 1}, c: 2}  # c\n", "m/a", "x", "m: {a: x, c: 2}  # c\n"},

      // Sequence elements edited in place or appended.
      {"block element", "list:\n  - a\n  - b  # c\n", "list[1]", "c", "list:\n  - a\n  - c  # c\n"},
      {"block element appended", "list:\n  - a\n  - b\n# end\n", "list[2]", "c", "list:\n  - a\n  - b\n  - c\n# end\n"},
      {"indentless element appended", "list:\n- a\nk: v\n", "list[1]", "b", "list:\n- a\n- b\nk: v\n"},
      {"flow element appended", "list: [a, b]  # c\n", "list[2]", "c", "list: [a, b, c]  # c\n"},
      {"element of an empty flow sequence", "list: []  # c\n", "list[0]", "c", "list: [c]  # c\n"},
      {"new sequence", "a: 1  # c\n", "list[0]", "x", "a: 1  # c\nlist:\n  - x\n"},

      // Deletes take the entry's lines; the comments above the next entry stay.
      {"delete a block entry", "a: 1\n# about b\nb:\n  c: 2\n  d: 3  # d\n# about e\ne: 4\n", "b", nullptr,
       "a: 1\n# about b\n# about e\ne: 4\n"},
      {"delete the last entry of a map", "a:  # c\n  b: 1\nc: 2\n", "a/b", nullptr, "a:  # c\n  {}\nc: 2\n"},
      {"delete every entry of a repeated key", "k: 1\nj: 2  # c\nk: 3\n", "k", nullptr, "j: 2  # c\n"},
      {"delete from a flow map", "m: {x: 1, y: 2, z: 3}  # c\n", "m/y", nullptr, "m: {x: 1, z: 3}  # c\n"},
      {"delete the last of a flow map", "m: {x: 1, y: 2}  # c\n", "m/y", nullptr, "m: {x: 1}  # c\n"},
      {"delete a block element", "list:\n  - a\n  - b\n  - c  # c\n", "list[1]", nullptr, "list:\n  - a\n  - c  # c\n"},
      {"delete a flow element", "list: [a, b, c]  # c\n", "list[0]", nullptr, "list: [b, c]  # c\n"},
      {"delete, CR LF", "a: 1\r\nb: 2\r\n", "a", nullptr, "b: 2\r\n"},
      {"delete nothing", "# c\na: 1", "x", nullptr, "# c\na: 1\n"},

      // The whole document, written anew, where the change cannot be made in place: the
      // quoted scalars stay quoted.
      {"tag on the changed node", "a: !!str 1\nversion: \"1.10\"\nmode: '0755'  # c\n", "a", "2",
       "a: 2\nversion: \"1.10\"\nmode: \"0755\"\n"},
      {"several documents", "a: 1\n---\nb: 2\n", "a", "3", "a: 3\n"},
      {"alias on the way", "base: &b {x: 1}  # c\nd: *b\n", "d/x", "2", "base: &1 {x: 2}\nd: *1\n"},
      {"the first key of a sequence item", "list:\n  - a: 1  # c\n    b: 2\n", "list[0]/a", nullptr,
       "list:\n  - b: 2\n"},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    Write("etc/velnor.yaml", f.before);
    const std::string key = std::string("velnor/") + f.key;
    Error error(f.value != nullptr ? tav_config_set_value(key.c_str(), f.value) : tav_config_delete_value(key.c_str()));
    EXPECT_TRUE(error.ok()) << error.message();
    EXPECT_EQ(Read("etc/velnor.yaml"), f.after);
  }
}

// The library's own records: a list replaced by the lines of its entry, strings that look
// like numbers quoted, the rest of the file kept.
TEST_F(ConfigText, RecordedValuesReplaceTheirEntries) {
  Write("var/velnor/http-proxy.yaml", "# proxies\nhttp-proxy: old  # c\nno-proxy:\n  - x\n  - y\nother: 1\n");
  {
    std::unique_ptr<tav::ConfigFile> file = tav::OpenConfig("http-proxy", tav::ConfigAccess::kUpdate);
    file->SetString("http-proxy", "1.10");
    file->SetStringList("no-proxy", {"a", "0123"});
    file->Save();
  }
  EXPECT_EQ(Read("var/velnor/http-proxy.yaml"),
            "# proxies\nhttp-proxy: \"1.10\"  # c\nno-proxy:\n  - a\n  - \"0123\"\nother: 1\n");
}

// yaml-cpp reads this single-quoted scalar as "", libyaml (as the YAML rules say) as "\n":
// a change of it would write one reader's value over the other's.
TEST_F(ConfigText, ChangeOfANodeTheReadersDisagreeOnIsRefused) {
  const std::string misread = "a: '\n\n'\nb: 1\n";
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "set" : "delete");
    Write("etc/velnor.yaml", misread);
    Error error(set ? tav_config_set_value("velnor/a", "x") : tav_config_delete_value("velnor/a"));
    EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
    EXPECT_EQ(error.message(),
              "can't save '" + Path("etc/velnor.yaml") + "': 'a' is read differently by yaml-cpp and libyaml");
    EXPECT_EQ(Read("etc/velnor.yaml"), misread);
  }
  // Nor is the file written whole, with yaml-cpp's reading of it, for a change elsewhere
  // that cannot be made in place.
  const std::string tagged = misread + "c: !!str 1\n";
  Write("etc/velnor.yaml", tagged);
  Error error(tav_config_set_value("velnor/c", "2"));
  EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(error.message(), "can't save '" + Path("etc/velnor.yaml") +
                                 "': the file is read differently by yaml-cpp and libyaml, and the change cannot be "
                                 "made in place");
  EXPECT_EQ(Read("etc/velnor.yaml"), tagged);
}

}  // namespace
