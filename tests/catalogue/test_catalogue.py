"""The catalogues of operator texts: every id in both languages with the same
placeholders, every id the code names present, and no operator text left in
the sources outside the catalogue."""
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
        assert not CJK.search(text) or "{" in text or i.endswith("_zh"), f"{i}: Chinese in the English catalogue"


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
