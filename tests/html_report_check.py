#!/usr/bin/env python3
"""html_report_check.py: checks an HTML report of Varnok against the JSON
report of the same run, as a browser renders it.

    html_report_check.py REPORT.html REPORT.json SCREENSHOT.png [WIDTHxHEIGHT]

It opens REPORT.html in headless Chromium (Debian's chromium, found on PATH
or named by VARNOK_CHROMIUM; scripts/setup.sh installs it), reads the DOM
Chromium rendered (--dump-dom), and checks that:
  - the page is self-contained: no script, no style sheet, image, frame or
    font from elsewhere, nothing that names a network address;
  - the header names the provider and the program;
  - every item of the JSON report is an item of the page, in the failures
    when it failed (whole, not folded) and among the rest when it passed,
    and every failed status line of it is in it;
  - every vector file is in the vectors item, and every tcId that disagreed
    or got no verdict;
  - every check of the contract item is a row of its table;
  - every load row is in the load table, and every operation has a plot with
    one measured curve beside its ideal, and the speed-up plot one curve per
    operation.
Then it takes a screenshot of the page into SCREENSHOT.png (of a window of
WIDTHxHEIGHT pixels, 1280x1600 unless given) and checks that it is not blank: many colours, and a fair share of pixels that are not the
page's background.

It prints one line of what it checked and ends with status 0, or prints each
fault and ends with status 1.
"""
import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

BROWSER_SECONDS = 120


def browser():
    named = os.environ.get("VARNOK_CHROMIUM")
    found = named or shutil.which("chromium") or shutil.which("chromium-browser")
    if not found:
        sys.exit("html_report_check: no chromium on PATH (scripts/setup.sh installs Debian's)")
    return found


