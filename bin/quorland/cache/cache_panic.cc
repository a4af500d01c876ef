// Panic reports: when the worker fails, the state of the failing thread's
// request, fetch and worker is written into the manager's panic segment.

#include <errno.h>
#include <fcntl.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "qas.h"
#include "qbo.h"
#include "qca.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qcnt.h"
#include "qfp.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qobj.h"
#include "qpan.h"
#include "qreq.h"
#include "qsa.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qstv.h"
#include "qtcp.h"
#include "qthr.h"
#include "qtim.h"
#include "qwaiter.h"
#include "qwcli.h"
#include "qwrk.h"
#include "qxid.h"

#include "cache/cache_par.h"
#include "cache/cache_qrt.h"
#include "cache/cache_thr.h"

// One report per process, so the list is never reset; only the reporting
// thread, holding the panic lock, touches it.
static const void *already_list[256];
// Number of slots in use; it only grows, and it stops at 256. Structures met after that are still
// printed but no longer remembered, so a second visit prints them in full again.
static unsigned already_idx;

// The report goes straight into the manager's segment: nothing here may
// allocate, and the manager reads it only after the worker is gone.
static struct qsb pan_qsb_mem;
// Null until PAN_Init points it at pan_qsb_mem. pan_ic also stores it under panic_key, where a
// non-null value means this thread is already reporting.
static struct qsb *pan_qsb;
// Taken with trylock in pan_ic and not released, since the thread that gets it ends in abort().
static pthread_mutex_t panicstr_mtx;

// Prints the heading of one structure and decides whether its fields may be read. A return of 0
// means the block is open and the caller must end it with PAN_CloseStruct. The other results, -1
// for a null pointer, -2 for one already dumped and -3 for a wrong magic, have finished their own
// text, so the caller must neither read fields nor close. The label gets no newline first, so a
// prefix such as "thr." joins it to give "thr.req = NULL".
int
PAN__DumpStruct(struct qsb *qsb, int block, int track, const void *ptr,
    const char *smagic, unsigned magic, const char *fmt, ...)
{
	va_list ap;

	QCHECK_NN(qsb);
	va_start(ap, fmt);
	QSB_vprintf(qsb, fmt, ap);
	va_end(ap);
	if (ptr == NULL) {
		QSB_cat(qsb, " = NULL\n");
		return (-1);
	}
	QSB_printf(qsb, " = %p {", ptr);
	if (block)
		QSB_putc(qsb, '\n');
	// Structures point at each other, a request at its top request for one, so without this list
	// the dump could recurse without end or repeat large parts.
	if (track) {
		for (unsigned u = 0; u < already_idx; u++) {
			if (already_list[u] != ptr)
				continue;
			QSB_cat(qsb, "  [Already dumped, see above]");
			if (block)
				QSB_putc(qsb, '\n');
			QSB_cat(qsb, "},\n");
			return (-2);
		}
		// The address alone is the key, and it is recorded before the magic is checked. A
		// structure with a bad magic therefore gets the short note on its second visit, and so
		// would a tracked structure that starts at the same address as one already listed.
		if (already_idx < sizeof already_list / sizeof already_list[0])
			already_list[already_idx++] = ptr;
	}
	uint32_t found;
	// Reads the first four bytes of whatever ptr points at, so the magic has to be the first
	// member of each type dumped this way. The copy avoids assuming a type for the pointer.
	memcpy(&found, ptr, sizeof found);
	if (found != magic) {
		QSB_printf(qsb, "  .magic = 0x%08x", found);
		QSB_printf(qsb, " EXPECTED: %s=0x%08x", smagic, magic);
		if (block)
			QSB_putc(qsb, '\n');
		QSB_cat(qsb, "}\n");
		return (-3);
	}
	// This indent is undone by PAN_CloseStruct. With block 0 nothing is indented, so closing such
	// a dump that way would shift the rest of the report left.
	if (block)
		QSB_indent(qsb, 2);
	return (0);
}

// Ends a block opened by PAN__DumpStruct with block set, or one that a caller opened by hand with
// a brace and an indent of 2, such as "hdrs {" in pan_http.
void
PAN_CloseStruct(struct qsb *qsb)
{
	QSB_indent(qsb, -2);
	QSB_cat(qsb, "},\n");
}

/*--------------------------------------------------------------------
 * Other modules' dumps, as they registered them.
 */

// Set at start-up by the CLI thread while pool threads may already run
// (and fail): each slot is read and written whole.
static std::atomic<pan_dumper_f *> pan_dumpers[PAN_DUMP__MAX];

// Registering again for the same slot replaces the earlier function. The release store pairs with
// the acquire load in pan_dump, so whatever the module set up before registering is visible to its
// dumper on another thread.
void
PAN_AddDumper(enum pan_dump what, pan_dumper_f *func)
{
	QCHECK(what >= 0 && what < PAN_DUMP__MAX);
	QCHECK_NN(func);
	pan_dumpers[what].store(func, std::memory_order_release);
}

// Hands ptr to the module registered for this kind. A slot that is still empty adds nothing to the
// report, which lets a panic early in start-up get through.
static void
pan_dump(struct qsb *qsb, enum pan_dump what, const void *ptr,
    const void *aux = NULL, const char *label = NULL)
{
	pan_dumper_f *func = pan_dumpers[what].load(std::memory_order_acquire);

	if (func != NULL)
		func(qsb, ptr, aux, label);
}

