// Sorted lists of object heads under one lock, shared by the classic and
// simple hashes. A head's count changes under its list's lock, so a lookup
// never finds a head whose count has reached 0.
#include <string.h>

#include "qas.h"
#include "qhsh.h"
#include "qlck.h"
#include "qwrk.h"

#include "hash/hash_list.h"

// Keeps object heads sorted by digest, so a lookup can stop at the first larger one. hsh_list_init
// must run first, as the other two check the list's magic. Lookup counts its reference under the
// list lock before it takes the head's lock, so the head cannot be unlinked in between; deref
// drops a reference under that same list lock.
void
hsh_list_init(struct hcl_hd *hd, struct QSC_lck *cls, const char *name)
{
	QCHECK_NN(hd);
	QTAILQ_INIT(&hd->head);
	Lck__New(&hd->mtx, cls, name);
	hd->magic = HCL_HEAD_MAGIC;
}

struct objhead *
hsh_list_lookup(struct hcl_hd *hd, const void *digest, struct objhead **noh)
{
	struct objhead *oh, *oh2;
	int i;

	QCHECK_OBJ_NN(hd, HCL_HEAD_MAGIC);
	QCHECK_NN(digest);
	if (noh != NULL)
		QCHECK_OBJ_ORNULL(*noh, OBJHEAD_MAGIC);

	Lck_Lock(&hd->mtx);
	QTAILQ_FOREACH(oh, &hd->head, _u.n.u_n_hoh_list) {
		QCHECK_OBJ(oh, OBJHEAD_MAGIC);
		i = memcmp(oh->digest, digest, sizeof oh->digest);
		if (i < 0)
			continue;
		if (i > 0)
			break;
		(void)oh_refcnt_add(oh, 1);
		Lck_Unlock(&hd->mtx);
		Lck_Lock(&oh->mtx);
		return (oh);
	}

	if (noh == NULL || *noh == NULL) {
		Lck_Unlock(&hd->mtx);
		return (NULL);
	}
	QTAKE_OBJ_NN(oh2, noh, OBJHEAD_MAGIC);
	memcpy(oh2->digest, digest, sizeof oh2->digest);
	// The walk left oh at the first larger digest, or null at the end of the list.
	if (oh != NULL)
		QTAILQ_INSERT_BEFORE(oh, oh2, _u.n.u_n_hoh_list);
	else
		QTAILQ_INSERT_TAIL(&hd->head, oh2, _u.n.u_n_hoh_list);
	oh2->_u.n.u_n_hoh_head = hd;
	Lck_Unlock(&hd->mtx);
	Lck_Lock(&oh2->mtx);
	return (oh2);
}

int
hsh_list_deref(struct worker *wrk, struct objhead *oh)
{
	struct hcl_hd *hd;

	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_AssertOwned(&oh->mtx);
	// The caller's reference, not yet dropped, keeps oh alive after this.
	Lck_Unlock(&oh->mtx);
	hd = static_cast<struct hcl_hd *>(oh->_u.n.u_n_hoh_head);
	QCHECK_OBJ_NN(hd, HCL_HEAD_MAGIC);
	QCHECK(oh_refcnt(oh) > 0);
	Lck_Lock(&hd->mtx);
	if (oh_refcnt_add(oh, -1) > 0) {
		Lck_Unlock(&hd->mtx);
		return (1);
	}
	QTAILQ_REMOVE(&hd->head, oh, _u.n.u_n_hoh_list);
	Lck_Unlock(&hd->mtx);
	HSH_DeleteObjHead(wrk, oh);
	return (0);
}
