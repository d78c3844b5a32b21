"""The file-safety layer in real processes: the test deleter (C and C++
deletion calls), coreutils rm and find, each run with the layer preloaded.
Every file lives in a scratch directory of the build tree, outside the
temporary roots, except where a test means a temporary path."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import uuid
from pathlib import Path

import pytest

LIBRARY = os.environ["SAFEDELETE_LIBRARY"]
DELETER = os.environ["SAFEDELETE_DELETER"]
LOWER_LAYER = os.environ["SAFEDELETE_LOWER_LAYER"]
SCRATCH = Path(os.environ["SAFEDELETE_SCRATCH"])
if any(str(SCRATCH.resolve()).startswith(root + "/") for root in ("/tmp", "/private/tmp", os.path.realpath(tempfile.gettempdir()))):
    # A build tree below a temporary root would have every file deleted for good.
    SCRATCH = Path("/dev/shm/safedelete-scratch")

GUARD_ERROR = "[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] "
FAIL_CLOSED = "[safe-delete][SAFE_DELETE_FAIL_CLOSED] "
DATE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d"


class Layer:
    """One scratch world: a home, a data home, a work directory, and a way to
    run programs under the layer there."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.data = root / "data"
        self.work = root / "work"
        self.report = root / "report.jsonl"
        for d in (self.home, self.data, self.work):
            d.mkdir(parents=True)
        self.env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith(("QUILLO_", "LD_", "ASAN_", "UBSAN_"))
            and k not in ("HOST_APP_SESSION_ID", "TROVE_TRASH_DIR", "DESKWISE_CONFIG_DIR", "TMPDIR")
        }
        self.env.update(
            HOME=str(self.home),
            XDG_DATA_HOME=str(self.data),
            QUILLO_SESSION_ID="session-1",
            QUILLO_SAFE_DELETE_REPORT_PATH=str(self.report),
            TROVE_TRASH_DIR=str(root / "no-utility"),
            LD_PRELOAD=LIBRARY,
        )

    @property
    def trash_files(self) -> Path:
        return self.data / "Trash" / "files"

    @property
    def trash_info(self) -> Path:
        return self.data / "Trash" / "info"

    def make(self, rel: str, text: str = "x") -> Path:
        p = self.work / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        return p

    def run(self, *argv, env=None, unset=(), cwd=None) -> subprocess.CompletedProcess:
        e = dict(self.env)
        e.update(env or {})
        for name in unset:
            e.pop(name, None)
        return subprocess.run(
            [str(a) for a in argv], env=e, cwd=cwd or self.work, capture_output=True, text=True, timeout=120
        )

    def delete(self, *ops_and_paths, **kw) -> subprocess.CompletedProcess:
        return self.run(DELETER, *ops_and_paths, **kw)

    def report_lines(self):
        return self.report.read_text().splitlines(keepends=True) if self.report.exists() else []

    def trashed(self, name: str, original: Path) -> str:
        """Checks the entry and its record; gives the entry's content kind."""
        info = (self.trash_info / (name + ".trashinfo")).read_text()
        encoded = "".join(chr(b) if 0x20 <= b <= 0x7E else "%%%02X" % b for b in str(original).encode())
        assert re.fullmatch(r"\[Trash Info\]\nPath=" + re.escape(encoded) + r"\nDeletionDate=" + DATE + r"\n", info), info
        entry = self.trash_files / name
        return "dir" if entry.is_dir() and not entry.is_symlink() else "file"

    def assert_report(self, *paths):
        lines = self.report_lines()
        assert len(lines) == len(paths)
        for line, path in zip(lines, paths):
            assert re.fullmatch(
                r'\{"operation":"trash","runtime":"native","path":' + re.escape(json.dumps(str(path), ensure_ascii=False)) + r',"timestamp":\d{13}\}\n',
                line,
            ), line


@pytest.fixture
def layer():
    root = SCRATCH / uuid.uuid4().hex[:12]
    root.mkdir(parents=True)
    yield Layer(root)
    shutil.rmtree(root, ignore_errors=True)


def fail_closed_lines(stderr: str):
    return [l for l in stderr.splitlines() if l.startswith(FAIL_CLOSED)]


