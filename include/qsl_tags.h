/*
 * Code: lib/libqsc/qsl_tags.cc
 *
 * The log tags of the shared log, one row each: the enumeration, the name
 * table, the default mask and the readers' flags are all expanded from here. */
#ifndef QSL_TAGS_H_INCLUDED
#define QSL_TAGS_H_INCLUDED

/*
 * X(name, number, flags, masked): name is the tag's text and the enumerator
 * SLT_<name>; flags are the readers' QSL_TAGF_* bits; masked is 1 when the
 * default `qsl_mask` suppresses the tag.  Rows are in tag-number order.
 */
#define QSL_TAGF_NOWRITE	0x1	/* no longer written */
/* The flags are separate bits, so a row could combine them with |, and a reader has to test with &
   rather than ==. They are not part of a record: QSL_HEADER packs just tag, version and length, so
   a reader must look the flags up by tag number. Debug, HttpGarbage and Hash carry this bit;
   HttpGarbage, for one, logs request bytes that could not be parsed, which may hold control
   characters that would upset a terminal or a line-based reader if printed raw. */
#define QSL_TAGF_UNSAFE		0x2	/* payload printed quoted with escapes */
/* Set on the four H2 frame tags, 84 to 87, which are also masked by default. Such a payload may
   contain NUL bytes, so its end comes from QSL_LEN and not from a terminator. An HTTP/2 frame
   header, for example, is 9 bytes: QSL_WORDS(9) is 3 + (9 + 3) / 4 = 6 words, or 24 bytes, of
   which 12 are overhead, 9 are payload and the last 3 are padding that must not be printed. */
#define QSL_TAGF_BINARY		0x4	/* payload printed as hexadecimal */

/* A number here is part of the log format, because it fills the top byte of a record's header
   word: ReqURL (14) with a 5-byte payload gives 0x0e010005. Renumbering a row would make readers
   built with the old table mislabel records. Rows marked QSL_TAGF_NOWRITE keep their numbers
   taken, as 16 and 17 do between ReqProtocol and ReqHeader. New tags must stay within 1..253, the
   range QSL_tag_is_masked accepts, and need a row in QSL_TAG_DOCS at the same place. The masked
   column is independent of the flags: ObjHeader has no flags but is masked. */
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

/*
 * Descriptions of the tags, in the same order: X(name, sdesc, ldesc), a
 * one-line description and a longer one (either may be empty, not both).
 * The manager's tag reference is printed from this list.
 */
