"""Property test of the HTML sanitiser: generated hostile HTML goes through the
real program, and html5lib (a browser-grade parser) reads what comes out. No
element, attribute, URL scheme or CSS construct outside the safe subset may
survive that reading."""
import os
import random
import re
import struct
import subprocess
import xml.etree.ElementTree as ET

import html5lib
import pytest

MAX_OUTPUT = 393216

ALLOWED_ELEMENTS = {
    "p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote", "pre",
    "table", "thead", "tbody", "tfoot", "tr", "td", "th", "hr", "br",
    "span", "b", "strong", "i", "em", "u", "s", "strike", "del", "ins", "sub", "sup",
    "code", "kbd", "mark", "small", "a", "caption", "colgroup", "col",
}
CSS_PROPERTIES = {
    "font-weight", "font-style", "font-family", "font-size", "font-variant", "line-height",
    "letter-spacing", "text-decoration", "text-decoration-line", "text-decoration-style",
    "text-decoration-color", "color", "background-color", "text-align", "text-indent",
    "vertical-align", "white-space", "margin-left", "margin-top", "margin-bottom", "padding-left",
    "list-style-type", "border", "border-top", "border-right", "border-bottom", "border-left",
    "border-collapse", "padding", "width",
}
CSS_FORBIDDEN = ("expression", "javascript:", "@import", "behavior", "-moz-binding", "\\", "<", "/*")
SCHEMES = ("https:", "http:", "mailto:", "tel:")


def sanitizer():
    build = os.environ.get("VELKRIN_BUILD_DIR")
    if not build:
        pytest.skip("VELKRIN_BUILD_DIR is not set")
    path = os.path.join(build, "tests", "sanitize_html")
    assert os.access(path, os.X_OK), f"missing {path}"
    return path


def sanitize_many(docs):
    payload = b"".join(struct.pack("<I", len(d)) + d for d in docs)
    res = subprocess.run([sanitizer(), "--records"], input=payload, capture_output=True, timeout=300)
    assert res.returncode == 0, res.stderr.decode(errors="replace")
    out, pos = [], 0
    data = res.stdout
    for _ in docs:
        present = data[pos]
        (n,) = struct.unpack_from("<I", data, pos + 1)
        pos += 5
        out.append(data[pos:pos + n] if present else None)
        pos += n
    assert pos == len(data)
    return out


# ---- generator -------------------------------------------------------------

ELEMENTS = sorted(ALLOWED_ELEMENTS) + [
    "font", "img", "script", "style", "textarea", "title", "iframe", "noscript", "xmp", "noembed",
    "noframes", "plaintext", "template", "frame", "frameset", "object", "embed", "applet", "link",
    "meta", "base", "head", "body", "html", "form", "input", "button", "select", "option", "svg",
    "math", "canvas", "audio", "video", "source", "track", "picture", "map", "area", "dialog",
    "slot", "portal", "o:p", "v:shape", "foreignObject", "mglyph", "details", "marquee", "isindex",
    "image", "listing", "SCRIPT", "ScRiPt", "STYLE", "A", "IMG", "svg:script",
]
ATTR_NAMES = [
    "style", "class", "href", "src", "color", "colspan", "rowspan", "start", "alt", "title",
    "onclick", "onerror", "onload", "ONMOUSEOVER", "srcdoc", "formaction", "action", "data",
    "xlink:href", "background", "dynsrc", "lowsrc", "rel", "target", "id", "name", "face", "size",
]
SCHEME_VARIANTS = [
    "javascript:", "JaVaScRiPt:", " javascript:", "java\tscript:", "java&#x09;script:",
    "java&Tab;script:", "jav&#x0A;ascript:", "&#106;avascript:", "&#x6A;avascript:",
    "&#0000106avascript:", "&#x6a&#x61vascript:", "javascript&colon;", "vbscript:", "data:",
    "DATA:text/html;base64,", "livescript:", "https:", "http:", "mailto:", "tel:", "HTTPS:",
    "//", "/", "ftp:", "file:", "&#104;ttps:", "\x01https:", "https&#0;:", "\u0085https:",
]
CSS_VALUES = [
    "red", "#fff", "rgb(1,2,3)", "bold", "12pt", "\"Calibri\",sans-serif", "1px solid red",
    "expression(alert(1))", "EXPRESSION(1)", "expr/**/ession(1)", "exp/*x*/ression(1)",
    "url(javascript:alert(1))", "url (x)", "URL(x)", "u\\rl(x)", "\\65xpression(1)",
    "&#101;xpression(1)", "javascript:alert(1)", "@import 'x'", "behavior", "-moz-binding:url(x)",
    "</style><script>alert(1)</script>", "red !important", "image-set(x)", "var(--x)",
    "calc(1px + 2px)", "ur&#x6C;(x)", "red\x0b", "a\u0085b", "  ", "", "x" * 210,
]
CSS_PROPS = sorted(CSS_PROPERTIES) + [
    "background", "background-image", "position", "behavior", "-moz-binding", "list-style-image",
    "content", "COLOR", " color ", "xss", "cursor", "filter",
]


