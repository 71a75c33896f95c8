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
      {"quoted scalar stays quoted, comment after it", hand, "server/url", "https://n.example",
       Replaced(hand, "\"https://m.example:8443\"", "\"https://n.example\"")},
      {"a quoted false stays a string", hand, "server/insecure", "true", Replaced(hand, "\"false\"", "\"true\"")},
      {"single quotes kept", hand, "mode", "a: b", Replaced(hand, "'0755'", "'a: b'")},
      {"single quotes that cannot hold the text", hand, "mode", "a\tb", Replaced(hand, "'0755'", "\"a\\tb\"")},
      {"quotes where plain would not read back", "a: x  # c\n", "a", "#x", "a: '#x'  # c\n"},
      {"null word stays a string", "a: x\n", "a", "null", "a: 'null'\n"},
      {"flow map value", "m: {x: 1, y: 2}  # c\n", "m/y", "3", "m: {x: 1, y: 3}  # c\n"},
      {"flow indicator in a flow map", "m: {x: 1, z: 2}\n", "m/z", "a,b", "m: {x: 1, z: 'a,b'}\n"},
      {"anchored scalar keeps its anchor", "a: &v 1\nb: *v\n", "a", "2", "a: &v 2\nb: *v\n"},
      {"empty value", "a:\nb: 1\n", "a", "x", "a: x\nb: 1\n"},
      {"literal block", "a: |\n  x\n  y\n\nb: 1\n", "a", "z", "a: 'z'\n\nb: 1\n"},
      {"non-ASCII", "name: caf\xc3\xa9  # \xc3\xa9\nb: x\n", "b", "\xc3\xbc",
       "name: caf\xc3\xa9  # \xc3\xa9\nb: \xc3\xbc\n"},
      {"CR LF", "a: 1\r\nb: 2\r\n", "a", "3", "a: 3\r\nb: 2\r\n"},
      {"no final line break", "a: 1", "a", "2", "a: 2\n"},
      {"after a byte order mark", "\xEF\xBB\xBF# c\na: 1  # x\nb: 2\n", "a", "5", "\xEF\xBB\xBF# c\na: 5  # x\nb: 2\n"},
      {"new key after a byte order mark",
       "\xEF\xBB\xBF"
       "a: 1\n",
       "b", "x",
       "\xEF\xBB\xBF"
       "a: 1\nb: x\n"},
      // A block scalar that ends the file: a line break there would be part of its value.
      {"block scalar at the end, no final line break", "# ops\r\nport: 8443  # prod\r\nmotd: |\r\n  Welcome", "port",
       "9443", "# ops\r\nport: 9443  # prod\r\nmotd: |\r\n  Welcome"},
      {"new key after it", "a: 1\nmotd: |\n  Welcome", "b", "2", "a: 1\nmotd: |-\n  Welcome\nb: 2\n"},
      {"new key after a kept one", "motd: >+2\n   Welcome", "b", "2", "motd: >-2\n   Welcome\nb: 2\n"},
      {"a stripped one", "motd: |-\n  Welcome", "b", "2", "motd: |-\n  Welcome\nb: 2\n"},
      {"yaml-cpp's misreading of another value stays on disk", "a: '\n\n'\nb: 1\n", "b", "2", "a: '\n\n'\nb: 2\n"},

      // New entries after the last one of their map, indented like it.
      {"new key, anchors and quotes untouched", hand, "extra", "1", hand + "extra: 1\n"},
      {"new key after nested content", "a:\n  x:\n    y: 1\n  # before z\nz: 2\n", "a/w", "3",
       "a:\n  x:\n    y: 1\n  w: 3\n  # before z\nz: 2\n"},
      {"new intermediate maps", "a: 1\n", "b/c/d", "v", "a: 1\nb:\n  c:\n    d: v\n"},
      {"deep nesting", "a:\n  b:\n    c: 1\n# tail\n", "a/b/d/e", "2",
       "a:\n  b:\n    c: 1\n    d:\n      e: 2\n# tail\n"},
      {"new key in a flow map", "m: {x: 1}  # c\n", "m/z", "2", "m: {x: 1, z: 2}  # c\n"},
      {"new key in an empty flow map", "m: {}  # c\n", "m/z", "2", "m: {z: 2}  # c\n"},
      {"new key that plain would not keep", "a: 1\n", "0644", "x", "a: 1\n'0644': x\n"},
      {"new key, CR LF", "a: 1\r\nb: 2\r\n", "c/d", "3", "a: 1\r\nb: 2\r\nc:\r\n  d: 3\r\n"},
      {"new key, no final line break", "a: 1", "b", "2", "a: 1\nb: 2\n"},
      {"new key in a file of comments", "# only a comment\n", "a", "1", "# only a comment\na: 1\n"},
      {"new key in a sequence item's map", "list:\n  - a: 1\n    b: 2\n", "list[0]/c", "3",
       "list:\n  - a: 1\n    b: 2\n    c: 3\n"},
      {"the first key of a sequence item set", "list:\n  - a: 1  # c\n    b: 2\n", "list[0]/a", "3",
       "list:\n  - a: 3  # c\n    b: 2\n"},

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
      {"delete the last of a flow map on lines", "m: {\n  x: 1,  # about x\n  y: 2\n}  # c\n", "m/y", nullptr,
       "m: {\n  x: 1  # about x\n}  # c\n"},
      {"the first key of a sequence item", "list:\n  - a: 1  # c\n    # about b\n    b:\n      c: 2\n  - x: 1\n",
       "list[0]/a", nullptr, "list:\n    # about b\n  - b:\n      c: 2\n  - x: 1\n"},
      {"the first key of an item of a nested list", "l:\n  - - 1\n  - k: v\n    j: w\n", "l[1]/k", nullptr,
       "l:\n  - - 1\n  - j: w\n"},
      {"the only key of a sequence item", "list:  # c\n  - a: 1  # c\n  - b: 2\n", "list[0]/a", nullptr,
       "list:  # c\n  - b: 2\n"},
      {"the only key of an item before another", "l:\n  - k: a\n\n  - k: b\n  - k: c\n", "l[1]/k", nullptr,
       "l:\n  - k: a\n\n  - k: c\n"},
      {"the only key of the only item", "m:\n  list:\n  - a: 1\n  k: v\n", "m/list[0]/a", nullptr,
       "m:\n  list:\n    []\n  k: v\n"},
      {"the only key of a flow item", "list: [{a: 1}, {b: 2}]  # c\n", "list[0]/a", nullptr, "list: [{b: 2}]  # c\n"},
      {"delete a block element", "list:\n  - a\n  - b\n  - c  # c\n", "list[1]", nullptr, "list:\n  - a\n  - c  # c\n"},
      {"delete a flow element", "list: [a, b, c]  # c\n", "list[0]", nullptr, "list: [b, c]  # c\n"},
      {"delete, CR LF", "a: 1\r\nb: 2\r\n", "a", nullptr, "b: 2\r\n"},
      {"delete nothing", "# c\na: 1", "x", nullptr, "# c\na: 1\n"},
      {"delete the only key of the file", "a: 1  # c\n", "a", nullptr, "{}\n"},

      // The whole document, written anew, where the change cannot be made in place: the
      // quoted scalars stay quoted.
      {"tag on the changed node", "a: !!str 1\nversion: \"1.10\"\nmode: '0755'  # c\n", "a", "2",
       "a: '2'\nversion: \"1.10\"\nmode: '0755'\n"},
      // Directives, the document start, line breaks and block scalars are kept.
      {"whole, kept layout",
       "\xEF\xBB\xBF%YAML 1.1\r\n---\r\nt: !!str 1  # c\r\nl: |\r\n  x\r\n  y\r\nf: >\r\n  folded\r\n  text\r\n\r\n  "
       "more\r\nk: |+\r\n  kept\r\n\r\ns: |-\r\n  stripped\r\nq: ['a', \"b\"]\r\n",
       "t", "2",
       "\xEF\xBB\xBF%YAML 1.1\r\n---\r\nt: '2'\r\nl: |\r\n  x\r\n  y\r\nf: >\r\n  folded text\r\n\r\n  more\r\nk: "
       "|+\r\n  kept\r\n\r\ns: |-\r\n  stripped\r\nq: ['a', \"b\"]\r\n"},
      {"whole, tagged scalars", "t: !!str 1\nb: !!binary |\n  AAEC\n  AwQF\nq: !!str 'x'\n", "t", "2",
       "t: '2'\nb: !<tag:yaml.org,2002:binary> |\n  AAEC\n  AwQF\nq: !<tag:yaml.org,2002:str> 'x'\n"},
      {"whole, block scalars in a list", "l:\n- !!str a\n- |\n  x\n- k: >-\n    y\n    z\n- - |+\n    w\n\n", "l[0]",
       "b", "l:\n  - 'b'\n  - |\n    x\n  - k: >-\n      y z\n  -\n    - |+\n      w\n\n"},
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

