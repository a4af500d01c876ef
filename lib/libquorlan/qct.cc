// Character classes: the class and case-folding tables, built at compile
// time from the class definitions so the two cannot drift apart.
#include <cstdint>
#include <cstring>

#include "qas.h"
#include "qct.h"

// Sorts the 256 byte values into classes and folds ASCII upper case to lower while compiling, so a
// lookup at run time is a plain array read. The QCT_256 macro expands cls() and lower() once per
// index to fill the two constant tables. The name check at the end tests its bytes against the
// same class bits.
static constexpr bool
in(const char *set, unsigned c)
{
	for (; *set != '\0'; set++)
		if ((unsigned char)*set == c)
			return (true);
	return (false);
}

// The tests are independent and their bits add up, so a byte can be in several classes: 'A' gets
// ALPHA, HEX, XMLSTART, B64 and UPPER.
static constexpr uint16_t
cls(unsigned c)
{
	uint16_t m = 0;
	bool upper = c >= 'A' && c <= 'Z';
	bool lower = c >= 'a' && c <= 'z';
	bool digit = c >= '0' && c <= '9';

	if (c == '\t' || c == ' ')
		m |= QCT_CLS_BLANK;
	if (c == '\n' || c == '\r')
		m |= QCT_CLS_CRLF;
	if (c < 0x20 || c == 0x7f)
		m |= QCT_CLS_CTL;
	if (upper || lower)
		m |= QCT_CLS_ALPHA;
	if (c != 0 && in("()<>@,;:\\\"/[]?={}", c))
		m |= QCT_CLS_SEP;
	if (digit)
		m |= QCT_CLS_DIGIT;
	if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
		m |= QCT_CLS_HEX;
	// Latin-1 letters start XML names; the multiplication and division
	// signs (0xd7, 0xf7) do not.
	if (c == ':' || c == '_' || upper || lower ||
	    (c >= 0xc0 && c <= 0xff && c != 0xd7 && c != 0xf7))
		m |= QCT_CLS_XMLSTART;
	if (c == '-' || c == '.' || digit || c == 0xb7)
		m |= QCT_CLS_XMLNAME;
	if (c != 0 && in("!#$%&'*+-.^_`|~", c))
		m |= QCT_CLS_TPUNCT;
	if (c == '-' || c == '_')
		m |= QCT_CLS_IDPUNCT;
	if (upper || lower || digit || c == '+' || c == '/' || c == '=')
		m |= QCT_CLS_B64;
	if (c == 0x0b)
		m |= QCT_CLS_VT;
	if (upper)
		m |= QCT_CLS_UPPER;
	if (lower)
		m |= QCT_CLS_LOWER;
	return (m);
}

static constexpr uint8_t
lower(unsigned c)
{
	return ((uint8_t)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
}

#define QCT_4(f, n)	f(n), f(n + 1), f(n + 2), f(n + 3)
#define QCT_16(f, n)	QCT_4(f, n), QCT_4(f, n + 4), QCT_4(f, n + 8), QCT_4(f, n + 12)
#define QCT_64(f, n)	QCT_16(f, n), QCT_16(f, n + 16), QCT_16(f, n + 32), QCT_16(f, n + 48)
#define QCT_256(f)	QCT_64(f, 0), QCT_64(f, 64), QCT_64(f, 128), QCT_64(f, 192)

extern "C" {
constinit const uint16_t qct_typtab[256] = { QCT_256(cls) };
constinit const uint8_t qct_lowertab[256] = { QCT_256(lower) };
}

// Pins the combined masks, so renumbering a class bit in the header stops the build here.
static_assert(QCT_CLS_LWS == 0x0003 && QCT_CLS_TOKEN == 0x0228 &&
    QCT_CLS_IDENT == 0x0428);

// Returns the first offending byte, or NULL if the name is valid; "9a" returns b, since a letter
// must come first. An empty name trips the QCHECK rather than being reported.
const char *
QCT_invalid_name(const char *b, const char *e)
{
	QCHECK_NN(b);
	if (e == NULL)
		e = b + strlen(b);
	QCHECK(b < e);
	if (!qct_is(*b, QCT_CLS_ALPHA))
		return (b);
	for (b++; b < e; b++)
		if (!qct_is(*b, QCT_CLS_IDENT))
			return (b);
	return (NULL);
}
