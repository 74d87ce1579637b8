"""The example systems of sim/scenarios: each loads and shows, through
qxctl --json, the state its description promises; docs/scenarios.md shows
each one; scripts/demo.sh runs every step on each and reports its status."""

import glob
import json
import os
import re
import subprocess

import pytest

ROOT = os.environ["QX_SOURCE_DIR"]
QXCTL = os.environ["QXCTL"]
SCENARIOS = os.path.join(ROOT, "sim", "scenarios")
EXAMPLES = ["raid5-rebuild.json", "enclosure-faults.json", "foreign-import.json"]


@pytest.fixture(autouse=True)
def system_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("QUORIX_SYSTEM_DIR", str(tmp_path))
    monkeypatch.delenv("QUORIX_SIM_SCENARIO", raising=False)


def qxctl(scenario, *args, status=0):
    p = subprocess.run([QXCTL, "--json", "--scenario", os.path.join(SCENARIOS, scenario), *args],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert p.returncode == status, "qxctl %s: exit %d\n%s%s" % (" ".join(args), p.returncode, p.stdout, p.stderr)
    return json.loads(p.stdout)["data"]


def by(items, key):
    return {item[key]: item for item in items}


def test_raid5_rebuilding_onto_its_spare():
    s = "raid5-rebuild.json"
    vol = qxctl(s, "volume", "show", "0", "1")["volume"]
    assert (vol["raidLevel"]["name"], vol["state"]["name"], vol["members"]) == ("RAID 5", "degraded", [10, 11, 12, 14])
    drives = by(qxctl(s, "drive", "list", "0")["drives"], "deviceId")
    states = {i: d["state"]["name"] for i, d in drives.items()}
    assert (states[13], states[14]) == ("failed", "rebuild")
    assert (drives[14]["enclosureId"], drives[14]["slot"]) == (32, 4)
    assert qxctl(s, "volume", "show", "0", "0")["volume"]["state"]["name"] == "optimal"
    (ctrl,) = qxctl(s, "health", status=7)["controllers"]
    assert ctrl["drives"] == {"good": 6, "critical": 1, "failed": 1}
    log = qxctl(s, "events", "log", "0")
    assert any("Rebuild started on drive 14" in e["description"] for e in log["events"])


def test_enclosure_with_a_failed_fan_and_power_supply():
    s = "enclosure-faults.json"
    encl = qxctl(s, "enclosure", "show", "0", "40")
    fans = by(encl["fans"], "index")
    psus = by(encl["powerSupplies"], "index")
    temps = by(encl["temperatureSensors"], "index")
    assert (fans[1]["status"]["name"], fans[1]["rpm"]) == ("critical", 0)
    assert all(f["status"]["name"] == "OK" and f["rpm"] > 0 for i, f in fans.items() if i != 1)
    assert (psus[0]["status"]["name"], psus[0]["off"]) == ("critical", True)
    assert (psus[1]["status"]["name"], psus[1]["off"]) == ("OK", False)
    assert (temps[0]["status"]["name"], temps[0]["temperatureC"]) == ("noncritical", 51)
    (ctrl,) = qxctl(s, "health", status=7)["controllers"]
    (groups,) = ctrl["enclosures"]
    assert (groups["fans"]["critical"], groups["powerSupplies"]["critical"]) == (1, 1)
    assert ctrl["drives"] == {"good": 6, "critical": 0, "failed": 0}
    assert qxctl(s, "volume", "show", "0", "0")["volume"]["state"]["name"] == "optimal"


def test_foreign_configuration_waiting_for_import():
    s = "foreign-import.json"
    listed = [d["deviceId"] for d in qxctl(s, "drive", "list", "0")["drives"]]
    foreign = {i: qxctl(s, "drive", "show", "0", str(i))["drive"] for i in listed}
    assert sorted(i for i, d in foreign.items() if d["foreign"]) == [12, 13, 14]
    assert all(foreign[i]["state"]["name"] == "unconfigured-good" for i in (12, 13, 14))
    (ctrl,) = qxctl(s, "health")["controllers"]
    assert ctrl["drives"] == {"good": 5, "critical": 0, "failed": 0}


def test_every_example_is_shown_in_the_docs():
    with open(os.path.join(ROOT, "docs", "scenarios.md"), encoding="utf-8") as f:
        doc = f.read()
    present = sorted(os.path.basename(p) for p in glob.glob(os.path.join(SCENARIOS, "*.json")))
    assert sorted(set(present) - {"default.json", "example.json"}) == sorted(EXAMPLES)
    for name in EXAMPLES:
        assert "$ qxctl --scenario sim/scenarios/%s " % name in doc, name + " is not shown running"


DEMO_STEPS = ["version", "ctrl list", "ctrl show 0", "drive list 0", "volume list 0", "battery 0", "array list 0",
              "enclosure list 0", "events log 0", "health", "disk list", "export prometheus"]
BUILT_IN_STEPS = ["scsi inquiry 0 --drive 8 --page 0x83", "smp report-general 0 0x500A0B2C3D4E5F3F",
                  "sata identify 0 15", "nvme identify 0 16", "topology 0"]


@pytest.mark.parametrize("scenario", EXAMPLES + [None])
def test_demo_runs_every_step_and_reports_its_status(tmp_path, scenario):
    args = [] if scenario is None else [os.path.join("sim", "scenarios", scenario)]
    p = subprocess.run([os.path.join(ROOT, "scripts", "demo.sh"), *args], cwd=ROOT, env=dict(os.environ, QXCTL=QXCTL),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    summary = p.stdout[p.stdout.index("\nSummary: "):]
    reported = re.findall(r"^ +(\d+)  qxctl (.*)$", summary, re.M)
    want = DEMO_STEPS + (BUILT_IN_STEPS if scenario is None else [])
    assert [name for _, name in reported] == want
    # After each step's output its status, as the summary repeats it.
    assert [int(c) for c in re.findall(r"^\[exit (\d+)\]$", p.stdout, re.M)] == [int(c) for c, _ in reported]
    status = dict((name, int(c)) for c, name in reported)
    # health's own verdict, not a stop: the steps after it ran too.
    health = subprocess.run([QXCTL] + (["--scenario", os.path.join(ROOT, args[0])] if args else []) + ["health"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120).returncode
    assert status["health"] == health
    if scenario in ("raid5-rebuild.json", "enclosure-faults.json"):
        assert health == 7
    assert status["disk list"] == 0 and status["export prometheus"] == 0
