// The login state machine: every state against every call and every answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "account_fixture.h"

namespace {

using ky::testing::AccountFixture;

// Run returns this after every operation that has no HRESULT of its own, so a single comparison
// serves calls and answers alike.
constexpr HRESULT kAnswer = 0x7fffffff;  // the operation is an answer: no result to compare

// What one operation must do in one starting state. The events and engine texts are compared
// whole, so "" there means that nothing at all was fired or sent. The trace line is only looked
// for among the others.
struct Expect {
    HRESULT result;
    int state;           // the state afterwards
    const char* trace;   // "Class::Method|message" that must appear, or "" for no refusal line
    const char* events;  // the sink's entries, joined with ";"
    const char* engine;  // the engine operations, joined with ","
};

// One operation and its outcome for each starting state: inState[3] is the cell for state 3. Give
// all five cells, because a cell left out has null texts, and building a std::string from a null
// pointer is undefined.
struct Row {
    const char* op;
    Expect inState[5];
};

// Every refusal or ignore reason; a row that expects none of them must not see one.
const char* const kReasons[] = {"already logging", "not login or logging", "not logining",
                                "not login", "not logouting"};

const char kLoginOk[] = "OnLoginResult(0,,,0)";
// The text and address come from the fixture's FailedLogin, so the two must change together.
const char kLoginFail[] = "OnLoginResult(5,bad password,http://help.example/err,1)";
const char kInfoOk[] = "OnUserInfoResult(0,,,0)";
const char kLogoutOk[] = "OnLogoutResult(0,,,0)";

// Results of the logins: accepted in 0, 3 and 4, refused in 1 and 2.
#define KY_LOGIN_ROW(op, method, engineOp)                                      \
    {                                                                           \
        op, {                                                                   \
            {S_OK, 1, "", "", engineOp},                                        \
                {S_FALSE, 1, "CKyUser::" method "|already logging", "", ""},    \
                {S_FALSE, 2, "CKyUser::" method "|already logging", "", ""},    \
                {S_OK, 1, "", "", engineOp}, {S_OK, 1, "", "", engineOp},       \
        }                                                                       \
    }

// The channel's end of a session, the same from every state.
#define KY_SESSION_END_ROW(op, event)                                                     \
    {                                                                                     \
        op, {                                                                             \
            {kAnswer, 0, "", event, "StopMessageChannel"},                                \
                {kAnswer, 0, "", event, "StopMessageChannel"},                            \
                {kAnswer, 0, "", event, "StopMessageChannel"},                            \
                {kAnswer, 0, "", event, "StopMessageChannel"},                            \
                {kAnswer, 0, "", event, "StopMessageChannel"},                            \
        }                                                                                 \
    }

// The rows also describe the normal path: a login goes from 0 to 1, a good login answer from 1 to
// 2, a user info answer from 2 to 3, and a request error in 2 leads to 4. The events and engine
// columns cover the tested operation alone, so they rely on ReachState leaving both logs empty.
const Row kRows[] = {
    KY_LOGIN_ROW("Login", "Login", "Login"),
    KY_LOGIN_ROW("SessionLogin", "SessionLogin", "SessionLogin"),
    KY_LOGIN_ROW("TokenLogin", "TokenLogin", "TokenLogin"),
    KY_LOGIN_ROW("KeyLogin", "KeyLogin", "KeyLogin"),
    KY_LOGIN_ROW("KeyLoginEx", "KeyLoginEx", "KeyLogin"),
    {"Logout",
     {
         {S_FALSE, 0, "CKyUser::Logout|not login or logging", "", ""},
         {S_FALSE, 1, "CKyUser::Logout|not login or logging", "", ""},
         {S_OK, 0, "CKyUser::Logout|ullUserID 1001", "", "Logout,StopMessageChannel"},
         {S_OK, 0, "CKyUser::Logout|ullUserID 1001", "", "Logout,StopMessageChannel"},
         {S_OK, 0, "CKyUser::Logout|ullUserID 1001", "", "Logout,StopMessageChannel"},
     }},
    {"ResetLogin",
     {
         {S_OK, 0, "", "", "CancelLogin,StopMessageChannel"},
         {S_OK, 0, "", "", "CancelLogin,StopMessageChannel"},
         {S_OK, 0, "", "", "CancelLogin,Logout,StopMessageChannel"},
         {S_OK, 0, "", "", "CancelLogin,Logout,StopMessageChannel"},
         {S_OK, 0, "", "", "CancelLogin,Logout,StopMessageChannel"},
     }},
    {"OnLoginResult(ok)",
     {
         {kAnswer, 0, "CKyUser::OnLoginResult|not logining", "", ""},
         {kAnswer, 2, "CKyUser::OnLoginResult|dwErrorCode: 0", kLoginOk,
          "GetUserInfo,StartMessageChannel"},
         {kAnswer, 2, "CKyUser::OnLoginResult|not logining", "", ""},
         {kAnswer, 3, "CKyUser::OnLoginResult|not logining", "", ""},
         {kAnswer, 4, "CKyUser::OnLoginResult|not logining", "", ""},
     }},
    {"OnLoginResult(5)",
     {
         {kAnswer, 0, "CKyUser::OnLoginResult|not logining", "", ""},
         {kAnswer, 0, "CKyUser::OnLoginResult|dwErrorCode: 5", kLoginFail, ""},
         {kAnswer, 2, "CKyUser::OnLoginResult|not logining", "", ""},
         {kAnswer, 3, "CKyUser::OnLoginResult|not logining", "", ""},
         {kAnswer, 4, "CKyUser::OnLoginResult|not logining", "", ""},
     }},
    {"OnGetUserInfo",
     {
         {kAnswer, 0, "CKyUser::OnGetUserInfo|not login", "", ""},
         {kAnswer, 1, "CKyUser::OnGetUserInfo|not login", "", ""},
         {kAnswer, 3, "", kInfoOk, ""},
         {kAnswer, 3, "", kInfoOk, ""},
         {kAnswer, 4, "CKyUser::OnGetUserInfo|not login", "", ""},
     }},
    {"OnLogoutResult",
     {
         {kAnswer, 0, "", kLogoutOk, ""},
         {kAnswer, 1, "CKyUser::OnLogoutResult|not logouting", "", ""},
         {kAnswer, 2, "CKyUser::OnLogoutResult|not logouting", "", ""},
         {kAnswer, 3, "CKyUser::OnLogoutResult|not logouting", "", ""},
         {kAnswer, 4, "CKyUser::OnLogoutResult|not logouting", "", ""},
     }},
    {"OnHttpError",
     {
         {kAnswer, 0, "", "", ""},
         {kAnswer, 0, "", "OnRequestError(503)", ""},
         {kAnswer, 4, "", "OnRequestError(503)", ""},
         {kAnswer, 3, "", "", ""},
         {kAnswer, 4, "", "", ""},
     }},
    {"OnNetError",
     {
         {kAnswer, 0, "", "", ""},
         {kAnswer, 0, "", "OnRequestError(7)", ""},
         {kAnswer, 4, "", "OnRequestError(7)", ""},
         {kAnswer, 3, "", "", ""},
         {kAnswer, 4, "", "", ""},
     }},
    KY_SESSION_END_ROW("OnKickOut", "OnKickOut()"),
    KY_SESSION_END_ROW("OnSessionTimeout", "OnSessionTimeout()"),
    KY_SESSION_END_ROW("OnChannelFallLine", "OnChannelOffline()"),
    {"OnUpdateUserInfo",
     {
         {kAnswer, 0, "", "", "GetUserInfo"},
         {kAnswer, 1, "", "", "GetUserInfo"},
         {kAnswer, 2, "", "", "GetUserInfo"},
         {kAnswer, 3, "", "", "GetUserInfo"},
         {kAnswer, 4, "", "", "GetUserInfo"},
     }},
};

class StateMachine : public AccountFixture {
protected:
    // Turns a row's name into the real call; the two spellings must match exactly. Calls of the
    // interface return their own result at once, while answers go straight to the implementation,
    // as the engine would deliver them, and drop through to kAnswer.
    HRESULT Run(const std::string& op) {
        if (op == "Login") return user->Login(Bstr("bob"), Bstr("pw"), Bstr(""), 0, 0);
        if (op == "SessionLogin") return user->SessionLogin(5, Bstr("sess"), 1, 2);
        if (op == "TokenLogin")
            return user->TokenLogin(Bstr("wx"), Bstr("id"), Bstr("token"), Bstr("sig"));
        // The name must be one with a saved key. For an unknown name the call is refused and the
        // state stays 0, which would contradict the row's S_OK and state 1.
        if (op == "KeyLogin") return user->KeyLogin(Bstr(ky::testing::kSavedName));
        // This variant is handed the key itself, so it needs no saved one; both variants reach the
        // engine as KeyLogin.
        if (op == "KeyLoginEx") return user->KeyLoginEx(5, Bstr("key"));
        if (op == "Logout") return user->Logout();
        if (op == "ResetLogin") return user->ResetLogin();
        if (op == "OnLoginResult(ok)") impl->OnLoginResult(OkLogin());
        if (op == "OnLoginResult(5)") impl->OnLoginResult(FailedLogin(5));
        // A default result has error code 0, which is why the row expects the event with 0 and
        // empty texts.
        if (op == "OnGetUserInfo") impl->OnGetUserInfo(ky::UserInfoResult{});
        if (op == "OnLogoutResult") impl->OnLogoutResult(ky::ErrorRecord{});
        // The number is passed on unchanged, so the row expects OnRequestError(503); the 7 of the
        // next line works the same way.
        if (op == "OnHttpError") impl->OnHttpError(503);
        if (op == "OnNetError") impl->OnNetError(7);
        // The session named here is not the fixture's session-1001, yet the rows expect the
        // session to end: the ID does not decide whether the message counts.
        if (op == "OnKickOut") impl->OnKickOut("other-session");
        if (op == "OnSessionTimeout") impl->OnSessionTimeout("other-session");
        if (op == "OnChannelFallLine") impl->OnChannelFallLine();
        // The rows expect a new user info request from every state, even without a login, and no
        // change of state.
        if (op == "OnUpdateUserInfo") impl->OnUpdateUserInfo(1);
        return kAnswer;
    }
};

// Runs each row from each of the five states and checks result, state, events, engine operations
// and trace in turn. The scoped trace names the failing cell, since all cells share these few
// lines.
TEST_F(StateMachine, EveryStateAgainstEveryCallAndAnswer) {
    for (const Row& row : kRows) {
        for (int state = 0; state < 5; ++state) {
            SCOPED_TRACE(std::string(row.op) + " in state " + std::to_string(state));
            const Expect& want = row.inState[state];
            // Every cell gets a new object before it is brought to its state, so nothing one cell
            // left behind, such as a held error code, can influence the next.
            Recreate();
            ReachState(state);

            EXPECT_EQ(Run(row.op), want.result);
            EXPECT_EQ(impl->GetState(), want.state);
            EXPECT_EQ(sink.Joined(), want.events);
            EXPECT_EQ(engine.Names(), want.engine);

            const std::vector<std::string> lines = UserTrace();
            const std::string wanted = want.trace;
            if (!wanted.empty()) {
                // Other lines may surround the wanted one, so it is searched for rather than
                // compared with the whole trace.
                EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end())
                    << "missing " << wanted;
            }
            // The search above proves that the wanted line is there; this loop proves that no
            // other refusal is. With an empty wanted text, every refusal line fails the cell.
            for (const std::string& line : lines) {
                // Keeps what follows the first bar: "CKyUser::Logout|not login or logging" becomes
                // "not login or logging".
                const std::string message = line.substr(line.find('|') + 1);
                for (const char* reason : kReasons) {
                    // Whole messages are compared because the reasons overlap: "not login" is also
                    // the beginning of "not logining" and of "not login or logging", so a search
                    // for part of the text would confuse them.
                    if (message == reason) {
                        // The full line is compared, so the right reason reported by the wrong
                        // method fails too.
                        EXPECT_EQ(line, wanted) << "unexpected refusal";
                    }
                }
            }
        }
    }
}

}  // namespace