def run_browser(page, *arguments):
    """Runs headless Chromium on the page with a profile of its own, without
    any of its background traffic, and gives its standard output."""
    with tempfile.TemporaryDirectory(prefix="varnok-chromium-") as profile:
        command = [browser(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile, *arguments, "file://" + os.path.abspath(page)]
        # Chromium refuses to start as root with its sandbox on; only then is
        # it turned off.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=BROWSER_SECONDS, check=False)
        if done.returncode != 0:
            sys.exit("html_report_check: chromium ended with status %d: %s" %
                     (done.returncode, done.stderr.decode("utf-8", "replace")[-2000:]))
        return done.stdout.decode("utf-8")


class Element:
    def __init__(self, tag, attributes, parent):
        self.tag = tag
        self.attributes = dict(attributes)
        self.parent = parent
        self.children = []
        self.text = []

    def classes(self):
        return (self.attributes.get("class") or "").split()

    def all_text(self):
        return "".join(self.text) + "".join(child.all_text() for child in self.children)

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def find(self, tag=None, cls=None, **attributes):
        for element in self.walk():
            if tag and element.tag != tag:
                continue
            if cls and cls not in element.classes():
                continue
            if any(element.attributes.get(name.replace("_", "-")) != value for name, value in attributes.items()):
                continue
            yield element

    def within(self, tag, identifier=None):
        node = self.parent
        while node is not None:
            if node.tag == tag and (identifier is None or node.attributes.get("id") == identifier):
                return True
            node = node.parent
        return False


VOID = {"meta", "br", "img", "input", "link", "hr", "col", "area", "base", "source", "wbr"}
SVG_LEAVES = {"line", "circle", "polyline", "path", "rect", "polygon"}


class Dom(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Element("#root", {}, None)
        self.at = self.root

    def handle_starttag(self, tag, attributes):
        element = Element(tag, attributes, self.at)
        self.at.children.append(element)
        if tag not in VOID and tag not in SVG_LEAVES:
            self.at = element

    def handle_startendtag(self, tag, attributes):
        self.at.children.append(Element(tag, attributes, self.at))

    def handle_endtag(self, tag):
        if tag in VOID or tag in SVG_LEAVES:
            return
        node = self.at
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.at = node.parent

    def handle_data(self, data):
        self.at.text.append(data)


def png_pixels(path):
    """Decodes an 8-bit RGB or RGBA PNG without interlacing: its width,
    height and rows of pixel tuples."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("a PNG form this check does not read")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit("usage: html_report_check.py REPORT.html REPORT.json SCREENSHOT.png [WIDTHxHEIGHT]")
    page, record_path, screenshot = sys.argv[1:4]
    window = sys.argv[4] if len(sys.argv) == 5 else "1280x1600"
    with open(record_path, encoding="utf-8") as f:
        record = json.load(f)
    with open(page, encoding="utf-8") as f:
        source = f.read()
    faults = []

    lowered = source.lower()
    for foreign in ("<script", "<link", "<iframe", "<img", "<object", "<embed", "src=", "url(", "@import",
                    "http:", "https:", "//www."):
        if foreign in lowered:
            faults.append("the page is not self-contained: it holds %r" % foreign)

    dom = Dom()
    dom.feed(run_browser(page, "--dump-dom"))
    root = dom.root

    def text_of(identifier):
        found = list(root.find(id=identifier))
        return found[0].all_text() if found else None

    if text_of("provider") != record["provider"]:
        faults.append("the header names the provider %r, not %r" % (text_of("provider"), record["provider"]))
    if text_of("program") != "Varnok " + record["version"]:
        faults.append("the header names the program %r" % text_of("program"))

    items = [element for element in root.find(cls="item") if element.attributes.get("data-id")]
    by_title = {element.attributes["data-title"]: element for element in items}
    plots = 0
    for item in record["items"]:
        element = by_title.get(item["title"])
        if element is None:
            faults.append("no item %r in the page" % item["title"])
            continue
        text = element.all_text()
        if item["passed"]:
            if not element.within("section", "passed") or element.tag != "details":
                faults.append("the passed item %r is not folded among the rest" % item["title"])
        elif not element.within("section", "failures") or element.tag != "section":
            faults.append("the failed item %r is not shown whole among the failures" % item["title"])
        for line in item["statusLines"]:
            if line["label"] not in text:
                faults.append("the status line %r of %r is not in the page" % (line["label"], item["title"]))
        for file in item.get("vectorFiles", []):
            if not list(element.find(tag="tr", data_file=file["file"])):
                faults.append("the vector file %r is not in the page" % file["file"])
            for vector in file["results"]:
                if vector["outcome"] in ("disagreed", "noVerdict"):
                    tables = list(element.find(tag="table", data_file=file["file"]))
                    cells = [td.all_text() for table in tables for td in table.find(tag="td")]
                    if str(vector["tcId"]) not in cells:
                        faults.append("the %s tcId %d of %r is not in the page" % (vector["outcome"], vector["tcId"],
                                                                                  file["file"]))
        for check in item.get("checks", []):
            rows = [tr for tr in element.find(tag="tr", data_check=check["check"])]
            if not rows:
                faults.append("the contract check %r is not in the page" % check["check"])
            elif check["verdict"] == "failed" and not any("failed" in tr.classes() for tr in rows):
                faults.append("the failed contract check %r is not marked" % check["check"])
        operations = []
        for row in item.get("rows", []):
            if row["operation"] not in operations:
                operations.append(row["operation"])
            cells = [[td.all_text() for td in tr.find(tag="td")] for tr in element.find(tag="tr",
                                                                                        data_operation=row["operation"])]
            if not any(len(c) > 1 and c[1] == str(row["threads"]) for c in cells):
                faults.append("the load row %s at %d threads is not in the page" % (row["operation"], row["threads"]))
        for operation in operations:
            found = list(element.find(tag="svg", cls="operation", data_operation=operation))
            if len(found) != 1:
                faults.append("%d plots of %r, not one" % (len(found), operation))
                continue
            measured = list(found[0].find(tag="polyline", cls="measured"))
            ideal = list(found[0].find(tag="polyline", cls="ideal"))
            if len(measured) != 1 or len(ideal) != 1:
                faults.append("the plot of %r has %d measured curves and %d ideal ones, not one each" %
                              (operation, len(measured), len(ideal)))
            plots += 1
        if operations:
            overview = list(element.find(tag="svg", cls="overview"))
            curves = [c.attributes.get("data-name") for o in overview for c in o.find(tag="polyline", cls="measured")]
            if sorted(curves) != sorted(operations):
                faults.append("the speed-up plot's curves are %r, not one per operation %r" % (curves, operations))
            plots += len(overview)
    if not record["providerOpened"] and not list(root.find(id="open-failure")):
        faults.append("the failed opening is not in the page")
    if record["cutShort"] and not list(root.find(id="cut-short")):
        faults.append("the run cut short is not in the page")

    run_browser(page, "--screenshot=" + os.path.abspath(screenshot), "--window-size=" + window.replace("x", ","),
                "--hide-scrollbars")
    width, height, rows = png_pixels(screenshot)
    colours = {}
    for row in rows:
        for pixel in row:
            colours[pixel] = colours.get(pixel, 0) + 1
    background = max(colours.values())
    if len(colours) < 16 or width * height - background < width * height // 20:
        faults.append("the screenshot is blank: %d colours, %d of %d pixels the background's" %
                      (len(colours), background, width * height))

    if faults:
        for fault in faults:
            print("html_report_check: " + fault)
        return 1
    print("checked %d items and %d plots; screenshot %dx%d with %d colours" %
          (len(record["items"]), plots, width, height, len(colours)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
