// The terminal emulator: byte decoding, the parser states, the screen
// operations reported through the callbacks, and its tables (character
// widths, line drawing, colours, keys), kept as data.
#include <cstdio>
#include <cstring>

#include "teken.h"

/* Tables -------------------------------------------------------------*/

struct teken_interval {
	// Both ends belong to the interval, so a single character is written with its value twice, as
	// in { 0x05BF, 0x05BF }.
	teken_char_t	first;
	teken_char_t	last;
};

// Zero-width characters: the combining and format characters of Unicode
// 5.0, as the widely used public-domain wcwidth() has them.
static constexpr teken_interval teken_zerowidth[] = {
	{ 0x0300, 0x036F }, { 0x0483, 0x0486 }, { 0x0488, 0x0489 },
	{ 0x0591, 0x05BD }, { 0x05BF, 0x05BF }, { 0x05C1, 0x05C2 },
	{ 0x05C4, 0x05C5 }, { 0x05C7, 0x05C7 }, { 0x0600, 0x0603 },
	{ 0x0610, 0x0615 }, { 0x064B, 0x065E }, { 0x0670, 0x0670 },
	{ 0x06D6, 0x06E4 }, { 0x06E7, 0x06E8 }, { 0x06EA, 0x06ED },
	{ 0x070F, 0x070F }, { 0x0711, 0x0711 }, { 0x0730, 0x074A },
	{ 0x07A6, 0x07B0 }, { 0x07EB, 0x07F3 }, { 0x0901, 0x0902 },
	{ 0x093C, 0x093C }, { 0x0941, 0x0948 }, { 0x094D, 0x094D },
	{ 0x0951, 0x0954 }, { 0x0962, 0x0963 }, { 0x0981, 0x0981 },
	{ 0x09BC, 0x09BC }, { 0x09C1, 0x09C4 }, { 0x09CD, 0x09CD },
	{ 0x09E2, 0x09E3 }, { 0x0A01, 0x0A02 }, { 0x0A3C, 0x0A3C },
	{ 0x0A41, 0x0A42 }, { 0x0A47, 0x0A48 }, { 0x0A4B, 0x0A4D },
	{ 0x0A70, 0x0A71 }, { 0x0A81, 0x0A82 }, { 0x0ABC, 0x0ABC },
	{ 0x0AC1, 0x0AC5 }, { 0x0AC7, 0x0AC8 }, { 0x0ACD, 0x0ACD },
	{ 0x0AE2, 0x0AE3 }, { 0x0B01, 0x0B01 }, { 0x0B3C, 0x0B3C },
	{ 0x0B3F, 0x0B3F }, { 0x0B41, 0x0B43 }, { 0x0B4D, 0x0B4D },
	{ 0x0B56, 0x0B56 }, { 0x0B82, 0x0B82 }, { 0x0BC0, 0x0BC0 },
	{ 0x0BCD, 0x0BCD }, { 0x0C3E, 0x0C40 }, { 0x0C46, 0x0C48 },
	{ 0x0C4A, 0x0C4D }, { 0x0C55, 0x0C56 }, { 0x0CBC, 0x0CBC },
	{ 0x0CBF, 0x0CBF }, { 0x0CC6, 0x0CC6 }, { 0x0CCC, 0x0CCD },
	{ 0x0CE2, 0x0CE3 }, { 0x0D41, 0x0D43 }, { 0x0D4D, 0x0D4D },
	{ 0x0DCA, 0x0DCA }, { 0x0DD2, 0x0DD4 }, { 0x0DD6, 0x0DD6 },
	{ 0x0E31, 0x0E31 }, { 0x0E34, 0x0E3A }, { 0x0E47, 0x0E4E },
	{ 0x0EB1, 0x0EB1 }, { 0x0EB4, 0x0EB9 }, { 0x0EBB, 0x0EBC },
	{ 0x0EC8, 0x0ECD }, { 0x0F18, 0x0F19 }, { 0x0F35, 0x0F35 },
	{ 0x0F37, 0x0F37 }, { 0x0F39, 0x0F39 }, { 0x0F71, 0x0F7E },
	{ 0x0F80, 0x0F84 }, { 0x0F86, 0x0F87 }, { 0x0F90, 0x0F97 },
	{ 0x0F99, 0x0FBC }, { 0x0FC6, 0x0FC6 }, { 0x102D, 0x1030 },
	{ 0x1032, 0x1032 }, { 0x1036, 0x1037 }, { 0x1039, 0x1039 },
	{ 0x1058, 0x1059 }, { 0x1160, 0x11FF }, { 0x135F, 0x135F },
	{ 0x1712, 0x1714 }, { 0x1732, 0x1734 }, { 0x1752, 0x1753 },
	{ 0x1772, 0x1773 }, { 0x17B4, 0x17B5 }, { 0x17B7, 0x17BD },
	{ 0x17C6, 0x17C6 }, { 0x17C9, 0x17D3 }, { 0x17DD, 0x17DD },
	{ 0x180B, 0x180D }, { 0x18A9, 0x18A9 }, { 0x1920, 0x1922 },
	{ 0x1927, 0x1928 }, { 0x1932, 0x1932 }, { 0x1939, 0x193B },
	{ 0x1A17, 0x1A18 }, { 0x1B00, 0x1B03 }, { 0x1B34, 0x1B34 },
	{ 0x1B36, 0x1B3A }, { 0x1B3C, 0x1B3C }, { 0x1B42, 0x1B42 },
	{ 0x1B6B, 0x1B73 }, { 0x1DC0, 0x1DCA }, { 0x1DFE, 0x1DFF },
	{ 0x200B, 0x200F }, { 0x202A, 0x202E }, { 0x2060, 0x2063 },
	{ 0x206A, 0x206F }, { 0x20D0, 0x20EF }, { 0x302A, 0x302F },
	{ 0x3099, 0x309A }, { 0xA806, 0xA806 }, { 0xA80B, 0xA80B },
	{ 0xA825, 0xA826 }, { 0xFB1E, 0xFB1E }, { 0xFE00, 0xFE0F },
	{ 0xFE20, 0xFE23 }, { 0xFEFF, 0xFEFF }, { 0xFFF9, 0xFFFB },
	{ 0x10A01, 0x10A03 }, { 0x10A05, 0x10A06 }, { 0x10A0C, 0x10A0F },
	{ 0x10A38, 0x10A3A }, { 0x10A3F, 0x10A3F }, { 0x1D167, 0x1D169 },
	{ 0x1D173, 0x1D182 }, { 0x1D185, 0x1D18B }, { 0x1D1AA, 0x1D1AD },
	{ 0x1D242, 0x1D244 }, { 0xE0001, 0xE0001 }, { 0xE0020, 0xE007F },
	{ 0xE0100, 0xE01EF },
};

// Double-width characters.
static constexpr teken_interval teken_wide[] = {
	{ 0x1100, 0x115F }, { 0x2329, 0x232A }, { 0x2E80, 0x303E },
	{ 0x3040, 0xA4CF }, { 0xAC00, 0xD7A3 }, { 0xF900, 0xFAFF },
	{ 0xFE10, 0xFE19 }, { 0xFE30, 0xFE6F }, { 0xFF00, 0xFF60 },
	{ 0xFFE0, 0xFFE6 }, { 0x20000, 0x2FFFD }, { 0x30000, 0x3FFFD },
};

// Checks at compile time what teken_interval_find takes for granted: intervals in ascending order
// that do not touch the same character twice. A row pasted in the wrong place would otherwise make
// the binary search miss characters without any error.
static constexpr bool
teken_intervals_sound(const teken_interval *t, size_t n)
{
	for (size_t u = 0; u < n; u++) {
		if (t[u].first > t[u].last)
			return (false);
		// The first entry has no predecessor, hence u > 0. Neighbours may be adjacent but not
		// share a value: 0x0486 followed by 0x0488 passes, 0x0486 followed by 0x0486 stops the
		// build.
		if (u > 0 && t[u - 1].last >= t[u].first)
			return (false);
	}
	return (true);
}
// The order check cannot notice a row that was dropped, so the number of rows is pinned as well.
static_assert(sizeof teken_zerowidth / sizeof teken_zerowidth[0] == 142);
static_assert(teken_intervals_sound(teken_zerowidth,
    sizeof teken_zerowidth / sizeof teken_zerowidth[0]));
static_assert(teken_intervals_sound(teken_wide,
    sizeof teken_wide / sizeof teken_wide[0]));

// The VT100 line-drawing set for 0x60-0x7E, as Unicode and as the ASCII
// approximations of 8-bit mode.
static const teken_char_t teken_boxdrawing_unicode[31] = {
	0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1,
	0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA,
	0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,
	0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};
// Indexed by the character minus 0x60, in step with the Unicode table above: 'x' is 0x78, index
// 24, which gives '|' here and 0x2502 there. A '?' marks a glyph with no approximation.
static const char teken_boxdrawing_8bit[] = "??HFCL??NV+++++-----++++|??????";
// The terminating NUL is subtracted. With one character too few, 0x7E at index 30 would fetch that
// NUL instead of a glyph.
static_assert(sizeof teken_boxdrawing_8bit - 1 ==
    sizeof teken_boxdrawing_unicode / sizeof teken_boxdrawing_unicode[0]);

