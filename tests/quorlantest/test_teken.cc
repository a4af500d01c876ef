// The terminal emulator: byte sequences against the screen, cursor and
// answers they must give, and the tables it keeps as data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "teken.h"

namespace {

// A screen of cells the emulator draws on, as the process actor's is.
struct screen {
	// An untouched cell is a blank in foreground 7 on background 0 with no format bits, the same
	// values the Attributes rows expect once a sequence has put the attributes back to their
	// defaults.
	struct cell {
		teken_char_t	c = ' ';
		teken_attr_t	a = { 0, 7, 0 };
	};
	// Row first, then column. Only the constructor sizes it, so a test that enlarges the
	// emulator's window later must not draw outside the first size: at() in the callbacks would
	// throw.
	std::vector<std::vector<cell>> rows;
	// Answers to one input are joined without separators, so a single string checks their number
	// and order as well as their bytes.
	std::string answer;
	std::vector<std::pair<int, unsigned>> params;
	// teken_init() is handed this screen's address for the callbacks, so a screen must stay where
	// it was built; the emulator in a copy would still draw on the first one.
	teken_t t;

	static screen *of(void *p) { return (static_cast<screen *>(p)); }

	static void putchar(void *p, const teken_pos_t *pos, teken_char_t c,
	    const teken_attr_t *a) {
		// at() checks both coordinates, so a position beyond the screen ends the test with an
		// exception instead of writing over other memory.
		cell &x = of(p)->rows.at(pos->tp_row).at(pos->tp_col);
		x.c = c;
		x.a = *a;
	}
	static void fill(void *p, const teken_rect_t *r, teken_char_t c,
	    const teken_attr_t *a) {
		teken_pos_t pos;
		// The end row and column are exclusive: a rectangle whose begin equals its end in either
		// direction draws nothing.
		for (pos.tp_row = r->tr_begin.tp_row;
		    pos.tp_row < r->tr_end.tp_row; pos.tp_row++)
			for (pos.tp_col = r->tr_begin.tp_col;
			    pos.tp_col < r->tr_end.tp_col; pos.tp_col++)
				putchar(p, &pos, c, a);
	}
	static void copy(void *p, const teken_rect_t *r,
	    const teken_pos_t *to) {
		// Source and target may overlap, as when a line is shifted right by one, so cells are read
		// from a snapshot. Copying in place from left to right would spread the first cell: "abc"
		// would become "aaaa" instead of "aabc".
		auto old = of(p)->rows;
		for (int y = r->tr_begin.tp_row; y < r->tr_end.tp_row; y++)
			for (int x = r->tr_begin.tp_col; x < r->tr_end.tp_col;
			    x++)
				of(p)->rows.at(to->tp_row + y -
				    r->tr_begin.tp_row).at(to->tp_col + x -
				    r->tr_begin.tp_col) = old[y][x];
	}
	// Nothing is recorded here; the tests ask teken_get_cursor() for the position instead.
	static void cursor(void *, const teken_pos_t *) {}
	static void param(void *p, int cmd, unsigned v) {
		of(p)->params.emplace_back(cmd, v);
	}
	// The length is explicit, since the bytes need not end in a NUL.
	static void respond(void *p, const void *b, size_t l) {
		of(p)->answer.append(static_cast<const char *>(b), l);
	}

	screen(int lin = 24, int col = 80) {
		// The entries are positional and must follow the order of teken_funcs_t. The table is
		// static because the emulator calls through it on later input, long after the constructor
		// has returned.
		static const teken_funcs_t funcs = { nullptr, cursor, putchar,
		    fill, copy, nullptr, nullptr, param, respond };
		teken_pos_t ws = { (teken_unit_t)lin, (teken_unit_t)col };
		rows.assign(lin, std::vector<cell>(col));
		teken_init(&t, &funcs, this);
		// Replaces whatever size teken_init() chose, so that the emulator's window agrees with the
		// cells allocated above.
		teken_set_winsize(&t, &ws);
	}

	void input(const std::string &s) { teken_input(&t, s.data(), s.size()); }

