// Module descriptions: reading one out of a file behind its marker, and the
// checks of its structure, ABI and stanzas, with the texts they report.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "qjsn.h"
#include "qmod_fixture.h"

namespace {

struct Extract {
	const char	*what;
	std::string	bytes;
	int		result;
	// Null when no error is expected; the record's err must then be null as well.
	const char	*err;
	// Null when the buffer must stay empty. That covers the truncated text, whose bytes after the
	// marker must not be left behind.
	const char	*json;
};

TEST(QccQmodExtract, MarkerAndEnd)
{
	// The marker includes its final 0x02, and the description runs from there to the next 0x03. In
	// the row "plain" two descriptions follow each other and the first one counts.
	const std::string m = "QMOD_JSON_SPEC\x02";
	const Extract cases[] = {
		{ "no marker", "just bytes\n", -1, "No QMOD JSON found",
		    nullptr },
		{ "no 0x02", "QMOD_JSON_SPEC[1]\x03", -1,
		    "No QMOD JSON found", nullptr },
		{ "marker cut short", "xxQMOD_JSON_SP", -1,
		    "No QMOD JSON found", nullptr },
		{ "truncated", "x" + m + "[1, 2", -1, "Truncated QMOD JSON",
		    nullptr },
		{ "plain", "x" + m + "[1]\x03" "QMOD_JSON_SPEC\x02[2]\x03", 0,
		    nullptr, "[1]" },
		{ "empty text", m + "\x03", 0, nullptr, "" },
		// The byte that breaks a partial match can begin the marker.
		{ "after Q", "Q" + m + "[3]\x03", 0, nullptr, "[3]" },
		{ "after QMOD_", "QMOD_" + m + "[4]\x03", 0, nullptr, "[4]" },
		{ "after QMOD_JSON_SPEC", "QMOD_JSON_SPEC" + m + "[5]\x03", 0,
		    nullptr, "[5]" },
	};
	QmodDir d;
	QccT q;

	for (const auto &c : cases) {
		// Built by hand and not with qcc_qim_new, so it belongs to no compiler instance and the
		// loop frees it itself. calloc leaves err null, which the rows without an error rely on.
		struct qmod_import *im = (struct qmod_import *)calloc(1,
		    sizeof *im);
		im->magic = QCC_QMOD_IMPORT_MAGIC;
		im->json = QSB_new_auto();
		std::string fn = d.put("f", c.bytes);
		EXPECT_EQ(qcc_Extract_JSON(im, fn.c_str()), c.result) << c.what;
		if (c.err != nullptr)
			EXPECT_STREQ(im->err, c.err) << c.what;
		else
			EXPECT_EQ(im->err, nullptr) << c.what;
		if (c.json != nullptr)
			EXPECT_EQ(std::string(QSB_data(im->json),
			    (size_t)QSB_len(im->json)), c.json) << c.what;
		else
			EXPECT_EQ(QSB_len(im->json), 0) << c.what;
		// The buffer belongs to the record and has to go first.
		QSB_destroy(&im->json);
		free(im);
	}

	// One record serves the four failures below: each sets err anew, and none of them puts text
	// into the buffer.
	struct qmod_import im = {};
	im.magic = QCC_QMOD_IMPORT_MAGIC;
	im.json = QSB_new_auto();
	EXPECT_EQ(qcc_Extract_JSON(&im, (d.path + "/none").c_str()), -1);
	// The expected text comes from strerror too, so the test does not depend on the wording of the
	// C library.
	EXPECT_STREQ(im.err, strerror(ENOENT));
	// Neither a FIFO without a writer (the open would wait for one for
	// ever) nor a device without end (read for ever) is a module file.
	ASSERT_EQ(mkfifo((d.path + "/fifo").c_str(), 0600), 0);
	EXPECT_EQ(qcc_Extract_JSON(&im, (d.path + "/fifo").c_str()), -1);
	EXPECT_STREQ(im.err, "Not a regular file");
	EXPECT_EQ(qcc_Extract_JSON(&im, "/dev/zero"), -1);
	EXPECT_STREQ(im.err, "Not a regular file");
	// A directory gets the system's own error text, not the "Not a regular file" of the FIFO and
	// the device.
	EXPECT_EQ(qcc_Extract_JSON(&im, d.path.c_str()), -1);
	EXPECT_STREQ(im.err, strerror(EISDIR));
	QSB_destroy(&im.json);
}

// Runs the check on a description text as if read from "/m/libqmod_m.so".
struct Check : QccT {
	// The record of the latest load. It stays readable after a failed check, which does not free
	// it.
	struct qmod_import *im = nullptr;