# Each replaced call on what it removes: file, empty directory, tree.
CALLS = [
    ("unlink", "file", "ok 0"),
    ("remove", "file", "ok 0"),
    ("unlinkat", "file", "ok 0"),
    ("fs-remove", "file", "ok 1"),
    ("fs-remove-ec", "file", "ok 1"),
    ("fs-remove-all", "file", "ok 1"),
    ("rmdir", "empty-dir", "ok 0"),
    ("remove", "empty-dir", "ok 0"),
    ("unlinkat-dir", "empty-dir", "ok 0"),
    ("fs-remove", "empty-dir", "ok 1"),
    ("fs-remove-all", "tree", "ok 4"),
    ("fs-remove-all-ec", "tree", "ok 4"),
]


@pytest.mark.parametrize("op,kind,printed", CALLS)
def test_each_call_moves_to_the_trash_with_its_record(layer, op, kind, printed):
    name = "café " + kind + (".txt" if kind == "file" else "")
    target = layer.work / name
    if kind == "file":
        layer.make(name, "keep me")
    else:
        target.mkdir()
        if kind == "tree":
            layer.make(name + "/sub/inner.txt")
            layer.make(name + "/top.txt")
    result = layer.delete(op, name)  # relative to the working directory
    assert result.stdout == printed + "\n", result.stderr
    assert not target.exists()
    assert layer.trashed(name, target) == ("file" if kind == "file" else "dir")
    if kind == "file":
        assert (layer.trash_files / name).read_text() == "keep me"
    if kind == "tree":
        assert (layer.trash_files / name / "sub" / "inner.txt").exists()
    assert "/caf%C3%A9 " in (layer.trash_info / (name + ".trashinfo")).read_text()
    layer.assert_report(target)
    assert result.stderr == ""


def test_same_names_get_unique_entries_through_rm_and_the_deleter(layer):
    first = layer.make("a/notes.txt", "first")
    second = layer.make("b/notes.txt", "second")
    third = layer.make("c/notes.txt", "third")
    assert layer.run("rm", first).returncode == 0
    assert layer.delete("unlink", second).returncode == 0
    assert layer.run("rm", "-f", third).returncode == 0
    for name, original, text in (("notes.txt", first, "first"), ("notes.1.txt", second, "second"), ("notes.2.txt", third, "third")):
        assert layer.trashed(name, original) == "file"
        assert (layer.trash_files / name).read_text() == text
    layer.assert_report(first, second, third)


def test_rm_r_and_find_delete_remove_inner_entries_under_a_handle_natively(layer):
    # Both walk the tree with directory handles: the inner entries are deleted
    # with unlinkat(handle, name), which stays native; only the top directory,
    # removed by its own path once empty, reaches the trash.
    for tool in (["rm", "-r", "tree"], ["find", "tree", "-delete"]):
        layer.make("tree/sub/inner.txt")
        layer.make("tree/top.txt")
        result = layer.run(*tool)
        assert result.returncode == 0, result.stderr
        assert not (layer.work / "tree").exists()
        entry = "tree" if tool[0] == "rm" else "tree.1"
        assert layer.trashed(entry, layer.work / "tree") == "dir"
        assert list((layer.trash_files / entry).iterdir()) == []
    layer.assert_report(layer.work / "tree", layer.work / "tree")


def test_temporary_paths_are_deleted_for_good(layer):
    tmp = Path(tempfile.mkdtemp(prefix="safedelete-", dir="/tmp"))
    try:
        (tmp / "f.txt").write_text("x")
        (tmp / "tree" / "sub").mkdir(parents=True)
        result = layer.run("rm", tmp / "f.txt")
        assert result.returncode == 0
        result = layer.delete("fs-remove-all", tmp / "tree")
        assert result.stdout == "ok 2\n"
        assert list(tmp.iterdir()) == []
        assert not layer.trash_files.exists()
        assert layer.report_lines() == []
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def test_without_a_session_id_nothing_changes(layer):
    for env, unset in (({}, ["QUILLO_SESSION_ID"]), ({"QUILLO_SAFE_DELETE_ENABLED": "0"}, [])):
        item = layer.make("plain.txt")
        layer.make("tree/x")
        result = layer.delete("unlink", item, "fs-remove-all", "tree", env=env, unset=unset)
        assert result.stdout == "ok 0\nok 2\n"
        assert layer.run("rm", "-f", "never-there", env=env, unset=unset).returncode == 0
        assert not item.exists() and not (layer.work / "tree").exists()
        assert not (layer.data / "Trash").exists()
        assert layer.report_lines() == []
    # The host application's session id is the fallback.
    item = layer.make("hosted.txt")
    assert layer.delete("unlink", item, env={"HOST_APP_SESSION_ID": "h"}, unset=["QUILLO_SESSION_ID"]).returncode == 0
    assert layer.trashed("hosted.txt", item) == "file"