// 256-colour palette to 8 and 16 colours: 0-15 themselves (modulo 8 for
// 8), the 6x6x6 cube to the basic colour whose components are the cube
// entry's strong ones (levels 3-5 bright), the grey ramp in bands.
static const teken_color_t teken_256to8tab[256] = {
	 0,  1,  2,  3,  4,  5,  6,  7,  0,  1,  2,  3,  4,  5,  6,  7,
	 0,  4,  4,  4,  4,  4,  2,  6,  6,  4,  4,  4,  2,  6,  6,  6,
	 6,  4,  2,  2,  6,  6,  6,  6,  2,  2,  6,  6,  6,  6,  2,  2,
	 2,  6,  6,  6,  1,  5,  5,  4,  4,  4,  3,  7,  7,  4,  4,  4,
	 3,  7,  7,  6,  6,  4,  2,  2,  6,  6,  6,  6,  2,  2,  6,  6,
	 6,  6,  2,  2,  2,  6,  6,  6,  1,  5,  5,  5,  5,  4,  3,  7,
	 7,  5,  5,  4,  3,  7,  7,  7,  7,  4,  3,  3,  7,  7,  7,  6,
	 3,  3,  7,  7,  7,  6,  2,  2,  2,  6,  6,  6,  1,  1,  5,  5,
	 5,  5,  1,  1,  5,  5,  5,  5,  3,  3,  7,  7,  7,  5,  3,  3,
	 7,  7,  7,  7,  3,  3,  7,  7,  7,  7,  3,  3,  3,  7,  7,  7,
	 1,  1,  5,  5,  5,  5,  1,  1,  5,  5,  5,  5,  3,  3,  7,  7,
	 7,  5,  3,  3,  7,  7,  7,  7,  3,  3,  7,  7,  7,  7,  3,  3,
	 3,  7,  7,  7,  1,  1,  1,  5,  5,  5,  1,  1,  1,  5,  5,  5,
	 1,  1,  1,  5,  5,  5,  3,  3,  3,  7,  7,  7,  3,  3,  3,  7,
	 7,  7,  3,  3,  3,  7,  7,  7,  0,  0,  0,  0,  0,  0,  0,  0,
	 0,  0,  0,  0,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
};
// Same layout as the 8-colour table, but here the grey ramp from 232 has four bands of six: 0,
// then 8, 7 and 15. So 237 gives black and 238 already gives 8.
static const teken_color_t teken_256to16tab[256] = {
	 0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
	 0,  4,  4, 12, 12, 12,  2,  6,  6, 12, 12, 12,  2,  6,  6, 14,
	14, 12, 10, 10, 14, 14, 14, 14, 10, 10, 14, 14, 14, 14, 10, 10,
	10, 14, 14, 14,  1,  5,  5, 12, 12, 12,  3,  7,  7, 12, 12, 12,
	 3,  7,  7, 14, 14, 12, 10, 10, 14, 14, 14, 14, 10, 10, 14, 14,
	14, 14, 10, 10, 10, 14, 14, 14,  1,  5,  5, 13, 13, 12,  3,  7,
	 7, 13, 13, 12,  3,  7,  7, 15, 15, 12, 11, 11, 15, 15, 15, 14,
	11, 11, 15, 15, 15, 14, 10, 10, 10, 14, 14, 14,  9,  9, 13, 13,
	13, 13,  9,  9, 13, 13, 13, 13, 11, 11, 15, 15, 15, 13, 11, 11,
	15, 15, 15, 15, 11, 11, 15, 15, 15, 15, 11, 11, 11, 15, 15, 15,
	 9,  9, 13, 13, 13, 13,  9,  9, 13, 13, 13, 13, 11, 11, 15, 15,
	15, 13, 11, 11, 15, 15, 15, 15, 11, 11, 15, 15, 15, 15, 11, 11,
	11, 15, 15, 15,  9,  9,  9, 13, 13, 13,  9,  9,  9, 13, 13, 13,
	 9,  9,  9, 13, 13, 13, 11, 11, 11, 15, 15, 15, 11, 11, 11, 15,
	15, 15, 11, 11, 11, 15, 15, 15,  0,  0,  0,  0,  0,  0,  8,  8,
	 8,  8,  8,  8,  7,  7,  7,  7,  7,  7, 15, 15, 15, 15, 15, 15,
};

// teken_get_sequence uses the key number as the row, so the rows must stay in the order of the
// TKEY_ constants. The cursor-key column is read for keys up to TKEY_END and no further, which is
// why later rows can hold nullptr there.
static const char *const teken_keys[][3] = {
	/* normal, cursor-key mode, cons25 */
	{ "\x1B[A",   "\x1BOA", "\x1B[A" },	/* up */
	{ "\x1B[B",   "\x1BOB", "\x1B[B" },	/* down */
	{ "\x1B[D",   "\x1BOD", "\x1B[D" },	/* left */
	{ "\x1B[C",   "\x1BOC", "\x1B[C" },	/* right */
	{ "\x1B[H",   "\x1BOH", "\x1B[H" },	/* home */
	{ "\x1B[F",   "\x1BOF", "\x1B[F" },	/* end */
	{ "\x1B[2~",  nullptr,  "\x1B[L" },	/* insert */
	{ "\x1B[3~",  nullptr,  "\x7F" },	/* delete */
	{ "\x1B[5~",  nullptr,  "\x1B[I" },	/* page up */
	{ "\x1B[6~",  nullptr,  "\x1B[G" },	/* page down */
	{ "\x1BOP",   nullptr,  "\x1B[M" },	/* F1 */
	{ "\x1BOQ",   nullptr,  "\x1B[N" },
	{ "\x1BOR",   nullptr,  "\x1B[O" },
	{ "\x1BOS",   nullptr,  "\x1B[P" },
	{ "\x1B[15~", nullptr,  "\x1B[Q" },	/* F5 */
	{ "\x1B[17~", nullptr,  "\x1B[R" },
	{ "\x1B[18~", nullptr,  "\x1B[S" },
	{ "\x1B[19~", nullptr,  "\x1B[T" },
	{ "\x1B[20~", nullptr,  "\x1B[U" },
	{ "\x1B[21~", nullptr,  "\x1B[V" },
	{ "\x1B[23~", nullptr,  "\x1B[W" },
	{ "\x1B[24~", nullptr,  "\x1B[X" },	/* F12 */
};
// A key added to the header or to the table alone stops the build here, before a lookup could run
// past the last row.
static_assert(sizeof teken_keys / sizeof teken_keys[0] == TKEY_F12 + 1);

// cons25 colour numbers to ours.
static const teken_color_t teken_cons25_order[8] = { 0, 4, 2, 6, 1, 5, 3, 7 };

/* Helpers ------------------------------------------------------------*/

static teken_scs_t teken_scs_us_ascii, teken_scs_uk_national,
    teken_scs_special_graphics;

// The broken state is sticky: t_broken is set by teken_break and cleared by nothing but the memset
// in teken_init. From then on the callback wrappers and teken_input return at once.
static bool
teken_broken(const teken_t *t)
{
	return (t->t_broken != nullptr);
}

// Keeps the first reason. A failure often causes others further on, and those must not hide where
// it began.
static void
teken_break(teken_t *t, const char *what)
{
	if (t->t_broken == nullptr)
		t->t_broken = what;
}

// Binary search over the half-open index range [lo, hi). The table must be sorted, free of
// overlaps and not empty, since tab[0] and tab[n - 1] are read before the loop.
static bool
teken_interval_find(const teken_interval *tab, size_t n, teken_char_t c)
{
	size_t lo = 0, hi = n;

	// Settles the common case without a search: ASCII lies below 0x0300, the first zero-width
	// character, and below 0x1100, the first wide one.
	if (c < tab[0].first || c > tab[n - 1].last)
		return (false);
	while (lo < hi) {
		// For 0x4E00 in the 12 wide intervals, mid is 6 (from 0xFE10), so hi becomes 6; then mid
		// is 3, and 0x3040-0xA4CF holds the character. Excluding mid itself on either side makes
		// the range shrink on every pass, so the loop ends.
		size_t mid = lo + (hi - lo) / 2;
		if (c > tab[mid].last)
			lo = mid + 1;
		else if (c < tab[mid].first)
			hi = mid;
		else
			return (true);
	}
	return (false);
}

// The zero-width table has to be asked first, because the two tables overlap: the combining marks
// 0x302A-0x302F also lie inside the wide interval 0x2E80-0x303E and must come out as 0, not 2.
int
teken_wcwidth(teken_char_t c)
{
	if (teken_interval_find(teken_zerowidth,
	    sizeof teken_zerowidth / sizeof teken_zerowidth[0], c))
		return (0);
	if (c == 0x303F)
		return (1);
	if (teken_interval_find(teken_wide,
	    sizeof teken_wide / sizeof teken_wide[0], c))
		return (2);
	return (1);
}

/* Callbacks: the required ones are checked, and nothing more is reported
 * once the emulator is broken. */

static void
teken_funcs_cursor(teken_t *t)
{
	if (teken_broken(t))
		return;
	// The callback is checked when it is first needed, not in teken_init, so a user that leaves
	// one out learns of it through t_broken at the first operation that wants it.
	if (t->t_funcs->tf_cursor == nullptr)
		return (teken_break(t, "tf_cursor missing"));
	t->t_funcs->tf_cursor(t->t_softc, &t->t_cursor);
}

static void
teken_funcs_putchar(teken_t *t, const teken_pos_t *p, teken_char_t c,
    const teken_attr_t *a)
{
	if (teken_broken(t))
		return;
	// The position is checked before the callback runs, so a handler may index its own screen
	// buffer with it directly. Rows and columns count from 0, so 79 is the last column of an
	// 80-column window.
	if (p->tp_row >= t->t_winsize.tp_row ||
	    p->tp_col >= t->t_winsize.tp_col)
		return (teken_break(t, "putchar outside the window"));
	if (t->t_funcs->tf_putchar == nullptr)
		return (teken_break(t, "tf_putchar missing"));
	t->t_funcs->tf_putchar(t->t_softc, p, c, a);
}

