# Sanitizer reports from the programs a test starts. In a sanitizer build a
# daemon's stderr is often discarded or never read, so its reports would go
# unseen: every program started from this process writes them into a
# directory of this test's own under the build tree instead, and the test
# fails at exit when any report is there. Outside sanitizer builds nothing
# changes.
import atexit
import glob
import os
import sys
import tempfile

_OPTION_VARS = ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS")
_report_dir = None


def _with_log_path(opts, path):
    """The options text with log_path set to path, other options kept."""
    kept = [o for o in opts.split(":") if o and not o.startswith("log_path=")]
    kept.append("log_path=" + path)
    return ":".join(kept)


def install(name=None):
    """Points the sanitizer log of every child at this test's directory;
    returns the directory, or None outside sanitizer builds."""
    global _report_dir
    if _report_dir is not None:
        return _report_dir
    if not os.environ.get("QUORLAN_SANITIZE"):
        return None
    # A python3 started by a test (a helper script) reports into its
    # parent's directory, which the parent checks.
    inherited = os.environ.get("QUORLAN_SANITIZER_DIR")
    if inherited:
        return inherited
    bld = os.environ.get("QUORLAN_BINARY_DIR")
    if not bld:
        return None
    if name is None:
        name = os.path.splitext(os.path.basename(sys.argv[0] or "python"))[0]
    top = os.path.join(bld, "sanitizer-reports")
    os.makedirs(top, exist_ok=True)
    _report_dir = tempfile.mkdtemp(prefix=name + ".", dir=top)
    # A daemon started as root writes its reports as the jail's users (the
    # worker always, the manager between its privileged steps). Refused
    # the file, the sanitizer ends that process with its report unwritten,
    # and a daemon's stderr is seldom read: the fault would pass unseen.
    os.chmod(_report_dir, 0o1777)
    os.environ["QUORLAN_SANITIZER_DIR"] = _report_dir
    for var in _OPTION_VARS:
        short = var.split("_")[0].lower()
        os.environ[var] = _with_log_path(
            os.environ.get(var, ""), os.path.join(_report_dir, short))
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "tsan.supp")
    if "suppressions=" not in os.environ["TSAN_OPTIONS"]:
        os.environ["TSAN_OPTIONS"] += ":suppressions=" + supp
    atexit.register(_check_at_exit)
    return _report_dir


def reports(directory=None):
    """The report files written so far, sorted."""
    d = directory or _report_dir
    if not d:
        return []
    return sorted(p for p in glob.glob(os.path.join(d, "*"))
                  if os.path.isfile(p) and os.path.getsize(p) > 0)


def describe(paths, lines=40):
    """The head of each report, for the test's output."""
    out = []
    for p in paths:
        out.append("==== sanitizer report %s" % p)
        with open(p, errors="replace") as f:
            for i, line in enumerate(f):
                if i >= lines:
                    out.append("[...]")
                    break
                out.append(line.rstrip("\n"))
    return "\n".join(out)


def _check_at_exit():
    found = reports()
    if found:
        sys.stdout.flush()
        print("FAIL: %d sanitizer report(s) from programs this test started"
              % len(found))
        print(describe(found))
        sys.stdout.flush()
        sys.stderr.flush()
        # atexit cannot change a status sys.exit() already chose.
        os._exit(1)
    try:
        os.rmdir(_report_dir)
    except OSError:
        pass