def test_replayed_missing_paths_succeed_silently(layer):
    replay = layer.root / "replay.json"
    replay.write_text(json.dumps([str(layer.work / "gone.txt"), str(layer.work / "gone-dir"), 7]))
    env = {"QUILLO_SAFE_DELETE_BULK_REPLAY_FILE": str(replay)}
    result = layer.delete(
        "unlink", "gone.txt", "rmdir", "gone-dir", "fs-remove-all", "gone-dir", "unlink", "other.txt", "fs-remove", "other.txt",
        env=env,
    )
    assert result.stdout == "ok 0\nok 0\nok 0\nerror 2\nok 0\n"
    assert result.stderr == ""
    assert layer.run("rm", "gone.txt", env=env).returncode == 0


def test_native_refusals_and_links(layer):
    layer.make("full/x")
    (layer.work / "real").mkdir()
    layer.make("real/kept.txt")
    (layer.work / "link").symlink_to(layer.work / "real")
    layer.make("handle.txt")
    result = layer.delete("rmdir", "full", "fs-remove-all", "link", "unlinkat-handle", "handle.txt")
    assert result.stdout == "error 39\nok 1\nok 0\n"
    assert (layer.work / "full" / "x").exists()
    assert (layer.trash_files / "link").is_symlink()  # the link went, its target stays
    assert (layer.work / "real" / "kept.txt").exists()
    assert not (layer.work / "handle.txt").exists() and not (layer.trash_files / "handle.txt").exists()


class TestGuard:
    @pytest.fixture
    def guard(self, layer):
        script = layer.root / "guard.sh"
        log = layer.root / "guard.log"
        layer.env.update(
            QUILLO_SAFE_DELETE_BULK_STATE_DIR=str(layer.root / "state"),
            QUILLO_TOOL_CALL_ID="call-7",
            QUILLO_SAFE_DELETE_BULK_GUARD=str(script),
            QUILLO_NODE_BIN="/bin/sh",
            NODE_OPTIONS="--inspect",
        )

        def write(body: str):
            script.write_text(
                "echo \"args=$*\" >> '%s'\n"
                "echo \"node_options=[$NODE_OPTIONS] electron=[$ELECTRON_RUN_AS_NODE] preload=[$LD_PRELOAD]\" >> '%s'\n"
                "%s\n" % (log, log, body)
            )
            return log

        return write

    def test_allowing_guard_sees_the_target_and_a_clean_environment(self, layer, guard):
        log = guard("exit 0")
        item = layer.make("a.txt")
        result = layer.delete("unlink", item, env={"QUILLO_NODE_RUN_AS_NODE": "1"})
        assert result.stdout == "ok 0\n"
        assert layer.trashed("a.txt", item) == "file"
        assert log.read_text() == "args=check --target %s\nnode_options=[] electron=[1] preload=[]\n" % item

    @pytest.mark.parametrize(
        "body,line",
        [
            ("echo '  bulk delete refused: 40 files  ' >&2; exit 1", "bulk delete refused: 40 files"),
            ("exit 2", GUARD_ERROR + "exit 2"),
        ],
    )
    def test_veto_stops_the_process_and_the_items_stay(self, layer, guard, body, line):
        guard(body)
        a = layer.make("a.txt")
        b = layer.make("b.txt")
        result = layer.delete("unlink", a, "unlink", b)
        assert result.returncode == 1
        assert result.stdout == ""
        assert result.stderr == line + "\n"
        assert a.exists() and b.exists()
        assert layer.report_lines() == []
        # rm stops the same way.
        result = layer.run("rm", a)
        assert (result.returncode, result.stderr, a.exists()) == (1, line + "\n", True)

    def test_guard_that_cannot_start(self, layer, guard):
        guard("exit 0")
        item = layer.make("a.txt")
        result = layer.delete("unlink", item, env={"QUILLO_NODE_BIN": str(layer.root / "no-node")})
        assert result.returncode == 1
        assert result.stderr == GUARD_ERROR + "No such file or directory: '%s'\n" % (layer.root / "no-node")
        assert item.exists()

    @pytest.mark.parametrize("guard_path,shown", [(None, "unset"), ("missing.sh", "<path>")])
    def test_unavailable_guard(self, layer, guard, guard_path, shown):
        guard("exit 0")
        env = {}
        unset = []
        if guard_path is None:
            unset = ["QUILLO_SAFE_DELETE_BULK_GUARD"]
        else:
            env["QUILLO_SAFE_DELETE_BULK_GUARD"] = str(layer.root / guard_path)
            shown = str(layer.root / guard_path)
        item = layer.make("a.txt")
        tmp = Path(tempfile.mkdtemp(prefix="safedelete-", dir="/tmp"))
        try:
            (tmp / "t.txt").write_text("x")
            # A temporary path never reaches the guard; the first trash move does.
            result = layer.delete("unlink", tmp / "t.txt", "unlink", item, env=env, unset=unset)
            assert not (tmp / "t.txt").exists()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        assert result.returncode == 1
        assert result.stdout == "ok 0\n"
        assert result.stderr == GUARD_ERROR + "msg=helper-unavailable guard=" + shown + "\n"
        assert item.exists()


