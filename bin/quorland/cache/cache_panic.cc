// Panic reports: the common head of every structure dump.

#include <stdarg.h>
#include <string.h>

#include "qas.h"
#include "qpan.h"
#include "qsb.h"

// One report per process, so the list is never reset; only the reporting
// thread, holding the panic lock, touches it.
static const void *already_list[256];
static unsigned already_idx;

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
		if (already_idx < sizeof already_list / sizeof already_list[0])
			already_list[already_idx++] = ptr;
	}
	uint32_t found;
	memcpy(&found, ptr, sizeof found);
	if (found != magic) {
		QSB_printf(qsb, "  .magic = 0x%08x", found);
		QSB_printf(qsb, " EXPECTED: %s=0x%08x", smagic, magic);
		if (block)
			QSB_putc(qsb, '\n');
		QSB_cat(qsb, "}\n");
		return (-3);
	}
	if (block)
		QSB_indent(qsb, 2);
	return (0);
}