static void
teken_funcs_fill(teken_t *t, const teken_rect_t *r, teken_char_t c,
    const teken_attr_t *a)
{
	if (teken_broken(t))
		return;
	// Rectangles are half-open: the end row and column are the first ones outside, and may
	// therefore equal the window size. A full 24x80 fill runs from 0,0 to 24,80.
	if (r->tr_end.tp_row > t->t_winsize.tp_row ||
	    r->tr_end.tp_col > t->t_winsize.tp_col ||
	    r->tr_begin.tp_row > r->tr_end.tp_row ||
	    r->tr_begin.tp_col > r->tr_end.tp_col)
		return (teken_break(t, "fill outside the window"));
	if (t->t_funcs->tf_fill == nullptr)
		return (teken_break(t, "tf_fill missing"));
	t->t_funcs->tf_fill(t->t_softc, r, c, a);
}

static void
teken_funcs_copy(teken_t *t, const teken_rect_t *r, const teken_pos_t *p)
{
	if (teken_broken(t))
		return;
	// Both the source and the same-sized area at p must lie in the window. Scrolling 24 rows up by
	// one passes rows [1, 24) with p at row 0, so the two areas overlap, and the handler must copy
	// as memmove does, not row by row in a fixed direction.
	if (r->tr_end.tp_row > t->t_winsize.tp_row ||
	    r->tr_end.tp_col > t->t_winsize.tp_col ||
	    r->tr_begin.tp_row > r->tr_end.tp_row ||
	    r->tr_begin.tp_col > r->tr_end.tp_col ||
	    p->tp_row + (r->tr_end.tp_row - r->tr_begin.tp_row) >
	    t->t_winsize.tp_row ||
	    p->tp_col + (r->tr_end.tp_col - r->tr_begin.tp_col) >
	    t->t_winsize.tp_col)
		return (teken_break(t, "copy outside the window"));
	if (t->t_funcs->tf_copy == nullptr)
		return (teken_break(t, "tf_copy missing"));
	t->t_funcs->tf_copy(t->t_softc, r, p);
}

static void
teken_funcs_param(teken_t *t, int cmd, unsigned int value)
{
	if (teken_broken(t))
		return;
	if (t->t_funcs->tf_param == nullptr)
		return (teken_break(t, "tf_param missing"));
	t->t_funcs->tf_param(t->t_softc, cmd, value);
}

// The handler must use or copy the bytes before it returns: teken_respond_report passes a buffer
// on its own stack.
static void
teken_funcs_respond(teken_t *t, const void *buf, size_t len)
{
	if (teken_broken(t))
		return;
	if (t->t_funcs->tf_respond == nullptr)
		return (teken_break(t, "tf_respond missing"));
	t->t_funcs->tf_respond(t->t_softc, buf, len);
}

// Blanks whole rows [from, to) with the current attributes, so an erased area takes on the
// background colour in force and not the default one.
static void
teken_fill_rows(teken_t *t, unsigned from, unsigned to)
{
	teken_rect_t r;

	// An empty range is normal here and not an error: erasing below a cursor on the last of 24
	// rows asks for [24, 24). Returning early spares the callers the test.
	if (from >= to)
		return;
	r.tr_begin.tp_row = (teken_unit_t)from;
	r.tr_begin.tp_col = 0;
	r.tr_end.tp_row = (teken_unit_t)to;
	r.tr_end.tp_col = t->t_winsize.tp_col;
	teken_funcs_fill(t, &r, ' ', &t->t_curattr);
}

// Blanks columns [from, to) of one row, again with the current attributes. An empty range does
// nothing.
static void
teken_fill_cols(teken_t *t, unsigned row, unsigned from, unsigned to)
{
	teken_rect_t r;

	if (from >= to)
		return;
	r.tr_begin.tp_row = (teken_unit_t)row;
	r.tr_begin.tp_col = (teken_unit_t)from;
	r.tr_end.tp_row = (teken_unit_t)(row + 1);
	r.tr_end.tp_col = (teken_unit_t)to;
	teken_funcs_fill(t, &r, ' ', &t->t_curattr);
}

// Moves rows [from, to) so that the first lands on row dst.
static void
teken_copy_rows(teken_t *t, unsigned from, unsigned to, unsigned dst)
{
	teken_rect_t r;
	teken_pos_t p;

	if (from >= to)
		return;
	r.tr_begin.tp_row = (teken_unit_t)from;
	r.tr_begin.tp_col = 0;
	r.tr_end.tp_row = (teken_unit_t)to;
	r.tr_end.tp_col = t->t_winsize.tp_col;
	p.tp_row = (teken_unit_t)dst;
	p.tp_col = 0;
	teken_funcs_copy(t, &r, &p);
}

// Moves columns [from, to) of row so that the first lands on column dst.
static void
teken_copy_cols(teken_t *t, unsigned row, unsigned from, unsigned to,
    unsigned dst)
{
	teken_rect_t r;
	teken_pos_t p;

	if (from >= to)
		return;
	r.tr_begin.tp_row = (teken_unit_t)row;
	r.tr_begin.tp_col = (teken_unit_t)from;
	r.tr_end.tp_row = (teken_unit_t)(row + 1);
	r.tr_end.tp_col = (teken_unit_t)to;
	p.tp_row = (teken_unit_t)row;
	p.tp_col = (teken_unit_t)dst;
	teken_funcs_copy(t, &r, &p);
}

// The first parameter where 0 or none means 1.
static unsigned
teken_n(const teken_t *t)
{
	// t_nums is not cleared between sequences, so t_nums[0] means something only once t_curnum
	// says that a parameter was given.
	if (t->t_curnum < 1 || t->t_nums[0] == 0)
		return (1);
	return (t->t_nums[0]);
}

// The parameter at index i, or 0 when the sequence had fewer. Without the test against t_curnum a
// value left by an earlier sequence would be read. Callers use this instead of teken_n where 0 has
// a meaning of its own, as in the erase modes.
static unsigned
teken_p(const teken_t *t, unsigned i)
{
	return (i < t->t_curnum ? t->t_nums[i] : 0);
}

/* Screen operations --------------------------------------------------*/

static void
teken_moved(teken_t *t)
{
	// An explicit move cancels the wrap left pending by a character in the last column. If the
	// flag stayed set and the cursor were still in that column, the next character would go to the
	// next row.
	t->t_stateflags &= ~TS_WRAPPED;
	teken_funcs_cursor(t);
}

// Scrolls the scroll region up (positive) or down (negative).
static void
teken_subr_do_scroll(teken_t *t, int amount)
{
	unsigned b = t->t_scrollreg.ts_begin, e = t->t_scrollreg.ts_end;
	unsigned n;

	if (amount == 0)
		return;
	// The negation is done in unsigned arithmetic, where it is defined for every int, including
	// the lowest one.
	n = amount > 0 ? (unsigned)amount : 0U - (unsigned)amount;
	// With nothing left to keep, the region is just blanked. This also guarantees n < e - b below,
	// so that e - n cannot fall below the region's first row.
	if (n >= e - b) {
		teken_fill_rows(t, b, e);
		return;
	}
	// The copy must come before the fill, or the blank rows would overwrite lines still to be
	// moved. For a region [0, 24) and amount 1, rows [1, 24) move to row 0 and row 23 is blanked.
	if (amount > 0) {
		teken_copy_rows(t, b + n, e, b);
		teken_fill_rows(t, e - n, e);
	} else {
		teken_copy_rows(t, b, e - n, b + n);
		teken_fill_rows(t, b, b + n);
	}
}

// Resets the state alone and reports nothing; teken_subr_full_reset adds the screen. The regions
// are taken from t_winsize, so the size must be stored before the call, as teken_set_winsize does.
static void
teken_subr_do_reset(teken_t *t)
{
	t->t_curattr = t->t_saved_curattr = t->t_defattr;
	t->t_cursor.tp_row = t->t_cursor.tp_col = 0;
	t->t_saved_cursor = t->t_cursor;
	t->t_scrollreg.ts_begin = 0;
	t->t_scrollreg.ts_end = t->t_winsize.tp_row;
	t->t_originreg = t->t_scrollreg;
	// The first-digit flag belongs to the parser, which a reset leaves
	// alone: cleared after a resize, the next sequence's first digit
	// would be added to a stale parameter.
	t->t_stateflags &= TS_8BIT | TS_CONS25 | TS_FIRSTDIGIT;
	t->t_stateflags |= TS_AUTOWRAP;
	t->t_scs[0] = t->t_scs[1] = &teken_scs_us_ascii;
	t->t_curscs = 0;
	t->t_saved_curscs = &teken_scs_us_ascii;
	memset(t->t_tabstops, 0, sizeof t->t_tabstops);
	// Stops go to columns 8, 16, 24 and so on, one bit per column. With 32-bit words, column 40 is
	// bit 8 of word 1. Column 0 gets none, and teken_subr_tab_backward ends there anyway.
	for (unsigned c = 8; c < T_NUMCOL; c += 8)
		t->t_tabstops[c / (sizeof(unsigned) * 8)] |=
		    1U << (c % (sizeof(unsigned) * 8));
}

// The reset has to come first: the fill uses t_curattr, which must already be the default, and the
// cursor reported at the end must be the one moved home.
static void
teken_subr_full_reset(teken_t *t)
{
	teken_subr_do_reset(t);
	teken_fill_rows(t, 0, t->t_winsize.tp_row);
	teken_funcs_param(t, TP_SHOWCURSOR, 1);
	teken_funcs_cursor(t);
}

