/* Stand-ins for the compiler front end's expression and statement callbacks;
 * the front end replaces them. The tables only store their addresses. */
#include "qas.h"
#include "qcc_compile.h"

void qcc_Eval_Var(struct qcc *, struct expr **, qcc_type_t,
    const struct symbol *) { QINCOMPLETE(); }
void qcc_Eval_ProtectedHeader(struct qcc *, struct expr **, qcc_type_t,
    const struct symbol *) { QINCOMPLETE(); }
void qcc_Eval_Handle(struct qcc *, struct expr **, qcc_type_t,
    const struct symbol *) { QINCOMPLETE(); }
void qcc_Eval_Sub(struct qcc *, struct expr **, qcc_type_t,
    const struct symbol *) { QINCOMPLETE(); }
void qcc_Eval_TypeMethod(struct qcc *, struct expr **, qcc_type_t,
    const struct symbol *) { QINCOMPLETE(); }
void qcc_Eval_SymFunc(struct qcc *, struct expr **, qcc_type_t,
    const struct symbol *) { QINCOMPLETE(); }
void qcc_Eval_Func(struct qcc *, struct expr **, qcc_type_t,
    const struct symbol *) { QINCOMPLETE(); }
void qcc_Act_Call(struct qcc *, struct token *, struct symbol *)
    { QINCOMPLETE(); }
void qcc_Act_Obj(struct qcc *, struct token *, struct symbol *)
    { QINCOMPLETE(); }