def utility(layer, body: str) -> Path:
    d = layer.root / "utility"
    d.mkdir(exist_ok=True)
    machine = os.uname().machine.lower()
    arch = {"x86_64": "x64", "amd64": "x64", "aarch64": "arm64", "arm64": "arm64"}.get(machine, machine)
    exe = d / ("linux-" + arch)
    exe.write_text("#!/bin/sh\n" + body + "\n")
    exe.chmod(0o755)
    layer.env["TROVE_TRASH_DIR"] = str(d)
    return d


def test_trash_utility_moves_and_is_reported(layer):
    moved = layer.root / "moved"
    moved.mkdir()
    utility(layer, "mv \"$1\" '%s'/" % moved)
    item = layer.make("u.txt")
    result = layer.delete("unlink", item)
    assert result.stdout == "ok 0\n"
    assert (moved / "u.txt").exists()
    assert not layer.trash_files.exists()
    layer.assert_report(item)


@pytest.mark.parametrize("op,expected", [("unlink", "error 5"), ("fs-remove-all", "error 5"), ("fs-remove-all-ec", "error 5")])
def test_refusing_utility_fails_closed(layer, op, expected):
    utility(layer, "echo 'disk says no' >&2; exit 1")
    item = layer.make("tree/f.txt") if op != "unlink" else layer.make("f.txt")
    target = item.parent if op != "unlink" else item
    result = layer.delete(op, target)
    assert result.stdout == expected + "\n"
    assert item.exists()
    assert fail_closed_lines(result.stderr) == [
        FAIL_CLOSED
        + json.dumps({"target": str(target), "reason": "trash-failed", "detail": "[safe-delete] 操作失败: disk says no"}, ensure_ascii=False)
    ]
    assert layer.report_lines() == []


def test_failed_move_leaves_the_item_and_one_line(layer):
    blocker = layer.root / "blocker"
    blocker.write_text("a file where the data home should be")
    env = {"XDG_DATA_HOME": str(blocker / "data")}
    item = layer.make("f.txt", "precious")
    layer.make("tree/sub/x.txt")
    (layer.work / "empty").mkdir()
    result = layer.delete("unlink", item, "fs-remove-all", "tree", "rmdir", "empty", env=env)
    assert result.stdout == "error 20\nerror 20\nerror 20\n"
    lines = fail_closed_lines(result.stderr)
    assert len(lines) == 3
    first = json.loads(lines[0][len(FAIL_CLOSED):])
    assert list(first) == ["target", "reason", "detail"]
    assert first["target"] == str(item) and first["reason"] == "trash-failed"
    assert "Not a directory" in first["detail"]
    assert item.read_text() == "precious"
    assert (layer.work / "tree" / "sub" / "x.txt").exists() and (layer.work / "empty").is_dir()
    # rm reports its own failure beside the fail-closed line.
    result = layer.run("rm", item, env=env)
    assert result.returncode == 1 and len(fail_closed_lines(result.stderr)) == 1 and item.exists()


def test_a_further_layer_below_keeps_working(layer):
    log = layer.root / "lower.log"
    tmp = Path(tempfile.mkdtemp(prefix="safedelete-", dir="/tmp"))
    try:
        (tmp / "t.txt").write_text("x")
        item = layer.make("w.txt")
        env = {"LD_PRELOAD": LIBRARY + ":" + LOWER_LAYER, "LOWER_LAYER_LOG": str(log)}
        result = layer.delete("unlink", tmp / "t.txt", "unlink", item, env=env)
        assert result.stdout == "ok 0\nok 0\n"
        # The temporary file reached the lower layer; the trash move did not delete anything.
        assert log.read_text() == "unlink %s\n" % (tmp / "t.txt")
        assert layer.trashed("w.txt", item) == "file"
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