static bool
teken_tab_isset(const teken_t *t, unsigned col)
{
	// The bitmap covers T_NUMCOL columns. Beyond it the stops are fixed at multiples of 8 and can
	// be neither set nor cleared, which is why teken_tab_set ignores such columns.
	if (col >= T_NUMCOL)
		return ((col & 7) == 0);
	return ((t->t_tabstops[col / (sizeof(unsigned) * 8)] >>
	    (col % (sizeof(unsigned) * 8))) & 1);
}

static void
teken_tab_set(teken_t *t, unsigned col, bool on)
{
	unsigned bit;

	if (col >= T_NUMCOL)
		return;
	bit = 1U << (col % (sizeof(unsigned) * 8));
	if (on)
		t->t_tabstops[col / (sizeof(unsigned) * 8)] |= bit;
	else
		t->t_tabstops[col / (sizeof(unsigned) * 8)] &= ~bit;
}

// Steps right until n stops have been met or the last column is reached. From column 3 with the
// default stops, n = 1 ends at 8 and n = 2 at 16. A large n costs no more than one pass over the
// row.
static void
teken_subr_tab_forward(teken_t *t, unsigned n)
{
	unsigned last = t->t_winsize.tp_col - 1u;

	while (n > 0 && t->t_cursor.tp_col < last) {
		t->t_cursor.tp_col++;
		if (teken_tab_isset(t, t->t_cursor.tp_col))
			n--;
	}
	teken_moved(t);
}

static void
teken_subr_tab_backward(teken_t *t, unsigned n)
{
	while (n > 0 && t->t_cursor.tp_col > 0) {
		t->t_cursor.tp_col--;
		if (teken_tab_isset(t, t->t_cursor.tp_col))
			n--;
	}
	teken_moved(t);
}

// Moves down without touching the column. The region scrolls when the cursor is on its last row; a
// cursor below the region moves on to the window's last row and stays there, with no scrolling.
static void
teken_subr_newline(teken_t *t)
{
	if (t->t_cursor.tp_row == t->t_scrollreg.ts_end - 1)
		teken_subr_do_scroll(t, 1);
	else if (t->t_cursor.tp_row + 1 < t->t_winsize.tp_row)
		t->t_cursor.tp_row++;
	teken_moved(t);
}

// The mirror of teken_subr_newline: on the region's first row the region scrolls down, elsewhere
// the cursor goes up until row 0.
static void
teken_subr_reverse_index(teken_t *t)
{
	if (t->t_cursor.tp_row == t->t_scrollreg.ts_begin)
		teken_subr_do_scroll(t, -1);
	else if (t->t_cursor.tp_row > 0)
		t->t_cursor.tp_row--;
	teken_moved(t);
}

static void
teken_subr_backspace(teken_t *t)
{
	// In cons25 mode a backspace in column 0 goes to the end of the row above, but not past the
	// top of the origin region, where teken_sound would reject the cursor. Otherwise it stops at
	// column 0.
	if (t->t_stateflags & TS_CONS25) {
		if (t->t_cursor.tp_col == 0) {
			if (t->t_cursor.tp_row == t->t_originreg.ts_begin)
				return;
			t->t_cursor.tp_row--;
			t->t_cursor.tp_col = t->t_winsize.tp_col - 1;
		} else {
			t->t_cursor.tp_col--;
		}
	} else {
		if (t->t_cursor.tp_col == 0)
			return;
		t->t_cursor.tp_col--;
	}
	teken_moved(t);
}

static void
teken_subr_save_cursor(teken_t *t)
{
	t->t_saved_cursor = t->t_cursor;
	t->t_saved_curattr = t->t_curattr;
	// What is saved is the character set in the active slot, not which slot is active.
	// teken_subr_restore_cursor puts it into the slot active at that time.
	t->t_saved_curscs = t->t_scs[t->t_curscs];
}

static void
teken_subr_restore_cursor(teken_t *t)
{
	t->t_cursor = t->t_saved_cursor;
	t->t_curattr = t->t_saved_curattr;
	t->t_scs[t->t_curscs] = t->t_saved_curscs;
	// The origin region may have changed since the save. A saved row outside it would fail
	// teken_sound, so origin mode is given up and the region becomes the whole window.
	if (t->t_cursor.tp_row < t->t_originreg.ts_begin ||
	    t->t_cursor.tp_row >= t->t_originreg.ts_end) {
		t->t_originreg.ts_begin = 0;
		t->t_originreg.ts_end = t->t_winsize.tp_row;
		t->t_stateflags &= ~TS_ORIGIN;
	}
	teken_moved(t);
}

// Fills the window with 'E' in the default attributes, whatever is current. The regions are
// widened first, so that the home position lies within the origin region.
static void
teken_subr_alignment_test(teken_t *t)
{
	teken_rect_t r;

	t->t_scrollreg.ts_begin = 0;
	t->t_scrollreg.ts_end = t->t_winsize.tp_row;
	t->t_originreg = t->t_scrollreg;
	t->t_stateflags &= ~(TS_ORIGIN | TS_WRAPPED);
	t->t_cursor.tp_row = t->t_cursor.tp_col = 0;
	r.tr_begin.tp_row = r.tr_begin.tp_col = 0;
	r.tr_end = t->t_winsize;
	teken_funcs_fill(t, &r, 'E', &t->t_defattr);
	teken_funcs_cursor(t);
}

static void
teken_subr_do_putchar(teken_t *t, const teken_pos_t *tp, teken_char_t c,
    int width)
{
	teken_attr_t a;
	teken_pos_t p2;

	// Remembered for the repeat sequence (CSI b). The return to the initial state clears it again,
	// so a repeat works when it directly follows a printed character, with no other sequence
	// between.
	t->t_last = c;
	// In insert mode the rest of the row first makes room. At column 10 of 80 with width 1,
	// columns [10, 79) move to 11 and the last cell drops out. When the character reaches the
	// right edge there is nothing to move.
	if ((t->t_stateflags & TS_INSERT) &&
	    tp->tp_col + (unsigned)width < t->t_winsize.tp_col)
		teken_copy_cols(t, tp->tp_row, tp->tp_col,
		    t->t_winsize.tp_col - (unsigned)width,
		    tp->tp_col + (unsigned)width);
	teken_funcs_putchar(t, tp, c, &t->t_curattr);
	// The right half of a wide character is reported as a cell of its own, with the same character
	// and TF_CJK_RIGHT set. It is left out when it would lie outside the window, which happens in
	// the last column with autowrap off.
	if (width == 2 && tp->tp_col + 1u < t->t_winsize.tp_col) {
		a = t->t_curattr;
		a.ta_format |= TF_CJK_RIGHT;
		p2.tp_row = tp->tp_row;
		p2.tp_col = (teken_unit_t)(tp->tp_col + 1);
		teken_funcs_putchar(t, &p2, c, &a);
	}
}

// Writes a translated character of the given width and moves the cursor.
static void
teken_print(teken_t *t, teken_char_t c, int width)
{
	teken_pos_t tp;

	// cons25 wraps as soon as the last column is filled, so the cursor is already on the next row
	// and no wrap is left pending.
	if (t->t_stateflags & TS_CONS25) {
		teken_subr_do_putchar(t, &t->t_cursor, c, width);
		t->t_cursor.tp_col = (teken_unit_t)(t->t_cursor.tp_col +
		    width);
		if (t->t_cursor.tp_col >= t->t_winsize.tp_col) {
			t->t_cursor.tp_col = 0;
			if (t->t_cursor.tp_row == t->t_scrollreg.ts_end - 1)
				teken_subr_do_scroll(t, 1);
			else if (t->t_cursor.tp_row + 1 < t->t_winsize.tp_row)
				t->t_cursor.tp_row++;
		}
		t->t_stateflags &= ~TS_WRAPPED;
	} else if ((t->t_stateflags & TS_AUTOWRAP) &&
	    (((t->t_stateflags & TS_WRAPPED) &&
	    t->t_cursor.tp_col + 1u == t->t_winsize.tp_col) ||
	    t->t_cursor.tp_col + (unsigned)width > t->t_winsize.tp_col)) {
		// The wrap happens on the character after the one that filled the row. In 80 columns, a
		// character in column 79 leaves the cursor there with TS_WRAPPED set, and the next one
		// lands here. A wide character in column 79 comes here without the flag, since 79 + 2
		// exceeds 80.
		if (t->t_cursor.tp_row == t->t_scrollreg.ts_end - 1) {
			teken_subr_do_scroll(t, 1);
			tp.tp_row = t->t_cursor.tp_row;
		} else {
			tp.tp_row = (teken_unit_t)(t->t_cursor.tp_row + 1);
			if (tp.tp_row == t->t_winsize.tp_row) {
				// Below the scroll region on the window's
				// last row: written in place.
				teken_subr_do_putchar(t, &t->t_cursor, c,
				    width);
				teken_funcs_cursor(t);
				return;
			}
		}
		tp.tp_col = 0;
		teken_subr_do_putchar(t, &tp, c, width);
		t->t_cursor.tp_row = tp.tp_row;
		t->t_cursor.tp_col = (teken_unit_t)width;
		t->t_stateflags &= ~TS_WRAPPED;
		// A wide character fills a window of two columns.
		if (t->t_cursor.tp_col >= t->t_winsize.tp_col) {
			t->t_cursor.tp_col = t->t_winsize.tp_col - 1;
			t->t_stateflags |= TS_WRAPPED;
		}
	} else {
		teken_subr_do_putchar(t, &t->t_cursor, c, width);
		t->t_cursor.tp_col = (teken_unit_t)(t->t_cursor.tp_col +
		    width);
		// The cursor must stay inside the window, so a full row is recorded by the flag and not by
		// a column of 80. Without autowrap the flag has no effect, and later characters overwrite
		// the last column.
		if (t->t_cursor.tp_col >= t->t_winsize.tp_col) {
			t->t_stateflags |= TS_WRAPPED;
			t->t_cursor.tp_col = t->t_winsize.tp_col - 1;
		} else {
			t->t_stateflags &= ~TS_WRAPPED;
		}
	}
	teken_funcs_cursor(t);
}