// A null pointer for %s is undefined in the printf family, and fields of a failing worker may well
// be unset, so names go through here first.
static const char *
pan_nn(const char *s)
{
	return (s != NULL ? s : "(null)");
}

/*--------------------------------------------------------------------*/

static void
pan_storage(struct qsb *qsb, const char *what, const struct stevedore *stv)
{
	// Name and ident are followed only when the magic matches; otherwise just the address is
	// printed.
	if (stv != NULL && stv->magic == STEVEDORE_MAGIC)
		QSB_printf(qsb, "%s = %s(%s,%s),\n", what, pan_nn(stv->name),
		    pan_nn(stv->ident), pan_nn(stv->qclname));
	else
		QSB_printf(qsb, "%s = %p,\n", what, (const void *)stv);
}

// Position gives the bit: entry 0 stands for 0x02, entry 1 for 0x04 and so on. The order must
// follow the flag bits, and the counts passed to pan_bits in pan_objcore must follow the lengths
// of these two tables.
static const char * const oc_flag_names[] = {
	"busy", "hfm", "hfp", "cancel", "private", "failed", "dying"
};
static const char * const oc_exp_flag_names[] = {
	"posted", "refd", "move", "insert", "remove", "new"
};
// Indexed directly by the value of boc->state, with the limit of 6 written out in pan_objcore, so
// a new state needs a change in both places.
static const char * const boc_state_names[] = {
	"invalid", "req_done", "prep_stream", "stream", "finished", "failed"
};

// Names of the set bits from 0x02 upwards, separated by ", ".
static void
pan_bits(struct qsb *qsb, unsigned v, const char * const *names, unsigned n)
{
	const char *sep = "";

	// With v = 0x0a and the objcore flags, u = 0 tests 0x02 and prints "busy", and u = 2 tests
	// 0x08 and prints "hfp", giving "busy, hfp". Bit 0x01 is not tested, so it does not show.
	for (unsigned u = 0; u < n; u++) {
		if (!(v & (0x02U << u)))
			continue;
		QSB_printf(qsb, "%s%s", sep, names[u]);
		sep = ", ";
	}
}

void
pan_objcore(struct qsb *qsb, const char *typ, const struct objcore *oc)
{
	// Any non-zero result has already written its own line, so returning here leaves the report
	// balanced.
	if (PAN__DumpStruct(qsb, 1, 1, oc, "OBJCORE_MAGIC", OBJCORE_MAGIC,
	    "objcore[%s]", typ) != 0)
		return;
	QSB_printf(qsb, "refcnt = %d,\n", (int)oc->refcnt);
	QSB_cat(qsb, "flags = {");
	pan_bits(qsb, oc->flags, oc_flag_names, 7);
	QSB_cat(qsb, "},\n");
	QSB_cat(qsb, "exp_flags = {");
	pan_bits(qsb, oc->exp_flags, oc_exp_flag_names, 6);
	QSB_cat(qsb, "},\n");
	const struct boc *boc = oc->boc;
	// A null boc is left out. One with a bad magic leaves its one-line note, and the objcore's
	// remaining fields still follow.
	if (boc != NULL && PAN__DumpStruct(qsb, 1, 1, boc, "BOC_MAGIC",
	    BOC_MAGIC, "boc") == 0) {
		QSB_printf(qsb, "refcnt = %u,\n", (unsigned)boc->refcount);
		// Converted to unsigned so that a negative or corrupt value falls outside the table and
		// prints "?" instead of indexing beyond it.
		unsigned st = (unsigned)boc->state;
		QSB_printf(qsb, "state = %s,\n",
		    st < 6 ? boc_state_names[st] : "?");
		QSB_printf(qsb, "vary = %p,\n", (const void *)boc->vary);
		QSB_printf(qsb, "stevedore_priv = %p,\n", boc->stevedore_priv);
		PAN_CloseStruct(qsb);
	}
	QSB_printf(qsb, "exp = {%f, %f, %f, %f},\n", oc->t_origin,
	    (double)oc->ttl, (double)oc->grace, (double)oc->keep);
	QSB_printf(qsb, "objhead = %p,\n", (const void *)oc->objhead);
	const struct stevedore *stv = oc->stobj->stevedore;
	QSB_printf(qsb, "stevedore = %p", (const void *)stv);
	if (stv != NULL) {
		QSB_printf(qsb, " (%s", pan_nn(stv->name));
		if (stv->ident != NULL && *stv->ident != '\0')
			QSB_printf(qsb, " %s", stv->ident);
		QSB_cat(qsb, ")");
		// The storage module adds its own details inside a nested block. The indent is restored by
		// hand, as the text closing this block has no trailing comma or newline; those come after
		// it whether or not the module printed anything.
		if (stv->panic != NULL) {
			QSB_cat(qsb, " {\n");
			QSB_indent(qsb, 2);
			stv->panic(qsb, oc);
			QSB_indent(qsb, -2);
			QSB_cat(qsb, "}");
		}
	}
	QSB_cat(qsb, ",\n");
	PAN_CloseStruct(qsb);
}

