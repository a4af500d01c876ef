// File storage: objects in a file mapped into the worker, carved into
// chunks of whole granules. Nothing in the file survives a restart.
#ifndef STORAGE_STORAGE_FILE_H_INCLUDED
#define STORAGE_STORAGE_FILE_H_INCLUDED

#include <stdint.h>
#include <sys/types.h>

#include "qlck.h"
#include "qqueue.h"

#include "storage/storage.h"

struct QSC_smf;
struct qsc_seg;

// Bucket n (1 to 31) holds free chunks of exactly n granules, the last one
// every larger chunk; bucket 0 stays empty.
#define SMF_NBUCKET		33

struct smf;
QTAILQ_HEAD(smfhead, smf);

struct smf_sc {
	uint32_t		magic;
#define SMF_SC_MAGIC		0x52962ee7
	struct lock		mtx;
	struct QSC_smf		*stats;
	struct qsc_seg		*qsc_seg;
	const char		*filename;
	int			fd;
	unsigned		pagesize;
	uint64_t		filesize;
	int			advice;
	struct smfhead		order;
	struct smfhead		free[SMF_NBUCKET];
	struct smfhead		used;
};

struct smf {
	uint32_t		magic;
#define SMF_MAGIC		0x0927a8a0
	struct storage		s;
	struct smf_sc		*sc;
	int			alloc;
	off_t			size;
	off_t			offset;
	unsigned char		*ptr;
	QTAILQ_ENTRY(smf)	order;
	QTAILQ_ENTRY(smf)	status;
	struct smfhead		*flist;
};

// Every piece of the file is mapped through this, so that tests can make
// chosen pieces fail.
typedef void *smf_mmap_f(void *addr, size_t len, int prot, int flags, int fd,
    off_t off);
extern smf_mmap_f *smf_mmap;

void smf_init(struct stevedore *parent, int ac, char * const *av);
void smf_open(struct stevedore *st);

#endif // STORAGE_STORAGE_FILE_H_INCLUDED