def css_text(r):
    parts = []
    for _ in range(r.randint(0, 5)):
        sep = r.choice([":", ": ", " : ", "", "::"])
        parts.append(r.choice(CSS_PROPS) + sep + r.choice(CSS_VALUES))
    return r.choice([";", "; ", ";;"]).join(parts)


def attr_value(r, name):
    if name == "style":
        return css_text(r)
    if name in ("href", "src", "action", "formaction", "data", "xlink:href", "background"):
        return r.choice(SCHEME_VARIANTS) + r.choice(["alert(1)", "//example.com/", "x@y.z", "+1"])
    if name == "color":
        return r.choice(["red", "#abc", "expression(alert(1))", "url(x)", "red;x:y", "rgb(1, 2, 3)"])
    if name in ("colspan", "rowspan", "start"):
        return r.choice(["1", "2", "+3", "100", "101", "99999", "100000", " 7 ", "-1", "2x", "4294967296"])
    if name == "class":
        return " ".join(r.choice(["MsoNormal", "a", "b", "Red", "x y"]) for _ in range(r.randint(0, 3)))
    return r.choice(["x", "\"><script>alert(1)</script>", "' onerror='alert(1)", "&quot;", "a&b", "</b>"])


def attribute(r):
    name = r.choice(ATTR_NAMES)
    value = attr_value(r, name)
    q = r.choice(["\"", "'", "", "\"", "'"])
    if q and q in value:
        q = "'" if q == "\"" else "\""
        if q in value:
            q = ""
    if not q:
        value = re.sub(r"[\s>]", "", value)
    sep = r.choice([" ", "\t", "\n", "/", " / "])
    eq = r.choice(["=", " = ", "="])
    if r.random() < 0.05:
        return sep + name
    return sep + name + eq + q + value + q


def style_element(r):
    rules = []
    for _ in range(r.randint(0, 4)):
        sel = r.choice(["p", "p.MsoNormal", ".Red", "b", "span.a", "div p", "*", "a:hover",
                        "@media print { p", "@import url(x);\np", "td,th", "P.b"])
        rules.append(sel + " {" + css_text(r) + "}" + (" }" if sel.startswith("@media") else ""))
    body = "\n".join(rules)
    if r.random() < 0.3:
        body = "<!--\n" + body + "\n-->"
    if r.random() < 0.2:
        body = "/* c */" + body
    return "<style>" + body + r.choice(["</style>", "</STYLE >", "</style", ""])


TEXTS = ["x", "bold", "a & b", "&copy;", "&#60;script&#62;", "&lt;", "1 < 2", "<", ">", " ", "\n",
         "\u00e9t\u00e9", "\x00", "\u2028", "javascript:alert(1)", "]]>", "-->", "<!", "</", "<3", "&"]


def fragment(r, depth=0):
    out = []
    for _ in range(r.randint(1, 6)):
        k = r.random()
        if k < 0.35 and depth < 6:
            name = r.choice(ELEMENTS)
            attrs = "".join(attribute(r) for _ in range(r.randint(0, 4)))
            close = r.choice([">", "/>", " >", ">"])
            inner = fragment(r, depth + 1) if r.random() < 0.8 else ""
            end = r.choice(["</" + name + ">", "</" + name.upper() + ">", "", "</" + name + " x>"])
            out.append("<" + name + attrs + close + inner + end)
        elif k < 0.5:
            out.append(r.choice(TEXTS))
        elif k < 0.58:
            out.append(style_element(r))
        elif k < 0.64:
            out.append(r.choice(["<!-- <script>alert(1)</script> -->", "<!--[if IE]><b>x</b><![endif]-->",
                                 "<![CDATA[<script>alert(1)</script>]]>", "<!DOCTYPE html>", "<?xml x?>",
                                 "<!-->", "<!--", "<?", "<!"]))
        elif k < 0.7:
            out.append(r.choice(["<scr<script>ipt>alert(1)</script>", "<<script>script>",
                                 "<svg><script>alert(1)</script></svg>", "<svg/onload=alert(1)>",
                                 "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
                                 "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
                                 "<img src=x onerror=alert(1) alt='<script>alert(1)</script>'>",
                                 "<a href=\"javascript:alert(1)\"><b>x</b></a>",
                                 "<head><title>t</title><body>", "<font color=expression(alert(1))>x</font>"]))
        else:
            out.append(r.choice(TEXTS))
    return "".join(out)