void
pan_http(struct qsb *qsb, const char *label, const struct http *h)
{
	if (PAN__DumpStruct(qsb, 1, 1, h, "HTTP_MAGIC", HTTP_MAGIC,
	    "http[%s]", label) != 0)
		return;
	pan_dump(qsb, PAN_DUMP_WS, h->ws);
	QSB_cat(qsb, "hdrs {\n");
	QSB_indent(qsb, 2);
	// The null test on hd sits in the loop condition, so a header table that was not set up gives
	// an empty list. Slots with neither start nor end are unused and are skipped.
	for (unsigned u = 0; h->hd != NULL && u < h->nhd; u++) {
		const txt *t = &h->hd[u];
		if (t->b == NULL && t->e == NULL)
			continue;
		// Half a span is shown empty rather than read out of bounds.
		if (t->b != NULL && t->e != NULL && t->e >= t->b)
			QSB_printf(qsb, "\"%.*s\",\n", (int)(t->e - t->b), t->b);
		else
			QSB_cat(qsb, "\"\",\n");
	}
	// Two closes for two open blocks: the header list first, then the http structure itself.
	PAN_CloseStruct(qsb);
	PAN_CloseStruct(qsb);
}

void
pan_htc(struct qsb *qsb, const struct http_conn *htc)
{
	if (PAN__DumpStruct(qsb, 1, 1, htc, "HTTP_CONN_MAGIC",
	    HTTP_CONN_MAGIC, "http_conn") != 0)
		return;
	if (htc->rfd != NULL)
		QSB_printf(qsb, "fd = %d (@%p),\n", *htc->rfd,
		    (const void *)htc->rfd);
	QSB_cat(qsb, "doclose = ");
	// The close reason is checked by its magic before its strings are followed; anything else,
	// null included, is shown as a bare address.
	if (htc->doclose != NULL && htc->doclose->magic == STREAM_CLOSE_MAGIC)
		QSB_printf(qsb, "%s(%s)", pan_nn(htc->doclose->name),
		    pan_nn(htc->doclose->desc));
	else
		QSB_printf(qsb, "%p", (const void *)htc->doclose);
	QSB_cat(qsb, "\n");
	pan_dump(qsb, PAN_DUMP_WS, htc->ws);
	QSB_printf(qsb, "{rxbuf_b, rxbuf_e} = {%p, %p},\n",
	    (void *)htc->rxbuf_b, (void *)htc->rxbuf_e);
	QSB_printf(qsb, "{pipeline_b, pipeline_e} = {%p, %p},\n",
	    (void *)htc->pipeline_b, (void *)htc->pipeline_e);
	QSB_printf(qsb, "content_length = %jd,\n",
	    (intmax_t)htc->content_length);
	QSB_printf(qsb, "body_status = %s,\n", htc->body_status != NULL ?
	    pan_nn(htc->body_status->name) : "NULL");
	QSB_printf(qsb, "first_byte_timeout = %f,\n",
	    htc->first_byte_timeout);
	QSB_printf(qsb, "between_bytes_timeout = %f,\n",
	    htc->between_bytes_timeout);
	PAN_CloseStruct(qsb);
}

// Read from the method table itself, so that the reporter stands below the
// configuration runtime instead of calling into it.
static const char *
pan_method_name(unsigned method)
{
	// Expands to one case per method in the table, so a method added there gets its name here
	// without further work. Zero, combined bits or an unknown value give NULL, and pan_wrk then
	// prints hex.
	switch (method) {
#define PAN_METHOD_NAME(l, U, a)	case QCL_MET_##U: return (#U);
	QCL_METHOD_TABLE(PAN_METHOD_NAME)
#undef PAN_METHOD_NAME
	default:
		return (NULL);
	}
}

void
pan_wrk(struct qsb *qsb, const struct worker *wrk)
{
	if (PAN__DumpStruct(qsb, 1, 1, wrk, "WORKER_MAGIC", WORKER_MAGIC,
	    "worker") != 0)
		return;
	pan_dump(qsb, PAN_DUMP_WS, wrk->aws);
	QSB_cat(qsb, "QCL::method = ");
	// Work on a copy, because the lowest bit is a marker and not part of the method. When it is
	// clear the name gets the "inside " prefix, and it is then masked off so that the lookup
	// matches a single method bit.
	unsigned m = wrk->cur_method;
	// With no current method the report of the worker ends here, so the list of methods seen is
	// left out as well.
	if (m == 0) {
		QSB_cat(qsb, "none,\n");
		PAN_CloseStruct(qsb);
		return;
	}
	if (!(m & 1))
		QSB_cat(qsb, "inside ");
	m &= ~1U;
	const char *name = pan_method_name(m);
	if (name != NULL)
		QSB_printf(qsb, "%s,\n", name);
	else
		QSB_printf(qsb, "0x%x,\n", m);
	QSB_cat(qsb, "QCL::methods = {");
	const char *sep = "";
	// Tries each bit from the lowest up; shifting the top bit out of an unsigned makes b zero,
	// which ends the loop. Set bits without a name are printed as hex, so they are not lost.
	for (unsigned b = 1; b != 0; b <<= 1) {
		if (!(wrk->seen_methods & b))
			continue;
		name = pan_method_name(b);
		if (name != NULL)
			QSB_printf(qsb, "%s%s", sep, name);
		else
			QSB_printf(qsb, "%s0x%x", sep, b);
		sep = ", ";
	}
	QSB_cat(qsb, "},\n");
	PAN_CloseStruct(qsb);
}

