/* ACLs as the runtime searches them: overlapping entries are split into
 * pairwise disjoint rows, each with the result and log text of the most
 * specific entry covering it, sorted by family and address bytes. */
#include <sys/socket.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "qas.h"
#include "qcc_emit.h"

namespace {

// Builds one binary trie per address family, one level per address bit, and hangs each entry at
// the node its mask length leads to. walk then descends with the nearest entry met so far, and
// add_row emits a row for each leaf or absent branch that an entry covers. The walker's addr is
// the shared path: its first depth bits name the current node.
struct node {
	std::unique_ptr<node>		child[2];
	const struct qcc_acl_entry	*entry = nullptr;
};

struct walker {
	unsigned				family;
	unsigned				bits;
	std::vector<struct qcc_acl_row>		*rows;
	unsigned char				addr[16];
};

int
bit_of(const unsigned char *a, unsigned n)
{
	return ((a[n / 8] >> (7 - n % 8)) & 1);
}

void
set_bit(unsigned char *a, unsigned n, int v)
{
	unsigned char m = (unsigned char)(0x80 >> (n % 8));

	if (v)
		a[n / 8] |= m;
	else
		a[n / 8] &= (unsigned char)~m;
}

void
add_row(struct walker &w, unsigned len, const struct qcc_acl_entry *e)
{
	struct qcc_acl_row r;
	unsigned whole = len / 8, rest = len % 8;

	// The bytes past the prefix must stay zero, because the final sort compares all 16 address
	// bytes.
	memset(&r, 0, sizeof r);
	r.entry = e;
	r.b[0] = e->neg ? 0 : 1;
	r.b[1] = (unsigned char)whole;
	// For a length of 20, whole is 2, rest is 4 and the mask of the partial byte is 0xf0.
	r.b[2] = rest ? (unsigned char)(0xff << (8 - rest)) : 0;
	r.b[3] = w.family == AF_INET ? 2 : 10;
	memcpy(r.b + 4, w.addr, whole);
	if (rest)
		r.b[4 + whole] = w.addr[whole] & r.b[2];
	w.rows->push_back(r);
}

void
walk(struct walker &w, const node *n, unsigned depth,
    const struct qcc_acl_entry *cur)
{
	if (n->entry != nullptr)
		cur = n->entry;
	if (n->child[0] == nullptr && n->child[1] == nullptr) {
		if (cur != nullptr)
			add_row(w, depth, cur);
		return;
	}
	QCHECK(depth < w.bits);
	for (int b = 0; b < 2; b++) {
		set_bit(w.addr, depth, b);
		if (n->child[b] != nullptr)
			walk(w, n->child[b].get(), depth + 1, cur);
		else if (cur != nullptr)
			add_row(w, depth + 1, cur);
	}
	set_bit(w.addr, depth, 0);
}

} // namespace

void
qcc_AclRows(const struct qcc_acl_entry *entries,
    std::vector<struct qcc_acl_row> &rows)
{
	static const unsigned fams[2] = { AF_INET, AF_INET6 };

	rows.clear();
	for (unsigned f : fams) {
		node root;
		struct walker w;
		unsigned any = 0;

		w.family = f;
		w.bits = f == AF_INET ? 32 : 128;
		w.rows = &rows;
		memset(w.addr, 0, sizeof w.addr);
		for (const struct qcc_acl_entry *e = entries; e != NULL;
		    e = e->next) {
			if (e->family != f)
				continue;
			QCHECK(e->mask <= w.bits);
			node *n = &root;
			for (unsigned i = 0; i < e->mask; i++) {
				int b = bit_of(e->addr, i);
				if (n->child[b] == nullptr)
					n->child[b].reset(new node);
				n = n->child[b].get();
			}
			// Of two equal entries the later one decides.
			n->entry = e;
			any = 1;
		}
		if (any)
			walk(w, &root, 0, nullptr);
	}
	std::sort(rows.begin(), rows.end(),
	    [](const struct qcc_acl_row &a, const struct qcc_acl_row &b) {
		if (a.b[3] != b.b[3])
			return (a.b[3] < b.b[3]);
		// Disjoint rows of one family differ in their address bytes, so the length need not be
		// compared.
		return (memcmp(a.b + 4, b.b + 4, 16) < 0);
	});
}
