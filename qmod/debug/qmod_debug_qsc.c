/* The debug module's counter set "DEBUG": one counter, for tests of
 * counter sets that modules bring. */
#include <stdarg.h>
#include <stddef.h>

#include "qas.h"
#include "qsc.h"

#include "qmod_debug.h"

/* Creates and destroys segments of a one-counter set, handing the allocator the set's name,
   structure size and JSON description. */
static const char QSC_debug_name[] = "DEBUG";

const char QSC_debug_json[] =
    "{\"version\":\"1\",\"name\":\"debug\",\"oneliner\":\"Example Counters\","
    "\"order\":70,\"docs\":\"\\tTest counters from qmod_debug\","
    "\"elements\":1,\"elem\":{\"count\":{\"type\":\"counter\","
    "\"ctype\":\"uint64_t\",\"level\":\"debug\","
    "\"oneliner\":\"arbitrary counter\",\"format\":\"integer\","
    "\"index\":0,\"name\":\"count\","
    "\"docs\":\"\\tJust counting something\"}}}";
/* Counts the terminating NUL too, as does the size given to QRT_QSC_Alloc. */
const size_t QSC_debug_json_size = sizeof QSC_debug_json;

struct QSC_debug *
QSC_debug_New(struct qsmw_cluster *qc, struct qsc_seg **psg,
    const char *fmt, ...)
{
	struct QSC_debug *p;
	va_list ap;

	va_start(ap, fmt);
	/* The caller's format and arguments travel on as a va_list, which must stay open until this
	   returns. */
	p = QRT_QSC_Alloc(qc, psg, QSC_debug_name, sizeof *p,
	    QSC_debug_json, sizeof QSC_debug_json, fmt, ap);
	va_end(ap);
	return (p);
}

void
QSC_debug_Destroy(struct qsc_seg **psg)
{
	struct qsc_seg *sg;

	QCHECK(psg != NULL);
	/* The caller's pointer is cleared before the segment goes, so it never points at a destroyed
	   one. */
	sg = *psg;
	*psg = NULL;
	QRT_QSC_Destroy(QSC_debug_name, sg);
}
