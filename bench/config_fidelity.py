#!/usr/bin/python3
"""Edits real and generated YAML files through libtav's configuration exports and checks
every save with two typed readers: PyYAML's safe loader (YAML 1.1) and ruamel.yaml's safe
loader (YAML 1.2). Prints the counts of bench/config_fidelity.sh and the speed of a set and
a get next to PyYAML's load+dump and ruamel.yaml's round trip.

  config_fidelity.py --library build/bench/libtav.so.0 --corpus DIR [--timing] [--out FILE]

DIR holds the files to edit (any depth, *.yml, *.yaml, *.cfg); generated operator files
are added to them. Needs Debian's python3-yaml and python3-ruamel.yaml.
"""

import argparse
import copy
import ctypes
import difflib
import hashlib
import io
import math
import os
import random
import sys
import tempfile
import time

import yaml
from ruamel.yaml import YAML
from ruamel.yaml import nodes as rnodes

STR = "tag:yaml.org,2002:str"
MAP = "tag:yaml.org,2002:map"
EDITED = "tag:tav.invalid,2027:edited"

# Values a set writes: numbers, booleans and dates in their YAML 1.1 and 1.2 forms, texts
# that plain cannot carry, and ordinary ones.
TRICKY = ["0644", "0755", "12:30", "0x1F", "1.10", "8080", "9090", "-1", "+5", "1e3", "0o17", "0b101", "1_000",
          "yes", "no", "on", "off", "y", "n", "True", "false", "true", "~", "null", "", "=", "<<", ".inf", ".nan",
          "2024-01-02", "2001-12-14 21:59:43.10 -5", "a: b", "x #y", "it's", "two\nlines", "- x", "[a]", "{b}",
          "caf\u00e9", "https://m.example:8443/x?y#z", "plain words", "  lead", "trail ", "*ref", "&anchor", "!tag",
          "%x", "@x", "`x", "'q'", '"q"', "0.5", "1.5", "3", "hello"]
NEW_KEYS = ["extra", "0644", "on", "<<", "=", "x y", "yes", "8080", "null-ish", "caf\u00e9"]


class Library:
    def __init__(self, path, home):
        self.lib = ctypes.CDLL(path)
        self.lib.tav_config_set_value.restype = ctypes.c_void_p
        self.lib.tav_config_set_value.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.lib.tav_config_delete_value.restype = ctypes.c_void_p
        self.lib.tav_config_delete_value.argtypes = [ctypes.c_char_p]
        self.lib.tav_config_get_value.restype = ctypes.c_void_p
        self.lib.tav_config_get_value.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint,
                                                  ctypes.POINTER(ctypes.c_uint)]
        self.lib.tav_set_home.restype = ctypes.c_void_p
        self.lib.tav_error_free.argtypes = [ctypes.c_void_p]
        self.home = home
        self.check(self.lib.tav_set_home(home.encode()))
        os.makedirs(os.path.join(home, "etc"), exist_ok=True)
        self.file = os.path.join(home, "etc", "velnor.yaml")

    def check(self, error):
        if not error:
            return None
        code = ctypes.cast(error, ctypes.POINTER(ctypes.c_int))[0]
        message = ctypes.cast(error, ctypes.POINTER(ctypes.c_char_p * 2))[0][1]
        self.lib.tav_error_free(error)
        return (code, (message or b"").decode("utf-8", "replace"))

    def set(self, key, value):
        return self.check(self.lib.tav_config_set_value(("velnor/" + key).encode(), value.encode()))

    def delete(self, key):
        return self.check(self.lib.tav_config_delete_value(("velnor/" + key).encode()))

    def get(self, key):
        buffer = ctypes.create_string_buffer(1 << 16)
        required = ctypes.c_uint(0)
        return self.check(self.lib.tav_config_get_value(("velnor/" + key).encode(), buffer, len(buffer),
                                                        ctypes.byref(required)))


