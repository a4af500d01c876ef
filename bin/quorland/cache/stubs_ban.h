// Test hooks of the ban-builder stand-in in stubs_ban.cc.
#ifndef STUBS_BAN_H
#define STUBS_BAN_H

#include <string>

// Every call, one line each: "build", "test <a1> <a2> <a3>", "commit",
// "abandon".
extern std::string STUB_ban_calls;
// BAN_Build returns null while set.
extern int STUB_ban_build_null;
// What BAN_AddTest (for the test numbered STUB_ban_test_err_at, from 1)
// and BAN_Commit return; null: success.
extern const char *STUB_ban_test_err;
extern unsigned STUB_ban_test_err_at;
extern const char *STUB_ban_commit_err;

#endif /* STUBS_BAN_H */