#define QSL_TAG_DOCS(X)							\
	X(Debug, "Debug messages",						\
	  "Debug messages can normally be ignored, but are sometimes helpful during trouble-shooting.  Most debug messages must be explicitly enabled with parameters.")	\
	X(Error, "Error messages",						\
	  "Error messages are stuff you probably want to know.")	\
	X(CLI, "CLI communication",						\
	  "CLI communication between the manager and the worker process.")	\
	X(SessOpen, "Client connection opened",						\
	  "The first record of a client session: remote address and port, listener name, local address and port, start time and file descriptor.")	\
	X(SessClose, "Client connection closed",						\
	  "The last record of a client session: the reason, the duration and the counts of requests and bytes.")	\
	X(BackendOpen, "Backend connection opened",						\
	  "Logged when a new backend connection is opened: file descriptor, backend name, addresses and ports.")	\
	X(BackendClose, "Backend connection closed",						\
	  "Logged when a backend connection is closed or recycled: file descriptor, backend name and the reason.")	\
	X(HttpGarbage, "Unparseable HTTP request",						\
	  "Logged if a client sends a request that can not be parsed: the bytes received so far.")	\
	X(Proxy, "PROXY protocol information",						\
	  "The PROXY protocol version and the client and server addresses and ports it carried.")	\
	X(ProxyGarbage, "Unparseable PROXY request",						\
	  "A PROXY protocol header was unparseable.")	\
	X(Length, "Size of object body",						\
	  "Logs the size of a fetch object body.")	\
	X(FetchError, "Error while fetching object",						\
	  "Logs the error message of a failed fetch operation.")	\
	X(ReqMethod, "Client request method",						\
	  "The HTTP request method used.")	\
	X(ReqURL, "Client request URL",						\
	  "The HTTP request URL.")	\
	X(ReqProtocol, "Client request protocol",						\
	  "The HTTP protocol version information.")	\
	X(ReqStatus, "Client request status",						\
	  "The HTTP status code received.")	\
	X(ReqReason, "Client request response",						\
	  "The HTTP response string received.")	\
	X(ReqHeader, "Client request header",						\
	  "HTTP header contents: the header name, a colon and the value.")	\
	X(ReqUnset, "Client request unset header",						\
	  "HTTP header contents that were removed.")	\
	X(ReqLost, "Client request lost header",						\
	  "HTTP header that could not be stored for lack of space.")	\
	X(RespMethod, "Client response method",						\
	  "The HTTP request method used.")	\
	X(RespURL, "Client response URL",						\
	  "The HTTP request URL.")	\
	X(RespProtocol, "Client response protocol",						\
	  "The HTTP protocol version information.")	\
	X(RespStatus, "Client response status",						\
	  "The HTTP status code received.")	\
	X(RespReason, "Client response response",						\
	  "The HTTP response string received.")	\
	X(RespHeader, "Client response header",						\
	  "HTTP header contents: the header name, a colon and the value.")	\
	X(RespUnset, "Client response unset header",						\
	  "HTTP header contents that were removed.")	\
	X(RespLost, "Client response lost header",						\
	  "HTTP header that could not be stored for lack of space.")	\
	X(BereqMethod, "Backend request method",						\
	  "The HTTP request method used.")	\
	X(BereqURL, "Backend request URL",						\
	  "The HTTP request URL.")	\
	X(BereqProtocol, "Backend request protocol",						\
	  "The HTTP protocol version information.")	\
	X(BereqStatus, "Backend request status",						\
	  "The HTTP status code received.")	\
	X(BereqReason, "Backend request response",						\
	  "The HTTP response string received.")	\
	X(BereqHeader, "Backend request header",						\
	  "HTTP header contents: the header name, a colon and the value.")	\
	X(BereqUnset, "Backend request unset header",						\
	  "HTTP header contents that were removed.")	\
	X(BereqLost, "Backend request lost header",						\
	  "HTTP header that could not be stored for lack of space.")	\
	X(BerespMethod, "Backend response method",						\
	  "The HTTP request method used.")	\
	X(BerespURL, "Backend response URL",						\
	  "The HTTP request URL.")	\
	X(BerespProtocol, "Backend response protocol",						\
	  "The HTTP protocol version information.")	\
	X(BerespStatus, "Backend response status",						\
	  "The HTTP status code received.")	\
	X(BerespReason, "Backend response response",						\
	  "The HTTP response string received.")	\
	X(BerespHeader, "Backend response header",						\
	  "HTTP header contents: the header name, a colon and the value.")	\
	X(BerespUnset, "Backend response unset header",						\
	  "HTTP header contents that were removed.")	\
	X(BerespLost, "Backend response lost header",						\
	  "HTTP header that could not be stored for lack of space.")	\
	X(ObjMethod, "Object method",						\
	  "The HTTP request method used.")	\
	X(ObjURL, "Object URL",						\
	  "The HTTP request URL.")	\
	X(ObjProtocol, "Object protocol",						\
	  "The HTTP protocol version information.")	\
	X(ObjStatus, "Object status",						\
	  "The HTTP status code received.")	\
	X(ObjReason, "Object response",						\
	  "The HTTP response string received.")	\
	X(ObjHeader, "Object header",						\
	  "HTTP header contents: the header name, a colon and the value.")	\
	X(ObjUnset, "Object unset header",						\
	  "HTTP header contents that were removed.")	\
	X(ObjLost, "Object lost header",						\
	  "HTTP header that could not be stored for lack of space.")	\
	X(BogoHeader, "Bogus HTTP received",						\
	  "Contains the first 20 characters of received HTTP headers we could not make sense of.")	\
	X(LostHeader, "Failed attempt to set HTTP header",						\
	  "Logs the header name of a failed set because of lack of space or a header limit.")	\
	X(TTL, "TTL set on object",						\
	  "A TTL record is emitted whenever the ttl, grace or keep values of an object are set, or whether it is cacheable changes. The first field names the source: RFC (the response's headers) is followed by ttl, grace, keep, the time of the fetch, the object's origin time, the Date and Expires headers as times (0 when absent), the max-age (0 when none) and cacheable or uncacheable; QCL (the program set beresp.ttl, beresp.grace or beresp.keep, one record per assignment, or changed beresp.uncacheable) and HFP (return(pass(DURATION))) are followed by ttl, grace, keep, the origin time and cacheable or uncacheable. The ttl counts from the origin time.")	\
	X(Fetch_Body, "Body fetched from backend",						\
	  "The body status and whether the body is streamed.")	\
	X(QCL_acl, "QCL ACL check results",						\
	  "The result of an ACL check: MATCH or NO_MATCH, the ACL name and the matching entry.")	\
	X(QCL_call, "QCL method called",						\
	  "The name of the QCL method called.")	\
	X(QCL_trace, "QCL trace data",						\
	  "The QCL program name, the source index, line and column of each step when tracing is on.")	\
	X(QCL_return, "QCL method return value",						\
	  "The action the QCL method returned.")	\
	X(ReqStart, "Client request start",						\
	  "The start of request processing: the client address, port and listener name.")	\
	X(Hit, "Hit object in cache",						\
	  "The object looked up was found in cache: its transaction id, remaining TTL, grace and keep.")	\
	X(HitPass, "Hit for pass object in cache.",						\
	  "A hit-for-pass object was found: its transaction id and remaining TTL.")	\
	X(ExpBan, "Object evicted due to ban",						\
	  "Logs the transaction id when an object is banned.")	\
	X(ExpKill, "Object expiry event",						\
	  "Logs events related to object expiry: the event, the object's transaction id and its state.")	\
	X(WorkThread, "Logs thread start/stop events",						\
	  "Logs worker thread creation and termination events.")	\
	X(ESI_xmlerror, "ESI parser error or warning message",						\
	  "An error or warning was generated during parsing of an ESI object.")	\
	X(Hash, "Value added to hash",						\
	  "This value was added to the object lookup hash.")	\
	X(Backend_health, "Backend health check",						\
	  "The result of a backend health probe: backend, status change, the probe's bits, good, threshold, window, response time, average and the response line.")	\
	X(QCL_Log, "Log statement from QCL",						\
	  "User generated log messages insert from QCL through std.log().")	\
	X(QCL_Error, "QCL execution error message",						\
	  "Logs error messages generated during QCL execution.")	\
	X(Gzip, "G(un)zip performed on object",						\
	  "A Gzip record is emitted for each instance of gzip or gunzip work performed: the operation, the origin, the input and output bytes and the bit positions.")	\
	X(Link, "Links to a child QXID",						\
	  "Links this transaction to a child transaction: the child type, its id and the reason.")	\
	X(Begin, "Marks the start of a QXID",						\
	  "The first record of a transaction: its type, the parent id and the reason.")	\
	X(End, "Marks the end of a QXID",						\
	  "The last record of a transaction.")	\
	X(QSL, "QSL API warnings and error message",						\
	  "Warnings and error messages generated by the QSL API while reading the shared memory log.")	\
	X(Storage, "Where object is stored",						\
	  "Type and name of the storage backend the object is stored in.")	\
	X(Timestamp, "Timing information",						\
	  "Contains timing information for the transaction: the event label, the absolute time, the time since the start of work and the time since the last timestamp.")	\
	X(ReqAcct, "Request handling byte counts",						\
	  "Contains byte counts for the request handling: header, body and total bytes received and transmitted.")	\
	X(PipeAcct, "Pipe byte counts",						\
	  "Contains byte counters for pipe sessions: client request headers, backend request headers, piped bytes from client and to client.")	\
	X(BereqAcct, "Backend request accounting",						\
	  "Contains byte counters for backend request processing: request header, body and total bytes sent, response header, body and total bytes received.")	\
	X(QfpAcct, "Fetch filter accounting",						\
	  "Contains name of the fetch filter, the calls and the bytes produced.")	\
	X(Witness, "Lock order witness records",						\
	  "Diagnostic recording of locking order.")	\
	X(H2RxHdr, "Received HTTP2 frame header",						\
	  "Binary data of a received HTTP/2 frame header.")	\
	X(H2RxBody, "Received HTTP2 frame body",						\
	  "Binary data of a received HTTP/2 frame body.")	\
	X(H2TxHdr, "Transmitted HTTP2 frame header",						\
	  "Binary data of a transmitted HTTP/2 frame header.")	\
	X(H2TxBody, "Transmitted HTTP2 frame body",						\
	  "Binary data of a transmitted HTTP/2 frame body.")	\
	X(HitMiss, "Hit for miss object in cache.",						\
	  "A hit-for-miss object was found: its transaction id and remaining TTL.")	\
	X(Filters, "Body filters",						\
	  "List of fetch filters applied to the body.")	\
	X(SessError, "Client connection accept failed",						\
	  "Accepting a client connection has failed: the listener, the addresses, the file descriptor and the error.")	\
	X(QCL_use, "QCL in use",						\
	  "Records the name of the QCL program being used.")	\
	X(Notice, "Informational messages about request handling",						\
	  "Informational log messages on events occurred during request handling.")	\
	X(QdpAcct, "Deliver filter accounting",						\
	  "Contains name of the deliver filter, the calls and the bytes produced.")

