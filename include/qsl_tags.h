/* The log tags of the shared log, one row each: the enumeration, the name
 * table, the default mask and the readers' flags are all expanded from here. */
#ifndef QSL_TAGS_H_INCLUDED
#define QSL_TAGS_H_INCLUDED

/*
 * X(name, number, flags, masked): name is the tag's text and the enumerator
 * SLT_<name>; flags are the readers' QSL_TAGF_* bits; masked is 1 when the
 * default `qsl_mask` suppresses the tag.  Rows are in tag-number order.
 */
#define QSL_TAGF_NOWRITE	0x1	/* no longer written */
#define QSL_TAGF_UNSAFE		0x2	/* payload printed quoted with escapes */
#define QSL_TAGF_BINARY		0x4	/* payload printed as hexadecimal */

#define QSL_TAGS(X)							\
	X(Debug, 1, QSL_TAGF_UNSAFE, 1)	\
	X(Error, 2, 0, 0)	\
	X(CLI, 3, 0, 0)	\
	X(SessOpen, 4, 0, 0)	\
	X(SessClose, 5, 0, 0)	\
	X(BackendOpen, 6, 0, 0)	\
	X(BackendClose, 7, 0, 0)	\
	X(HttpGarbage, 8, QSL_TAGF_UNSAFE, 0)	\
	X(Proxy, 9, 0, 0)	\
	X(ProxyGarbage, 10, 0, 0)	\
	X(Length, 11, 0, 0)	\
	X(FetchError, 12, 0, 0)	\
	X(ReqMethod, 13, 0, 0)	\
	X(ReqURL, 14, 0, 0)	\
	X(ReqProtocol, 15, 0, 0)	\
	X(ReqStatus, 16, QSL_TAGF_NOWRITE, 0)	\
	X(ReqReason, 17, QSL_TAGF_NOWRITE, 0)	\
	X(ReqHeader, 18, 0, 0)	\
	X(ReqUnset, 19, 0, 0)	\
	X(ReqLost, 20, QSL_TAGF_NOWRITE, 0)	\
	X(RespMethod, 21, QSL_TAGF_NOWRITE, 0)	\
	X(RespURL, 22, QSL_TAGF_NOWRITE, 0)	\
	X(RespProtocol, 23, 0, 0)	\
	X(RespStatus, 24, 0, 0)	\
	X(RespReason, 25, 0, 0)	\
	X(RespHeader, 26, 0, 0)	\
	X(RespUnset, 27, 0, 0)	\
	X(RespLost, 28, QSL_TAGF_NOWRITE, 0)	\
	X(BereqMethod, 29, 0, 0)	\
	X(BereqURL, 30, 0, 0)	\
	X(BereqProtocol, 31, 0, 0)	\
	X(BereqStatus, 32, QSL_TAGF_NOWRITE, 0)	\
	X(BereqReason, 33, QSL_TAGF_NOWRITE, 0)	\
	X(BereqHeader, 34, 0, 0)	\
	X(BereqUnset, 35, 0, 0)	\
	X(BereqLost, 36, QSL_TAGF_NOWRITE, 0)	\
	X(BerespMethod, 37, QSL_TAGF_NOWRITE, 0)	\
	X(BerespURL, 38, QSL_TAGF_NOWRITE, 0)	\
	X(BerespProtocol, 39, 0, 0)	\
	X(BerespStatus, 40, 0, 0)	\
	X(BerespReason, 41, 0, 0)	\
	X(BerespHeader, 42, 0, 0)	\
	X(BerespUnset, 43, 0, 0)	\
	X(BerespLost, 44, QSL_TAGF_NOWRITE, 0)	\
	X(ObjMethod, 45, QSL_TAGF_NOWRITE, 0)	\
	X(ObjURL, 46, QSL_TAGF_NOWRITE, 0)	\
	X(ObjProtocol, 47, 0, 1)	\
	X(ObjStatus, 48, 0, 1)	\
	X(ObjReason, 49, 0, 1)	\
	X(ObjHeader, 50, 0, 1)	\
	X(ObjUnset, 51, 0, 0)	\
	X(ObjLost, 52, QSL_TAGF_NOWRITE, 0)	\
	X(BogoHeader, 53, 0, 0)	\
	X(LostHeader, 54, 0, 0)	\
	X(TTL, 55, 0, 0)	\
	X(Fetch_Body, 56, 0, 0)	\
	X(QCL_acl, 57, 0, 0)	\
	X(QCL_call, 58, 0, 0)	\
	X(QCL_trace, 59, 0, 0)	\
	X(QCL_return, 60, 0, 0)	\
	X(ReqStart, 61, 0, 0)	\
	X(Hit, 62, 0, 0)	\
	X(HitPass, 63, 0, 0)	\
	X(ExpBan, 64, 0, 0)	\
	X(ExpKill, 65, 0, 1)	\
	X(WorkThread, 66, 0, 1)	\
	X(ESI_xmlerror, 67, 0, 0)	\
	X(Hash, 68, QSL_TAGF_UNSAFE, 1)	\
	X(Backend_health, 69, 0, 0)	\
	X(QCL_Log, 70, 0, 0)	\
	X(QCL_Error, 71, 0, 0)	\
	X(Gzip, 72, 0, 0)	\
	X(Link, 73, 0, 0)	\
	X(Begin, 74, 0, 0)	\
	X(End, 75, 0, 0)	\
	X(QSL, 76, 0, 0)	\
	X(Storage, 77, 0, 0)	\
	X(Timestamp, 78, 0, 0)	\
	X(ReqAcct, 79, 0, 0)	\
	X(PipeAcct, 80, 0, 0)	\
	X(BereqAcct, 81, 0, 0)	\
	X(QfpAcct, 82, 0, 1)	\
	X(Witness, 83, 0, 0)	\
	X(H2RxHdr, 84, QSL_TAGF_BINARY, 1)	\
	X(H2RxBody, 85, QSL_TAGF_BINARY, 1)	\
	X(H2TxHdr, 86, QSL_TAGF_BINARY, 1)	\
	X(H2TxBody, 87, QSL_TAGF_BINARY, 1)	\
	X(HitMiss, 88, 0, 0)	\
	X(Filters, 89, 0, 0)	\
	X(SessError, 90, 0, 0)	\
	X(QCL_use, 91, 0, 0)	\
	X(Notice, 92, 0, 0)	\
	X(QdpAcct, 93, 0, 1)

/* Tags outside the table: never written as records. */
#define QSL_TAG_BOGUS		0
#define QSL_TAG_RESERVED	254
#define QSL_TAG_BATCH		255

#ifdef __cplusplus
extern "C" {
#endif

/* The tag enumeration: SLT_<name> = number. */
enum QSL_tag_e {
	SLT__Bogus = QSL_TAG_BOGUS,
#define QSL_TAG_ENUM(n, v, f, m)	SLT_##n = v,
	QSL_TAGS(QSL_TAG_ENUM)
#undef QSL_TAG_ENUM
	SLT__Reserved = QSL_TAG_RESERVED,
	SLT__Batch = QSL_TAG_BATCH
};

/* Tag names by tag number; null for numbers without a tag. */
extern const char * const QSL_tag_names[256];

#ifdef __cplusplus
}
#endif

#endif /* QSL_TAGS_H_INCLUDED */
