#!/usr/bin/env python3
"""Generates a module's C interface from its definition file.

One definition, qmod/<name>/<name>.qmod.json, gives:
  qmod_<name>_if.h  the declarations programs and the module both compile
                    ($CPROTO: typedefs, argument records, the function table),
                    the module's prototypes and its enum constants;
  qmod_<name>_if.c  the enum constants, the function table, the JSON
                    description behind its marker and the exported
                    descriptor Qmod_<name>_Data.

Definition (JSON object):
  "name":   the module name, a C identifier of at most 245 bytes;
  "event":  optional, the C name of the module's event function;
  "prefix": optional, the start of the C names the module implements
            (default "qmod_");
  "items":  in order, each one of
      {"func": f, "ret": TYPE, "ret_enum": [words], "args": [ARG...],
       "restrict": [scopes]}
      {"alias": a, "target": f}
      {"obj": o, "ctype": "struct ...", "null_ok": bool,
       "init": [ARG...], "methods": [{"method": m, "ret": ..., "args": ...,
       "restrict": ...}]}
  ARG:      {"type": TYPE or PRIV_*, "name": n, "default": "QCL literal",
             "enum": [words], "optional": bool}

The module implements <prefix><f>, <prefix><o>__init, <prefix><o>__fini and
<prefix><o>_<m>; enum arguments arrive as qmod_enum_<WORD>, compared by address.
"""

import argparse
import hashlib
import json
import os
import re
import sys

TYPES = {
    "ACL": "QCL_ACL", "BACKEND": "QCL_BACKEND", "BLOB": "QCL_BLOB",
    "BODY": "QCL_BODY", "BOOL": "QCL_BOOL", "BYTES": "QCL_BYTES",
    "DURATION": "QCL_DURATION", "ENUM": "QCL_ENUM", "HEADER": "QCL_HEADER",
    "HTTP": "QCL_HTTP", "INSTANCE": "void *", "INT": "QCL_INT",
    "IP": "QCL_IP", "PROBE": "QCL_PROBE", "REAL": "QCL_REAL",
    "REGEX": "QCL_REGEX", "STEVEDORE": "QCL_STEVEDORE",
    "STRANDS": "QCL_STRANDS", "STRING": "QCL_STRING", "SUB": "QCL_SUB",
    "TIME": "QCL_TIME", "QCL": "QCL_QCL", "VOID": "void",
}
PRIVS = ("PRIV_CALL", "PRIV_QCL", "PRIV_TASK", "PRIV_TOP")
SCOPES = (
    "qcl_recv", "qcl_pipe", "qcl_pass", "qcl_hash", "qcl_purge", "qcl_miss",
    "qcl_hit", "qcl_deliver", "qcl_synth", "qcl_backend_fetch",
    "qcl_backend_response", "qcl_backend_error", "qcl_init", "qcl_fini",
    "backend", "client", "housekeeping",
)
CNAME = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
WORD = re.compile(r"^[A-Za-z0-9_]+$")
MARKER = "QMOD_JSON_SPEC\x02"


class DefError(Exception):
    pass


def need(cond, msg):
    if not cond:
        raise DefError(msg)


def c_string(s):
    """s as one C string literal (ASCII only, no trigraphs)."""
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "?":
            out.append("\\?")
        elif 0x20 <= o < 0x7f:
            out.append(ch)
        else:
            need(o < 0x80, "non-ASCII text in the description")
            out.append('\\%03o' % o)
    out.append('"')
    return "".join(out)