// A set keeps the kind of value it replaces; a new value is plain only where typed readers
// read it as the text or as the boolean or decimal integer it spells; keys likewise.
TEST_F(ConfigText, SetKeepsTheKindOfValueItReplaces) {
  struct Row {
    const char* before;
    const char* key;
    const char* value;
    const char* after;
  };
  // clang-format off
  const Row rows[] = {
      {"mode: '0755'\n",                   "mode",  "0644",      "mode: '0644'\n"},
      {"v: \"1.9\"\n",                      "v",     "1.10",      "v: \"1.10\"\n"},
      {"at: '01:00'\n",                    "at",    "02:00",     "at: '02:00'\n"},
      {"req: '>=2.11'\n",                  "req",   ">=2.12",    "req: '>=2.12'\n"},
      {"dist: 6\n",                        "dist",  "12:30",     "dist: '12:30'\n"},
      {"handleGHRelease: true\n",          "handleGHRelease", "0644", "handleGHRelease: '0644'\n"},
      {"theme: jekyll-theme-minimal\n",    "theme", "0x1F",      "theme: '0x1F'\n"},
      {"name: web\n",                      "name",  "8080",      "name: '8080'\n"},
      {"on: true\n",                       "on",    "false",     "on: false\n"},
      {"port: 8080\n",                     "port",  "9090",      "port: 9090\n"},
      {"ratio: 0.5\n",                     "ratio", "1.10",      "ratio: '1.10'\n"},
      {"k: no\n",                          "k",     "yes",       "k: 'yes'\n"},
      {"k: x\n",                           "k",     "~",         "k: '~'\n"},
      {"k: x\n",                           "k",     "1:30",      "k: '1:30'\n"},
      {"k: x\n",                           "k",     "0b11",      "k: '0b11'\n"},
      {"k: x\n",                           "k",     "0o17",      "k: '0o17'\n"},
      {"k: x\n",                           "k",     ".inf",      "k: '.inf'\n"},
      {"k: x\n",                           "k",     "2024-01-02", "k: '2024-01-02'\n"},
      {"k: x\n",                           "k",     "<<",        "k: '<<'\n"},
      {"k: x\n",                           "k",     "=",         "k: '='\n"},
      {"k:\n",                             "k",     "8080",      "k: 8080\n"},
      {"a: 1\n",                           "x",     "false",     "a: 1\nx: false\n"},
      {"a: 1\n",                           "x",     "0644",      "a: 1\nx: '0644'\n"},
      {"a: 1\n",                           "x",     "on",        "a: 1\nx: 'on'\n"},
      {"a: 1\n",                           "<<",    "x",         "a: 1\n'<<': x\n"},
      {"a: 1\n",                           "=",     "=",         "a: 1\n'=': '='\n"},
      {"a: 1\n",                           "n/on",  "1",         "a: 1\n'n':\n  'on': 1\n"},
      {"m: {a: 1}\n",                      "m/yes", "1",         "m: {a: 1, 'yes': 1}\n"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.before) + " set " + row.key + " " + row.value);
    Write("etc/velnor.yaml", row.before);
    EXPECT_TAV_OK(tav_config_set_value((std::string("velnor/") + row.key).c_str(), row.value));
    EXPECT_EQ(Read("etc/velnor.yaml"), row.after);
    EXPECT_EQ(Get(std::string("velnor/") + row.key).value, row.value);
  }
}