void
pan_sess(struct qsb *qsb, const struct sess *sp)
{
	if (PAN__DumpStruct(qsb, 1, 1, sp, "SESS_MAGIC", SESS_MAGIC,
	    "sess") != 0)
		return;
	QSB_printf(qsb, "fd = %d, qxid = %ju,\n", sp->fd,
	    (uintmax_t)QXID_Ident(sp->qxid));
	QSB_printf(qsb, "t_open = %f,\n", sp->t_open);
	QSB_printf(qsb, "t_idle = %f,\n", sp->t_idle);
	pan_dump(qsb, PAN_DUMP_WS, sp->ws);

	const struct transport *xp = NULL;
	// The attribute is a transport number only once it has been set, so the unset mark must not
	// reach the lookup.
	if (sp->sattr[SA_TRANSPORT] != SESS_ATTR_UNSET)
		xp = XPORT_ByNumber(sp->sattr[SA_TRANSPORT]);
	QSB_printf(qsb, "transport = %s", xp != NULL ? pan_nn(xp->name) :
	    "<none>");
	if (xp != NULL && xp->sess_panic != NULL) {
		QSB_cat(qsb, " {\n");
		QSB_indent(qsb, 2);
		xp->sess_panic(qsb, sp);
		QSB_indent(qsb, -2);
		QSB_cat(qsb, "}");
	}
	QSB_cat(qsb, "\n");

	// Either string may come back null; pan_nn turns that into "(null)", so the client line is
	// printed even for a session that failed early.
	const char *ci = SES_Get_String_Attr(sp, SA_CLIENT_IP);
	const char *cp = SES_Get_String_Attr(sp, SA_CLIENT_PORT);
	const struct listen_sock *ls = sp->listen_sock;
	if (ls != NULL && ls->magic == LISTEN_SOCK_MAGIC) {
		QSB_printf(qsb, "client = %s %s %s,\n", pan_nn(ci),
		    pan_nn(cp), pan_nn(ls->endpoint));
		QSB_printf(qsb, "local.endpoint = %s,\n", pan_nn(ls->endpoint));
		QSB_printf(qsb, "local.socket = %s,\n", pan_nn(ls->name));
	} else {
		QSB_printf(qsb, "client = %s %s <unknown>\n", pan_nn(ci),
		    pan_nn(cp));
	}

	static const struct {
		const char	*name;
		int		(*get)(const struct sess *, struct suckaddr **);
	} addrs[] = {
		{ "local", SES_Get_local_addr },
		{ "remote", SES_Get_remote_addr },
		{ "server", SES_Get_server_addr },
		{ "client", SES_Get_client_addr },
	};
	// An address that the getter refuses, leaves null or that fails QSA_Sane is left out without a
	// line, so a missing entry means it was not usable at the time of the panic.
	for (const auto &a : addrs) {
		struct suckaddr *sa = NULL;
		if (a.get(sp, &sa) != 0 || sa == NULL || !QSA_Sane(sa))
			continue;
		char h[64], p[16];
		QTCP_name(sa, h, sizeof h, p, sizeof p);
		QSB_printf(qsb, "%s.ip = %s:%s,\n", a.name, h, p);
	}
	PAN_CloseStruct(qsb);
}

/*--------------------------------------------------------------------*/

// In the order the report lists them; req_flag() reads them by index.
static const char * const req_flags[] = {
	"disable_esi", "hash_ignore_busy", "hash_ignore_vary",
	"hash_always_miss", "is_hit", "waitinglist", "want100cont",
	"late100cont", "req_reset", "is_hitmiss", "is_hitpass", "trace",
};

// The index must match req_flags above. Index 11, "trace", is answered by the default, so a name
// added to the table without its own case would silently report trace.
static unsigned
req_flag(const struct req *req, unsigned u)
{
	switch (u) {
	case 0: return (req->disable_esi);
	case 1: return (req->hash_ignore_busy);
	case 2: return (req->hash_ignore_vary);
	case 3: return (req->hash_always_miss);
	case 4: return (req->is_hit);
	case 5: return (req->waitinglist);
	case 6: return (req->want100cont);
	case 7: return (req->late100cont);
	case 8: return (req->req_reset);
	case 9: return (req->is_hitmiss);
	case 10: return (req->is_hitpass);
	default: return (req->trace);
	}
}

