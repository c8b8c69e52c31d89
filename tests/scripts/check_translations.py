#!/usr/bin/env python3
"""Every text the programs look up in a catalogue has a translation in both.

Finds the (context, key) pairs the code asks for: tr("key") inside a member
of a class of namespace tavri::app or tavri::host (context "tavri::app::Class",
as moc names it), QCoreApplication::translate("Context", "key"), and the
translatable strings of every .ui form (context: the form's class). Each pair
must have a finished, non-empty translation in every catalogue given.

  check_translations.py SOURCE_DIR            check; exit 1 and list what is missing
  check_translations.py SOURCE_DIR --rewrite  move each catalogue's messages to
                                              the contexts the code uses (keeping
                                              the translations of a key), for a
                                              class that was renamed: OLD=NEW ...
"""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

CATALOGUES = ["resources/lang/lang_en.ts", "resources/lang/lang_zh_CN.ts"]
CODE_DIRS = ["app", "host", "headless"]
# Shown as the key itself on purpose: neither catalogue has an entry for it.
UNTRANSLATED = {("QWidget", "cant_gen_token")}

DEF_RE = re.compile(r"^(?:[A-Za-z_][\w:<>,*& ]*?[\s*&])?(\w+)::~?\w+\s*\(", re.M)
NS_RE = re.compile(r"^namespace (tavri::\w+) \{", re.M)
TR_RE = re.compile(r'\btr\(\s*"((?:[^"\\]|\\.)*)"')
TRANSLATE_RE = re.compile(r'translate\(\s*"((?:[^"\\]|\\.)*)"\s*,\s*"((?:[^"\\]|\\.)*)"')


def code_pairs(root):
    pairs = set()
    for d in CODE_DIRS:
        for path in sorted(glob.glob(os.path.join(root, d, "**", "*.cpp"), recursive=True)):
            text = open(path, encoding="utf-8").read()
            ns = NS_RE.search(text)
            ns = ns.group(1) if ns else ""
            defs = [(m.start(), m.group(1)) for m in DEF_RE.finditer(text)]
            for m in TR_RE.finditer(text):
                owner = [c for pos, c in defs if pos < m.start()]
                if not owner:
                    raise SystemExit("%s: tr(\"%s\") outside a member function" % (path, m.group(1)))
                pairs.add(((ns + "::" if ns else "") + owner[-1], m.group(1), path))
            for m in TRANSLATE_RE.finditer(text):
                pairs.add((m.group(1), m.group(2), path))
        for path in sorted(glob.glob(os.path.join(root, d, "*.ui"))):
            tree = ET.parse(path)
            cls = tree.getroot().findtext("class")
            for s in tree.iter("string"):
                if s.get("notr") == "true" or not (s.text or "").strip():
                    continue
                pairs.add((cls, s.text, path))
    return pairs


def read_catalogue(path):
    tree = ET.parse(path)
    found = {}
    for ctx in tree.getroot().iter("context"):
        name = ctx.findtext("name")
        for msg in ctx.iter("message"):
            tr = msg.find("translation")
            done = tr is not None and tr.get("type") not in ("unfinished", "obsolete", "vanished")
            texts = [n.text or "" for n in tr.iter("numerusform")] if tr is not None and msg.get("numerus") == "yes" else [tr.text or "" if tr is not None else ""]
            found[(name, msg.findtext("source"))] = done and all(t.strip() for t in texts)
    return tree, found


def check(root):
    pairs = code_pairs(root)
    missing = []
    for cat in CATALOGUES:
        _, found = read_catalogue(os.path.join(root, cat))
        for ctx, key, where in sorted(pairs):
            if (ctx, key) not in UNTRANSLATED and not found.get((ctx, key)):
                missing.append("%s: %s / %s (asked in %s)" % (cat, ctx, key, os.path.relpath(where, root)))
    for line in missing:
        print("missing translation: " + line)
    print("check_translations: %d texts looked up, %d missing" % (len(pairs), len(missing)))
    return 1 if missing else 0


def rewrite(root, renames):
    """Renames the contexts of renamed classes and adds, for every text the code
    looks up in a context the catalogue lacks, the translation the catalogue
    has for that key in the context of the same class (or any context)."""
    pairs = code_pairs(root)
    for cat in CATALOGUES:
        path = os.path.join(root, cat)
        tree = ET.parse(path)
        top = tree.getroot()
        contexts = {}
        for ctx in top.iter("context"):
            name = ctx.find("name")
            name.text = renames.get(name.text, name.text)
            contexts[name.text] = ctx
        by_key = {}
        for name, ctx in contexts.items():
            for msg in ctx.iter("message"):
                by_key.setdefault((name, msg.findtext("source")), msg)
                by_key.setdefault((None, msg.findtext("source")), msg)
        for ctx_name, key, _ in sorted(pairs):
            if (ctx_name, key) in by_key or (ctx_name, key) in UNTRANSLATED:
                continue
            short = ctx_name.split("::")[-1]
            msg = by_key.get((short, key)) or by_key.get((None, key))
            if msg is None:
                continue
            ctx = contexts.get(ctx_name)
            if ctx is None:
                ctx = ET.SubElement(top, "context")
                ET.SubElement(ctx, "name").text = ctx_name
                contexts[ctx_name] = ctx
            copy = ET.fromstring(ET.tostring(msg))
            ctx.append(copy)
            by_key[(ctx_name, key)] = copy
        ET.indent(tree, space="    ")
        with open(path, "w", encoding="utf-8") as out:
            out.write('<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>\n')
            out.write(ET.tostring(top, encoding="unicode"))
            out.write("\n")


if __name__ == "__main__":
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    if "--rewrite" in sys.argv:
        renames = dict(a.split("=", 1) for a in sys.argv[3:] if "=" in a)
        rewrite(root, renames)
        sys.exit(check(root))
    sys.exit(check(root))