// Cells a character takes, or -1 for control characters, which are not printed. In 8-bit mode a
// character is one cell wide, and cons25 prints even the control codes that reach this point.
static int
teken_width(const teken_t *t, teken_char_t c)
{
	if (t->t_stateflags & TS_8BIT) {
		if (!(t->t_stateflags & TS_CONS25) && (c <= 0x1B || c == 0x7F))
			return (-1);
		return (1);
	}
	if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
		return (-1);
	return (teken_wcwidth(c));
}

static void
teken_subr_regular_character(teken_t *t, teken_char_t c)
{
	int width;

	// Translation comes before the width, because it is the translated character that is drawn:
	// 'q' in the line-drawing set becomes 0x2500 and is measured as that.
	c = t->t_scs[t->t_curscs](t, c);
	width = teken_width(t, c);
	// Zero-width characters are dropped along with control characters: a combining mark neither
	// changes the cell before it nor becomes the character to repeat.
	if (width <= 0)
		return;
	teken_print(t, c, width);
}

static void
teken_subr_repeat(teken_t *t, unsigned n)
{
	// For 24x80 this is 1920. A count of 5000 then becomes 1920 + 3080 % 80 = 1960, which ends in
	// the same column.
	unsigned cells = (unsigned)t->t_winsize.tp_row * t->t_winsize.tp_col;
	int width;

	// Zero means that no character was printed since the last sequence ended, so there is nothing
	// to repeat.
	if (t->t_last == 0)
		return;
	width = teken_width(t, t->t_last);
	if (width <= 0)
		return;
	// Past a screenful the same character only scrolls through, and the
	// cursor comes back to the same column every row: bounded, the count
	// gives the screen the whole count would.
	if (n > cells)
		n = cells + (n - cells) % t->t_winsize.tp_col;
	while (n-- > 0)
		teken_print(t, t->t_last, width);
}

/* Character sets -----------------------------------------------------*/

static teken_char_t
teken_scs_us_ascii(const teken_t *, teken_char_t c)
{
	return (c);
}

static teken_char_t
teken_scs_uk_national(const teken_t *t, teken_char_t c)
{
	if (c == '#')
		return ((t->t_stateflags & TS_8BIT) ? 0x9C : 0xA3);
	return (c);
}

static teken_char_t
teken_scs_special_graphics(const teken_t *t, teken_char_t c)
{
	// The bounds match the 31 entries of both tables: 0x7E is index 30, the last. Characters
	// outside the range keep their ASCII meaning, so digits and capitals can be mixed with line
	// drawing.
	if (c < 0x60 || c > 0x7E)
		return (c);
	if (t->t_stateflags & TS_8BIT)
		return ((unsigned char)teken_boxdrawing_8bit[c - 0x60]);
	return (teken_boxdrawing_unicode[c - 0x60]);
}

// The set for the final character of a designation. For an unknown one it returns nullptr, and
// teken_designate then leaves the slot as it was, so the slots always hold a callable function.
static teken_scs_t *
teken_scs_for(teken_char_t c)
{
	switch (c) {
	case '0': case '2':
		return (&teken_scs_special_graphics);
	case '1': case 'B':
		return (&teken_scs_us_ascii);
	case 'A':
		return (&teken_scs_uk_national);
	default:
		return (nullptr);
	}
}

/* Parser -------------------------------------------------------------*/

static teken_state_t teken_state_init, teken_state_esc, teken_state_csi,
    teken_state_csi_priv, teken_state_csi_gt, teken_state_csi_eq,
    teken_state_csi_space, teken_state_hash, teken_state_g0, teken_state_g1;

static void
teken_state_switch(teken_t *t, teken_state_t *s)
{
	t->t_nextstate = s;
	// Parser data is cleared on the way back to the initial state and not on other switches. That
	// lets ESC [ = carry on into teken_state_csi_eq with its parameters, and keeps t_last alive
	// until a repeat sequence has used it.
	if (s == &teken_state_init) {
		t->t_curnum = 0;
		t->t_stateflags |= TS_FIRSTDIGIT;
		t->t_last = 0;
	}
}

// Digits and ";" of a control sequence; false for any other character,
// which ends the parameters. The eighth ";" abandons the sequence, and so
// does a ninth number begun after an intermediate character (ESC [ with
// eight parameters, then "=" and a digit): t_nums has no room for it.
static bool
teken_state_numbers(teken_t *t, teken_char_t c)
{
	if (t->t_curnum >= T_NUMSIZE && ((c >= '0' && c <= '9') || c == ';')) {
		teken_state_switch(t, &teken_state_init);
		return (true);
	}
	if (c >= '0' && c <= '9') {
		// The first digit replaces whatever an earlier sequence left in the slot, and later digits
		// extend it: "12" stores 1, then 12.
		if (t->t_stateflags & TS_FIRSTDIGIT) {
			t->t_stateflags &= ~TS_FIRSTDIGIT;
			t->t_nums[t->t_curnum] = c - '0';
		} else if (t->t_nums[t->t_curnum] < 0xFFFFFFFFU / 100) {
			// Digits are taken while the value is below 42949672, so the result is at most
			// 429496719 and cannot overflow. Further digits are swallowed, and the limited size
			// keeps later additions of rows and columns from wrapping.
			t->t_nums[t->t_curnum] =
			    t->t_nums[t->t_curnum] * 10 + (c - '0');
		}
		return (true);
	}
	if (c == ';') {
		// An empty parameter counts as 0, so ";5" gives 0 and 5 and the command applies its
		// default to the first.
		if (t->t_stateflags & TS_FIRSTDIGIT)
			t->t_nums[t->t_curnum] = 0;
		if (t->t_curnum == T_NUMSIZE - 1) {
			teken_state_switch(t, &teken_state_init);
			return (true);
		}
		t->t_curnum++;
		t->t_stateflags |= TS_FIRSTDIGIT;
		return (true);
	}
	// A character that ends the parameters closes the last one. "5;" counts as 5 and 0, but a
	// sequence with no parameters keeps t_curnum at 0, which teken_n and teken_subr_sgr tell apart
	// from a written value.
	if (t->t_stateflags & TS_FIRSTDIGIT) {
		if (t->t_curnum > 0 && t->t_curnum < T_NUMSIZE) {
			t->t_nums[t->t_curnum] = 0;
			t->t_curnum++;
		}
	} else {
		t->t_curnum++;
	}
	// Set again so that digits after an intermediate character, as in ESC [ 1 = 2, start a new
	// parameter instead of extending an old slot.
	t->t_stateflags |= TS_FIRSTDIGIT;
	return (false);
}

static void
teken_state_init(teken_t *t, teken_char_t c)
{
	if (c == 0x1B) {
		teken_state_switch(t, &teken_state_esc);
		return;
	}
	teken_subr_regular_character(t, c);
}

static void
teken_state_esc(teken_t *t, teken_char_t c)
{
	// Sequences of one character end here and return to the initial state. The cases that need
	// more input choose another state.
	teken_state_t *next = &teken_state_init;

	switch (c) {
	case '#': next = &teken_state_hash; break;
	case '(': next = &teken_state_g0; break;
	case ')': next = &teken_state_g1; break;
	case '[': next = &teken_state_csi; break;
	case '7': teken_subr_save_cursor(t); break;
	case '8': teken_subr_restore_cursor(t); break;
	case '=': teken_funcs_param(t, TP_KEYPADAPP, 1); break;
	case '>': teken_funcs_param(t, TP_KEYPADAPP, 0); break;
	case 'D': teken_subr_newline(t); break;
	case 'E':
		t->t_cursor.tp_col = 0;
		teken_subr_newline(t);
		break;
	case 'H': teken_tab_set(t, t->t_cursor.tp_col, true); break;
	case 'M': teken_subr_reverse_index(t); break;
	// Starts a string whose content is thrown away. The flag is looked at in teken_input_char,
	// ahead of the parser state, so nothing in the string is printed or executed.
	case 'P': case ']': t->t_stateflags |= TS_INSTRING; break;
	case 'c': teken_subr_full_reset(t); break;
	default: break;
	}
	teken_state_switch(t, next);
}

static void
teken_state_hash(teken_t *t, teken_char_t c)
{
	if (c == '8')
		teken_subr_alignment_test(t);
	teken_state_switch(t, &teken_state_init);
}

// ESC ( x and ESC ) x: the set x for G0 or G1.
static void
teken_designate(teken_t *t, unsigned g, teken_char_t c)
{
	teken_scs_t *s = teken_scs_for(c);

	if (s != nullptr)
		t->t_scs[g] = s;
	teken_state_switch(t, &teken_state_init);
}

static void
teken_state_g0(teken_t *t, teken_char_t c)
{
	teken_designate(t, 0, c);
}

static void
teken_state_g1(teken_t *t, teken_char_t c)
{
	teken_designate(t, 1, c);
}