class Module:
    def __init__(self, d):
        need(isinstance(d, dict), "the definition is not a JSON object")
        self.name = d.get("name")
        need(isinstance(self.name, str) and CNAME.match(self.name),
             "name must be a C identifier")
        need(len(self.name) <= 245, "QMOD name too long")
        self.event = d.get("event")
        need(self.event is None or
             (isinstance(self.event, str) and CNAME.match(self.event)),
             "event must be a C name")
        self.prefix = d.get("prefix", "qmod_")
        need(isinstance(self.prefix, str) and CNAME.match(self.prefix),
             "prefix must start a C name")
        self.table = "Qmod_%s_Func" % self.name
        self.fields = []        # (field, typedef) in stanza order
        self.typedefs = []      # C lines
        self.records = []       # C lines
        self.protos = []        # module side
        self.enums = set()
        self.ctypes = []
        self.stanzas = []
        self.fieldnames = set()
        items = d.get("items", [])
        need(isinstance(items, list), "items must be a list")
        if self.event is not None:
            td = "td_%s__event" % self.name
            self.typedefs.append(
                "typedef int %s(const struct qrt_ctx *, struct qmod_priv *,"
                " enum qcl_event_e);" % td)
            self.fields.append(("event", td))
            self.protos.append("%s %s;" % (td, self.event))
        names = set()
        for it in items:
            need(isinstance(it, dict), "an item is not an object")
            if "func" in it:
                nm = self.item_name(it["func"], names)
                self.stanzas.append(["$FUNC", nm, self.spec(
                    nm, self.prefix + nm, it, ["const struct qrt_ctx *"])])
                self.restrict(it)
            elif "alias" in it:
                nm = self.item_name(it["alias"], names)
                tgt = it.get("target")
                need(isinstance(tgt, str) and any(
                    s[0] == "$FUNC" and s[1] == tgt for s in self.stanzas),
                    "alias %s: target must be a function declared before"
                    % nm)
                self.stanzas.append(["$ALIAS", nm, tgt])
            elif "obj" in it:
                self.obj(it, names)
            else:
                raise DefError("an item is no func, alias or obj")

    def item_name(self, nm, names):
        need(isinstance(nm, str) and CNAME.match(nm),
             "%r is not a C identifier" % (nm,))
        need(nm.lower() not in names, "%s declared twice" % nm)
        names.add(nm.lower())
        return nm

    def restrict(self, it):
        r = it.get("restrict")
        if r is None:
            return
        need(isinstance(r, list) and all(s in SCOPES for s in r),
             "restrict: unknown scope in %r" % (r,))
        self.stanzas.append(["$RESTRICT", r])

    def field(self, fname):
        need(fname not in self.fieldnames,
             "two table entries named %s" % fname)
        self.fieldnames.add(fname)

    def spec(self, key, impl, it, lead, ret="VOID"):
        """The function specification; adds typedef, record, field."""
        ret = it.get("ret", ret)
        need(ret in TYPES, "%s: unknown return type %r" % (key, ret))
        rs = [ret]
        if ret == "ENUM":
            words = it.get("ret_enum")
            need(isinstance(words, list) and words and
                 all(isinstance(w, str) and WORD.match(w) for w in words),
                 "%s: ENUM return needs ret_enum words" % key)
            rs += words
            self.enums.update(words)
        args = it.get("args", [])
        need(isinstance(args, list), "%s: args must be a list" % key)
        fname = "f_" + key
        self.field(fname)
        td = "td_%s_%s" % (self.name, key)
        rec = ""
        sargs = []
        ctypes = []
        anames = set()
        for a in args:
            need(isinstance(a, dict), "%s: an argument is not an object"
                 % key)
            t = a.get("type")
            n = a.get("name")
            need(t in TYPES or t in PRIVS, "%s: unknown argument type %r"
                 % (key, t))
            need(t not in ("VOID",), "%s: VOID argument" % key)
            need(isinstance(n, str) and CNAME.match(n) and n not in anames,
                 "%s: bad or repeated argument name %r" % (key, n))
            anames.add(n)
            dflt = a.get("default")
            need(dflt is None or isinstance(dflt, str),
                 "%s: default of %s must be QCL text" % (key, n))
            opt = bool(a.get("optional", False))
            need(not (opt and dflt is not None),
                 "%s: optional %s cannot have a default" % (key, n))
            need(t not in PRIVS or (dflt is None and not opt),
                 "%s: a private slot has no default" % key)
            en = None
            if t == "ENUM":
                en = a.get("enum")
                need(isinstance(en, list) and en and all(
                    isinstance(w, str) and WORD.match(w) for w in en),
                    "%s: ENUM argument %s needs enum words" % (key, n))
                need(dflt is None or dflt in en,
                     "%s: default of %s is not one of its words" % (key, n))
                self.enums.update(en)
            else:
                need("enum" not in a, "%s: enum words on a %s" % (key, t))
            sargs.append([t, n, dflt, en, opt])
            ctypes.append(("struct qmod_priv *" if t in PRIVS
                           else TYPES[t], n, opt))
        if any(o for _, _, o in ctypes):
            rec = "struct arg_%s_%s" % (self.name, key)
            lines = [rec + " {"]
            for _, n, o in ctypes:
                if o:
                    lines.append("\tchar\t\t\tvalid_%s;" % n)
            for c, n, _ in ctypes:
                lines.append("\t%s\t%s;" % (c, n))
            lines.append("};")
            self.records += lines
            params = lead + [rec + " *"]
        else:
            params = lead + [c for c, _, _ in ctypes]
        self.typedefs.append("typedef %s %s(%s);" % (
            TYPES[ret], td, ", ".join(params)))
        self.fields.append((fname, td))
        self.protos.append("%s %s;" % (td, impl))
        return [rs, "%s.%s" % (self.table, fname), rec] + sargs

    def obj(self, it, names):
        o = self.item_name(it["obj"], names)
        ctype = it.get("ctype")
        need(isinstance(ctype, str) and re.match(
            r"^struct [A-Za-z_][A-Za-z0-9_]*$", ctype),
            "%s: ctype must be 'struct <name>'" % o)
        self.ctypes.append(ctype)
        flags = {"NULL_OK": bool(it.get("null_ok", False))}
        init = self.spec(o + "__init", "%s%s__init" % (self.prefix, o),
                         {"args": it.get("init", [])},
                         ["const struct qrt_ctx *", ctype + " **",
                          "const char *"])
        fini = self.spec(o + "__fini", "%s%s__fini" % (self.prefix, o), {},
                         [ctype + " **"])
        st = ["$OBJ", o, flags, ctype, ["$INIT", init], ["$FINI", fini]]
        mnames = set()
        for m in it.get("methods", []):
            need(isinstance(m, dict), "%s: a method is not an object" % o)
            mn = m.get("method")
            need(isinstance(mn, str) and CNAME.match(mn) and
                 mn.lower() not in mnames, "%s: bad method name %r"
                 % (o, mn))
            mnames.add(mn.lower())
            st.append(["$METHOD", mn, self.spec(
                "%s_%s" % (o, mn), "%s%s_%s" % (self.prefix, o, mn), m,
                ["const struct qrt_ctx *", ctype + " *"])])
            r = m.get("restrict")
            if r is not None:
                need(isinstance(r, list) and all(s in SCOPES for s in r),
                     "restrict: unknown scope in %r" % (r,))
                st.append(["$RESTRICT", r])
        self.stanzas.append(st)

    def cproto(self):
        lines = ["%s;" % c for c in self.ctypes]
        lines += self.records
        lines += self.typedefs
        lines.append("struct %s {" % self.table)
        for f, td in self.fields:
            lines.append("\t%s\t*%s;" % (td, f))
        for w in sorted(self.enums):
            lines.append("\tQCL_ENUM\tenum_%s;" % w)
        lines.append("};")
        lines.append("static struct %s %s;" % (self.table, self.table))
        return lines

    def description(self, file_id, abi):
        d = [["$QMOD", "1.0", self.name, self.table, file_id, abi, "0",
              "0"], ["$CPROTO"] + self.cproto()]
        if self.event is not None:
            d.append(["$EVENT", "%s.event" % self.table])
        return d + self.stanzas


