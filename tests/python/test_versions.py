"""The version class and the version functions of the module."""

import pytest

import _vorn_pybind as vorn

FIELDS = ["app_full", "app_type", "app_version", "app_arch", "compiler", "compile_timestamp", "git_info", "name"]


@pytest.mark.parametrize("text, values", [
    ("a-b-c|gcc|t|g|n|0011", ["a-b-c", "a", "b", "c", "gcc", "t", "g", "n"]),
    ("vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02",
     ["vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1", "vorn_mc", "2023.3.0", "h725-vorn.v0.6_B_A1", "", "", "", ""]),
    ("vorn_gw-1.0-g474", ["vorn_gw-1.0-g474", "vorn_gw", "1.0", "g474", "", "", "", ""]),
])
def test_version_info_fields(text, values):
    info = vorn.version_info_t(text)
    assert [getattr(info, field)() for field in FIELDS] == values


@pytest.mark.parametrize("text", ["plain", "vorn_mc-2023", b"a-b|c-d", "", "|0011"])
def test_version_info_refuses_labels_without_three_parts(text):
    with pytest.raises(RuntimeError, match="bad version format:"):
        vorn.version_info_t(text)


def test_print_vorn_version(capfd):
    vorn.print_vorn_version("vorn_mc-2023.3.0-h725|GCC")
    assert capfd.readouterr().out == "  Software: vorn_mc\n  Version : 2023.3.0\n  Platform: h725\n"
    with pytest.raises(RuntimeError, match="bad version format: nope"):
        vorn.print_vorn_version("nope")


@pytest.mark.parametrize("version, filter, matches", [
    ("1.2.3", "", True), ("1.2.3", "*", True), ("1.2.3", ">=1.2", True), ("1.2", ">1.2.0", False),
    ("1.10", ">1.9", True), ("1.2.3.9", "<1.2.3.10", False), ("2.0", "1.0", False),
])
def test_version_matches_filter(version, filter, matches):
    assert vorn.version_matches_filter(version, filter) is matches


@pytest.mark.parametrize("version, filter, message", [
    ("r1.0", ">1", "r1.0: version argument should have no operand: r"),
    ("1.0", "!=1.0", "bad comparator: !="),
    ("1.2a", "1.2", "invalid integer: 2a in the version 1.2a"),
    ("1.0.0", ">1.0.a", "invalid integer: a in the filter >1.0.a"),
    ("99999999999999999999", "1.0",
     r"invalid integer: 99999999999999999999 \(beyond the 32-bit range\) in the version 99999999999999999999$"),
])
def test_version_matches_filter_errors(version, filter, message):
    with pytest.raises(RuntimeError, match=message):
        vorn.version_matches_filter(version, filter)


@pytest.fixture
def folder(tmp_path):
    for name in ("vorn_mc-1.0.0-h725.update", "vorn_mc-1.1.0-h725.update"):
        (tmp_path / name).write_bytes(b"x")
    return tmp_path


@pytest.mark.parametrize("device, filter, selected", [
    ("vorn_mc-1.0.0-h725|gcc", "", ["vorn_mc-1.1.0-h725.update"]),
    ("vorn_mc-1.0.0-h725", "*", ["vorn_mc-1.0.0-h725.update", "vorn_mc-1.1.0-h725.update"]),
    ("vorn_mc-1.0.0-h725", "==1.0.0", ["vorn_mc-1.0.0-h725.update"]),
    ("vorn_mc-1.0.0-stm32h725", "", ["vorn_mc-1.1.0-h725.update"]),
])
def test_select_binaries(folder, device, filter, selected):
    assert vorn.select_binaries(device, filter, str(folder), False) == selected


def test_select_binaries_explains_an_empty_choice(folder, capfd):
    assert vorn.select_binaries("vorn_mc-1.0.0-g474", "", str(folder), True) == []
    assert capfd.readouterr().out.splitlines() == [
        "there is no bundled update matching your hardware (vorn_mc - g474)", "there are updates for:",
        "   vorn_mc-h725"]
    (folder / "notes.update").write_bytes(b"")
    with pytest.raises(RuntimeError, match="notes.update: bad version format: notes$"):
        vorn.select_binaries("vorn_mc-1.0.0-h725", "*", str(folder), False)
    (folder / "notes.update").unlink()
    (folder / "vorn_mc-1.0.a-h725.update").write_bytes(b"")
    with pytest.raises(RuntimeError, match="vorn_mc-1.0.a-h725.update: invalid integer: a in the version 1.0.a$"):
        vorn.select_binaries("vorn_mc-1.0.0-h725", "", str(folder), False)


def test_select_binaries_lists_regular_files_only(folder):
    (folder / "vorn_mc-1.5.0-h725.update").mkdir()
    (folder / "vorn_mc-1.6.0-h725.update").symlink_to(folder / "gone")
    (folder / "vorn_mc-1.7.0-h725.update").symlink_to(folder / "vorn_mc-1.1.0-h725.update")
    assert vorn.select_binaries("vorn_mc-1.0.0-h725", "", str(folder), False) == [
        "vorn_mc-1.1.0-h725.update", "vorn_mc-1.7.0-h725.update"]
