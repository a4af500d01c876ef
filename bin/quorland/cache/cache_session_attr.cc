// Session attributes: typed and string values kept at offsets into the
// session's workspace. Apart from the session code, so that readers of
// attributes (the panic reporter among them) do not pull in pools and waiters.
#include <string.h>

#include "qas.h"
#include "qsa.h"
#include "qses.h"
#include "qws.h"

/*--------------------------------------------------------------------
 * Attributes.
 */

#define SES__SA_TYPE(U, l, t, s)	#t,
// Each entry is the type exactly as SESS_ATTR spells it; ses_check_char compares this text, so a
// string attribute must be declared as plain char.
const char * const sess_attr_type[SA_LAST] = {
	SESS_ATTR(SES__SA_TYPE)
};
#undef SES__SA_TYPE

// Returns 1 with *dst at the new space, or 0 with *dst NULL and the attribute's old offset
// untouched.
static int
ses_reserve_attr(struct sess *sp, enum sess_attr a, void **dst, unsigned sz)
{
	unsigned o;

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK(a < SA_LAST);
	QCHECK_NN(dst);
	*dst = NULL;
	if (WS_ReserveSize(sp->ws, sz) == 0)
		return (0);
	o = WS_ReservationOffset(sp->ws);
	// The slot keeps the offset in 16 bits and SESS_ATTR_UNSET means empty, so an offset from that
	// value up cannot be recorded and the reservation is given back.
	if (o >= SESS_ATTR_UNSET) {
		WS_Release(sp->ws, 0);
		return (0);
	}
	*dst = WS_Reservation(sp->ws);
	// From here the attribute reads as set although its bytes are not yet written; the caller must
	// fill them through *dst.
	sp->sattr[a] = (uint16_t)o;
	WS_Release(sp->ws, sz);
	return (1);
}

// Overwrites space reserved earlier and never reserves any; the session can be const because only
// workspace bytes change, not the offset.
static int
ses_set_attr(const struct sess *sp, enum sess_attr a, const void *src,
    unsigned sz)
{
	void *dst;

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_NN(src);
	QCHECK(a < SA_LAST);
	if (sp->sattr[a] == SESS_ATTR_UNSET)
		return (-1);
	dst = WS_AtOffset(sp->ws, sp->sattr[a], sz);
	memcpy(dst, src, sz);
	return (0);
}

// Hands out a pointer into the session's workspace, not a copy.
static int
ses_get_attr(const struct sess *sp, enum sess_attr a, void **dst, unsigned sz)
{
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_NN(dst);
	QCHECK(a < SA_LAST);
	if (sp->sattr[a] == SESS_ATTR_UNSET) {
		*dst = NULL;
		return (-1);
	}
	*dst = WS_AtOffset(sp->ws, sp->sattr[a], sz);
	return (0);
}

// The size check stays in the generated body so that the attributes
// without a fixed size fail with "0 > 0".
#define SES__SA_DEF(U, l, t, s)						\
int									\
SES_Reserve_##l(struct sess *sp, t **dst, unsigned *sz)		\
{									\
	void *p;							\
	QCHECK(s > 0);							\
	QCHECK_NN(sz);							\
	if (!ses_reserve_attr(sp, SA_##U, &p, (unsigned)(s))) {		\
		*sz = 0;						\
		return (0);						\
	}								\
	*dst = (t *)p;							\
	*sz = (unsigned)(s);						\
	return (1);							\
}									\
int									\
SES_Set_##l(const struct sess *sp, const t *src)			\
{									\
	QCHECK(s > 0);							\
	return (ses_set_attr(sp, SA_##U, src, (unsigned)(s)));		\
}									\
int									\
SES_Get_##l(const struct sess *sp, t **dst)				\
{									\
	void *p;							\
	int r;								\
	QCHECK(s > 0);							\
	QCHECK_NN(dst);							\
	r = ses_get_attr(sp, SA_##U, &p, (unsigned)(s));		\
	*dst = (t *)p;							\
	return (r);							\
}
// In the generated functions Reserve returns 1 for success and 0 for failure, while Set and Get
// return 0 for success and -1 for an unset attribute.
SESS_ATTR(SES__SA_DEF)
#undef SES__SA_DEF

static void
ses_check_char(enum sess_attr a)
{
	QCHECK(a < SA_LAST);
	if (strcmp(sess_attr_type[a], "char"))
		QWRONG("wrong sess_attr: not char");
}

int
SES_Set_String_Attr(struct sess *sp, enum sess_attr a, const char *src)
{
	void *p;
	size_t l;

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_NN(src);
	ses_check_char(a);
	// The NUL is stored too, so "abc" takes 4 bytes.
	l = strlen(src) + 1;
	if (l > SESS_ATTR_UNSET)
		return (0);
	if (!ses_reserve_attr(sp, a, &p, (unsigned)l))
		return (0);
	memcpy(p, src, l);
	return (1);
}

const char *
SES_Get_String_Attr(const struct sess *sp, enum sess_attr a)
{

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	ses_check_char(a);
	if (sp->sattr[a] == SESS_ATTR_UNSET)
		return (NULL);
	// The length is not kept, so one byte is asked for and the stored NUL ends the string.
	return ((const char *)WS_AtOffset(sp->ws, sp->sattr[a], 1));
}