# --- The typed readers and the model of an edit -------------------------------------------

def pyyaml_compose(text):
    return yaml.compose(text, Loader=yaml.SafeLoader)


def pyyaml_construct(node):
    loader = yaml.SafeLoader("")
    loader.add_constructor(EDITED, lambda _, n: Edited(n.value))
    return loader.construct_document(node)


class Edited:
    """A value or key set by the edit: its text, or a typed value whose canonical text it is."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if isinstance(other, Edited):
            return other.text == self.text
        return other == self.text if isinstance(other, str) else canonical(other) == self.text


def ruamel_loader():
    y = YAML(typ="safe", pure=True)
    y.constructor.add_constructor(EDITED, lambda _, n: Edited(n.value))
    return y


def ruamel_compose(text):
    # The same loader constructs: it keeps the version a "%YAML" directive names.
    y = ruamel_loader()
    node = y.compose(text)
    RUAMEL_LOADERS[id(node)] = y
    return node


def ruamel_construct(node):
    return RUAMEL_LOADERS.pop(id(node)).constructor.construct_document(node)


RUAMEL_LOADERS = {}


READERS = {
    "yaml11": (pyyaml_compose, pyyaml_construct, yaml.nodes, lambda t: yaml.safe_load(t)),
    "yaml12": (ruamel_compose, ruamel_construct, rnodes, lambda t: YAML(typ="safe", pure=True).load(t)),
}


def key_text(node):
    if not isinstance(node, (yaml.nodes.ScalarNode, rnodes.ScalarNode)):
        return None
    if node.style in (None, "") and node.value in ("", "~", "null", "Null", "NULL"):
        return None
    return node.value


def parse_path(key):
    """The components of a key: (name, index or None)."""
    parts = []
    for part in key.split("/"):
        if not part:
            continue
        if part.endswith("]") and "[" in part:
            name, index = part[:-1].rsplit("[", 1)
            parts.append((name, int(index)))
        else:
            parts.append((part, None))
    return parts


class Occurrences:
    """Which members of which collections are aliases: a node met again in document order."""

    def __init__(self, root):
        self.alias = set()
        seen = set()

        def walk(node):
            if id(node) in seen:
                return
            seen.add(id(node))
            if isinstance(node.value, list):
                for position, member in enumerate(node.value):
                    if isinstance(member, tuple):
                        for side, part in enumerate(member):
                            if id(part) in seen:
                                self.alias.add((id(node), position, side))
                            walk(part)
                    else:
                        if id(member) in seen:
                            self.alias.add((id(node), position, 0))
                        walk(member)

        walk(root)

    def is_alias(self, parent, position, side):
        return (id(parent), position, side) in self.alias


def edit_model(root, nodes, key, value, delete):
    """The node tree as the library is to leave it: the value at key set to the text given
    (a marked scalar), or the entry removed. A step through an alias copies the anchored
    node into its place first."""
    occurrences = Occurrences(root)
    path = parse_path(key)
    mapping_cls, sequence_cls, scalar_cls = nodes.MappingNode, nodes.SequenceNode, nodes.ScalarNode

    def new_scalar(text, tag=STR):
        return scalar_cls(tag, text, style="'")

    def entry(node, name):
        for position, (k, _) in enumerate(node.value):
            if key_text(k) == name:
                return position
        return None

    def step(node, name, index, create):
        """The member position in node (a map position or a sequence index)."""
        if not isinstance(node, mapping_cls):
            raise LookupError
        position = entry(node, name)
        if position is None:
            if not create:
                raise LookupError
            node.value.append((scalar_cls(EDITED, name), mapping_cls(MAP, [])))
            position = len(node.value) - 1
        child = node.value[position][1]
        if occurrences.is_alias(node, position, 1):
            child = copy.deepcopy(child)
            node.value[position] = (node.value[position][0], child)
        if index is None:
            return node, position, child
        if isinstance(child, sequence_cls):
            if index < len(child.value):
                item = child.value[index]
                if occurrences.is_alias(child, index, 0):
                    item = copy.deepcopy(item)
                    child.value[index] = item
                return child, index, item
            if create and index == len(child.value):
                child.value.append(mapping_cls(MAP, []))
                return child, index, child.value[index]
        raise LookupError

    parents = []
    node = root
    for number, (name, index) in enumerate(path):
        last = number == len(path) - 1
        if delete and last:
            break
        container, position, node = step(node, name, index, not delete)
        parents.append((container, position))
    if not delete:
        container, position = parents[-1]
        if isinstance(container, mapping_cls):
            container.value[position] = (container.value[position][0], scalar_cls(EDITED, value))
        else:
            container.value[position] = scalar_cls(EDITED, value)
        return
    name, index = path[-1]
    if index is not None:
        _, _, sequence = step(node, name, None, False)
        if not isinstance(sequence, sequence_cls) or index >= len(sequence.value):
            raise LookupError
        del sequence.value[index]
        return
    if not isinstance(node, mapping_cls):
        return
    node.value[:] = [(k, v) for k, v in node.value if key_text(k) != name]
    # A map that is an element of a sequence goes with its last entry.
    if not node.value and parents and isinstance(parents[-1][0], sequence_cls):
        sequence, position = parents[-1]
        del sequence.value[position]


def canonical(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return ".nan"
        if math.isinf(value):
            return ".inf" if value > 0 else "-.inf"
        return repr(value)
    return None


def same(expected, actual):
    if isinstance(expected, Edited):
        if isinstance(actual, str):
            return actual == expected.text
        return canonical(actual) == expected.text
    if type(expected) is not type(actual):
        return False
    if isinstance(expected, dict):
        if len(expected) != len(actual):
            return False
        for (ek, ev), (ak, av) in zip(expected.items(), actual.items()):
            if not same(ek, ak) or not same(ev, av):
                return False
        return True
    if isinstance(expected, (list, tuple)):
        return len(expected) == len(actual) and all(same(e, a) for e, a in zip(expected, actual))
    if isinstance(expected, float) and math.isnan(expected):
        return math.isnan(actual)
    return expected == actual


# --- The edits of one document -----------------------------------------------------------

def scalar_paths(node, prefix, out, occurrences, depth=0):
    """Keys of the scalars and maps below node, with the first keys of "- " items."""
    if depth > 6:
        return
    if isinstance(node, (yaml.nodes.MappingNode,)):
        for position, (k, v) in enumerate(node.value):
            name = key_text(k)
            if name is None or "/" in name or name.endswith("]") or name != name.strip() or not name:
                continue
            path = prefix + name
            out.append((path, v, position == 0, k.start_mark.line))
            scalar_paths(v, path + "/", out, occurrences, depth + 1)
    elif isinstance(node, yaml.nodes.SequenceNode):
        name = prefix[:-1]
        if not name or name.endswith("]"):
            return
        for index, item in enumerate(node.value[:3]):
            path = "%s[%d]" % (name, index)
            if isinstance(item, yaml.nodes.MappingNode):
                scalar_paths(item, path + "/", out, occurrences, depth + 1)
            else:
                out.append((path, item, False, item.start_mark.line))


def edits_of(text, name, count):
    root = pyyaml_compose(text)
    found = []
    scalar_paths(root, "", found, None)
    rng = random.Random(hashlib.sha256(name.encode()).digest())
    edits = []
    scalars = [(p, n) for p, n, _, _ in found if isinstance(n, yaml.nodes.ScalarNode)]
    firsts = [p for p, n, first, _ in found if first and "]/" in p]
    maps = [p for p, n, _, _ in found if isinstance(n, yaml.nodes.MappingNode)]
    # An alias node is the anchored one, with its marks: at least the lines around the key.
    spans = {p: max(3, n.end_mark.line - line + 3) for p, n, _, line in found}
    for _ in range(count):
        kind = rng.random()
        if scalars and kind < 0.45:
            path, node = rng.choice(scalars)
            value = rng.choice(TRICKY)
            if rng.random() < 0.3:
                # A value of the old one's kind.
                old = node.value
                value = {"true": "false", "false": "true"}.get(old, old + "1" if old.isdigit() else old + "x")
            edits.append(("set", path, value, spans[path]))
        elif kind < 0.6:
            parent = rng.choice(maps + [""]) if maps else ""
            key = rng.choice(NEW_KEYS)
            edits.append(("set", (parent + "/" if parent else "") + key, rng.choice(TRICKY), 4))
        elif firsts and kind < 0.75:
            path = rng.choice(firsts)
            edits.append(("delete", path, None, spans[path] + 4) if rng.random() < 0.6 else
                         ("set", path, rng.choice(TRICKY), spans[path]))
        elif found:
            path, _, _, _ = rng.choice(found)
            edits.append(("delete", path, None, spans[path]))
    return edits


# --- What a save did to the text ---------------------------------------------------------

def comment_lines(text):
    return [line.strip() for line in text.splitlines() if line.strip().startswith("#")]


def changed_span(old, new):
    """The bytes of old that the save replaced: [start, end)."""
    start = 0
    limit = min(len(old), len(new))
    while start < limit and old[start] == new[start]:
        start += 1
    end = 0
    while end < limit - start and old[len(old) - 1 - end] == new[len(new) - 1 - end]:
        end += 1
    return start, len(old) - end


def block_styles(text):
    styles = []
    try:
        for event in yaml.parse(text, Loader=yaml.SafeLoader):
            if isinstance(event, yaml.ScalarEvent) and event.style in ("|", ">"):
                styles.append((event.value, event.style))
    except yaml.YAMLError:
        return None
    return styles


def directives(text):
    lines = []
    for line in text.lstrip("\ufeff").splitlines():
        if line.startswith("%"):
            lines.append(line)
        elif line.strip() and not line.startswith("#"):
            break
    return lines


def minimal(old, new, allowance):
    """Whether the save replaced one stretch of the old text no longer than the lines of the
    edited entry (and a line or two around it)."""
    if not old.endswith("\n") and new.endswith("\n"):
        new = new[:-2] if new.endswith("\r\n") and not old.endswith("\r") else new[:-1]
    start, end = changed_span(old, new)
    return old[start:end].count("\n") + 1 <= allowance


# --- One run over the corpus -------------------------------------------------------------

class Counts:
    def __init__(self):
        self.c = {}
        self.notes = {}

    def add(self, what, note=None):
        self.c[what] = self.c.get(what, 0) + 1
        if note is not None and len(self.notes.setdefault(what, [])) < 8:
            self.notes[what].append(note)


def load_both(text):
    out = {}
    for name, (_, _, _, load) in READERS.items():
        try:
            out[name] = load(text)
        except Exception as e:  # noqa: BLE001 - any failure of a reader counts
            out[name] = e
    return out


def check_document(library, name, raw, counts, edits_per_document):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        counts.add("documents skipped: not UTF-8")
        return
    try:
        if sum(1 for _ in yaml.compose_all(text, Loader=yaml.SafeLoader)) != 1:
            counts.add("documents skipped: not one document")
            return
    except yaml.YAMLError:
        counts.add("documents skipped: PyYAML cannot read them")
        return
    before = load_both(text)
    if any(isinstance(v, Exception) for v in before.values()):
        counts.add("documents skipped: a typed reader refuses them")
        return
    if not isinstance(before["yaml11"], dict):
        counts.add("documents skipped: no map at the root")
        return
    counts.add("documents edited")
    for kind, key, value, allowance in edits_of(text, name, edits_per_document):
        expected = {}
        try:
            for reader, (compose, construct, nodes, _) in READERS.items():
                root = compose(text)
                edit_model(root, nodes, key, value, kind == "delete")
                expected[reader] = construct(root)
        except (LookupError, Exception) as e:  # noqa: BLE001 - an edit the model cannot make
            counts.add("edits skipped: the model cannot make them", "%s %s %s: %r" % (name, kind, key, e))
            continue
        with open(library.file, "wb") as f:
            f.write(raw)
        error = library.set(key, value) if kind == "set" else library.delete(key)
        counts.add("edits")
        with open(library.file, "rb") as f:
            saved = f.read()
        if error is not None:
            if saved != raw:
                counts.add("refusals that changed the file", name)
            if "read differently by yaml-cpp and libyaml" in error[1] or "Failed to parse config" in error[1]:
                counts.add("refusals where the parsers disagree (not counted against)")
            else:
                counts.add("refusals where the parsers agree (counted against)",
                           "%s %s %s=%r: %s" % (name, kind, key, value, error[1][:160]))
            continue
        new = saved.decode("utf-8", "replace")
        after = load_both(new)
        right = all(not isinstance(after[r], Exception) and same(expected[r], after[r]) for r in READERS)
        if right:
            counts.add("typed readers read the edited model")
        else:
            wrong = [r for r in READERS if isinstance(after[r], Exception) or not same(expected[r], after[r])]
            counts.add("typed readers read another model", "%s %s %s=%r (%s)" % (name, kind, key, value, wrong))
        if minimal(text, new, allowance):
            counts.add("minimal saves")
        else:
            counts.add("whole rewrites", "%s %s %s=%r" % (name, kind, key, value))
            kept = ((("\r\n" in text) == ("\r\n" in new)) and directives(text) == directives(new))
            old_blocks = block_styles(text) or []
            new_blocks = block_styles(new)
            kept = kept and new_blocks is not None and all(b in new_blocks for b in old_blocks
                                                           if not kind == "delete")
            counts.add("whole rewrites that keep line ends, directives and block styles" if kept else
                       "whole rewrites that lose line ends, directives or block styles", name if not kept else None)


# --- Generated operator files ------------------------------------------------------------

def generated(count):
    """Files as operators write them: workflows, alert receivers, netplan routes, compose
    files, dependabot updates, service settings; with comments, quotes, blocks, flow
    collections, anchors and merges, and the odd layouts (CR LF, a byte order mark, no final
    line break, a directive, a document start)."""
    rng = random.Random(26)
    templates = [
        "# CI\nname: build\non:\n  push:\n    branches: [main, 'release/*']\n  pull_request: {}\njobs:\n  test:\n"
        "    runs-on: ubuntu-22.04  # pinned\n    steps:\n      - uses: actions/checkout@v4\n      - name: Build\n"
        "        run: |\n          make -j4\n          make test\n      - name: Upload\n        if: ${{ always() }}\n"
        "        with:\n          retention-days: 5\n          path: 'out/*.log'\n",
        "global:\n  resolve_timeout: 5m\nroute:\n  receiver: ops  # default\n  group_wait: 30s\n  routes:\n"
        "    - match: {severity: critical}\n      receiver: pager\nreceivers:\n  - name: ops\n    email_configs:\n"
        "      - to: 'ops@example.org'\n        send_resolved: true\n  - name: pager\n    webhook_configs:\n"
        "      - url: \"http://127.0.0.1:9095/\"\n",
        "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth0:\n      dhcp4: no\n      addresses:\n"
        "        - 192.0.2.10/24\n      routes:\n        - to: default\n          via: 192.0.2.1\n        - to: 198.51.100.0/24\n"
        "          via: 192.0.2.254\n          metric: 100\n      nameservers: {addresses: [192.0.2.53]}\n",
        "version: 2\nupdates:\n  - package-ecosystem: \"pip\"\n    directory: \"/\"\n    schedule:\n      interval: \"weekly\"\n"
        "      time: '02:00'\n    open-pull-requests-limit: 10\n  - package-ecosystem: npm\n    directory: /web\n"
        "    schedule: {interval: daily}\n",
        "x-defaults: &defaults\n  restart: unless-stopped\n  logging: {driver: json-file}\nservices:\n  web:\n"
        "    <<: *defaults\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n    environment:\n      MODE: '0755'\n"
        "      DEBUG: \"false\"\n  db:\n    <<: *defaults\n    image: postgres:16\n    command: >\n      postgres -c\n"
        "      max_connections=200\n",
        "# velnor\nserver:\n  url: \"https://m.example:8443\"   # production\n  port: 8443\n  mode: 0644\n  ratio: 0.5\n"
        "  version: \"1.10\"\n  enabled: yes\n  dist: 6\n  hex: 0x1F\n  empty:\ntls:\n  insecure-skip-verify: false\n"
        "motd: |\n  Welcome\n  to the host\n",
        "base: &b {x: 1, y: two}\ncopy: *b  # shared\nmerged: {<<: *b, z: 3}\nlist:\n  - &item {k: v}\n  - *item\n",
    ]
    out = []
    for i in range(count):
        text = templates[i % len(templates)]
        variant = rng.random()
        if variant < 0.15:
            text = text.replace("\n", "\r\n")
        elif variant < 0.25:
            text = "\ufeff" + text
        elif variant < 0.35:
            text = text.rstrip("\n")
        elif variant < 0.45:
            text = "%YAML 1.1\n---\n" + text
        elif variant < 0.55:
            text = "---\n" + text
        if rng.random() < 0.3:
            text = text.replace("  ", "    ") if "\t" not in text and "\r" not in text and "%" not in text else text
        out.append(("generated/%03d.yaml" % i, text.encode("utf-8")))
    return out


def corpus_files(directory, limit_per_package):
    files = []
    for package in sorted(os.listdir(directory)):
        found = []
        for base, _, names in os.walk(os.path.join(directory, package)):
            for n in sorted(names):
                if n.endswith((".yml", ".yaml")) or n == "cloud.cfg":
                    found.append(os.path.join(base, n))
        rng = random.Random(package)
        if len(found) > limit_per_package:
            found = sorted(rng.sample(found, limit_per_package))
        for path in found:
            with open(path, "rb") as f:
                raw = f.read()
            if 0 < len(raw) <= 1 << 20:
                files.append((os.path.relpath(path, directory), raw))
    return files


# --- Speed ---------------------------------------------------------------------------------

def sized_document(lines):
    rows = ["# generated, %d lines" % lines]
    i = 0
    while len(rows) < lines:
        rows += ["section%d:  # about %d" % (i, i), "  name: 'svc-%d'" % i, "  port: %d" % (8000 + i),
                 "  enabled: true", "  tags: [a, b, c]", "  motd: |", "    hello %d" % i]
        i += 1
    return "\n".join(rows[:lines]) + "\n"


def round_trip(path, text, load, dump, n):
    """The time to load the file, change one value and write it back."""
    with open(path, "w") as f:
        f.write(text)
    t = time.perf_counter()
    with open(path) as f:
        data = load(f)
    data["section1"]["port"] = 9000 + n % 2
    with open(path, "w") as f:
        dump(data, f)
    return time.perf_counter() - t


def timing(library, repetitions):
    print("\n| lines | set | get | PyYAML load+dump (Python; with libyaml) | ruamel round trip | set / PyYAML"
          " (Python; libyaml) | get / PyYAML (Python; libyaml) | ruamel / set | ruamel / get |")
    print("|---|---|---|---|---|---|---|---|---|")
    scratch = os.path.join(library.home, "plain.yaml")
    for lines in (10, 300, 3000, 30000):
        text = sized_document(lines)
        runs = max(3, min(repetitions, 3000 // lines + 3))
        sides = {"set": [], "get": [], "pyyaml": [], "pyyaml-c": [], "ruamel": []}
        for n in range(runs):
            with open(library.file, "w") as f:
                f.write(text)
            t = time.perf_counter()
            assert library.set("section1/port", str(9000 + n % 2)) is None
            sides["set"].append(time.perf_counter() - t)
            t = time.perf_counter()
            assert library.get("section1/name") is None
            sides["get"].append(time.perf_counter() - t)
            sides["pyyaml"].append(round_trip(scratch, text, yaml.safe_load,
                                              lambda data, f: yaml.safe_dump(data, f, sort_keys=False), n))
            sides["pyyaml-c"].append(round_trip(scratch, text, lambda f: yaml.load(f, Loader=yaml.CSafeLoader),
                                                lambda data, f: yaml.dump(data, f, Dumper=yaml.CSafeDumper,
                                                                          sort_keys=False), n))
            rt = YAML()
            sides["ruamel"].append(round_trip(scratch, text, rt.load, rt.dump, n))
        med = {k: sorted(v)[len(v) // 2] for k, v in sides.items()}

        def ms(x):
            return "%.2f ms" % (x * 1e3)
        print("| %d | %s | %s | %s; %s | %s | %.2f; %.2f | %.3f; %.3f | %.1f | %.1f |" % (
            lines, ms(med["set"]), ms(med["get"]), ms(med["pyyaml"]), ms(med["pyyaml-c"]), ms(med["ruamel"]),
            med["set"] / med["pyyaml"], med["set"] / med["pyyaml-c"], med["get"] / med["pyyaml"],
            med["get"] / med["pyyaml-c"], med["ruamel"] / med["set"], med["ruamel"] / med["get"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--per-package", type=int, default=400)
    parser.add_argument("--generated", type=int, default=210)
    parser.add_argument("--edits", type=int, default=8)
    parser.add_argument("--timing", action="store_true")
    parser.add_argument("--only-timing", action="store_true")
    parser.add_argument("--repetitions", type=int, default=9)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="tav-fidelity-")
    library = Library(os.path.abspath(args.library), home)
    if args.only_timing:
        timing(library, args.repetitions)
        return
    files = corpus_files(args.corpus, args.per_package) + generated(args.generated)
    counts = Counts()
    by_source = {}
    for name, raw in files:
        source = name.split("/", 1)[0]
        before = counts.c.get("documents edited", 0)
        check_document(library, name, raw, counts, args.edits)
        if counts.c.get("documents edited", 0) > before:
            by_source[source] = by_source.get(source, 0) + 1
    print("documents edited by source:", ", ".join("%s %d" % kv for kv in sorted(by_source.items())))
    for what in sorted(counts.c):
        print("%8d  %s" % (counts.c[what], what))
    edits = counts.c.get("edits", 0)
    if edits:
        right = counts.c.get("typed readers read the edited model", 0)
        against = counts.c.get("refusals where the parsers agree (counted against)", 0)
        print("correct for typed readers: %.2f%% (%d of %d, refusals where the parsers disagree left out)" % (
            100.0 * right / max(1, edits - counts.c.get(
                "refusals where the parsers disagree (not counted against)", 0)), right,
            edits - counts.c.get("refusals where the parsers disagree (not counted against)", 0)))
        print("whole rewrites: %.2f%%, minimal saves: %.2f%%, refusals counted against: %d" % (
            100.0 * counts.c.get("whole rewrites", 0) / edits, 100.0 * counts.c.get("minimal saves", 0) / edits,
            against))
    for what, notes in sorted(counts.notes.items()):
        print("\n%s, for instance:" % what)
        for note in notes:
            print("   ", note)
    if args.timing:
        timing(library, args.repetitions)


if __name__ == "__main__":
    main()