void
pan_req(struct qsb *qsb, const struct req *req)
{
	if (PAN__DumpStruct(qsb, 1, 1, req, "REQ_MAGIC", REQ_MAGIC,
	    "req") != 0)
		return;
	const struct transport *xp = req->transport;
	QSB_printf(qsb, "qxid = %ju, transport = %s",
	    (uintmax_t)QXID_Ident(req->qsl->wid),
	    xp != NULL ? pan_nn(xp->name) : "NULL");
	// The transport's own text is nested under its name, with the indent raised and lowered around
	// the call so that the lines after it stay aligned.
	if (xp != NULL && xp->req_panic != NULL) {
		QSB_cat(qsb, " {\n");
		QSB_indent(qsb, 2);
		xp->req_panic(qsb, req);
		QSB_indent(qsb, -2);
		QSB_cat(qsb, "}");
	}
	QSB_cat(qsb, "\n");
	// A null step means the request is not in the request state machine at the moment, and a fixed
	// name is printed in its place.
	if (req->req_step != NULL)
		QSB_printf(qsb, "step = %s\n", pan_nn(req->req_step->name));
	else
		QSB_cat(qsb, "step = R_STP_TRANSPORT\n");
	QSB_printf(qsb, "req_body = %s,\n", req->req_body_status != NULL ?
	    pan_nn(req->req_body_status->name) : "NULL");
	if (req->err_code != 0)
		QSB_printf(qsb, "err_code = %d, err_reason = %s,\n",
		    (int)req->err_code, pan_nn(req->err_reason));
	QSB_printf(qsb, "restarts = %u, esi_level = %u,\n",
	    (unsigned)req->restarts, (unsigned)req->esi_level);
	QSB_printf(qsb, "vary_b = %p, vary_e = %p,\n",
	    (void *)req->vary_b, (void *)req->vary_e);
	QSB_printf(qsb, "d_ttl = %f, d_grace = %f,\n", req->d_ttl,
	    req->d_grace);
	pan_storage(qsb, "storage", req->storage);
	pan_dump(qsb, PAN_DUMP_DIRECTOR, req->director_hint, NULL,
	    "director_hint");
	// Session and worker are dumped in place at their first appearance. When pan_busyobj or pan_ic
	// comes to the same pointers later, the report just refers back to here.
	if (req->sp != NULL)
		pan_sess(qsb, req->sp);
	if (req->wrk != NULL)
		pan_wrk(qsb, req->wrk);
	pan_dump(qsb, PAN_DUMP_WS, req->ws);
	// The magic is tested before the call, so a connection that is not set up is passed over
	// without a mismatch line, which pan_htc would otherwise write.
	if (req->htc != NULL && req->htc->magic == HTTP_CONN_MAGIC)
		pan_htc(qsb, req->htc);
	pan_http(qsb, "req", req->http);
	// A response without a workspace has not been set up yet, so its headers are not worth
	// reading.
	if (req->resp != NULL && req->resp->ws != NULL)
		pan_http(qsb, "resp", req->resp);
	if (req->qdc != NULL)
		pan_dump(qsb, PAN_DUMP_QDP, req->qdc);
	pan_dump(qsb, PAN_DUMP_QCL, req->qcl, NULL, "qcl");
	if (req->wrk != NULL)
		pan_dump(qsb, PAN_DUMP_QPI, req->wrk->qpi, req->qcl);
	if (req->body_oc != NULL)
		pan_objcore(qsb, "BODY", req->body_oc);
	if (req->objcore != NULL)
		pan_objcore(qsb, "REQ", req->objcore);
	QSB_cat(qsb, "flags = {\n");
	QSB_indent(qsb, 2);
	for (unsigned u = 0; u < sizeof req_flags / sizeof req_flags[0]; u++)
		if (req_flag(req, u))
			QSB_printf(qsb, "%s,\n", req_flags[u]);
	PAN_CloseStruct(qsb);
	pan_dump(qsb, PAN_DUMP_PRIVS, req->privs);
	// When topreq is this same request, the nested pan_req finds it in already_list and stops
	// after the note. For a subrequest it prints the whole parent here, before the parent's privs
	// and QCL.
	if (req->top != NULL && PAN__DumpStruct(qsb, 1, 1, req->top,
	    "REQTOP_MAGIC", REQTOP_MAGIC, "top") == 0) {
		pan_req(qsb, req->top->topreq);
		pan_dump(qsb, PAN_DUMP_PRIVS, req->top->privs);
		pan_dump(qsb, PAN_DUMP_QCL, req->top->qcl0, NULL, "qcl0");
		PAN_CloseStruct(qsb);
	}
	PAN_CloseStruct(qsb);
}

