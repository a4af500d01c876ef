// A compiler instance for tests: text in, tokens and diagnostics out.
#ifndef QCC_TEST_H
#define QCC_TEST_H

#include <deque>
#include <string>

#include "qas.h"
#include "qcc_compile.h"

struct QccT {
	struct qcc			*tl;
	std::deque<std::string>		texts;	// units point into these

	explicit QccT(int syntax = 41)
	{
		tl = QCC_New();
		tl->syntax = syntax;
	}
	~QccT() { QCC_Free(&tl); }
	QccT(const QccT &) = delete;
	QccT &operator=(const QccT &) = delete;

	// Lexes text as a unit and makes its first token the current one;
	// false after a lexer error.
	bool
	src(const std::string &text, const char *name = "input")
	{
		struct token *last = QTAILQ_LAST(&tl->tokens, tokenhead);

		texts.push_back(text);
		qcc_lex_source(tl, qcc_new_source(texts.back().c_str(),
		    "test", name), 1);
		if (tl->err)
			return (false);
		tl->t = last != NULL ? QTAILQ_NEXT(last, list) :
		    QTAILQ_FIRST(&tl->tokens);
		return (true);
	}

	// The diagnostics written so far.
	std::string
	err() const
	{
		return (std::string(QSB_data(tl->sb),
		    (size_t)QSB_len(tl->sb)));
	}

	void
	clear()
	{
		QSB_clear(tl->sb);
		tl->err = 0;
	}

	std::string
	fh() const
	{
		return (std::string(QSB_data(tl->fh),
		    (size_t)QSB_len(tl->fh)));
	}

	// Text of the current token, or "EOI".
	std::string
	cur() const
	{
		if (tl->t->tok == EOI)
			return ("EOI");
		return (std::string(tl->t->b, (size_t)(tl->t->e - tl->t->b)));
	}
};

#endif