def abi_string(abi_header, vcs_header):
    """QMOD_ABI_STRING as the C preprocessor makes it: its string literals
    and QVCS_* macros joined."""
    macros = {}
    for fn in (vcs_header, abi_header):
        with open(fn, encoding="ascii") as f:
            for m in re.finditer(r'^#define[ \t]+(\w+)[ \t]+(.*)$', f.read(), re.M):
                macros[m.group(1)] = m.group(2).strip()
    need("QMOD_ABI_STRING" in macros, "%s defines no QMOD_ABI_STRING"
         % abi_header)
    out = []
    for tok in re.findall(r'"[^"\\]*"|\w+', macros["QMOD_ABI_STRING"]):
        if tok.startswith('"'):
            out.append(tok[1:-1])
        else:
            val = macros.get(tok)
            need(val is not None and re.match(r'^"[^"\\]*"$', val),
                 "QMOD_ABI_STRING uses %s, not a string macro" % tok)
            out.append(val[1:-1])
    return "".join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding="ascii") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, path)


def generate(defpath, sources, abi_header, vcs_header, outdir):
    with open(defpath, "rb") as f:
        raw = f.read()
    try:
        d = json.loads(raw)
    except ValueError as e:
        raise DefError("not JSON: %s" % e)
    m = Module(d)
    abi = abi_string(abi_header, vcs_header)
    h = hashlib.sha256(raw)
    for s in sources:
        with open(s, "rb") as f:
            h.update(f.read())
    h.update(abi.encode())
    file_id = h.hexdigest()
    desc = m.description(file_id, abi)
    js = json.dumps(desc, ensure_ascii=True, separators=(",", ":"))
    need("\x03" not in js and MARKER not in js, "marker inside the text")

    nm = m.name
    guard = "QMOD_%s_IF_H" % nm.upper()
    hdr = ["/* Generated by qmodgen.py from %s; do not edit. */"
           % os.path.basename(defpath),
           "#ifndef %s" % guard, "#define %s" % guard, "",
           '#include "qrt.h"', "", "/* The declarations programs embed. */"]
    # The table itself only where it is defined: elsewhere in the module
    # an unused static.
    cp = m.cproto()
    hdr += cp[:-1]
    hdr += ["#ifdef QMOD_%s_TABLE" % nm.upper(), cp[-1], "#endif"]
    hdr += ["", "/* The module's side. */"]
    hdr += m.protos
    for w in sorted(m.enums):
        hdr.append("extern const char qmod_enum_%s[];" % w)
    hdr += ["", "#endif /* %s */" % guard, ""]

    src = ["/* Generated by qmodgen.py from %s; do not edit. */"
           % os.path.basename(defpath), "",
           '#include <stddef.h>', "",
           "#define QMOD_%s_TABLE" % nm.upper(),
           '#include "qmod_%s_if.h"' % nm, ""]
    for w in sorted(m.enums):
        src.append("const char qmod_enum_%s[] = %s;" % (w, c_string(w)))
    src += ["", "static struct %s %s = {" % (m.table, m.table)]
    if m.event is not None:
        src.append("\t.event = %s," % m.event)
    for f, _ in m.fields:
        if f != "event":
            src.append("\t.%s = %s%s," % (f, m.prefix, f[2:]))
    for w in sorted(m.enums):
        src.append("\t.enum_%s = qmod_enum_%s," % (w, w))
    src += ["};", ""]
    # The marker is in one literal only, so the file holds it once.
    src.append("static const char qmod_%s_json[] =" % nm)
    src.append('\t"QMOD_JSON_SPEC\\002"')
    for i in range(0, len(js), 64):
        src.append("\t" + c_string(js[i:i + 64]))
    src.append('\t"\\003";')
    src += ["",
            "const struct qmod_data Qmod_%s_Data = {" % nm,
            "\t.qrt_major = 0,",
            "\t.qrt_minor = 0,",
            "\t.file_id = %s," % c_string(file_id),
            "\t.name = %s," % c_string(nm),
            "\t.func_name = %s," % c_string(m.table),
            "\t.func = &%s," % m.table,
            "\t.func_len = (int)sizeof(%s)," % m.table,
            "\t.proto = NULL,",
            "\t.json = qmod_%s_json + %d," % (nm, len(MARKER)),
            "\t.abi = %s," % c_string(abi),
            "};", ""]
    os.makedirs(outdir, exist_ok=True)
    write_if_changed(os.path.join(outdir, "qmod_%s_if.h" % nm),
                     "\n".join(hdr))
    write_if_changed(os.path.join(outdir, "qmod_%s_if.c" % nm),
                     "\n".join(src))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--def", dest="defpath", required=True)
    ap.add_argument("--abi", required=True,
                    help="the header that defines QMOD_ABI_STRING")
    ap.add_argument("--vcs", required=True,
                    help="the generated revision header")
    ap.add_argument("--out", required=True)
    ap.add_argument("sources", nargs="*")
    a = ap.parse_args()
    try:
        generate(a.defpath, a.sources, a.abi, a.vcs, a.out)
    except (DefError, OSError) as e:
        sys.stderr.write("qmodgen: %s: %s\n" % (a.defpath, e))
        sys.exit(1)


if __name__ == "__main__":
    main()
