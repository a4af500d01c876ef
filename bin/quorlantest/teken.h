/* The terminal emulator behind the process actor: it parses what a program
 * writes to its terminal (UTF-8, C0 controls, escape and control sequences,
 * the cons25 flavour), keeps the terminal's state and reports every change
 * of the screen through callbacks; the user owns the character cells.
 *
 * Not thread-safe: the user serialises every call. A callback never fails
 * and never blocks; a broken invariant or a missing required callback is
 * recorded in t_broken and the rest of the input is ignored, so that the
 * user reports it after releasing its own locks. */
#ifndef TEKEN_H
#define TEKEN_H

#include <cstddef>
#include <cstdint>

typedef uint32_t	teken_char_t;
typedef unsigned short	teken_unit_t;
typedef unsigned char	teken_format_t;
#define	TF_BOLD		0x01
#define	TF_UNDERLINE	0x02
#define	TF_BLINK	0x04
#define	TF_REVERSE	0x08
#define	TF_CJK_RIGHT	0x10	/* right half of a double-width character */
typedef unsigned char	teken_color_t;
#define	TC_BLACK	0
#define	TC_RED		1
#define	TC_GREEN	2
#define	TC_BROWN	3
#define	TC_BLUE		4
#define	TC_MAGENTA	5
#define	TC_CYAN		6
#define	TC_WHITE	7
#define	TC_LIGHT	8	/* added to 0-7 for the bright forms */

struct teken_pos_t {
	teken_unit_t	tp_row;
	teken_unit_t	tp_col;
};
struct teken_rect_t {
	teken_pos_t	tr_begin;
	teken_pos_t	tr_end;		/* exclusive */
};
struct teken_span_t {
	teken_unit_t	ts_begin;
	teken_unit_t	ts_end;		/* exclusive */
};
struct teken_attr_t {
	teken_format_t	ta_format;
	teken_color_t	ta_fgcolor;
	teken_color_t	ta_bgcolor;
};

struct teken_t;
typedef teken_char_t teken_scs_t(const teken_t *, teken_char_t);
typedef void teken_state_t(teken_t *, teken_char_t);

typedef void tf_bell_t(void *);
typedef void tf_cursor_t(void *, const teken_pos_t *);
typedef void tf_putchar_t(void *, const teken_pos_t *, teken_char_t,
    const teken_attr_t *);
typedef void tf_fill_t(void *, const teken_rect_t *, teken_char_t,
    const teken_attr_t *);
typedef void tf_copy_t(void *, const teken_rect_t *, const teken_pos_t *);
typedef void tf_pre_input_t(void *);
typedef void tf_post_input_t(void *);
typedef void tf_param_t(void *, int, unsigned int);
typedef void tf_respond_t(void *, const void *, size_t);

struct teken_funcs_t {
	tf_bell_t	*tf_bell;
	tf_cursor_t	*tf_cursor;
	tf_putchar_t	*tf_putchar;
	tf_fill_t	*tf_fill;
	tf_copy_t	*tf_copy;
	tf_pre_input_t	*tf_pre_input;
	tf_post_input_t	*tf_post_input;
	tf_param_t	*tf_param;
	tf_respond_t	*tf_respond;
};

/* Parameters passed to tf_param. */
#define	TP_SHOWCURSOR	0
#define	TP_KEYPADAPP	1
#define	TP_AUTOREPEAT	2
#define	TP_SWITCHVT	3
#define	TP_132COLS	4
#define	TP_SETBELLPD	5
#define	TP_MOUSE	6
#define	TP_SETBORDER	7
#define	TP_SETLOCALCURSOR 8
#define	TP_SETGLOBALCURSOR 9

/* State flags. */
#define	TS_FIRSTDIGIT	0x0001
#define	TS_INSERT	0x0002
#define	TS_AUTOWRAP	0x0004
#define	TS_ORIGIN	0x0008
#define	TS_WRAPPED	0x0010
#define	TS_8BIT		0x0020
#define	TS_CONS25	0x0040
#define	TS_INSTRING	0x0080
#define	TS_CURSORKEYS	0x0100

#define	T_NUMSIZE	8
#define	T_NUMCOL	160

struct teken_t {
	const teken_funcs_t	*t_funcs;
	void			*t_softc;

	teken_state_t		*t_nextstate;
	unsigned		t_stateflags;

	unsigned		t_nums[T_NUMSIZE];
	unsigned		t_curnum;

	teken_pos_t		t_cursor;
	teken_attr_t		t_curattr;
	teken_pos_t		t_saved_cursor;
	teken_attr_t		t_saved_curattr;

	teken_attr_t		t_defattr;
	teken_pos_t		t_winsize;

	teken_span_t		t_scrollreg;
	teken_span_t		t_originreg;

	unsigned		t_tabstops[T_NUMCOL / (sizeof(unsigned) * 8)];

	unsigned		t_utf8_left;
	teken_char_t		t_utf8_partial;

	teken_char_t		t_last;

	unsigned		t_curscs;
	teken_scs_t		*t_saved_curscs;
	teken_scs_t		*t_scs[2];

	/* What broke: an invariant or a missing callback; NULL while sound. */
	const char		*t_broken;
};

/* Keys for teken_get_sequence. */
enum {
	TKEY_UP, TKEY_DOWN, TKEY_LEFT, TKEY_RIGHT, TKEY_HOME, TKEY_END,
	TKEY_INSERT, TKEY_DELETE, TKEY_PAGE_UP, TKEY_PAGE_DOWN,
	TKEY_F1, TKEY_F2, TKEY_F3, TKEY_F4, TKEY_F5, TKEY_F6,
	TKEY_F7, TKEY_F8, TKEY_F9, TKEY_F10, TKEY_F11, TKEY_F12
};

void teken_init(teken_t *, const teken_funcs_t *, void *);
void teken_input(teken_t *, const void *, size_t);

const teken_pos_t *teken_get_cursor(const teken_t *);
const teken_attr_t *teken_get_curattr(const teken_t *);
const teken_attr_t *teken_get_defattr(const teken_t *);
void teken_get_defattr_cons25(const teken_t *, int *, int *);
const teken_pos_t *teken_get_winsize(const teken_t *);
const char *teken_get_sequence(const teken_t *, unsigned);

void teken_set_cursor(teken_t *, const teken_pos_t *);
void teken_set_curattr(teken_t *, const teken_attr_t *);
void teken_set_defattr(teken_t *, const teken_attr_t *);
void teken_set_winsize(teken_t *, const teken_pos_t *);
void teken_set_winsize_noreset(teken_t *, const teken_pos_t *);
void teken_set_8bit(teken_t *);
void teken_set_cons25(teken_t *);

teken_color_t teken_256to8(teken_color_t);
teken_color_t teken_256to16(teken_color_t);

/* Display width of a code point outside 8-bit mode: 0 for the zero-width
 * (combining and format) characters, 2 for the wide ones, else 1. */
int teken_wcwidth(teken_char_t);

#endif /* TEKEN_H */
