"""Parses Prometheus text exposition with the Prometheus client library's own
parser and prints, as JSON, what it read and which naming conventions it
breaks: the tests judge qxctl's export by a reader nobody here wrote.

Usage: prometheus_check.py FILE
Exit status 0 when the parser accepted the text (problems are listed in the
JSON), 1 when it refused it, 2 when the client library is missing.
"""
import json
import re
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError as e:  # a missing tool fails the test, never skips it
    print("prometheus_check: python3-prometheus-client is not installed (scripts/deps.sh): %s" % e,
          file=sys.stderr)
    sys.exit(2)

NAME = re.compile(r"^[a-z_][a-z0-9_]*$")


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    families = []
    problems = []
    try:
        parsed = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser's refusal is the finding
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))
        return 1

    # The parser takes a sample without TYPE and HELP lines as a family of
    # its own: the lines themselves are what the format asks for.
    declared_type = set(re.findall(r"^# TYPE (\S+) ", text, re.M))
    declared_help = set(re.findall(r"^# HELP (\S+) ", text, re.M))
    series = set()
    seen = set()
    for fam in parsed:
        # The parser strips "_total" from a counter's family name.
        name = fam.name + "_total" if fam.type == "counter" else fam.name
        if name in seen:
            problems.append("%s: family given twice" % name)
        seen.add(name)
        if not name.startswith("quorix_"):
            problems.append("%s: no quorix_ prefix" % name)
        if not NAME.match(name):
            problems.append("%s: not a snake_case name" % name)
        if fam.type not in ("gauge", "counter"):
            problems.append("%s: type %s" % (name, fam.type))
        if name not in declared_type:
            problems.append("%s: no TYPE line" % name)
        if name not in declared_help or not fam.documentation.strip():
            problems.append("%s: no HELP text" % name)
        if fam.type == "counter" and not name.endswith("_total"):
            problems.append("%s: a counter without _total" % name)
        if fam.type != "counter" and name.endswith("_total"):
            problems.append("%s: _total on a %s" % (name, fam.type))
        samples = []
        for s in fam.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in series:
                problems.append("%s%s: series given twice" % (s.name, s.labels))
            series.add(key)
            for label in s.labels:
                if not NAME.match(label) or label.startswith("__"):
                    problems.append("%s: label name %r" % (s.name, label))
            if name.endswith("_info") and s.value != 1:
                problems.append("%s%s: an _info sample that is not 1" % (s.name, s.labels))
            samples.append({"name": s.name, "labels": s.labels, "value": s.value})
        families.append({"name": name, "type": fam.type, "help": fam.documentation, "samples": samples})
    print(json.dumps({"families": families, "problems": problems}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