// A set through an alias replaces the alias, after copying the anchored node where a key
// below it is set; the anchored node and the other aliases keep their values.
TEST_F(ConfigText, SetThroughAnAliasReplacesTheAlias) {
  const std::string shared = "# c\nbase: &b {x: 1, y: two}\ncopy: *b  # the copy\nmerged: {<<: *b, z: 3}\n";
  const Fixture fixtures[] = {
      {"the alias itself", shared, "copy", "changed", Replaced(shared, "*b", "changed")},
      {"a key below it", shared, "copy/x", "5", Replaced(shared, "*b", "{x: 5, y: two}")},
      {"a key deleted below it", shared, "copy/x", nullptr, Replaced(shared, "*b", "{y: two}")},
      {"a block map", "b: &b\n  x: 1\nc: *b\nd: 1\n", "c/x", "3", "b: &b\n  x: 1\nc:\n  x: 3\nd: 1\n"},
      {"an alias item", "l:\n  - &v 1\n  - *v\n", "l[1]", "3", "l:\n  - &v 1\n  - 3\n"},
      {"the anchored node, for every alias", "a: &v 1\nb: *v\n", "a", "2", "a: &v 2\nb: *v\n"},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    Write("etc/velnor.yaml", f.before);
    const std::string key = std::string("velnor/") + f.key;
    EXPECT_TAV_OK(f.value != nullptr ? tav_config_set_value(key.c_str(), f.value)
                                     : tav_config_delete_value(key.c_str()));
    EXPECT_EQ(Read("etc/velnor.yaml"), f.after);
  }
  Write("etc/velnor.yaml", shared);
  EXPECT_TAV_OK(tav_config_set_value("velnor/copy/x", "5"));
  EXPECT_EQ(Get("velnor/base/x").value, "1");
  EXPECT_EQ(Get("velnor/merged/<</x").value, "1");
  EXPECT_EQ(Get("velnor/copy/x").value, "5");
}

