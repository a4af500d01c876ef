#!/usr/bin/env python3
# The demo segment writer read back by the independent Python reader: counter
# names, descriptions and segment placement as another program sees them.
import os
import re
import subprocess
import sys

SRC = os.environ.get("QUORLAN_SOURCE_DIR",
                     os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.environ.get("QUORLAN_BINARY_DIR", "build")
READER = os.path.join(SRC, "tests", "support", "qsm_reader.py")
DEMO = os.path.join(BIN, "tests", "support", "qsm-demo")
sys.path.insert(0, os.path.dirname(READER))
import qsm_reader as q  # noqa: E402

MAIN = """summs uptime sess_conn sess_fail sess_fail_econnaborted sess_fail_eintr
sess_fail_emfile sess_fail_ebadf sess_fail_enomem sess_fail_other client_req_400
client_req_417 client_req esi_req cache_hit cache_hit_grace cache_hitpass
cache_hitmiss cache_miss beresp_uncacheable beresp_shortlived backend_conn
backend_unhealthy backend_busy backend_fail backend_reuse backend_recycle
backend_retry fetch_head fetch_length fetch_chunked fetch_eof fetch_bad
fetch_none fetch_1xx fetch_204 fetch_304 fetch_failed bgfetch_no_thread pools
threads threads_busy threads_limited threads_created threads_destroyed threads_failed
thread_queue_len busy_sleep busy_wakeup busy_killed sess_queued sess_dropped
req_dropped req_reset n_object n_vampireobject n_objectcore n_objecthead
n_backend n_expired n_superseded n_lru_nuked n_lru_moved n_lru_limited losthdr
s_sess n_pipe pipe_limited s_pipe s_pass s_fetch s_bgfetch s_synth
s_req_hdrbytes s_req_bodybytes s_resp_hdrbytes s_resp_bodybytes
s_pipe_hdrbytes s_pipe_in s_pipe_out sess_closed sess_closed_err
sess_readahead sess_herd sc_rem_close sc_req_close sc_req_http10 sc_rx_bad
sc_rx_body sc_rx_junk sc_rx_overflow sc_rx_timeout sc_rx_close_idle sc_tx_pipe
sc_tx_error sc_tx_eof sc_resp_close sc_overload sc_pipe_overflow
sc_range_short sc_req_http20 sc_qcl_failure sc_rapid_reset sc_bankrupt
h2_rx_held client_resp_500 ws_backend_overflow ws_client_overflow ws_thread_overflow
ws_session_overflow shm_records shm_writes shm_flushes shm_cont shm_cycles
shm_bytes backend_req n_qcl n_qcl_avail n_qcl_discard qcl_fail bans
bans_completed bans_obj bans_req bans_added bans_deleted bans_tested
bans_obj_killed bans_lurker_tested bans_tests_tested bans_lurker_tests_tested
bans_lurker_obj_killed bans_lurker_obj_killed_cutoff bans_dups
bans_lurker_contention bans_persisted_bytes bans_persisted_fragmentation
n_purges n_obj_purged exp_mailed exp_received hcb_nolock hcb_lock hcb_insert
esi_errors esi_warnings qmods n_gzip n_gunzip n_test_gunzip
http1_iovs_flush""".split()

MEMPOOL = ("live pool sz_wanted sz_actual allocs frees recycle timeout "
           "toosmall surplus randry").split()
QBE = ("happy bereq_hdrbytes bereq_bodybytes beresp_hdrbytes "
       "beresp_bodybytes pipe_hdrbytes pipe_out pipe_in conn req unhealthy "
       "busy fail fail_eacces fail_eaddrnotavail fail_econnrefused "
       "fail_enetunreach fail_etimedout fail_other helddown").split()
LCK = "creat destroy locks dbg_busy dbg_try_fail".split()
CLASSES = ("ban rerazad cli director exp hcb lru mempool objhdr perpool "
           "pipestat probe sess conn_pool qbe qcapace qcl qxid waiter wq "
           "wstat").split()

# set name -> (oneliner, order, counters)
DOCS = {
    "main": ("Main counters", 10, 152),
    "mempool": ("Memory Pool Counters", 30, 11),
    "qbe": ("Backend Counters", 60, 20),
    "lck": ("Lock Counters", 70, 5),
}

failed = 0


def check(ok, what):
    global failed
    if not ok:
        print("FAIL", what)
        failed += 1


def expected_names():
    names = ["MAIN." + n for n in MAIN]
    for c in CLASSES:
        names += ["LCK.%s.%s" % (c, n) for n in LCK]
    names += ["MEMPOOL.req0." + n for n in MEMPOOL]
    names += ["QBE.boot.default." + n for n in QBE]
    return names


def command_line():
    # The reader's own command line, as the acceptance check runs it.
    p = subprocess.run([sys.executable, READER, "counters", "--spawn", DEMO],
                       capture_output=True, text=True, timeout=60)
    check(p.returncode == 0, "reader exit %d: %s" % (p.returncode, p.stderr))
    lines = p.stdout.splitlines()
    names = [ln.split(" ")[0] for ln in lines]
    want = expected_names()
    check(sorted(names) == sorted(want),
          "counter names: missing %s, extra %s" %
          (sorted(set(want) - set(names))[:10],
           sorted(set(names) - set(want))[:10]))
    for pfx, n in (("MAIN.", 152), ("LCK.", 105), ("MEMPOOL.req0.", 11),
                   ("QBE.boot.default.", 20)):
        got = sum(1 for x in names if x.startswith(pfx))
        check(got == n, "%s counters: %d, want %d" % (pfx, got, n))
    check(all(re.match(r"\S+ [0-9]+\Z", ln) for ln in lines),
          "a line is not \"name value\"")


def module():
    sp = q.Spawned([DEMO])
    try:
        with q.Instance(sp.dir) as inst:
            sets = q.stat_sets(inst)
            # Each set's counters in block order, keyed by ident.
            by_ident = {st.ident: [el["name"] for el in st.doc.elems]
                        for st in sets}
            check(by_ident.get("MAIN") == MAIN, "MAIN counters in order")
            check(by_ident.get("MEMPOOL.req0") == MEMPOOL,
                  "MEMPOOL.req0 counters in order")
            check(by_ident.get("QBE.boot.default") == QBE,
                  "QBE.boot.default counters in order")
            check([i for i in by_ident if i.startswith("LCK.")] ==
                  ["LCK." + c for c in CLASSES], "lock classes in order")
            check(all(by_ident["LCK." + c] == LCK for c in CLASSES
                      if "LCK." + c in by_ident), "LCK counters in order")
            # One description per set, shared by all its blocks.
            docs = {d.doc["name"]: d for d in q.stat_docs(inst)}
            check(sorted(docs) == sorted(DOCS),
                  "descriptions: %s" % sorted(docs))
            for name, (oneliner, order, n) in DOCS.items():
                d = docs.get(name)
                if d is None:
                    continue
                check((d.doc["oneliner"], d.doc["order"],
                       d.doc["elements"]) == (oneliner, order, n),
                      "%s description head" % name)
            lck = {id(st.doc) for st in sets if st.ident.startswith("LCK.")}
            check(len(lck) == 1, "LCK blocks use %d descriptions" % len(lck))
            main = [st for st in sets if st.ident == "MAIN"]
            if main:
                groups = {}
                for el in main[0].doc.elems:
                    if "group" in el:
                        groups[el["group"]] = groups.get(el["group"], 0) + 1
                check(groups == {"wrk": 61, "pool": 3, "ban_mtx": 17},
                      "main groups %s" % groups)
                check(main[0].entry.length == 1240, "MAIN segment length")
            # Own-file segments are named by their category; the backend
            # block sits in a named cluster, after its 16-byte head.
            for e in inst.segments():
                if e.cluster is None:
                    check(e.file.startswith("_.%s." % e.category),
                          "file %s of a %s segment" % (e.file, e.category))
            qbe = inst.find("Stat", "QBE.boot.default")
            check(len(qbe) == 1 and qbe[0].cluster is not None and
                  qbe[0].off == 16 and qbe[0].length == 184 and
                  qbe[0].cluster.file.startswith("_.QSC_cluster."),
                  "QBE.boot.default placement: %s" % qbe)
    except BaseException:
        sp.kill()
        raise
    sp.close()


def main():
    try:
        command_line()
        module()
    except q.QsmError as e:
        check(False, "reader: %s" % e)
    if failed:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