	int
	load(const std::string &json)
	{
		// A new record for each call, so a second load on the same instance acts as a second
		// module file.
		im = qcc_qim_new(tl);
		im->path = strdup("/m/libqmod_m.so");
		QSB_cat(im->json, json.c_str());
		// The text has to be closed before the check reads it as a string.
		QSB_finish(im->json);
		return (qcc_QmodLoad(tl, im));
	}
};

std::string
bad(const std::string &why)
{
	// The reason stands in parentheses between the headline and the file name; both name the path
	// that load() sets.
	return ("QMOD /m/libqmod_m.so: bad metadata\n\t(" + why + ")\n"
	    "\tFile name: /m/libqmod_m.so\n");
}

struct CheckCase {
	const char	*what;
	std::string	json;
	// Empty when the description must be accepted.
	std::string	err;
};

TEST(QccQmodCheck, StepsInOrder)
{
	// The smallest $CPROTO stanza. A description needs exactly one, so nearly all rows carry it.
	const std::string cp = "[\"$CPROTO\", \"x\"]";
	const std::string h = qmod_head("m");
	const char *perr = nullptr;
	// Parses the text of the first row directly, so that the row expects whatever the JSON reader
	// itself reports and no copy of its wording is kept here.
	struct qjsn *qj = qjsn_parse("[1,", &perr);
	ASSERT_EQ(qj, nullptr);
	ASSERT_NE(perr, nullptr);

	// The rows run from the outer structure to the $QMOD fields and on to the single stanzas. A
	// row for a late check must pass the earlier ones, so it starts with a sound head and $CPROTO
	// unless one of these is its subject. Some limits show only in pairs: version "1" is taken as
	// 1.0 while "2.0" is refused, and ABI major "19U" is a number while "1x" is not. The functions
	// "f" and "F" collide, so names are compared without regard to case.
	const CheckCase cases[] = {
		{ "reader", "[1,", bad(perr) },
		{ "not array", "{\"a\": 1}", bad("Not array[0]") },
		{ "stanza not array", "[1]", bad("Not array[1]") },
		{ "tag not string", "[[1]]", bad("Not string[2]") },
		{ "first not $QMOD", "[" + cp + "]", bad("Not $QMOD[3]") },
		{ "empty array", "[]", bad("Empty description") },
		{ "$QMOD short", "[[\"$QMOD\", \"1.0\", \"m\"], " + cp + "]",
		    bad("Malformed $QMOD stanza") },
		{ "$QMOD number", "[[\"$QMOD\", 1.0, \"m\", \"F\", \"1\", "
		    "\"a\", \"0\", \"3\"], " + cp + "]",
		    bad("Malformed $QMOD stanza") },
		{ "version 2.0", "[[\"$QMOD\", \"2.0\", \"m\", \"F\", \"1\", "
		    "\"a\", \"0\", \"3\"], " + cp + "]",
		    bad("Description version is not 1.0") },
		{ "version 1", "[[\"$QMOD\", \"1\", \"m\", \"F\", \"1\", "
		    "\"a\", \"0\", \"3\"], " + cp + "]", "" },
		{ "major 1x", "[" + qmod_head("m", "1", "1x", "0") + ", " +
		    cp + "]", bad("Bad ABI version") },
		{ "major 19U", "[" + qmod_head("m", "1", "19U", "0") + ", " +
		    cp + "]", "" },
		{ "file id with /", "[" + qmod_head("m", "a/b") + ", " + cp +
		    "]", bad("Bad file id") },
		{ "file id with quote", "[" + qmod_head("m", "a\\\"b") +
		    ", " + cp + "]", bad("Bad file id") },
		{ "empty file id", "[" + qmod_head("m", "") + ", " + cp + "]",
		    bad("Bad file id") },
		{ "unknown tag", "[" + h + ", " + cp + ", [\"$FOO\", 1]]",
		    bad("Unknown metadata stanza.") },
		{ "tag without $", "[" + h + ", " + cp + ", [\"FUNC\", 1]]",
		    bad("Stanza is not an array with a tag") },
		{ "non-array stanza", "[" + h + ", " + cp + ", 7]",
		    bad("Stanza is not an array with a tag") },
		{ "two $CPROTO", "[" + h + ", " + cp + ", " + cp + "]",
		    bad("Bad cproto stanza(s)") },
		{ "no $CPROTO", "[" + h + "]", bad("Bad cproto stanza(s)") },
		{ "two $QMOD", "[" + h + ", " + cp + ", " + h + "]",
		    bad("Bad qmod stanza(s)") },
		{ "name too long", "[" + qmod_head(std::string(246, 'n')) +
		    ", " + cp + "]", bad("QMOD name too long") },
		{ "$FUNC without spec", "[" + h + ", " + cp +
		    ", [\"$FUNC\", \"f\"]]",
		    bad("Function without specification") },
		{ "unknown return", "[" + h + ", " + cp + ", [\"$FUNC\", \"f\", " +
		    qmod_spec("m", "f", "NOPE") + "]]",
		    bad("Unknown return type in function specification") },
		{ "alias to nothing", "[" + h + ", " + cp +
		    ", [\"$ALIAS\", \"a\", \"f\"]]",
		    bad("$ALIAS to a missing function") },
		{ "object without $FINI", "[" + h + ", " + cp + ", [\"$OBJ\", "
		    "\"o\", {}, \"struct o\", [\"$INIT\", " +
		    qmod_spec("m", "o__init") + "]]]",
		    bad("Object without $FINI") },
		{ "name twice", "[" + h + ", " + cp + ", [\"$FUNC\", \"f\", " +
		    qmod_spec("m", "f") + "], [\"$FUNC\", \"F\", " +
		    qmod_spec("m", "g") + "]]", bad("Name declared twice") },
		{ "bad enum word", "[" + h + ", " + cp + ", [\"$FUNC\", \"f\", " +
		    qmod_spec("m", "f", "VOID", "[\"ENUM\", \"e\", null, "
		    "[\"a b\"], false]") + "]]",
		    bad("Bad enum words in function specification") },
		{ "optional without record", "[" + h + ", " + cp +
		    ", [\"$FUNC\", \"f\", " + qmod_spec("m", "f", "VOID",
		    "[\"INT\", \"i\", null, null, true]") + "]]",
		    bad("Optional argument without argument record") },
		// What goes into generated C as it is must be a name.
		{ "event as code", "[" + h + ", " + cp +
		    ", [\"$EVENT\", \"f(); g\"]]", bad("Bad $EVENT stanza") },
		{ "C name as code", "[" + h + ", " + cp + ", [\"$FUNC\", \"f\", "
		    "[[\"VOID\"], \"F.f(ctx); x\", \"\"]]]",
		    bad("Function specification without C name") },
		{ "record as code", "[" + h + ", " + cp + ", [\"$FUNC\", \"f\", "
		    "[[\"VOID\"], \"F.f\", \"int\"]]]",
		    bad("Function specification without argument record") },
		{ "C type as code", "[" + h + ", " + cp + ", [\"$OBJ\", \"o\", "
		    "{}, \"struct o; int x\", [\"$INIT\", " +
		    qmod_spec("m", "o__init") + "], [\"$FINI\", " +
		    qmod_spec("m", "o__fini") + "]]]", bad("Object without C type") },
		{ "sound", "[" + h + ", " + cp + ", [\"$EVENT\", \"F.ev\"], "
		    "[\"$FUNC\", \"f\", " + qmod_spec("m", "f") + "], "
		    "[\"$RESTRICT\", [\"client\"]], [\"$ALIAS\", \"g\", \"f\"]]",
		    "" },
	};

	for (const auto &c : cases) {
		Check k;
		int r = k.load(c.json);
		EXPECT_EQ(k.err(), c.err) << c.what;
		EXPECT_EQ(r, c.err.empty() ? 0 : -1) << c.what;
		// The check reports its text and returns -1 but leaves the instance's error flag alone;
		// raising it is up to the caller, as the import of an extension file does.
		EXPECT_EQ(k.tl->err, 0) << c.what;
		// Only a description that passed puts its record on the list of imports.
		EXPECT_EQ(k.im->listed, r == 0) << c.what;
	}
}

TEST(QccQmodCheck, AbiPairs)
{
	// Unlike cp in the test above, this one brings its leading comma and the closing bracket, so a
	// row is "[" + head + cp.
	const std::string cp = ", [\"$CPROTO\", \"x\"]]";
	// Taken from the library, so the row "0.0 foreign" expects the string of the build under test.
	const std::string own = QCC_QmodAbi();
	const std::string head = "Incompatible QMOD /m/libqmod_m.so\n"
	    "\tFile name: /m/libqmod_m.so\n";
	const std::string wants = "\tquorland provides ABI version 19.0\n";
	// Version 0.0 asks for exactly the same ABI string. With another pair the string is not
	// compared: "0.3" and "19.0" pass with strings that match nothing. The numbers decide instead,
	// and against the provided 19.0 a higher minor (19.1) fails as does another major (18.0).
	const CheckCase cases[] = {
		{ "0.0 own", "[" + qmod_head("m") + cp, "" },
		{ "0.0 foreign", "[" + qmod_head("m", "1", "0", "0",
		    "Quorlan 1.0 x") + cp, head + "\tABI mismatch, expected <" +
		    own + ">, got <Quorlan 1.0 x>\n" },
		{ "0.3", "[" + qmod_head("m", "1", "0", "3", "whatever") + cp,
		    "" },
		{ "19.0", "[" + qmod_head("m", "1", "19", "0", "x") + cp, "" },
		{ "19.1", "[" + qmod_head("m", "1", "19", "1", "x") + cp,
		    head + "\tQMOD wants ABI version 19.1\n" + wants },
		{ "18.0", "[" + qmod_head("m", "1", "18", "0", "x") + cp,
		    head + "\tQMOD wants ABI version 18.0\n" + wants },
	};

	// The prefix has 14 characters and 40 more follow, 54 in all.
	EXPECT_EQ(own.size(), strlen("Quorlan 7.5.0 ") + 40);
	EXPECT_EQ(own.substr(0, 14), "Quorlan 7.5.0 ");
	for (const auto &c : cases) {
		Check k;
		EXPECT_EQ(k.load(c.json), c.err.empty() ? 0 : -1) << c.what;
		EXPECT_EQ(k.err(), c.err) << c.what;
	}
}

TEST(QccQmodCheck, SameNameTwice)
{
	Check k;

	// The last argument is the file id, which tells builds of a module apart; name and path are
	// the same in all three loads.
	ASSERT_EQ(k.load(qmod_desc("m", "", "aa")), 0);
	// Kept because the next load overwrites k.im.
	struct qmod_import *first = k.im;
	// The same build again is known already and not listed twice.
	EXPECT_EQ(k.load(qmod_desc("m", "", "aa")), 0);
	// The load succeeded but left its record off the list, so a return of 0 alone does not mean
	// that the record is listed.
	EXPECT_EQ(k.im->listed, 0);
	EXPECT_EQ(k.err(), "");
	// Another build: a warning, and the record is listed after the first.
	EXPECT_EQ(k.load(qmod_desc("m", "", "bb")), 0);
	EXPECT_EQ(k.err(), "Different version of QMOD /m/libqmod_m.so "
	    "already loaded\nPrevious import at:\n");
	// The text is a warning only: the load returned 0 and the error flag is still clear.
	EXPECT_EQ(k.tl->err, 0);
	EXPECT_EQ(QTAILQ_FIRST(&k.tl->imports), first);
	// The other build follows the first record directly, which also shows that the repeated one is
	// not in between.
	EXPECT_EQ(QTAILQ_NEXT(first, list), k.im);
}

}  // namespace
