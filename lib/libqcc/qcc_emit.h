/* The code emitter: turns a checked program into the C source of a loadable
 * program and its symbol file. */
#ifndef QCC_EMIT_H
#define QCC_EMIT_H

#include "qcc_tree.h"

/* Writes the C program and the symbol file of the checked program into the
 * two buffers (finished). 0, or -1 after an error in tl->sb. */
int qcc_Emit(struct qcc *tl, struct qsb *c, struct qsb *sym);

/*
 * ACL flattening: the entries of one ACL as disjoint rows of the runtime's
 * 20-byte layout (result, whole bytes, mask of the next byte, family, the
 * address bytes), sorted as the runtime searches them. The most specific
 * entry decides an address; idx is the entry each row came from.
 */
struct qcc_acl_row {
	unsigned char		b[20];
	const struct qcc_acl_entry	*entry;
};
void qcc_AclRows(const struct qcc_acl_entry *entries,
    std::vector<struct qcc_acl_row> &rows);

#endif /* QCC_EMIT_H */