	// The shifts bind tighter than the ors. For 0x4E00 the three-byte branch gives 0xE0 | 4, 0x80
	// | 0x38 and 0x80, that is E4 B8 80, the bytes the wide character rows feed in.
	static void utf8(std::string &o, teken_char_t c) {
		if (c < 0x80) {
			o += (char)c;
		} else if (c < 0x800) {
			o += (char)(0xC0 | c >> 6);
			o += (char)(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			o += (char)(0xE0 | c >> 12);
			o += (char)(0x80 | ((c >> 6) & 0x3F));
			o += (char)(0x80 | (c & 0x3F));
		} else {
			o += (char)(0xF0 | c >> 18);
			o += (char)(0x80 | ((c >> 12) & 0x3F));
			o += (char)(0x80 | ((c >> 6) & 0x3F));
			o += (char)(0x80 | (c & 0x3F));
		}
	}

	// Rows as UTF-8 text without trailing blanks, the right halves of
	// wide characters left out, trailing empty rows dropped.
	std::string text() const {
		std::string all;
		for (const auto &r : rows) {
			std::string line;
			for (const auto &x : r)
				if (!(x.a.ta_format & TF_CJK_RIGHT))
					utf8(line, x.c);
			// On a blank row find_last_not_of() returns npos, and npos + 1 wraps to 0, so the
			// whole row is erased.
			line.erase(line.find_last_not_of(' ') + 1);
			all += line + "\n";
		}
		// Stops at one newline, so the last row with text keeps its own; blank rows between texts
		// stay, which is how the tables express vertical position.
		while (all.size() >= 2 && all.substr(all.size() - 2) == "\n\n")
			all.pop_back();
		// A wholly blank screen has shrunk to a single newline by now; making it empty lets the
		// tables write "" for it.
		if (all == "\n")
			all.clear();
		return (all);
	}
};

// The screen text with s on 0-based row n and blank rows above it. The sequences count from 1, so
// "\x1b[6;11H" followed by X is expected as row_of(5, ...) with ten blanks before the X.
std::string
row_of(int n, const std::string &s)
{
	return (std::string((size_t)n, '\n') + s + "\n");
}

// A count of zero or less gives an empty string.
std::string
rep(int n, const std::string &s)
{
	std::string o;

	while (n-- > 0)
		o += s;
	return (o);
}

TEST(Teken, SequencesTable)
{
	// Adjacent literals such as "\x80" "A" are split on purpose: a hex escape takes as many hex
	// digits as follow it, so the joined form would be read as one larger number. Escapes before a
	// letter outside A to F need no split.
	static const struct {
		const char	*what;
		std::string	in;
		// In the bounded repeat row, the count 42949672 and the first 'a' make 42949673
		// characters, 73 more than a multiple of 80. That is why 23 full rows are followed by one
		// of 73 cells, with the cursor in column 73.
		std::string	screen;
		// Positions here count from 0, while the reports in answer count from 1: the cursor at 2,
		// 6 is reported as 3;7.
		int		row, col;	/* cursor, 0-based */
		std::string	answer;
		// After the last column is written the cursor stays on column 79 and only this flag tells
		// that the next character goes to the next row. Column 79 alone would not distinguish the
		// two states.
		bool		wrapped;
	} cases[] = {
		{ "plain text", "hello", "hello\n", 0, 5, "", false },
		{ "80 characters leave wrap pending", std::string(80, 'a'),
		    std::string(80, 'a') + "\n", 0, 79, "", true },
		{ "the 81st goes to the next row", std::string(80, 'a') + "b",
		    std::string(80, 'a') + "\nb\n", 1, 1, "", false },
		{ "CR LF", "ab\r\ncd", "ab\ncd\n", 1, 2, "", false },
		{ "CUP", "\x1b[6;11HX", row_of(5, std::string(10, ' ') + "X"),
		    5, 11, "", false },
		{ "empty parameters are (1,1)", "\x1b[5;5H\x1b[;HZ", "Z\n", 0,
		    1, "", false },
		{ "nine parameters abandoned at the eighth ;",
		    "\x1b[1;2;3;4;5;6;7;8;9H", "9H\n", 0, 2, "", false },
		{ "eight parameters, an intermediate and an unknown final",
		    "\xe9;\x1b[;;;;;;;=(", ";\n", 0, 1, "", false },
		{ "DSR cursor report", "\x1b[3;7H\x1b[6n", "", 2, 6,
		    "\x1b[3;7R", false },
		{ "DSR in origin mode counts from the region",
		    "\x1b[5;10r\x1b[?6h\x1b[2;3H\x1b[6nX",
		    row_of(5, "  X"), 5, 3, "\x1b[2;3R", false },
		{ "origin mode keeps the cursor in the region",
		    "\x1b[5;10r\x1b[?6h\x1b[20;1HX", row_of(9, "X"), 9, 1, "",
		    false },
		{ "private DSR", "\x1b[?6n", "", 0, 0, "\x1b[?1;1R", false },
		{ "DSR status", "\x1b[5n\x1b[15n\x1b[25n\x1b[26n\x1b[99n", "",
		    0, 0, "\x1b[0n\x1b[13n\x1b[20n\x1b[27;1n", false },
		{ "DA", "\x1b[c\x1b[0c\x1b[1c", "", 0, 0,
		    "\x1b[?1;2c\x1b[?1;2c", false },
		{ "secondary DA", "\x1b[>c\x1b[>1c", "", 0, 0,
		    "\x1b[>0;10;0c", false },
		{ "line drawing", "\x1b(0qx\x1b(Bq", "\u2500\u2502q\n", 0, 3,
		    "", false },
		{ "UK set", "\x1b(A#", "\u00a3\n", 0, 1, "", false },
		{ "G1 by SO, G0 by SI", "\x1b)0\x0eq\x0fq", "\u2500q\n", 0, 2,
		    "", false },
		{ "combining character after a blank is dropped",
		    " \xcc\x81x", " x\n", 0, 2, "", false },
		{ "wide character", "\xe4\xb8\x80x", "\u4e00x\n", 0, 3, "",
		    false },
		{ "wide character at the last column wraps",
		    "\x1b[1;80H\xe4\xb8\x80", row_of(1, "\u4e00"), 1, 2, "",
		    false },
		{ "wide character at the last column without auto-wrap",
		    "\x1b[?7l\x1b[1;80H\xe4\xb8\x80",
		    std::string(79, ' ') + "\u4e00\n", 0, 79, "", true },
		{ "tab stops every 8", "\tX", "        X\n", 0, 9, "", false },
		{ "tab stop set after clearing all",
		    "\x1b[3g\x1b[1;5H\x1bH\r\tX\tY",
		    "    X" + std::string(74, ' ') + "Y\n", 0, 79, "", true },
		{ "one tab stop cleared", "\x1b[1;9H\x1b[g\r\tX",
		    std::string(16, ' ') + "X\n", 0, 17, "", false },
		{ "back tab", "\x1b[1;20H\x1b[ZX", std::string(16, ' ') + "X\n",
		    0, 17, "", false },
		{ "UTF-8: stray continuation byte ignored", "\x80" "A", "A\n",
		    0, 1, "", false },
		{ "UTF-8: cut sequence dropped by ASCII", "\xc3" "A", "A\n", 0,
		    1, "", false },
		{ "UTF-8: bytes F8-FF ignored", "\xf8\xff" "B", "B\n", 0, 1, "",
		    false },
		{ "UTF-8: two bytes", "\xc3\xa9", "\u00e9\n", 0, 1, "", false },
		{ "UTF-8: four bytes", "\xf0\x9f\x98\x80", "\U0001F600\n", 0,
		    1, "", false },
		{ "C1 characters dropped", "\xc2\x85x", "x\n", 0, 1, "",
		    false },
		{ "string sequence ignored up to BEL", "\x1b]0;title\x07X",
		    "X\n", 0, 1, "", false },
		{ "string sequence ended by ESC", "\x1bPq#0\x1b\\X", "X\n", 0,
		    1, "", false },
		{ "insert mode", "abc\x1b[4h\x1b[1;1HX", "Xabc\n", 0, 1, "",
		    false },
		{ "delete cells", "abcdef\x1b[1;2H\x1b[2P", "adef\n", 0, 1, "",
		    false },
		{ "insert cells", "abc\x1b[1;2H\x1b[2@", "a  bc\n", 0, 1, "",
		    false },
		{ "erase to end of line", "abcdef\x1b[1;3H\x1b[K", "ab\n", 0,
		    2, "", false },
		{ "erase to start of line", "abcdef\x1b[1;3H\x1b[1K", "   def\n",
		    0, 2, "", false },
		{ "erase characters", "abcdef\x1b[1;2H\x1b[2X", "a  def\n", 0,
		    1, "", false },
		{ "erase display", "ab\r\ncd\x1b[2J", "", 1, 2, "", false },
		{ "line feed on the last row scrolls", "A\x1b[24;1H\nB",
		    row_of(23, "B"), 23, 1, "", false },
		{ "scroll region scrolls alone",
		    "T\x1b[2;3r\x1b[2;1Ha\r\nb\r\nc", "T\nb\nc\n", 2, 1, "", false },
		{ "reverse index at the top scrolls down", "A\x1b[1;1H\x1bMB",
		    "B\nA\n", 0, 1, "", false },
		{ "insert and delete lines", "a\r\nb\r\nc\x1b[2;1H\x1b[L",
		    "a\n\nb\nc\n", 1, 0, "", false },
		{ "delete lines", "a\r\nb\r\nc\x1b[1;1H\x1b[M", "b\nc\n", 0, 0,
		    "", false },
		{ "save and restore", "\x1b[5;5H\x1b" "7\x1b[1;1H\x1b" "8X",
		    row_of(4, "    X"), 4, 5, "", false },
		{ "repeat the last character", "a\x1b[3b", "aaaa\n", 0, 4, "",
		    false },
		// The count stops taking digits at 42949672; bounded, it
		// leaves the screen the whole count would (rows cycle).
		{ "repeat bounded", "a\x1b[4294967295b",
		    rep(23, std::string(80, 'a') + "\n") + std::string(73, 'a') +
		    "\n", 23, 73, "", false },
		{ "cursor moves clamp", "\x1b[99C\x1b[99BX\x1b[99A\x1b[99DY",
		    "Y\n" + std::string(22, '\n') + std::string(79, ' ') + "X\n",
		    0, 1, "", false },
		{ "column and row absolute", "\x1b[5G\x1b[3dX",
		    row_of(2, "    X"), 2, 5, "", false },
		{ "alignment pattern", "\x1b#8",
		    rep(24, std::string(80, 'E') + "\n"), 0, 0, "", false },
		{ "full reset clears", "abc\x1b" "c", "", 0, 0, "", false },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A new screen for each row, so modes, tab stops and scroll regions set by one row cannot
		// reach the next.
		screen s;
		s.input(c.in);
		EXPECT_EQ(s.text(), c.screen);
		EXPECT_EQ(teken_get_cursor(&s.t)->tp_row, c.row);
		EXPECT_EQ(teken_get_cursor(&s.t)->tp_col, c.col);
		EXPECT_EQ(s.answer, c.answer);
		EXPECT_EQ((s.t.t_stateflags & TS_WRAPPED) != 0, c.wrapped);
		// A broken emulator ignores the rest of its input, so a row could match the expected
		// screen by having stopped early; this rules that out.
		EXPECT_EQ(s.t.t_broken, nullptr);
	}
}

// The attributes are read from the cell that the 'A' was drawn into, so the test covers what the
// drawing callback receives and not merely the emulator's own state.
TEST(Teken, Attributes)
{
	// 38;5;n and 48;5;n pick a palette entry for foreground and background. Codes from 90 and 100
	// add 8 to the basic colour: 91 gives 9 and 102 gives 10. An entry of 300 lies outside the
	// palette and changes nothing.
	static const struct {
		const char	*in;
		teken_format_t	format;
		teken_color_t	fg, bg;
	} cases[] = {
		{ "\x1b[38;5;196;48;5;21mA", 0, 196, 21 },
		{ "\x1b[1;4;5;7mA", TF_BOLD | TF_UNDERLINE | TF_BLINK |
		    TF_REVERSE, 7, 0 },
		{ "\x1b[1;4m\x1b[22;24mA", 0, 7, 0 },
		{ "\x1b[31;42mA", 0, 1, 2 },
		{ "\x1b[91;102mA", 0, 9, 10 },
		{ "\x1b[31;42m\x1b[39;49mA", 0, 7, 0 },
		{ "\x1b[31m\x1b[mA", 0, 7, 0 },
		// Too few values after 38 leave the rest alone.
		{ "\x1b[31;38;5mA", 0, 1, 0 },
		{ "\x1b[38;2;1;2mA", 0, 7, 0 },
		{ "\x1b[38;5;300mA", 0, 7, 0 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		screen s;
		s.input(c.in);
		const auto &a = s.rows[0][0].a;
		// Finding the 'A' in the first cell shows that the sequence before it was consumed whole,
		// with none of its bytes printed.
		EXPECT_EQ(s.rows[0][0].c, (teken_char_t)'A');
		EXPECT_EQ(a.ta_format, c.format);
		EXPECT_EQ(a.ta_fgcolor, c.fg);
		EXPECT_EQ(a.ta_bgcolor, c.bg);
	}

	// The right half of a wide character carries its own bit.
	screen s;
	// Both halves hold the same character, and only the format bit tells them apart. text()
	// depends on that bit to print a wide character once.
	s.input("\xe4\xb8\x80");
	EXPECT_EQ(s.rows[0][0].a.ta_format, 0);
	EXPECT_EQ(s.rows[0][1].a.ta_format, TF_CJK_RIGHT);
	EXPECT_EQ(s.rows[0][1].c, (teken_char_t)0x4E00);
}

TEST(Teken, Params)
{
	// Several arguments are packed into one number. For "=1;2B" the first goes to the upper half,
	// giving 0x10002, while a lone 7 is passed as it is. For "=1;2;3C" the arguments take one byte
	// each above a low byte of 3, giving 0x03020103.
	static const struct {
		const char	*in;
		// An empty list means that the sequence must report nothing at all.
		std::vector<std::pair<int, unsigned>> want;
	} cases[] = {
		{ "\x1b=\x1b>", { { TP_KEYPADAPP, 1 }, { TP_KEYPADAPP, 0 } } },
		{ "\x1b[?25l\x1b[?25h", { { TP_SHOWCURSOR, 0 },
		    { TP_SHOWCURSOR, 1 } } },
		{ "\x1b[?8h\x1b[?1000h", { { TP_AUTOREPEAT, 1 },
		    { TP_MOUSE, 1 } } },
		{ "\x1b[?3h", { { TP_132COLS, 1 }, { TP_SHOWCURSOR, 1 } } },
		{ "\x1b[3z", { { TP_SWITCHVT, 3 } } },
		{ "\x1b[=5A", { { TP_SETBORDER, 5 } } },
		{ "\x1b[=1;2B", { { TP_SETBELLPD, (1u << 16) | 2 } } },
		{ "\x1b[=7B", { { TP_SETBELLPD, 7 } } },
		{ "\x1b[=1;2;3C", { { TP_SETGLOBALCURSOR,
		    3 | 1 << 8 | 2 << 16 | 3u << 24 } } },
		{ "\x1b[=4S", { { TP_SETLOCALCURSOR, 4 } } },
		// Eight parameters fill the record: a ninth begun after an
		// intermediate abandons the sequence, as the eighth ";" does.
		{ "\x1b[7;;;;;;;=5A", {} },
		{ "\x1b[7;;;;;;;=A", { { TP_SETBORDER, 7 } } },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		screen s;
		s.input(c.in);
		// Comparing whole vectors also catches a call too many or in the wrong order, such as the
		// cursor being shown before the switch to 132 columns.
		EXPECT_EQ(s.params, c.want);
	}
}

TEST(Teken, Keys)
{
	// The mode string is fed to the emulator before the key is looked up. "?1h" changes the
	// introducer of the cursor keys from "[" to "O" but leaves Insert alone; "=1T" selects another
	// set of sequences and "=0T" goes back.
	static const struct {
		const char	*mode;
		unsigned	key;
		const char	*want;
	} cases[] = {
		{ "", TKEY_UP, "\x1b[A" },
		{ "", TKEY_HOME, "\x1b[H" },
		{ "", TKEY_DELETE, "\x1b[3~" },
		{ "", TKEY_PAGE_DOWN, "\x1b[6~" },
		{ "", TKEY_F1, "\x1bOP" },
		{ "", TKEY_F5, "\x1b[15~" },
		{ "", TKEY_F12, "\x1b[24~" },
		{ "\x1b[?1h", TKEY_UP, "\x1bOA" },
		{ "\x1b[?1h", TKEY_END, "\x1bOF" },
		{ "\x1b[?1h", TKEY_INSERT, "\x1b[2~" },
		{ "\x1b[=1T", TKEY_DELETE, "\x7f" },
		{ "\x1b[=1T", TKEY_INSERT, "\x1b[L" },
		{ "\x1b[=1T", TKEY_F1, "\x1b[M" },
		{ "\x1b[=1T", TKEY_F12, "\x1b[X" },
		{ "\x1b[=1T\x1b[=0T", TKEY_DELETE, "\x1b[3~" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		screen s;
		s.input(c.mode);
		EXPECT_STREQ(teken_get_sequence(&s.t, c.key), c.want);
	}
	screen s;
	// A key number past the last function key must give null, not read beyond the key tables.
	EXPECT_EQ(teken_get_sequence(&s.t, TKEY_F12 + 1), nullptr);
}

TEST(Teken, ColourTables)
{
	// Entries 16 to 231 form a cube, 16 + 36r + 6g + b with levels 0 to 5. So 196 is full red,
	// which becomes 1 of 8 colours and the bright 9 of 16, while 23, with g and b at 1, becomes 6
	// in both. The entries from 232 up are greys.
	static const struct {
		unsigned	c;
		teken_color_t	to8, to16;
	} cases[] = {
		{ 0, 0, 0 }, { 7, 7, 7 }, { 9, 1, 9 }, { 15, 7, 15 },
		{ 16, 0, 0 }, { 17, 4, 4 }, { 21, 4, 12 }, { 22, 2, 2 },
		{ 23, 6, 6 }, { 24, 6, 6 }, { 196, 1, 9 }, { 231, 7, 15 },
		{ 232, 0, 0 }, { 243, 0, 8 }, { 244, 7, 7 }, { 249, 7, 7 },
		{ 250, 7, 15 }, { 255, 7, 15 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.c);
		EXPECT_EQ(teken_256to8((teken_color_t)c.c), c.to8);
		EXPECT_EQ(teken_256to16((teken_color_t)c.c), c.to16);
	}
	// Below 232 the two tables must agree once the bright bit is masked off: 21 gives 12 and 4,
	// and 12 & 7 is 4. The greys are not held to this rule here; the rows above state their
	// values.
	for (unsigned c = 0; c < 256; c++)
		EXPECT_EQ(teken_256to16((teken_color_t)c) & 7,
		    c < 232 ? teken_256to8((teken_color_t)c) :
		    teken_256to16((teken_color_t)c) & 7);
}

TEST(Teken, Widths)
{
	// Many rows sit on either side of a range's edge, where an off-by-one would show: 0x36F is
	// combining and 0x370 is not, 0x303E is wide and 0x303F is not.
	static const struct {
		teken_char_t	c;
		int		w;
	} cases[] = {
		{ 'a', 1 }, { 0x300, 0 }, { 0x36F, 0 }, { 0x370, 1 },
		{ 0x1160, 0 }, { 0x11FF, 0 }, { 0x1100, 2 }, { 0x200B, 0 },
		{ 0x2329, 2 }, { 0x303E, 2 }, { 0x303F, 1 }, { 0x3040, 2 },
		{ 0x4E00, 2 }, { 0xAC00, 2 }, { 0xD7A4, 1 }, { 0xFEFF, 0 },
		{ 0xFF01, 2 }, { 0xFF61, 1 }, { 0x1D167, 0 }, { 0x20000, 2 },
		{ 0x3FFFD, 2 }, { 0xE0001, 0 }, { 0xE0100, 0 }, { 0xE01EF, 0 },
		{ 0xE01F0, 1 },
	};

	for (const auto &c : cases)
		EXPECT_EQ(teken_wcwidth(c.c), c.w) << std::hex << c.c;
}

TEST(Teken, Cons25)
{
	// The leading "\x1b[=1T" turns the mode on, so the text starts at "ab". After the form feed, x
	// is at 0, 0 and y at 1, 0. The first backspace reaches column 0, the second goes to 0, 79,
	// where z is drawn.
	screen s;

	// Form feed clears the region and homes; backspace at column 0
	// goes to the end of the row above.
	s.input("\x1b[=1Tab\r\ncd\x0c" "x\r\ny\x08\x08z");
	// Built by appending: gcc 12 at -O3 misreads the inlined
	// "literal" + std::string as an overlapping copy (-Wrestrict).
	std::string want("x");
	// Columns 1 to 78 between the x in column 0 and the z in column 79.
	want.append(78, ' ');
	want += "z\ny\n";
	EXPECT_EQ(s.text(), want);
	// In this mode a character in the last column moves the cursor on at once, so it stands at the
	// start of row 1 instead of waiting on column 79.
	EXPECT_EQ(teken_get_cursor(&s.t)->tp_row, 1);
	EXPECT_EQ(teken_get_cursor(&s.t)->tp_col, 0);

	screen f;
	int fg, bg;
	// These colour numbers have red and blue swapped against the emulator's own: 1 is stored as 4,
	// and 9 as the same colour with the bright bit, 8 | 4.
	f.input("\x1b[=1F\x1b[=9G");
	EXPECT_EQ(teken_get_defattr(&f.t)->ta_fgcolor, 4);
	EXPECT_EQ(teken_get_defattr(&f.t)->ta_bgcolor, 8 | 4);
	teken_get_defattr_cons25(&f.t, &fg, &bg);
	EXPECT_EQ(fg, 1);
	// The background was set to 9 but is read back as 1, without its bright bit.
	EXPECT_EQ(bg, 1);
}

// A broken state is recorded, never acted on: the rest of the input is
// ignored so that its user can report it outside its own locks.
TEST(Teken, BrokenStopsInput)
{
	screen s;
	// Row 30 does not exist on the default screen of 24 rows, so setting the cursor there is what
	// breaks the emulator.
	teken_pos_t far = { 30, 0 };

	s.input("a");
	teken_set_cursor(&s.t, &far);
	ASSERT_NE(s.t.t_broken, nullptr);
	s.input("bcd");
	EXPECT_EQ(s.text(), "a\n");

	// With no callbacks at all, the x already fails for want of tf_putchar. The report request
	// after it would need a callback too, so the message also shows that input stopped at the
	// first failure.
	static const teken_funcs_t none = {};
	teken_t t;
	teken_init(&t, &none, nullptr);
	teken_input(&t, "x\x1b[6n", 5);
	EXPECT_STREQ(t.t_broken, "tf_putchar missing");
}

TEST(Teken, WindowSize)
{
	screen s(5, 10);
	teken_pos_t small = { 3, 4 };

	// Saves the cursor at 4, 9, the last cell of the 5 by 10 window.
	s.input("\x1b[5;10H\x1b" "7");
	// Shrinking without a reset has to pull the cursor in to 2, 3, the last cell of the new 3 by 4
	// window.
	teken_set_winsize_noreset(&s.t, &small);
	EXPECT_EQ(teken_get_cursor(&s.t)->tp_row, 2);
	EXPECT_EQ(teken_get_cursor(&s.t)->tp_col, 3);
	// The saved position still dates from the larger window. Restoring it unclamped would put the
	// cursor outside the smaller one and break the emulator.
	s.input("\x1b" "8");
	EXPECT_EQ(s.t.t_broken, nullptr);
	EXPECT_EQ(teken_get_cursor(&s.t)->tp_row, 2);
}

// A resize resets the terminal, not the parser: the sequence after it
// starts its parameters afresh.
TEST(Teken, SequenceAfterResize)
{
	screen s;
	// The cells stay at 24 by 80, so this test only moves the cursor and draws nothing.
	teken_pos_t ws = { 30, 100 };

	s.input("\x1b[24;1H");
	teken_set_winsize(&s.t, &ws);
	// Were parameters kept from the sequence before the resize, 3 and 4 would not be taken as the
	// first two and the cursor would land elsewhere than 2, 3.
	s.input("\x1b[3;4H");
	EXPECT_EQ(teken_get_cursor(&s.t)->tp_row, 2);
	EXPECT_EQ(teken_get_cursor(&s.t)->tp_col, 3);
}

// A wide character wrapped into a window of two columns fills the row: the
// cursor stays on its last column, wrap pending.
TEST(Teken, WideCharacterFillsNarrowWindow)
{
	screen s(5, 2);

	// "ab" fills row 0 and leaves a wrap pending; the wide character then takes columns 0 and 1 of
	// row 1. The column after it would be 2, outside the window, so the cursor has to stay on 1.
	s.input("ab\xe4\xb8\x80");
	EXPECT_EQ(s.text(), "ab\n\u4e00\n");
	EXPECT_EQ(s.t.t_broken, nullptr);
	EXPECT_EQ(teken_get_cursor(&s.t)->tp_row, 1);
	EXPECT_EQ(teken_get_cursor(&s.t)->tp_col, 1);
	EXPECT_NE(s.t.t_stateflags & TS_WRAPPED, 0u);
}

} // namespace