void
pan_busyobj(struct qsb *qsb, const struct rerazad *bo)
{
	if (PAN__DumpStruct(qsb, 1, 1, bo, "RERAZAD_MAGIC", RERAZAD_MAGIC,
	    "rerazad") != 0)
		return;
	QSB_printf(qsb, "end = %p,\n", (void *)bo->end);
	QSB_printf(qsb, "retries = %u,\n", (unsigned)bo->retries);
	if (bo->req != NULL)
		pan_req(qsb, bo->req);
	if (bo->sp != NULL)
		pan_sess(qsb, bo->sp);
	if (bo->wrk != NULL)
		pan_wrk(qsb, bo->wrk);
	const struct qfp_ctx *qfc = bo->qfc;
	// The nested block is opened and closed within this branch, so a fetch context that is null or
	// damaged does not keep the rest of the fetch from being reported.
	if (qfc != NULL && PAN__DumpStruct(qsb, 1, 1, qfc, "QFP_CTX_MAGIC",
	    QFP_CTX_MAGIC, "qfc") == 0) {
		QSB_printf(qsb, "failed = %d,\n", qfc->failed);
		QSB_printf(qsb, "req = %p,\n", (void *)qfc->req);
		QSB_printf(qsb, "resp = %p,\n", (void *)qfc->resp);
		QSB_printf(qsb, "wrk = %p,\n", (void *)qfc->wrk);
		QSB_printf(qsb, "oc = %p,\n", (void *)qfc->oc);
		// Tested first so that an empty filter list leaves no empty block in the report.
		if (!QTAILQ_EMPTY(&qfc->qfp)) {
			QSB_cat(qsb, "filters = {\n");
			QSB_indent(qsb, 2);
			const struct qfp_entry *qfe;
			QTAILQ_FOREACH(qfe, &qfc->qfp, list) {
				QSB_printf(qsb, "%s = %p {\n", qfe->qfp != NULL ?
				    pan_nn(qfe->qfp->name) : "(null)",
				    (const void *)qfe);
				// The filter's heading was printed by hand, so its indent is raised here to
				// balance the PAN_CloseStruct at the end of the loop body.
				QSB_indent(qsb, 2);
				QSB_printf(qsb, "priv1 = %p,\n", qfe->priv1);
				QSB_printf(qsb, "priv2 = %zd,\n", qfe->priv2);
				QSB_printf(qsb, "closed = %d\n",
				    (int)qfe->closed);
				PAN_CloseStruct(qsb);
			}
			PAN_CloseStruct(qsb);
		}
		QSB_printf(qsb, "obj_flags = 0x%x,\n", (unsigned)qfc->obj_flags);
		PAN_CloseStruct(qsb);
	}
	if (bo->qfp_filter_list != NULL)
		QSB_printf(qsb, "qfp_filter_list = \"%s\",\n",
		    bo->qfp_filter_list);
	pan_dump(qsb, PAN_DUMP_WS, bo->ws);
	QSB_printf(qsb, "ws_bo = %p,\n", (void *)bo->ws_bo);
	if (bo->bereq != NULL && bo->bereq->ws != NULL)
		pan_http(qsb, "bereq", bo->bereq);
	if (bo->beresp != NULL && bo->beresp->ws != NULL)
		pan_http(qsb, "beresp", bo->beresp);
	if (bo->stale_oc != NULL)
		pan_objcore(qsb, "stale_oc", bo->stale_oc);
	if (bo->fetch_objcore != NULL)
		pan_objcore(qsb, "fetch", bo->fetch_objcore);
	if (bo->htc != NULL && bo->htc->magic == HTTP_CONN_MAGIC)
		pan_htc(qsb, bo->htc);

	static const char * const names[] = {
		"uncacheable", "is_bgfetch", "is_hitmiss", "is_hitpass",
		"trace", "do_esi", "do_gzip", "do_gunzip", "do_stream", "was_304"
	};
	// Runs parallel to names: entry u here is the value for the name at u, so both lists must be
	// changed together and in the same order.
	const unsigned set[] = {
		bo->uncacheable, bo->is_bgfetch, bo->is_hitmiss, bo->is_hitpass,
		bo->trace, bo->do_esi, bo->do_gzip, bo->do_gunzip,
		bo->do_stream, bo->was_304
	};
	const char *sep = "";
	QSB_cat(qsb, "flags = {");
	for (unsigned u = 0; u < sizeof names / sizeof names[0]; u++) {
		if (!set[u])
			continue;
		QSB_printf(qsb, "%s%s", sep, names[u]);
		sep = ", ";
	}
	QSB_cat(qsb, "},\n");
	pan_storage(qsb, "storage", bo->storage);
	pan_dump(qsb, PAN_DUMP_DIRECTOR, bo->director_req, NULL,
	    "director_req");
	// Usually the same director serves both, and then a line saying so replaces a second dump.
	if (bo->director_resp == bo->director_req)
		QSB_cat(qsb, "director_resp = director_req,\n");
	else
		pan_dump(qsb, PAN_DUMP_DIRECTOR, bo->director_resp, NULL,
		    "director_resp");
	pan_dump(qsb, PAN_DUMP_QCL, bo->qcl, NULL, "qcl");
	if (bo->wrk != NULL)
		pan_dump(qsb, PAN_DUMP_QPI, bo->wrk->qpi, bo->qcl);
	PAN_CloseStruct(qsb);
}

/*--------------------------------------------------------------------*/

// backtrace_symbols() allocates, and a panic may come from a signal
// handler while the heap lock is held: frames are named by
// backtrace_symbols_fd() into this pipe and read back.
static int pan_bt_pipe[2] = { -1, -1 };

// Names one stack frame without allocating. Returns the length of the text in buf, without its
// newline, or 0 when there is no pipe or nothing could be read. len must be at least 1, as the
// terminating zero is written whenever there is a pipe.
static size_t
pan_bt_symbol(void *frame, char *buf, size_t len)
{
	ssize_t n;
	size_t got = 0;

	if (pan_bt_pipe[1] < 0)
		return (0);
	backtrace_symbols_fd(&frame, 1, pan_bt_pipe[1]);
	// One byte is kept back for the terminator. Reading ends at the newline that closes the
	// frame's line, when the buffer is full, or when the pipe is empty, which a non-blocking read
	// reports as an error instead of waiting.
	while (got + 1 < len) {
		n = read(pan_bt_pipe[0], buf + got, len - 1 - got);
		if (n <= 0)
			break;
		got += (size_t)n;
		if (buf[got - 1] == '\n')
			break;
	}
	// An over-long name is cut; drain its rest so the next frame starts
	// clean.
	if (got > 0 && buf[got - 1] != '\n') {
		char sink[64];
		// Ends because the pipe is non-blocking: once it is empty, read() returns -1. For a line
		// of 300 bytes and a 256-byte buffer, 255 bytes are kept and the other 45 go here.
		while (read(pan_bt_pipe[0], sink, sizeof sink) > 0)
			continue;
	}
	while (got > 0 && buf[got - 1] == '\n')
		got--;
	buf[got] = '\0';
	return (got);
}