// The first key of a "- " item changes kind in place, behind the "- ".
TEST_F(ConfigText, FirstKeyOfAnItemChangesKindInPlace) {
  Write("var/velnor/http-proxy.yaml", "list:\n  - a: 1  # c\n    b: 2  # d\n");
  {
    std::unique_ptr<tav::ConfigFile> file = tav::OpenConfig("http-proxy", tav::ConfigAccess::kUpdate);
    file->SetStringList("list[0]/a", {"x", "w"});
    file->Save();
  }
  EXPECT_EQ(Read("var/velnor/http-proxy.yaml"), "list:\n  - a:\n      - x\n      - w\n    b: 2  # d\n");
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
            "# proxies\nhttp-proxy: '1.10'  # c\nno-proxy:\n  - a\n  - '0123'\nother: 1\n");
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

// The first document is the file's configuration; a save that would write the file whole
// would drop every document after it, so it is refused and the file is left as it was.
TEST_F(ConfigText, ChangeThatWouldDropLaterDocumentsIsRefused) {
  const std::string several[] = {"a: 1\n---\nb: 2\n", "---\na: 1\n--- # more\n[x, y]\n", "a: 1\n---\nb: [\n"};
  for (const std::string& text : several) {
    for (const bool set : {true, false}) {
      SCOPED_TRACE(text + (set ? " set" : " delete"));
      Write("etc/velnor.yaml", text);
      Error error(set ? tav_config_set_value("velnor/a", "3") : tav_config_delete_value("velnor/a"));
      EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
      EXPECT_EQ(error.message(), "can't save '" + Path("etc/velnor.yaml") +
                                     "': the file holds more than one YAML document, and the change cannot be made "
                                     "in place");
      EXPECT_EQ(Read("etc/velnor.yaml"), text);
    }
  }
}

}  // namespace