/* Tags outside the table: never written as records. */
#define QSL_TAG_BOGUS		0
/* This is the top byte of both QSL_ENDMARKER (0xfe454545) and QSL_WRAPMARKER (0xfe575757), so
   QSL_TAG gives 254 for either one. A table row with this number would make real records look like
   markers to code that tests the tag alone. The two markers share the tag, so telling them apart
   takes a comparison of the whole word. It is also why the numbers usable for records stop at 253. */
#define QSL_TAG_RESERVED	254
/* QSL_TAG gives this value for QSL_BATCH_ID (0xff000000), whose top byte is 0xff, so a word that
   opens a batch can be told from a record header by its tag. It is the largest number the 8-bit
   tag field can hold: 256 shifted left by 24 bits would drop out of the 32-bit word and leave tag
   0. It is also the last index of QSL_tag_names, which has 256 entries for 0 to 255. */
#define QSL_TAG_BATCH		255

#ifdef __cplusplus
extern "C" {
#endif

/* The tag enumeration: SLT_<name> = number. */
enum QSL_tag_e {
	/* Zero is kept out of the table so that a zeroed variable or a zero word in the log does not
	   pass for a real tag: QSL_TAG of a zero word is 0, and QSL_tag_is_masked asserts on it. The
	   second underscore sets the three special enumerators apart from the generated ones, which
	   are SLT_ followed by the row's name; they would clash only with a row whose own name began
	   with an underscore, such as _Bogus. */
	SLT__Bogus = QSL_TAG_BOGUS,
/* Takes the name and number of a row and drops the flags and mask, so X(ReqURL, 14, 0, 0) becomes
   "SLT_ReqURL = 14,". Since the number is written out and not counted, moving a row does not
   change its value. The trailing comma separates the rows, which have none between them, and lets
   SLT__Reserved follow the last one. Because n is an operand of ##, it is pasted as spelled even
   if a macro of that name, say Debug, is defined where the header is included. */
#define QSL_TAG_ENUM(n, v, f, m)	SLT_##n = v,
	/* Yields 93 enumerators, SLT_Debug = 1 to SLT_QdpAcct = 93, with no gaps. The helper macro
	   must be defined before this point, since the rows are expanded here and not where QSL_TAGS
	   is defined; undefining it afterwards keeps the name from leaking into files that include the
	   header. A repeated name stops the build, but a repeated number does not: C and C++ both
	   allow two enumerators with one value, and the two tags would then be indistinguishable in a
	   record header. Check the number by hand when adding a row. */
	QSL_TAGS(QSL_TAG_ENUM)
#undef QSL_TAG_ENUM
	SLT__Reserved = QSL_TAG_RESERVED,
	/* With 0 as the smallest enumerator and 255 as the largest, the enumeration's range in C++
	   covers every value of the 8-bit tag field, so converting the result of QSL_TAG to this type
	   is well defined even for a number that has no enumerator. Numbers 94 to 253 are such gaps: a
	   switch over a tag read from the log needs a default case, and a lookup in QSL_tag_names
	   needs a null check before the name is used. */
	SLT__Batch = QSL_TAG_BATCH
};

/* Tag names by tag number; null for numbers without a tag. */
extern const char * const QSL_tag_names[256];

#ifdef __cplusplus
}
#endif

#endif /* QSL_TAGS_H_INCLUDED */