def document(seed):
    r = random.Random(seed)
    doc = fragment(r)
    if r.random() < 0.2:
        # Random cuts and splices make tags, quotes and comments unterminated.
        a, b = sorted(r.randrange(len(doc) + 1) for _ in range(2))
        doc = doc[:a] + doc[b:] if r.random() < 0.5 else doc[:b]
    return doc.encode("utf-8", "surrogatepass")


# ---- oracle ----------------------------------------------------------------

def css_ok(style):
    for decl in style.split(";"):
        if not decl.strip():
            return f"empty declaration in {style!r}"
        prop, colon, value = decl.partition(":")
        if not colon:
            return f"declaration without colon: {decl!r}"
        prop, value = prop.strip(), value.strip()
        if prop not in CSS_PROPERTIES:
            return f"css property {prop!r}"
        low = value.lower()
        if any(f in low for f in CSS_FORBIDDEN) or re.search(r"url\s*\(", low, re.S):
            return f"css value {value!r}"
        if any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in value):
            return f"control character in css value {value!r}"
        if not value or len(value) > 200:
            return f"css value length {len(value)}"
    return None


def href_ok(href):
    if href != href.strip() or not href or len(href.encode()) > 2048:
        return f"href shape {href!r}"
    if any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in href):
        return f"control character in href {href!r}"
    if not href.lower().startswith(SCHEMES):
        return f"href scheme {href!r}"
    return None


def violation(fragment_root):
    for el in fragment_root.iter():
        if el is fragment_root:
            continue
        if not isinstance(el.tag, str):
            return f"non-element node {el.tag!r}"
        if el.tag not in ALLOWED_ELEMENTS:
            return f"element {el.tag!r}"
        for name, value in el.attrib.items():
            if name == "style":
                problem = css_ok(value)
            elif name in ("colspan", "rowspan") and el.tag in ("td", "th"):
                problem = None if value.isdigit() and 2 <= int(value) <= 100 else f"{name}={value!r}"
            elif name == "start" and el.tag == "ol":
                problem = None if value.isdigit() and 2 <= int(value) <= 99999 else f"start={value!r}"
            elif name == "href" and el.tag == "a":
                problem = href_ok(value)
            elif name == "rel" and el.tag == "a":
                problem = None if value == "noopener noreferrer" else f"rel={value!r}"
            elif name == "target" and el.tag == "a":
                problem = None if value == "_blank" else f"target={value!r}"
            else:
                problem = f"attribute {name!r} on {el.tag!r}"
            if problem:
                return problem
    return None


def parse(out):
    return html5lib.parseFragment(out.decode("utf-8"), treebuilder="etree", namespaceHTMLElements=False)


def test_oracle_rejects_unsafe_markup():
    # The oracle itself must see what it is meant to catch.
    for bad in [b"<script>x</script>", b"<b onclick=x>y</b>", b"<a href='javascript:x'>y</a>",
                b"<span style='width:expression(1)'>x</span>", b"<span style='color:url(x)'>x</span>",
                b"<!-- c -->", b"<img src=x>", b"<svg></svg>", b"<a href='data:x'>y</a>",
                b"<b style='position:absolute'>x</b>"]:
        assert violation(parse(bad)) is not None, bad
    assert violation(parse(b"<b style=\"color: red\">x</b><a href=\"https://x\" rel=\"noopener noreferrer\""
                           b" target=\"_blank\">y</a>")) is None


def test_generated_html_stays_inside_the_subset():
    docs = [document(seed) for seed in range(4000)]
    outs = sanitize_many(docs)
    kept = 0
    for seed, (doc, out) in enumerate(zip(docs, outs)):
        if out is None:
            continue
        kept += 1
        assert len(out) <= MAX_OUTPUT
        problem = violation(parse(out))
        assert problem is None, f"seed {seed}: {problem}\n input: {doc!r}\n output: {out!r}"
    assert kept > 1000, "the generator should produce plenty of output worth keeping"


def test_output_is_stable_under_a_second_pass():
    # What the sanitiser writes is already inside the subset, so a second pass keeps every tag.
    docs = [document(seed) for seed in range(10000, 11000)]
    outs = [o for o in sanitize_many(docs) if o is not None]
    again = sanitize_many(outs)
    for first, second in zip(outs, again):
        assert second == first.strip(), f"{first!r}\n -> {second!r}"


def test_hostile_shapes_finish():
    docs = [
        b"<div>" * (1572864 // 5),
        b"<b " + b"a=1 " * 393000 + b">",
        b"<a href='" + b"j" * 1572000 + b"'>x</a>",
        b"<!--" * 393216,
        b"<b class='" + b"c " * 786000 + b"'>x</b>",
        b"<b>" + b"&" * 1572000 + b"</b>",
    ]
    for doc, out in zip(docs, sanitize_many(docs)):
        if out is not None:
            assert len(out) <= MAX_OUTPUT
            assert violation(parse(out)) is None