static void
teken_respond_report(teken_t *t, unsigned code, const char *prefix)
{
	// The longest reply is a three-character prefix, two numbers of at most ten digits, ";" and
	// "R", 25 in all. It always fits, so the length from snprintf is the number of bytes really in
	// the buffer.
	char buf[48];
	int len;

	switch (code) {
	case 5: len = snprintf(buf, sizeof buf, "%s0n", prefix); break;
	case 6:
		// Positions count from 1, and the row from the top of the origin region. With the region
		// starting at row index 4, a cursor on row index 6 is reported as row 3, the number
		// teken_subr_cursor_position would take to get back there.
		len = snprintf(buf, sizeof buf, "%s%u;%uR", prefix,
		    t->t_cursor.tp_row - t->t_originreg.ts_begin + 1u,
		    t->t_cursor.tp_col + 1u);
		break;
	case 15: len = snprintf(buf, sizeof buf, "%s13n", prefix); break;
	case 25: len = snprintf(buf, sizeof buf, "%s20n", prefix); break;
	case 26: len = snprintf(buf, sizeof buf, "%s27;1n", prefix); break;
	default: return;
	}
	teken_funcs_respond(t, buf, (size_t)len);
}

static void
teken_subr_sgr(teken_t *t)
{
	teken_attr_t *a = &t->t_curattr;
	unsigned i, p;

	if (t->t_curnum == 0) {
		*a = t->t_defattr;
		return;
	}
	// Parameters apply from left to right, so "0;1;31" resets first and then gives bold red.
	for (i = 0; i < t->t_curnum; i++) {
		p = t->t_nums[i];
		switch (p) {
		case 0: *a = t->t_defattr; break;
		case 1: a->ta_format |= TF_BOLD; break;
		case 4: a->ta_format |= TF_UNDERLINE; break;
		case 5: a->ta_format |= TF_BLINK; break;
		case 7: a->ta_format |= TF_REVERSE; break;
		case 22: a->ta_format &= ~TF_BOLD; break;
		case 24: a->ta_format &= ~TF_UNDERLINE; break;
		case 25: a->ta_format &= ~TF_BLINK; break;
		case 27: a->ta_format &= ~TF_REVERSE; break;
		case 38: case 48:
			// "38;5;N": with fewer values left the rest is ignored.
			if (i + 2 >= t->t_curnum)
				return;
			if (t->t_nums[i + 1] == 5 && t->t_nums[i + 2] <= 255) {
				if (p == 38)
					a->ta_fgcolor =
					    (teken_color_t)t->t_nums[i + 2];
				else
					a->ta_bgcolor =
					    (teken_color_t)t->t_nums[i + 2];
			}
			// Skips the two values that belong to the colour, even when they were not usable. In
			// "38;5;196;1" the loop goes on with 1, which sets bold; without the skip, 5 would set
			// blinking.
			i += 2;
			break;
		case 39: a->ta_fgcolor = t->t_defattr.ta_fgcolor; break;
		case 49: a->ta_bgcolor = t->t_defattr.ta_bgcolor; break;
		// 30-37 and 40-47 are the basic colours, 90-97 and 100-107 their bright versions 8-15: 94
		// gives 94 - 90 + 8 = 12. Other values are ignored and the loop goes on.
		default:
			if (p >= 30 && p <= 37)
				a->ta_fgcolor = (teken_color_t)(p - 30);
			else if (p >= 40 && p <= 47)
				a->ta_bgcolor = (teken_color_t)(p - 40);
			else if (p >= 90 && p <= 97)
				a->ta_fgcolor = (teken_color_t)(p - 90 + 8);
			else if (p >= 100 && p <= 107)
				a->ta_bgcolor = (teken_color_t)(p - 100 + 8);
			break;
		}
	}
}

static void
teken_subr_scrolling_region(teken_t *t)
{
	unsigned top = teken_p(t, 0), bottom = teken_p(t, 1);

	if (top == 0)
		top = 1;
	if (bottom == 0 || bottom > t->t_winsize.tp_row)
		bottom = t->t_winsize.tp_row;
	// The region needs at least two rows. "5;5" or a top below the bottom falls back to the whole
	// window, so ts_begin < ts_end holds, as teken_sound demands.
	if (bottom < top + 1u) {
		top = 1;
		bottom = t->t_winsize.tp_row;
	}
	// From 1-based and inclusive to 0-based and half-open: "5;20" becomes begin 4 and end 20,
	// sixteen rows.
	t->t_scrollreg.ts_begin = (teken_unit_t)(top - 1);
	t->t_scrollreg.ts_end = (teken_unit_t)bottom;
	// In origin mode the origin region has to follow the scroll region at once, and the cursor
	// goes to its top, since the old row may now lie outside.
	if (t->t_stateflags & TS_ORIGIN)
		t->t_originreg = t->t_scrollreg;
	t->t_cursor.tp_row = t->t_originreg.ts_begin;
	t->t_cursor.tp_col = 0;
	teken_moved(t);
}

static void
teken_subr_cursor_position(teken_t *t, unsigned row, unsigned col)
{
	// The row counts from 1 at the top of the origin region, and 0 means 1. With the region [4,
	// 20), row 3 becomes index 6, and row 99 is cut to 19.
	row = (row == 0 ? 1 : row) - 1 + t->t_originreg.ts_begin;
	if (row >= t->t_originreg.ts_end)
		row = t->t_originreg.ts_end - 1u;
	col = (col == 0 ? 1 : col) - 1;
	if (col >= t->t_winsize.tp_col)
		col = t->t_winsize.tp_col - 1u;
	t->t_cursor.tp_row = (teken_unit_t)row;
	t->t_cursor.tp_col = (teken_unit_t)col;
	teken_moved(t);
}

static void
teken_subr_cursor_up(teken_t *t, unsigned n)
{
	// Adding n to the limit, instead of subtracting it from the row, avoids an unsigned wrap: from
	// row 2, five up compares 2 with 5 and stops at the region's top.
	if (t->t_cursor.tp_row < t->t_scrollreg.ts_begin + n)
		t->t_cursor.tp_row = t->t_scrollreg.ts_begin;
	else
		t->t_cursor.tp_row = (teken_unit_t)(t->t_cursor.tp_row - n);
	teken_moved(t);
}

static void
teken_subr_cursor_down(teken_t *t, unsigned n)
{
	// The last row of the scroll region is the limit. Moving down this way does not scroll, unlike
	// teken_subr_newline.
	if (t->t_cursor.tp_row + n >= t->t_scrollreg.ts_end)
		t->t_cursor.tp_row = t->t_scrollreg.ts_end - 1;
	else
		t->t_cursor.tp_row = (teken_unit_t)(t->t_cursor.tp_row + n);
	teken_moved(t);
}

static void
teken_subr_erase_display(teken_t *t, unsigned mode)
{
	unsigned r = t->t_cursor.tp_row, c = t->t_cursor.tp_col;

	// The cursor's own cell is erased in both directions: mode 0 starts at column c, and mode 1
	// ends at c + 1, which is exclusive. The cursor does not move, and modes above 2 do nothing.
	if (mode == 0) {
		teken_fill_cols(t, r, c, t->t_winsize.tp_col);
		teken_fill_rows(t, r + 1, t->t_winsize.tp_row);
	} else if (mode == 1) {
		teken_fill_rows(t, 0, r);
		teken_fill_cols(t, r, 0, c + 1);
	} else if (mode == 2) {
		teken_fill_rows(t, 0, t->t_winsize.tp_row);
	}
}

static void
teken_subr_erase_line(teken_t *t, unsigned mode)
{
	unsigned r = t->t_cursor.tp_row, c = t->t_cursor.tp_col;

	if (mode == 0)
		teken_fill_cols(t, r, c, t->t_winsize.tp_col);
	else if (mode == 1)
		teken_fill_cols(t, r, 0, c + 1);
	else if (mode == 2)
		teken_fill_cols(t, r, 0, t->t_winsize.tp_col);
}

static void
teken_subr_insert_delete_lines(teken_t *t, unsigned n, bool insert)
{
	unsigned r = t->t_cursor.tp_row, e = t->t_scrollreg.ts_end;

	// Works from the cursor row to the end of the scroll region, and does nothing outside it.
	// Passing this test also makes e - r at least 1.
	if (r < t->t_scrollreg.ts_begin || r >= e)
		return;
	if (n >= e - r) {
		teken_fill_rows(t, r, e);
	} else if (insert) {
		// With r = 5, e = 24 and n = 2, rows [5, 22) move to row 7 and rows 5 and 6 are blanked.
		// The rows pushed past the region's end are lost; those below the region stay.
		teken_copy_rows(t, r, e - n, r + n);
		teken_fill_rows(t, r, r + n);
	} else {
		teken_copy_rows(t, r + n, e, r);
		teken_fill_rows(t, e - n, e);
	}
}

static void
teken_subr_insert_delete_cells(teken_t *t, unsigned n, bool insert)
{
	unsigned r = t->t_cursor.tp_row, c = t->t_cursor.tp_col;
	unsigned e = t->t_winsize.tp_col;

	// The same scheme as for lines, along one row up to the window's edge. Deleting 3 cells at
	// column 10 of 80 moves columns [13, 80) to 10 and blanks [77, 80).
	if (n >= e - c) {
		teken_fill_cols(t, r, c, e);
	} else if (insert) {
		teken_copy_cols(t, r, c, e - n, c + n);
		teken_fill_cols(t, r, c, c + n);
	} else {
		teken_copy_cols(t, r, c + n, e, c);
		teken_fill_cols(t, r, e - n, e);
	}
}

