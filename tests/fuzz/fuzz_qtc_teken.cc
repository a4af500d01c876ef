// Fuzz target: whatever a program writes to its terminal, through the test
// driver's emulator: every cell it reports lies inside the window and no
// invariant of the emulator breaks. The first two bytes choose the window.
#include <cstdint>
#include <cstring>

#include "qas.h"
#include "teken.h"

namespace {

teken_pos_t ws;

void
check_pos(const teken_pos_t *p)
{
	QCHECK(p->tp_row < ws.tp_row && p->tp_col < ws.tp_col);
}

void
check_rect(const teken_rect_t *r)
{
	QCHECK(r->tr_begin.tp_row <= r->tr_end.tp_row);
	QCHECK(r->tr_begin.tp_col <= r->tr_end.tp_col);
	QCHECK(r->tr_end.tp_row <= ws.tp_row && r->tr_end.tp_col <= ws.tp_col);
}

void
f_cursor(void *, const teken_pos_t *p)
{
	check_pos(p);
}

void
f_putchar(void *, const teken_pos_t *p, teken_char_t, const teken_attr_t *)
{
	check_pos(p);
}

void
f_fill(void *, const teken_rect_t *r, teken_char_t, const teken_attr_t *)
{
	check_rect(r);
}

void
f_copy(void *, const teken_rect_t *r, const teken_pos_t *p)
{
	check_rect(r);
	QCHECK(p->tp_row + (r->tr_end.tp_row - r->tr_begin.tp_row) <=
	    ws.tp_row);
	QCHECK(p->tp_col + (r->tr_end.tp_col - r->tr_begin.tp_col) <=
	    ws.tp_col);
}

void
f_param(void *, int, unsigned)
{
}

void
f_respond(void *, const void *, size_t l)
{
	QCHECK(l < 64);
}

const teken_funcs_t funcs = { nullptr, f_cursor, f_putchar, f_fill, f_copy,
    nullptr, nullptr, f_param, f_respond };

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	teken_t t;

	if (size < 2)
		return (0);
	ws.tp_row = (teken_unit_t)(2 + data[0] % 40);
	ws.tp_col = (teken_unit_t)(2 + data[1] % 200);
	teken_init(&t, &funcs, nullptr);
	teken_set_winsize(&t, &ws);
	teken_input(&t, data + 2, size - 2);
	QCHECK(t.t_broken == nullptr);
	return (0);
}
