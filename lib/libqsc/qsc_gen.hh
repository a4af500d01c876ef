// Counter-set generator: from one set's X-macro table, the compact JSON
// description and the set's New/Destroy functions. Include it once per .cc
// after defining QSC_TBL as the table's file name; a module's own set too.

#ifndef QSC_GEN_HH
#define QSC_GEN_HH

#include <array>
#include <cstdarg>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "qas.h"
#include "qsc.h"

struct qsc_gen_field {
	const char	*name, *type, *level, *format, *group, *oneliner, *docs;
};

struct qsc_gen_set {
	const char	*set, *NAME, *oneliner;
	unsigned	order;
	const char	*docs;
};

// One writer for both passes: with no buffer it only counts.
struct qsc_gen_out {
	char	*buf;
	size_t	len;

	constexpr void c(char ch) { if (buf != nullptr) buf[len] = ch; len++; }
	constexpr void s(const char *p) { while (*p != '\0') c(*p++); }
	constexpr void u(unsigned long v) {
		char t[24] = {};
		int n = 0;
		do { t[n++] = (char)('0' + v % 10); v /= 10; } while (v != 0);
		while (n > 0) c(t[--n]);
	}
	// Readers take the texts as they are: nothing that needs escaping.
	constexpr void q(const char *p) {
		c('"');
		for (; *p != '\0'; p++) {
			if (*p == '"' || *p == '\\' || (unsigned char)*p < 0x20)
				throw "counter texts hold no quote, backslash or control";
			c(*p);
		}
		c('"');
	}
	constexpr void kv(const char *k, const char *v) { q(k); c(':'); q(v); }
};

template <size_t N>
constexpr void
qsc_gen_emit(qsc_gen_out &o, const qsc_gen_set &st, const qsc_gen_field (&f)[N])
{
	o.c('{');
	o.kv("version", "1"); o.c(',');
	o.kv("name", st.set); o.c(',');
	o.kv("oneliner", st.oneliner); o.c(',');
	o.q("order"); o.c(':'); o.u(st.order); o.c(',');
	o.kv("docs", st.docs); o.c(',');
	o.q("elements"); o.c(':'); o.u(N); o.c(',');
	o.q("elem"); o.s(":{");
	for (size_t i = 0; i < N; i++) {
		if (i > 0)
			o.c(',');
		o.q(f[i].name); o.s(":{");
		o.kv("type", f[i].type); o.c(',');
		o.kv("ctype", "uint64_t"); o.c(',');
		o.kv("level", f[i].level); o.c(',');
		o.kv("oneliner", f[i].oneliner); o.c(',');
		if (std::string_view(f[i].group) != "none") {
			o.kv("group", f[i].group); o.c(',');
		}
		o.kv("format", f[i].format); o.c(',');
		o.q("index"); o.c(':'); o.u(8 * i); o.c(',');
		o.kv("name", f[i].name); o.c(',');
		o.kv("docs", f[i].docs);
		o.c('}');
	}
	o.s("}}");
}

template <size_t N>
constexpr size_t
qsc_gen_len(const qsc_gen_set &st, const qsc_gen_field (&f)[N])
{
	qsc_gen_out o{nullptr, 0};
	qsc_gen_emit(o, st, f);
	return (o.len);
}

template <size_t L, size_t N>
constexpr std::array<char, L + 1>
qsc_gen_json(const qsc_gen_set &st, const qsc_gen_field (&f)[N])
{
	std::array<char, L + 1> a{};
	qsc_gen_out o{a.data(), 0};
	qsc_gen_emit(o, st, f);
	a[L] = '\0';
	return (a);
}

#define QSC_GEN__FIELD(n, t, l, f, g, o, d)	{ #n, #t, #l, #f, #g, o, d },
#define QSC_GEN__SETDESC(s, S, o, ord, d)	{ #s, #S, o, ord, d }
#define QSC_GEN__NOSET(s, S, o, ord, d)
#define QSC_GEN__NOFIELD(n, t, l, f, g, o, d)

#define QSC_GEN__FUNCS(set, NAME, o, ord, d)				\
struct QSC_##set *							\
QSC_##set##_New(struct qsmw_cluster *qc, struct qsc_seg **psg,		\
    const char *fmt, ...)						\
{									\
	va_list ap;							\
	void *p;							\
									\
	static_assert(sizeof(struct QSC_##set) ==			\
	    8 * std::size(qsc_gen_fields), "block and table disagree");	\
	va_start(ap, fmt);						\
	p = QRT_QSC_Alloc(qc, psg, qsc_gen_NAME,			\
	    sizeof(struct QSC_##set), qsc_gen_jtext.data(),		\
	    qsc_gen_jtext.size(), fmt, ap);				\
	va_end(ap);							\
	return ((struct QSC_##set *)p);					\
}									\
									\
void									\
QSC_##set##_Destroy(struct qsc_seg **psg)				\
{									\
	struct qsc_seg *sg;						\
									\
	QCHECK_NN(psg);							\
	sg = *psg;							\
	*psg = NULL;							\
	QRT_QSC_Destroy(qsc_gen_NAME, sg);				\
}

#endif /* QSC_GEN_HH */

#ifndef QSC_TBL
#  error "define QSC_TBL as the set's table before including qsc_gen.hh"
#endif

namespace {

constexpr qsc_gen_field qsc_gen_fields[] = {
#define QSC_SET QSC_GEN__NOSET
#define QSC_F QSC_GEN__FIELD
#include QSC_TBL
#undef QSC_F
#undef QSC_SET
};

constexpr qsc_gen_set qsc_gen_setdesc =
#define QSC_SET QSC_GEN__SETDESC
#define QSC_F QSC_GEN__NOFIELD
#include QSC_TBL
#undef QSC_F
#undef QSC_SET
;

constexpr size_t qsc_gen_jlen = qsc_gen_len(qsc_gen_setdesc, qsc_gen_fields);

// The description lives once in the program image: manager and worker share
// its address after the fork, and that address is the doc_id readers match.
constexpr std::array<char, qsc_gen_jlen + 1> qsc_gen_jtext =
    qsc_gen_json<qsc_gen_jlen>(qsc_gen_setdesc, qsc_gen_fields);

// Destroy checks the NAME by pointer, so there is exactly one of it.
constexpr std::array<char, std::string_view(qsc_gen_setdesc.NAME).size() + 1>
    qsc_gen_NAME_a = [] {
	std::array<char, std::string_view(qsc_gen_setdesc.NAME).size() + 1> a{};
	for (size_t i = 0; qsc_gen_setdesc.NAME[i] != '\0'; i++)
		a[i] = qsc_gen_setdesc.NAME[i];
	return (a);
}();
constexpr const char *qsc_gen_NAME = qsc_gen_NAME_a.data();

}

#define QSC_SET QSC_GEN__FUNCS
#define QSC_F QSC_GEN__NOFIELD
#include QSC_TBL
#undef QSC_F
#undef QSC_SET