static void
teken_state_csi(teken_t *t, teken_char_t c)
{
	unsigned n, col;

	if (teken_state_numbers(t, c))
		return;
	// This must follow teken_state_numbers, which closes the last parameter when it sees the final
	// character. Before that, t_curnum does not count it yet.
	n = teken_n(t);
	switch (c) {
	// The four intermediate characters return early. Falling through to the end would switch to
	// the initial state and lose the parameters.
	case ' ': teken_state_switch(t, &teken_state_csi_space); return;
	case '=': teken_state_switch(t, &teken_state_csi_eq); return;
	case '>': teken_state_switch(t, &teken_state_csi_gt); return;
	case '?': teken_state_switch(t, &teken_state_csi_priv); return;
	case '@': teken_subr_insert_delete_cells(t, n, true); break;
	case 'A': teken_subr_cursor_up(t, n); break;
	case 'B': case 'e': teken_subr_cursor_down(t, n); break;
	case 'C': case 'a':
		col = t->t_cursor.tp_col + n;
		if (n >= t->t_winsize.tp_col || col >= t->t_winsize.tp_col)
			col = t->t_winsize.tp_col - 1u;
		t->t_cursor.tp_col = (teken_unit_t)col;
		teken_moved(t);
		break;
	case 'D':
		if (t->t_cursor.tp_col < n)
			t->t_cursor.tp_col = 0;
		else
			t->t_cursor.tp_col = (teken_unit_t)(t->t_cursor.tp_col -
			    n);
		teken_moved(t);
		break;
	case 'E':
		t->t_cursor.tp_col = 0;
		teken_subr_cursor_down(t, n);
		break;
	case 'F':
		t->t_cursor.tp_col = 0;
		teken_subr_cursor_up(t, n);
		break;
	case 'G': case '`':
		// teken_n gives at least 1, so this cannot wrap below zero.
		col = n - 1;
		if (col >= t->t_winsize.tp_col)
			col = t->t_winsize.tp_col - 1u;
		t->t_cursor.tp_col = (teken_unit_t)col;
		teken_moved(t);
		break;
	case 'H': case 'f':
		teken_subr_cursor_position(t, teken_p(t, 0), teken_p(t, 1));
		break;
	case 'I': teken_subr_tab_forward(t, n); break;
	case 'J': teken_subr_erase_display(t, teken_p(t, 0)); break;
	case 'K': teken_subr_erase_line(t, teken_p(t, 0)); break;
	case 'L': teken_subr_insert_delete_lines(t, n, true); break;
	case 'M': teken_subr_insert_delete_lines(t, n, false); break;
	case 'P': teken_subr_insert_delete_cells(t, n, false); break;
	case 'S':
		// The count is cut to fit an int, so that the case below can negate it.
		teken_subr_do_scroll(t, n > 0x7fff ? 0x7fff : (int)n);
		break;
	case 'T':
		teken_subr_do_scroll(t, -(n > 0x7fff ? 0x7fff : (int)n));
		break;
	case 'X':
		col = t->t_cursor.tp_col;
		// Erases n cells from the cursor without moving it or shifting the rest of the row. The
		// end is cut at the window's edge.
		teken_fill_cols(t, t->t_cursor.tp_row, col,
		    n >= t->t_winsize.tp_col - col ? t->t_winsize.tp_col :
		    col + n);
		break;
	case 'Z': teken_subr_tab_backward(t, n); break;
	case 'b': teken_subr_repeat(t, n); break;
	case 'c':
		if (teken_p(t, 0) == 0)
			teken_funcs_respond(t, "\x1B[?1;2c", 7);
		break;
	case 'd':
		// The row goes through the origin-relative positioning, while the column is the present
		// one, turned into the 1-based form that the function expects.
		teken_subr_cursor_position(t, n, t->t_cursor.tp_col + 1u);
		break;
	case 'g':
		if (teken_p(t, 0) == 0)
			teken_tab_set(t, t->t_cursor.tp_col, false);
		else if (teken_p(t, 0) == 3)
			memset(t->t_tabstops, 0, sizeof t->t_tabstops);
		break;
	case 'h': case 'l':
		if (teken_p(t, 0) == 4) {
			if (c == 'h')
				t->t_stateflags |= TS_INSERT;
			else
				t->t_stateflags &= ~TS_INSERT;
		}
		break;
	case 'm': teken_subr_sgr(t); break;
	case 'n': teken_respond_report(t, teken_p(t, 0), "\x1B["); break;
	case 'r': teken_subr_scrolling_region(t); break;
	case 's': teken_subr_save_cursor(t); break;
	case 'u': teken_subr_restore_cursor(t); break;
	case 'x':
		if (teken_p(t, 0) == 0)
			t->t_curattr = t->t_defattr;
		break;
	case 'z': teken_funcs_param(t, TP_SWITCHVT, teken_p(t, 0)); break;
	default: break;
	}
	teken_state_switch(t, &teken_state_init);
}

static void
teken_state_csi_space(teken_t *t, teken_char_t c)
{
	// Skips parameters and intermediates up to the final character, so that the unsupported
	// sequence is swallowed whole and its tail is not printed.
	if (c >= 0x40)
		teken_state_switch(t, &teken_state_init);
}

static void
teken_state_csi_gt(teken_t *t, teken_char_t c)
{
	if (teken_state_numbers(t, c))
		return;
	if (c == 'c' && teken_p(t, 0) == 0)
		teken_funcs_respond(t, "\x1B[>0;10;0c", 10);
	teken_state_switch(t, &teken_state_init);
}

static void
teken_subr_origin(teken_t *t, bool on)
{
	// The regions have to be switched before the cursor is moved to their top: teken_sound
	// requires the cursor to lie in the origin region once the character is done.
	if (on) {
		t->t_stateflags |= TS_ORIGIN;
		t->t_originreg = t->t_scrollreg;
	} else {
		t->t_stateflags &= ~TS_ORIGIN;
		t->t_originreg.ts_begin = 0;
		t->t_originreg.ts_end = t->t_winsize.tp_row;
	}
	t->t_cursor.tp_row = t->t_originreg.ts_begin;
	t->t_cursor.tp_col = 0;
	teken_moved(t);
}

static void
teken_state_csi_priv(teken_t *t, teken_char_t c)
{
	bool on = c == 'h';

	if (teken_state_numbers(t, c))
		return;
	if (c == 'n')
		teken_respond_report(t, teken_p(t, 0), "\x1B[?");
	else if (c == 'h' || c == 'l') {
		switch (teken_p(t, 0)) {
		case 1:
			if (on)
				t->t_stateflags |= TS_CURSORKEYS;
			else
				t->t_stateflags &= ~TS_CURSORKEYS;
			break;
		case 3:
			// The column request is passed to the user first. Both setting and clearing the mode
			// then reset the state and blank the screen.
			teken_funcs_param(t, TP_132COLS, on);
			teken_subr_full_reset(t);
			break;
		case 6: teken_subr_origin(t, on); break;
		case 7:
			if (on)
				t->t_stateflags |= TS_AUTOWRAP;
			else
				t->t_stateflags &= ~TS_AUTOWRAP;
			break;
		case 8: teken_funcs_param(t, TP_AUTOREPEAT, on); break;
		case 25: teken_funcs_param(t, TP_SHOWCURSOR, on); break;
		case 1000: teken_funcs_param(t, TP_MOUSE, on); break;
		default: break;
		}
	}
	teken_state_switch(t, &teken_state_init);
}

static teken_color_t
teken_cons25_color(unsigned p)
{
	// Bit 3, the bright flag, is kept and the low three bits are reordered: 9 is 8 + 1, and 1 maps
	// to 4, so the result is 12. Higher bits are dropped.
	return ((teken_color_t)((p & 8) | teken_cons25_order[p & 7]));
}

static void
teken_state_csi_eq(teken_t *t, teken_char_t c)
{
	unsigned v;

	if (teken_state_numbers(t, c))
		return;
	switch (c) {
	case 'A': teken_funcs_param(t, TP_SETBORDER, teken_p(t, 0)); break;
	case 'B':
		v = teken_p(t, 0);
		// Two parameters are packed into one value, the first in the upper 16 bits. A single
		// parameter is passed on as it is.
		if (t->t_curnum >= 2)
			v = (v << 16) | (teken_p(t, 1) & 0xffff);
		teken_funcs_param(t, TP_SETBELLPD, v);
		break;
	case 'C':
		if (t->t_curnum > 3)
			break;
		// The number of parameters goes into the low byte and up to three values into the bytes
		// above it, so that the receiver can tell a missing value from 0. "1;2" gives 0x00020102.
		v = t->t_curnum | (teken_p(t, 0) & 0xff) << 8 |
		    (teken_p(t, 1) & 0xff) << 16 | (teken_p(t, 2) & 0xff) << 24;
		teken_funcs_param(t, TP_SETGLOBALCURSOR, v);
		break;
	case 'F':
		// Changes the default along with the current colour, so that a later attribute reset
		// returns to the new one.
		t->t_defattr.ta_fgcolor = t->t_curattr.ta_fgcolor =
		    teken_cons25_color(teken_p(t, 0));
		break;
	case 'G':
		t->t_defattr.ta_bgcolor = t->t_curattr.ta_bgcolor =
		    teken_cons25_color(teken_p(t, 0));
		break;
	case 'S':
		teken_funcs_param(t, TP_SETLOCALCURSOR, teken_p(t, 0));
		break;
	case 'T':
		if (teken_p(t, 0) == 0)
			t->t_stateflags &= ~TS_CONS25;
		else if (teken_p(t, 0) == 1)
			t->t_stateflags |= TS_CONS25;
		break;
	default: break;
	}
	teken_state_switch(t, &teken_state_init);
}

/* Input --------------------------------------------------------------*/

