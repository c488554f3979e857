#!/usr/bin/env python3
"""Fills the text placeholders of a PowerPoint template into a new deck.

Reads one JSON payload from standard input: {"templatePath", "outputPath",
"replacements"} with the paths already resolved inside the session's
workspace. A replacement key written with braces ("{{name}}", "{name}") is
searched as written; a bare key ("name") stands for "{{name}}" and "{name}",
never for the bare word, which would rewrite ordinary text of the slides.
Values that are not text are written as their JSON text (null as nothing).

Only the standard library is used: a deck is a ZIP of XML parts, and the
slide text lives in <a:t> runs. PowerPoint often splits a typed placeholder
over several runs, so a paragraph whose placeholder spans runs has its
replaced text put into its first run and its other runs emptied (the first
run's formatting wins for that paragraph).

Prints one result line {"ok": true, "message": ...} or {"ok": false,
"error": ...} as the last line and exits 0 once it has an answer.
"""

import json
import os
import re
import sys
import tempfile
import zipfile
from xml.sax.saxutils import escape, unescape

# The parts whose text a user sees: slides and their speaker notes.
TEXT_PARTS = re.compile(r"^ppt/(slides|notesSlides)/[^/]+\.xml$")
PARAGRAPH = re.compile(r"<a:p>.*?</a:p>|<a:p\s[^>]*>.*?</a:p>", re.S)
RUN_TEXT = re.compile(r"(<a:t(?:\s[^>]*)?>)(.*?)(</a:t>)|<a:t(?:\s[^>]*)?/>", re.S)
XML_ENTITIES = {"&quot;": '"', "&apos;": "'"}


class FillError(Exception):
    pass


def text_of(value):
    if isinstance(value, str):
        return value
    if value is None:
        return ""
    return json.dumps(value, ensure_ascii=False)


def patterns_of(key):
    if "{" in key or "}" in key:
        return [key]
    return ["{{" + key + "}}", "{" + key + "}"]


def read_payload():
    try:
        payload = json.loads(sys.stdin.read())
    except ValueError as error:
        raise FillError("The payload is not JSON: %s" % error)
    if not isinstance(payload, dict):
        raise FillError("The payload must be a JSON object")
    for key in ("templatePath", "outputPath"):
        if not isinstance(payload.get(key), str) or not payload[key].strip():
            raise FillError("%s is required" % key)
    replacements = payload.get("replacements")
    if not isinstance(replacements, dict) or not replacements:
        raise FillError("replacements must be a non-empty object")
    pairs = []
    for key, value in replacements.items():
        if not key.strip():
            continue
        for pattern in patterns_of(key):
            pairs.append((pattern, text_of(value)))
    # Longer patterns first, so "{{name}}" is not eaten by "{name}".
    pairs.sort(key=lambda pair: -len(pair[0]))
    keys = [key for key in replacements if key.strip()]
    return payload["templatePath"], payload["outputPath"], pairs, keys


def replace_all(text, pairs, found):
    for pattern, value in pairs:
        if pattern in text:
            found[pattern] = found.get(pattern, 0) + text.count(pattern)
            text = text.replace(pattern, value)
    return text


def fill_paragraph(paragraph, pairs, found):
    runs = list(RUN_TEXT.finditer(paragraph))
    texts = [unescape(m.group(2), XML_ENTITIES) if m.group(1) else "" for m in runs]
    joined = "".join(texts)
    if not any(pattern in joined for pattern, _ in pairs):
        return paragraph
    split_over_runs = any(pattern in joined and not any(pattern in t for t in texts) for pattern, _ in pairs)
    if split_over_runs:
        new_texts = [replace_all(joined, pairs, found)] + [""] * (len(runs) - 1)
    else:
        new_texts = [replace_all(t, pairs, found) for t in texts]
    out = []
    last = 0
    for match, new_text in zip(runs, new_texts):
        out.append(paragraph[last:match.start()])
        opening = match.group(1) or "<a:t>"
        if not opening.startswith("<a:t xml:space") and new_text != new_text.strip():
            opening = '<a:t xml:space="preserve">'
        out.append(opening + escape(new_text) + "</a:t>")
        last = match.end()
    out.append(paragraph[last:])
    return "".join(out)


def fill_part(xml, pairs, found):
    return PARAGRAPH.sub(lambda m: fill_paragraph(m.group(0), pairs, found), xml)


def fill(template, output, pairs):
    if not os.path.isfile(template):
        raise FillError("Template not found: %s" % template)
    try:
        source = zipfile.ZipFile(template)
    except zipfile.BadZipFile:
        raise FillError("The template is not a PPTX file: %s" % template)
    found = {}
    changed_parts = 0
    folder = os.path.dirname(os.path.abspath(output))
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(output) + ".", dir=folder)
    os.close(handle)
    try:
        with source, zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as target:
            if "ppt/presentation.xml" not in source.namelist():
                raise FillError("The template is not a PPTX file: %s" % template)
            for info in source.infolist():
                data = source.read(info.filename)
                if TEXT_PARTS.match(info.filename):
                    xml = data.decode("utf-8")
                    filled = fill_part(xml, pairs, found)
                    if filled != xml:
                        changed_parts += 1
                        data = filled.encode("utf-8")
                target.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED)
        # Whole or not at all: an earlier file at the output path stays as it
        # was until the new deck is complete.
        os.replace(temporary, output)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
    return found, changed_parts


def main():
    template, output, pairs, keys = read_payload()
    found, changed_parts = fill(template, output, pairs)
    total = sum(found.values())
    message = "PPTX written: %s (%d replacement%s in %d part%s)" % (
        output, total, "" if total == 1 else "s", changed_parts, "" if changed_parts == 1 else "s")
    keys_missing = [key for key in keys if not any(pattern in found for pattern in patterns_of(key))]
    if total == 0:
        message += "; no placeholder of the replacements was found in the template"
    elif keys_missing:
        message += "; not found: " + ", ".join(keys_missing)
    return message


if __name__ == "__main__":
    try:
        result = {"ok": True, "message": main()}
    except FillError as error:
        result = {"ok": False, "error": str(error)}
    except Exception as error:  # noqa: BLE001 - every failure becomes the answer line
        result = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
    sys.stdout.write("\n" + json.dumps(result, ensure_ascii=False) + "\n")
