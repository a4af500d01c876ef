// Line splitter: cuts a byte stream into NUL-terminated lines for a
// callback, holding an incomplete last line until more input arrives.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "qas.h"
#include "qlu.h"

#define QLU_MAGIC	0x08286661

struct qlu {
	uint32_t	magic;
	char		*buf;
	size_t		bufl;	// usable size: one byte stays for the NUL
	size_t		bufp;	// bytes held
	int		cut;	// the last line went out cut at full buffer
	void		*priv;
	qlu_f		*func;
};

struct qlu *
QLU_New(qlu_f *func, void *priv, size_t bufsize)
{
	struct qlu *l;

	QCHECK_NN(func);
	if (bufsize == 0)
		bufsize = 8192;
	QCHECK(bufsize >= 2);
	l = (struct qlu *)calloc(1, sizeof *l);
	if (l == NULL)
		return (NULL);
	l->magic = QLU_MAGIC;
	l->buf = (char *)malloc(bufsize);
	if (l->buf == NULL) {
		free(l);
		return (NULL);
	}
	l->bufl = bufsize - 1;
	l->func = func;
	l->priv = priv;
	return (l);
}

void
QLU_Reset(struct qlu *l)
{
	QCHECK_OBJ_NN(l, QLU_MAGIC);
	l->bufp = 0;
	l->cut = 0;
}

void
QLU_Destroy(struct qlu **pl)
{
	struct qlu *l;

	QTAKE_OBJ_NN(l, pl, QLU_MAGIC);
	// The lines were a subprocess's output, quoting what it read (a
	// program's source among it): no copy is left in freed memory.
	explicit_bzero(l->buf, l->bufl + 1);
	free(l->buf);
	QFINI_OBJ(l);
	free(l);
}

static int
qlu_split(struct qlu *l)
{
	char *p, *q, *e;
	size_t n;
	int i;

	e = l->buf + l->bufp;
	*e = '\0';
	p = l->buf;
	if (l->cut && p < e) {
		l->cut = 0;
		// The terminator of a line that went out cut ends no new one,
		// so how reads happen to split the input changes nothing.
		if (*p == '\n' || *p == '\r')
			p++;
	}
	for (; *p != '\0'; p = q) {
		q = p + strcspn(p, "\n\r");
		if (*q == '\0')
			break;
		*q++ = '\0';
		i = l->func(l->priv, p, q - 1);
		if (i != 0) {
			// Keep what follows, so the held input stays sound.
			n = (size_t)(e - q);
			memmove(l->buf, q, n);
			l->bufp = n;
			return (i);
		}
	}
	// A NUL in the input ends the scan; what lies behind it is dropped.
	n = strlen(p);
	if (p != l->buf)
		memmove(l->buf, p, n);
	l->bufp = n;
	if (n < l->bufl)
		return (0);
	// A line longer than the buffer would leave no room to read into and
	// look like end of input; hand it on cut instead.
	l->buf[n] = '\0';
	l->bufp = 0;
	l->cut = 1;
	return (l->func(l->priv, l->buf, l->buf + n));
}

int
QLU_Feed(struct qlu *l, const void *ptr, size_t len)
{
	const char *p = (const char *)ptr;
	size_t n;
	int i;

	QCHECK_OBJ_NN(l, QLU_MAGIC);
	QCHECK_NN(p);
	QCHECK(len > 0);
	while (len > 0) {
		n = l->bufl - l->bufp;
		QCHECK(n > 0);
		if (n > len)
			n = len;
		memcpy(l->buf + l->bufp, p, n);
		l->bufp += n;
		p += n;
		len -= n;
		i = qlu_split(l);
		if (i != 0)
			return (i);
	}
	return (0);
}

int
QLU_Fd(struct qlu *l, int fd)
{
	ssize_t n;

	QCHECK_OBJ_NN(l, QLU_MAGIC);
	QCHECK(l->bufp < l->bufl);
	n = read(fd, l->buf + l->bufp, l->bufl - l->bufp);
	if (n < 0)
		return (-1);
	if (n == 0)
		return (-2);
	l->bufp += (size_t)n;
	return (qlu_split(l));
}

int
QLU_File(int fd, qlu_f *func, void *priv, size_t bufsize)
{
	struct qlu *l;
	int i;

	l = QLU_New(func, priv, bufsize);
	QMISSING_NN(l);
	do
		i = QLU_Fd(l, fd);
	while (i == 0);
	QLU_Destroy(&l);
	return (i);
}