// Keeps the invariants the screen's user relies on; false when one broke.
static bool
teken_sound(teken_t *t)
{
	const teken_pos_t *w = &t->t_winsize;

	// Runs after each character that takes effect. The tests form one chain, so a single reason is
	// recorded, and by then teken_input stops at the next byte instead of passing bad coordinates
	// on.
	if (t->t_cursor.tp_row < t->t_originreg.ts_begin ||
	    t->t_cursor.tp_row >= t->t_originreg.ts_end ||
	    t->t_cursor.tp_row >= w->tp_row || t->t_cursor.tp_col >= w->tp_col)
		teken_break(t, "cursor outside the origin region or window");
	else if (t->t_saved_cursor.tp_row >= w->tp_row ||
	    t->t_saved_cursor.tp_col >= w->tp_col)
		teken_break(t, "saved cursor outside the window");
	else if (t->t_scrollreg.ts_end > w->tp_row ||
	    t->t_scrollreg.ts_begin >= t->t_scrollreg.ts_end)
		teken_break(t, "scroll region outside the window or empty");
	else if (!(t->t_originreg.ts_begin == t->t_scrollreg.ts_begin &&
	    t->t_originreg.ts_end == t->t_scrollreg.ts_end) &&
	    !(t->t_originreg.ts_begin == 0 &&
	    t->t_originreg.ts_end == w->tp_row))
		teken_break(t, "origin region neither scroll region nor window");
	return (!teken_broken(t));
}

static void
teken_input_char(teken_t *t, teken_char_t c)
{
	if (t->t_stateflags & TS_INSTRING) {
		if (c == 0x07) {
			t->t_stateflags &= ~TS_INSTRING;
		} else if (c == 0x1B) {
			t->t_stateflags &= ~TS_INSTRING;
			teken_state_switch(t, &teken_state_esc);
		}
		return;
	}
	// These control characters act at once, even in the middle of a sequence. The parser state is
	// not touched, so ESC [ 5, a carriage return and then A still moves up five rows.
	switch (c) {
	case 0x00: break;
	case 0x07:
		if (t->t_funcs->tf_bell != nullptr)
			t->t_funcs->tf_bell(t->t_softc);
		break;
	case 0x08: teken_subr_backspace(t); break;
	case 0x09: teken_subr_tab_forward(t, 1); break;
	case 0x0A: case 0x0B: teken_subr_newline(t); break;
	case 0x0C:
		if (t->t_stateflags & TS_CONS25) {
			teken_fill_rows(t, t->t_originreg.ts_begin,
			    t->t_originreg.ts_end);
			t->t_cursor.tp_row = t->t_originreg.ts_begin;
			t->t_cursor.tp_col = 0;
			teken_moved(t);
		} else {
			teken_subr_newline(t);
		}
		break;
	case 0x0D:
		t->t_cursor.tp_col = 0;
		teken_moved(t);
		break;
	case 0x0E: case 0x0F:
		// In cons25 mode these two are ordinary characters for the parser; elsewhere they select
		// G1 (0x0E) or G0 (0x0F).
		if (t->t_stateflags & TS_CONS25)
			t->t_nextstate(t, c);
		else
			t->t_curscs = c == 0x0E ? 1 : 0;
		break;
	default:
		// 0x01-0x06 and everything from 0x10 on.
		t->t_nextstate(t, c);
		break;
	}
	(void)teken_sound(t);
}

static void
teken_input_byte(teken_t *t, unsigned char c)
{
	if (t->t_stateflags & TS_8BIT) {
		teken_input_char(t, c);
	} else if (c < 0x80) {
		// An ASCII byte drops an unfinished UTF-8 character, so a truncated one cannot swallow the
		// text that follows.
		t->t_utf8_left = 0;
		teken_input_char(t, c);
	} else if ((c & 0xE0) == 0xC0) {
		t->t_utf8_left = 1;
		t->t_utf8_partial = c & 0x1F;
	} else if ((c & 0xF0) == 0xE0) {
		t->t_utf8_left = 2;
		t->t_utf8_partial = c & 0x0F;
	} else if ((c & 0xF8) == 0xF0) {
		t->t_utf8_left = 3;
		t->t_utf8_partial = c & 0x07;
	} else if ((c & 0xC0) == 0x80) {
		// A continuation byte with no lead byte before it is ignored.
		if (t->t_utf8_left == 0)
			return;
		// Each continuation byte adds six bits. For E2 94 80 the value goes from 0x02 to 0x94 to
		// 0x2500, and the character is handed on when no byte is left to come.
		t->t_utf8_partial = (t->t_utf8_partial << 6) | (c & 0x3F);
		if (--t->t_utf8_left == 0)
			teken_input_char(t, t->t_utf8_partial);
	}
}

void
teken_input(teken_t *t, const void *buf, size_t len)
{
	const unsigned char *c = static_cast<const unsigned char *>(buf);

	if (teken_broken(t))
		return;
	if (t->t_funcs->tf_pre_input != nullptr)
		t->t_funcs->tf_pre_input(t->t_softc);
	// The state is kept in t, so a sequence or a UTF-8 character may be split between calls. When
	// the emulator breaks midway the rest is dropped, but tf_post_input still runs to match
	// tf_pre_input.
	while (len-- > 0 && !teken_broken(t))
		teken_input_byte(t, *c++);
	if (t->t_funcs->tf_post_input != nullptr)
		t->t_funcs->tf_post_input(t->t_softc);
}

/* Set-up and access --------------------------------------------------*/

void
teken_init(teken_t *t, const teken_funcs_t *tf, void *softc)
{
	teken_pos_t tp = { 24, 80 };

	memset(t, 0, sizeof *t);
	// The pointer is kept, not the table, so the callbacks must outlive the emulator. Nothing is
	// reported during set-up, and the user has to start from a blank screen of its own.
	t->t_funcs = tf;
	t->t_softc = softc;
	t->t_nextstate = &teken_state_init;
	t->t_stateflags = 0;
	t->t_utf8_left = 0;
	t->t_defattr.ta_format = 0;
	t->t_defattr.ta_fgcolor = TC_WHITE;
	t->t_defattr.ta_bgcolor = TC_BLACK;
	teken_subr_do_reset(t);
	// Stores the size and resets again, since the regions of the first reset came from a window of
	// zero rows.
	teken_set_winsize(t, &tp);
	// Sets TS_FIRSTDIGIT, which a reset preserves but does not set.
	teken_state_switch(t, &teken_state_init);
}

const teken_pos_t *
teken_get_cursor(const teken_t *t)
{
	return (&t->t_cursor);
}

void
teken_set_cursor(teken_t *t, const teken_pos_t *p)
{
	// A position outside the window breaks the emulator for good instead of being clamped. A valid
	// one is stored without a callback, as the caller already knows it.
	if (p->tp_row >= t->t_winsize.tp_row ||
	    p->tp_col >= t->t_winsize.tp_col)
		return (teken_break(t, "cursor set outside the window"));
	t->t_cursor = *p;
}

const teken_attr_t *
teken_get_curattr(const teken_t *t)
{
	return (&t->t_curattr);
}

void
teken_set_curattr(teken_t *t, const teken_attr_t *a)
{
	t->t_curattr = *a;
}

const teken_attr_t *
teken_get_defattr(const teken_t *t)
{
	return (&t->t_defattr);
}

void
teken_set_defattr(teken_t *t, const teken_attr_t *a)
{
	t->t_defattr = t->t_curattr = t->t_saved_curattr = *a;
}

// The order table swaps 1 with 4 and 3 with 6, so it is its own inverse and serves here to turn
// our colours back into cons25 numbers. Bold in the default format counts as a bright foreground
// and adds 8.
void
teken_get_defattr_cons25(const teken_t *t, int *fg, int *bg)
{
	*fg = teken_cons25_order[teken_256to8(t->t_defattr.ta_fgcolor)];
	if (t->t_defattr.ta_format & TF_BOLD)
		*fg += 8;
	*bg = teken_cons25_order[teken_256to8(t->t_defattr.ta_bgcolor)];
}

const teken_pos_t *
teken_get_winsize(const teken_t *t)
{
	return (&t->t_winsize);
}

void
teken_set_winsize(teken_t *t, const teken_pos_t *p)
{
	t->t_winsize = *p;
	teken_subr_do_reset(t);
}

// Resizes but keeps attributes, tab stops and parser state. Both cursors are pulled inside the new
// window and the regions widened to it, which teken_sound checks at the next character. The new
// size must be at least 1x1, or the subtractions would wrap.
void
teken_set_winsize_noreset(teken_t *t, const teken_pos_t *p)
{
	t->t_winsize = *p;
	if (t->t_cursor.tp_row >= p->tp_row)
		t->t_cursor.tp_row = p->tp_row - 1;
	if (t->t_cursor.tp_col >= p->tp_col)
		t->t_cursor.tp_col = p->tp_col - 1;
	if (t->t_saved_cursor.tp_row >= p->tp_row)
		t->t_saved_cursor.tp_row = p->tp_row - 1;
	if (t->t_saved_cursor.tp_col >= p->tp_col)
		t->t_saved_cursor.tp_col = p->tp_col - 1;
	t->t_scrollreg.ts_begin = 0;
	t->t_scrollreg.ts_end = p->tp_row;
	t->t_originreg = t->t_scrollreg;
}

void
teken_set_8bit(teken_t *t)
{
	t->t_stateflags |= TS_8BIT;
}

void
teken_set_cons25(teken_t *t)
{
	t->t_stateflags |= TS_CONS25;
}

teken_color_t
teken_256to8(teken_color_t c)
{
	return (teken_256to8tab[c]);
}

teken_color_t
teken_256to16(teken_color_t c)
{
	return (teken_256to16tab[c]);
}

const char *
teken_get_sequence(const teken_t *t, unsigned k)
{
	if (k > TKEY_F12)
		return (nullptr);
	// cons25 has its own column and takes precedence over cursor-key mode. An unknown key number
	// yields nullptr, so the caller must test the result.
	if (t->t_stateflags & TS_CONS25)
		return (teken_keys[k][2]);
	if ((t->t_stateflags & TS_CURSORKEYS) && k <= TKEY_END)
		return (teken_keys[k][1]);
	return (teken_keys[k][0]);
}
