"""The binding's own offsets against the public headers as a C compiler lays
them out (tests/python/layout_helper.c), and its command names against the
header's."""

import os
import re
import subprocess

import pytest

from quorix import layout as L


@pytest.fixture(scope="module")
def c_layout():
    helper = os.environ.get("QX_LAYOUT_HELPER")
    assert helper, "QX_LAYOUT_HELPER must name the layout helper (ctest sets it)"
    out = subprocess.run([helper], check=True, capture_output=True, text=True).stdout
    return {name: int(value) for name, value in (line.split() for line in out.splitlines())}


CASES = [
    ("packet.size", L.PACKET_SIZE),
    ("packet.cmdType", L.PKT_CMD_TYPE),
    ("packet.cmd", L.PKT_CMD),
    ("packet.extSupport", L.PKT_EXT_SUPPORT),
    ("packet.ctrlId", L.PKT_CTRL_ID),
    ("packet.ref", L.PKT_REF),
    ("packet.cmdParam", L.PKT_PARAM),
    ("packet.cmdParam2", L.PKT_PARAM2),
    ("packet.dataSize", L.PKT_DATA_SIZE),
    ("packet.pData", L.PKT_DATA),
    ("ref.pd.seqNum", 2),          # drive reference: deviceId, then seqNum (struct.pack "<HH")
    ("ref.ld.targetId", 2),        # volume reference: seqNum, then targetId (struct.pack "<HB")
    ("ctrlList.size", L.CTRL_LIST_SIZE),
    ("ctrlList.ctrlId", 4),
    ("libVersion.size", L.LIB_VERSION_SIZE),
    ("regInput.size", L.REG_INPUT_SIZE),
    ("regInput.regAenInfo", L.REG_INPUT_ENTRIES),
    ("regInput.entry", L.REG_INPUT_ENTRY),
    ("regInput.callback", L.REG_INPUT_CALLBACK),
    ("regOutput.size", L.REG_OUTPUT_SIZE),
    ("regOutput.regId", L.REG_OUTPUT_REG_ID),
    ("aenEvent.size", L.AEN_EVENT_SIZE),
    ("aenEvent.ctrlId", L.AEN_CTRL_ID),
    ("aenEvent.regId", L.AEN_REG_ID),
    ("aenEvent.event", L.AEN_EVENT),
    ("ctrlHealth.size", L.CTRL_HEALTH_SIZE),
    ("ctrlHealth.pdGood", L.CH_PD_GOOD),
    ("ctrlHealth.enclCount", L.CH_ENCL_COUNT),
    ("ctrlHealth.encl", L.CH_ENCL),
    ("ctrlHealth.bbuPresent", L.CH_BBU_PRESENT),
    ("ctrlHealth.bbuStatus", L.CH_BBU_STATUS),
    ("enclHealth.size", L.CH_ENCL_SIZE),
    ("enclHealth.cooling", 16),
    ("systemHealth.size", L.SYSTEM_HEALTH_SIZE),
    ("systemHealth.ctrl", L.SYSTEM_HEALTH_CTRL),
    ("ctrlInfo.size", L.CTRL_INFO_SIZE),
    ("ctrlInfo.bbuPresent", L.CI_BBU_PRESENT),
    ("ctrlInfo.imageTable", L.CI_IMAGE_TABLE),
    ("pdList.size", L.PD_LIST_SIZE),
    ("pdList.entry", L.PD_LIST_ENTRY),
    ("pdInfo.size", L.PD_INFO_SIZE),
    ("pdInfo.fwState", L.PDI_FW_STATE),
    ("pdInfo.coercedSize", L.PDI_COERCED_SIZE),
    ("ldList.size", L.LD_LIST_SIZE),
    ("ldList.entry", L.LD_LIST_ENTRY),
    ("ldInfo.size", L.LD_INFO_SIZE),
    ("ldInfo.state", L.LDI_STATE),
    ("ldInfo.name", L.LDI_NAME[0]),
    ("bbu.size", L.BBU_STATUS_SIZE),
    ("bbu.chargePct", L.BBU_CHARGE),
    ("evt.size", L.EVT_SIZE),
    ("evt.text", L.EVT_TEXT[0]),
    ("evtSeqInfo.size", L.EVT_SEQ_INFO_SIZE),
    ("evtSeqInfo.oldest", L.ESI_OLDEST),
]


@pytest.mark.parametrize("name,python_value", CASES, ids=[c[0] for c in CASES])
def test_matches_the_c_header(c_layout, name, python_value):
    assert c_layout[name] == python_value


def test_every_helper_line_is_checked(c_layout):
    # A line the helper prints but no case compares would be a check left out.
    assert set(c_layout) == {name for name, _ in CASES}


def header_commands():
    """Every command type and code of quorix.h, name to value."""
    path = os.environ.get("QX_PUBLIC_HEADER")
    assert path, "QX_PUBLIC_HEADER must name quorix.h (ctest sets it)"
    with open(path, encoding="ascii") as f:
        text = f.read()
    names = {n: int(v) for n, v in re.findall(r"#define (QX_\w+_CMD_TYPE)\s+(\d+)u\b", text)}
    enums = re.findall(r"typedef enum (QX_\w+_CMD) \{(.*?)\} \1;", text, re.S)
    assert len(names) == 10 and len(enums) == 9, "the header's command types are no longer where this test looks"
    for _, body in enums:
        for line in body.splitlines():
            line = re.sub(r"/\*.*?\*/", "", line).strip()
            if not line:
                continue
            m = re.fullmatch(r"(QX_\w+)\s*=\s*(\d+),?", line)
            assert m, "an enumerator without a value of its own: " + line
            names[m.group(1)] = int(m.group(2))
    return names


def test_command_names_are_the_headers():
    ours = {name: value for name, value in vars(L).items() if name.startswith("QX_")}
    assert ours == header_commands()
