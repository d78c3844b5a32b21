"""The catalogues of operator texts: every id in both languages with the same
placeholders, every id the code names present, and no operator text left in
the sources outside the catalogue."""
import html.parser
import json
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
CATALOGUE = ROOT / "src" / "common" / "catalogue"
LANGS = ("zh", "en")
AREAS = ("common", "controller", "native", "bacnet", "bulkadd", "deliver", "webui", "safedelete", "sheet")
ENTRY = re.compile(r'^\{"([a-z]+\.[a-z0-9_.]+)", "((?:[^"\\]|\\.)*)"\},$')
PLACEHOLDER = re.compile(r"\{([A-Za-z0-9_]+)(?:\|[^}]*)?\}")
CJK = re.compile(r"[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]")
ID_IN_CODE = re.compile(r'"((?:%s)\.[a-z0-9_]+)"' % "|".join(AREAS))

# A line that holds Chinese text which is no operator text (a name the
# platform's own files use, a sample document) says so with a comment
# "catalogue-exempt: <why>" on that line.
EXEMPT = "catalogue-exempt:"

# Sources whose Chinese literals are no operator text of ours, and why.
EXCEPTIONS = {
    # Test fixtures and test support: sample documents with Chinese names.
    "src/native_build/test_fixtures.cc": "sample processor documents for tests",
    "src/native_build/test_fixtures.h": "sample processor documents for tests",
    "src/json/testdata/oracle_corpus.py": "JSON test corpus",
}


def entries(lang):
    out = {}
    for area in AREAS:
        path = CATALOGUE / lang / f"{area}.inc"
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if not line.strip() or line.lstrip().startswith("//"):
                continue
            m = ENTRY.match(line)
            assert m, f"{path}:{n}: not one entry per line: {line!r}"
            ident, text = m.groups()
            assert ident.startswith(area + "."), f"{path}:{n}: {ident} belongs in another area's file"
            assert ident not in out, f"{path}:{n}: {ident} twice"
            out[ident] = text
    return out


def placeholders(text):
    return sorted(set(PLACEHOLDER.findall(text)))


def test_both_languages_hold_the_same_ids_and_placeholders():
    zh, en = entries("zh"), entries("en")
    assert sorted(set(zh) - set(en)) == [], "ids without English text"
    assert sorted(set(en) - set(zh)) == [], "ids without Chinese text"
    wrong = {i: (placeholders(zh[i]), placeholders(en[i])) for i in zh if placeholders(zh[i]) != placeholders(en[i])}
    assert wrong == {}
    for i, text in en.items():
        # Chinese names (a file's, a folder's) come in through placeholders.
        assert not CJK.search(text), f"{i}: Chinese in the English catalogue"


def sources():
    for p in sorted((ROOT / "src").rglob("*")):
        if p.suffix not in (".cc", ".h", ".c") or not p.is_file():
            continue
        rel = p.relative_to(ROOT).as_posix()
        if "/catalogue/" in rel:
            continue
        yield rel, p.read_text(encoding="utf-8", errors="replace")


def code_of(line):
    """The line without a // comment (one outside a string literal)."""
    in_str = False
    i = 0
    while i < len(line):
        c = line[i]
        if in_str:
            if c == "\\":
                i += 1
            elif c == '"':
                in_str = False
        elif c == '"':
            in_str = True
        elif c == "'" and i + 2 < len(line):
            end = line.find("'", i + 1 + (line[i + 1] == "\\"))
            if end > 0:
                i = end
        elif line.startswith("//", i):
            return line[:i]
        i += 1
    return line


def test_every_id_the_code_names_is_in_the_catalogue():
    zh = entries("zh")
    missing = []
    for rel, text in sources():
        for n, line in enumerate(text.splitlines(), 1):
            for ident in ID_IN_CODE.findall(code_of(line)):
                if ident not in zh:
                    missing.append(f"{rel}:{n}: {ident}")
    assert missing == []


def test_no_operator_text_outside_the_catalogue():
    left = []
    for rel, text in sources():
        if rel.endswith("_test.cc") or rel in EXCEPTIONS:
            continue
        in_block = False
        for n, line in enumerate(text.splitlines(), 1):
            if EXEMPT in line:
                continue
            code = line
            if in_block:
                if "*/" not in code:
                    continue
                code = code.split("*/", 1)[1]
                in_block = False
            if "/*" in code and "*/" not in code.split("/*", 1)[1]:
                code, in_block = code.split("/*", 1)[0], True
            for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', code_of(code)):
                if CJK.search(literal):
                    left.append(f"{rel}:{n}: {line.strip()}")
    assert left == [], "\n".join(left)


PAGE = ROOT / "resources" / "webui" / "index.html"


def page_texts(src):
    """The page's Chinese texts: those of its markup (text and the attributes
    the page translates) and the Chinese string literals of its scripts,
    less its English table and the languages' own names."""

    class Page(html.parser.HTMLParser):
        def __init__(self):
            super().__init__(convert_charrefs=True)
            self.stack, self.texts, self.scripts = [], [], []

        def handle_starttag(self, tag, attrs):
            self.stack.append("lang-name" if any(k == "data-lang" for k, _ in attrs) else tag)
            for k, v in attrs:
                if k in ("placeholder", "title", "aria-label") and v and CJK.search(v):
                    self.texts.append(v.strip())
            if tag in ("meta", "input", "br", "img", "link"):
                self.stack.pop()

        def handle_endtag(self, tag):
            while self.stack and self.stack.pop() not in (tag, "lang-name"):
                pass

        def handle_data(self, data):
            where = self.stack[-1] if self.stack else ""
            if where == "script":
                self.scripts.append(data)
            elif where not in ("style", "lang-name") and CJK.search(data):
                self.texts.append(data.strip())

    page = Page()
    page.feed(src)
    literals = []
    for script in page.scripts:
        script = re.sub(r"const PAGE_EN = \{.*?\n\};\n", "", script, flags=re.S)
        for line in script.splitlines():
            if EXEMPT in line or line.lstrip().startswith("//"):
                continue
            for m in re.finditer(r'"((?:[^"\\]|\\.)*)"', line):
                value = json.loads('"' + m.group(1) + '"')
                if CJK.search(value):
                    literals.append(value)
    return set(page.texts) | set(literals)


def page_english(src):
    block = re.search(r"const PAGE_EN = \{\n(.*?)\n\};\n", src, flags=re.S)
    assert block, "the page has no English table"
    return json.loads("{" + block.group(1).rstrip(",") + "}")


def test_the_page_has_english_for_each_of_its_texts():
    src = PAGE.read_text(encoding="utf-8")
    en, needed = page_english(src), page_texts(src)
    assert sorted(needed - set(en)) == [], "Chinese texts of the page without English"
    assert sorted(set(en) - needed) == [], "English for texts the page no longer has"
    assert {k: v for k, v in en.items() if placeholders(k) != placeholders(v)} == {}
    # Chinese in English only as the names of folders and files Klimora makes.
    assert [v for v in en.values() if CJK.search(re.sub(r"_备份|运行日志\.txt", "", v))] == []