static void
pan_backtrace(struct qsb *qsb)
{
	void *array[20];
	size_t size;

	size = (size_t)backtrace(array, 20);
	// backtrace() returns an int, so a negative result turns into a huge size_t and is caught here
	// as well.
	if (size > 20) {
		QSB_printf(qsb, "Backtrace not available (ret=%zu)\n", size);
		return;
	}
	QSB_cat(qsb, "Backtrace:\n");
	QSB_indent(qsb, 2);
	for (size_t i = 0; i < size; i++) {
		char buf[32];
		char sym[256];
		int n = snprintf(buf, sizeof buf, "%p", array[i]);
		QCHECK(n > 0 && (size_t)n < sizeof buf);
		QSB_printf(qsb, "%s: ", buf);
		if (pan_bt_symbol(array[i], sym, sizeof sym) == 0) {
			QSB_cat(qsb, "(?)");
		} else {
			const char *p = sym;
			// Some platforms start the symbol text with the address, which has just been printed.
			// For buf "0x401234" and the text "0x401234: main" this skips 8 characters, the colon
			// and the space, leaving "main". Text in another form is printed whole.
			if (strncmp(p, buf, (size_t)n) == 0) {
				p += n;
				if (*p == ':')
					p++;
				while (*p == ' ')
					p++;
			}
			QSB_cat(qsb, p);
		}
		QSB_cat(qsb, "\n");
	}
	QSB_indent(qsb, -2);
}

static void
pan_pthread(struct qsb *qsb)
{
	// Guard size and stack bounds carry separate valid marks, so either may be printed without the
	// other. The top is computed as base plus size, one past the last byte of the stack.
	const struct thr_stack *st = THR_GetStack();

	QSB_printf(qsb, "pthread.self = %p\n", (void *)pthread_self());
	const char *name = THR_GetName();
	if (name != NULL)
		QSB_printf(qsb, "pthread.name = (%s)\n", name);
	// Recorded when the thread named itself: asking now would allocate.
	if (!st->valid && !st->guard_valid)
		return;
	QSB_cat(qsb, "pthread.attr = {\n");
	QSB_indent(qsb, 2);
	if (st->guard_valid)
		QSB_printf(qsb, "guard = %zu,\n", st->guard);
	if (st->valid) {
		QSB_printf(qsb, "stack_bottom = %p,\n", st->addr);
		QSB_printf(qsb, "stack_top = %p,\n",
		    (void *)((char *)st->addr + st->size));
		QSB_printf(qsb, "stack_size = %zu,\n", st->size);
	}
	QSB_indent(qsb, -2);
	QSB_cat(qsb, "}\n");
}

// The failure hook, installed by PAN_Init. It does not return: both the first report and a
// re-entry end in abort(). The order matters, with the plain facts first and the structure dumps,
// which follow pointers that may be damaged, last, so that a fault there costs the least.
void
pan_ic(const char *func, const char *file, int line, const char *cond,
    enum qas_e kind)
{
	// Saved before anything else, since the lock attempts, sleeps and time calls below may change
	// errno and the report should show the value from the failure.
	int err = errno;
	struct qsb *qsb;

	// Set for this thread only once it has begun a report, so a value here means that a check
	// failed while reporting. The text gathered so far is kept, marked and finished.
	qsb = static_cast<struct qsb *>(pthread_getspecific(panic_key));
	if (qsb != NULL) {
		// Any further failure goes to the plain reporter, which
		// aborts, instead of back here.
		QAS_Fail_Func = NULL;
		QSB_cat(qsb, "\n\nPANIC REENTRANCY\n\n");
		(void)QSB_finish(qsb);
		abort();
	}

	// Another thread reporting will abort the process; a blocking lock
	// could deadlock with locks this thread holds.
	while (pthread_mutex_trylock(&panicstr_mtx) != 0)
		(void)sleep(1);

	qsb = pan_qsb;
	// Marked before anything can fail, so a failure from here on is
	// recognised as re-entry instead of spinning on the lock for ever.
	(void)pthread_setspecific(panic_key, qsb);
	QCHECK_NN(qsb);
	// Holds because PAN_Init clears its test text and a process makes one report.
	QCHECK(QSB_len(qsb) == 0);

	// With the default actions back, a bad pointer met while dumping kills the process at once
	// instead of starting another report, and abort() at the end is not caught by a handler.
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = SIG_DFL;
	(void)sigaction(SIGSEGV, &sa, NULL);
	(void)sigaction(SIGABRT, &sa, NULL);

