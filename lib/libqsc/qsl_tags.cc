// Tag names of the shared log by tag number, expanded from the tag table so the
// manager's `qsl_mask` words and the log writer agree on every number.
#include <array>

#include "qsl_tags.h"

static constexpr std::array<const char *, 256>
make_names(void)
{
	std::array<const char *, 256> a{};
#define QSL_TAG_NAME(n, v, f, m)	a[v] = #n;
	QSL_TAGS(QSL_TAG_NAME)
#undef QSL_TAG_NAME
	return (a);
}

static constexpr std::array<const char *, 256> names = make_names();

#define QSL_TAG_REF(i)	names[i]
#define QSL_TAG_R4(i)	QSL_TAG_REF(i), QSL_TAG_REF(i + 1), QSL_TAG_REF(i + 2), QSL_TAG_REF(i + 3)
#define QSL_TAG_R16(i)	QSL_TAG_R4(i), QSL_TAG_R4(i + 4), QSL_TAG_R4(i + 8), QSL_TAG_R4(i + 12)
#define QSL_TAG_R64(i)	QSL_TAG_R16(i), QSL_TAG_R16(i + 16), QSL_TAG_R16(i + 32), QSL_TAG_R16(i + 48)

extern "C" const char * const QSL_tag_names[256] = {
	QSL_TAG_R64(0), QSL_TAG_R64(64), QSL_TAG_R64(128), QSL_TAG_R64(192)
};

// The table must be dense and ordered: readers index it by number.
static constexpr bool
check_rows(void)
{
	unsigned prev = 0;
#define QSL_TAG_CHK(n, v, f, m)	if (v != prev + 1) return (false); prev = v;
	QSL_TAGS(QSL_TAG_CHK)
#undef QSL_TAG_CHK
	return (prev == 93);
}
static_assert(check_rows(), "log tags must be numbered 1..93 in order");
