#!/usr/bin/env python3
"""check_exports.py PROGRAM...: every program named defines, among its dynamic
symbols, the functions that only compiled programs and modules call (each in
a unit that nothing else in the daemon references)."""
import subprocess
import sys

# Library functions the std module calls; the daemon exports them only as
# long as something in it calls them too.
QMOD_STD = [
    "QSS_ResolveFirst", "QFIL_readfile", "QNUM", "QNUM_duration",
    "QNUM_2bytes", "SF_Parse_Number", "SF_Parse_Decimal", "QTIM_parse",
    "QSA_Sane", "QSA_Port", "QSA_Compare", "QSA_Get_Proto",
    "QRND_RandomTestableDouble", "QTCP_Check",
]

WANTED = [
    "RFC2616_Ttl",          # caching rules
    "RFC2616_Weaken_Etag",
    "QRCD_Begin",           # backend request defence
    "QPX_tlv",              # PROXY TLV lookup
    "QRT_QSC_Hide",         # counter segments
    "http_Status2Reason",   # message helpers
    "qbm_set",              # bit sets (directors)
    "qbm_clear",
    "qbm_test",
    "qbm_fini",
    "QRND_RandomTestable",  # repeatable random numbers (directors)
    "QRND_RandomTestableDouble",
    "QSB_indent",           # string buffers (directors)
    "QSB_quote",
    "QSB_cat",
    "QSB_printf",
    "QAS_Fail",             # assertions (directors)
    "QTCP_open",            # barriers (qtc)
    "QTCP_read",
    "QSS_ResolveOne",       # dynamic backends (debug)
    "QSA_Clone",            # ACL sweeps (debug)
    "QSHA256_Init",
    "QSHA256_Update",
    "QSHA256_Final",
]

failed = 0
for prog in sys.argv[1:]:
    out = subprocess.run(["nm", "-D", "--defined-only", prog], check=True,
                         capture_output=True, text=True).stdout
    defined = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3:
            defined[f[2]] = f[1]
    for sym in WANTED + QMOD_STD:
        if defined.get(sym) != "T":
            print(f"FAIL: {prog}: {sym} is not a defined dynamic function "
                  f"(nm says {defined.get(sym, 'nothing')})")
            failed += 1
        else:
            print(f"ok: {prog}: {sym}")
sys.exit(1 if failed else 0)