	switch (kind) {
	case QAS_WRONG:
		QSB_printf(qsb, "Wrong turn at %s:%d:\n%s\n", file, line, cond);
		break;
	case QAS_MISSING:
		QSB_printf(qsb, "Missing errorhandling code in %s(), %s line %d:\n"
		    "  Condition(%s) not true.\n", func, file, line, cond);
		break;
	case QAS_INCOMPLETE:
		QSB_printf(qsb, "Incomplete code in %s(), %s line %d:\n",
		    func, file, line);
		break;
	// Here cond carries the message itself, so no source position is printed.
	case QAS_QCL:
		QSB_printf(qsb, "Panic from QCL:\n  %s\n", cond);
		break;
	default:
		QSB_printf(qsb, "Assert error in %s(), %s line %d:\n"
		    "  Condition(%s) not true.\n", func, file, line, cond);
		break;
	}
	QSB_printf(qsb, "version = %s, qrt api = %u.%u\n", VCS_String("V"),
	    QRT_MAJOR, QRT_MINOR);
	QSB_printf(qsb, "ident = %s,%s\n", pan_nn(heritage.ident),
	    pan_nn(Waiter_GetName()));
	QSB_printf(qsb, "now = %f (mono), %f (real)\n", QTIM_mono(),
	    QTIM_real());
	pan_backtrace(qsb);
	if (err != 0)
		QSB_printf(qsb, "errno = %d (%s)\n", err, QAS_errtxt(err));
	QSB_cat(qsb, "argv = {\n");
	QSB_indent(qsb, 2);
	// Stops at whichever comes first, argc or a null entry, and prints nothing when the arguments
	// have not been recorded yet. Quoting keeps control characters in an argument from breaking up
	// the report.
	for (int i = 0; heritage.argv != NULL && i < heritage.argc; i++) {
		if (heritage.argv[i] == NULL)
			break;
		QSB_printf(qsb, "[%d] = ", i);
		QSB_quote(qsb, heritage.argv[i], -1, QSB_QUOTE_CSTR);
		QSB_cat(qsb, ",\n");
	}
	QSB_indent(qsb, -2);
	QSB_cat(qsb, "}\n");
	pan_pthread(qsb);

	// FEATURE() reads through cache_param without a test of its own, so the null check must come
	// first for a panic before the parameters exist. In that case the full details are printed.
	if (cache_param != NULL &&
	    FEATURE(FEATURE_SHORT_PANIC)) {
		QSB_cat(qsb, "Feature short panic suppressed details.\n");
	} else {
		// This may be null on a thread that serves no request; pan_req then writes "thr.req =
		// NULL" and returns.
		struct req *req = THR_GetRequest();
		QSB_cat(qsb, "thr.");
		pan_req(qsb, req);
		// pan_req reports a wrong magic in its text but returns nothing, so it is tested again
		// before the log pointer is used.
		if (req != NULL && req->magic == REQ_MAGIC)
			QSL_Flush(req->qsl, 0);
		struct rerazad *bo = THR_GetRerazad();
		QSB_cat(qsb, "thr.");
		// Comes after the request, so anything the two share appears in full above and as a short
		// note here.
		pan_busyobj(qsb, bo);
		if (bo != NULL && bo->magic == RERAZAD_MAGIC)
			QSL_Flush(bo->qsl, 0);
		QSB_cat(qsb, "thr.");
		pan_wrk(qsb, THR_GetWorker());
		// These dumpers are given no structure and must find their own data, as pool_pan_dump does
		// by walking the list of pools.
		for (int d = PAN_DUMP_QMODS; d < PAN_DUMP__MAX; d++)
			pan_dump(qsb, static_cast<enum pan_dump>(d), NULL);
	}
	QSB_cat(qsb, "\n");
	QSB_bcat(qsb, "", 1);
	(void)QSB_finish(qsb);
	abort();
}

/*--------------------------------------------------------------------*/

static void
ccf_panic(struct cli *cli, const char * const *av, void *priv)
{
	(void)cli;
	(void)av;
	(void)priv;
	QCHECK_Z(strcmp("", "You asked for it"));
}

static struct cli_proto pan_cmds[] = {
	{ CLICMD_DEBUG_PANIC_WORKER, "d", ccf_panic, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

// Must run before a failure can be reported through pan_ic: it sets up the lock, the pipe and the
// report buffer that pan_ic uses without creating them itself.
void
PAN_Init(void)
{
	if (pthread_mutex_init(&panicstr_mtx, &mtxattr_errorcheck) != 0)
		QWRONG("pthread_mutex_init(&panicstr_mtx, "
		    "&mtxattr_errorcheck) failed");
	// The first backtrace() loads the unwinder, which allocates: do it
	// now, not in a signal handler.
	void *frame[2];
	(void)backtrace(frame, 2);
	// The thread that sets up the reporter may never name itself.
	THR_NoteStack();
	// Losing the pipe is not fatal. The -1 makes pan_bt_symbol return 0, and the backtrace then
	// shows addresses with "(?)" for names.
	if (pipe2(pan_bt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
		pan_bt_pipe[0] = -1;
		pan_bt_pipe[1] = -1;
	}
	QAS_Fail_Func = pan_ic;
	QCHECK_NN(heritage.panic_str);
	QCHECK(heritage.panic_str_len > 0);
	pan_qsb = QSB_init(&pan_qsb_mem, heritage.panic_str,
	    heritage.panic_str_len);
	QCHECK_NN(pan_qsb);
	// A trial run through the manager's segment, so an unusable buffer shows up at start-up and
	// not during a panic. Clearing the buffer resets its length for the check in pan_ic, and
	// zeroing the first byte removes the test text from the segment, so it cannot be read as a
	// report.
	QSB_cat(pan_qsb, "This is a test\n");
	QCHECK_Z(QSB_finish(pan_qsb));
	QSB_clear(pan_qsb);
	heritage.panic_str[0] = '\0';
	CLI_AddFuncs(pan_cmds);
}
