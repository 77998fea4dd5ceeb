// Logs in, then reads the profile and two VIP entries of the user information answer.
//   profile CONFIG_FOLDER USER
#include <kyaccount/kyaccount.hpp>

#include <cstdio>
#include <cstdlib>

// Secrets come from the environment here; an application asks its user for them.
std::string Secret(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    bool info = false, failed = false;
    kyaccount::Events events;
    events.onLoginResult = [&](const kyaccount::Result& r) { failed = r.code != 0; };
    events.onRequestError = [&](int32_t) { failed = true; };
    events.onUserInfoResult = [&](const kyaccount::Result& r) { info = r.code == 0; };

    kyaccount::Account account(std::move(events));
    kyaccount::InitOptions options;
    options.packageName = "com.example.app";
    options.signKey = Secret("KYACCOUNT_SIGN_KEY");
    options.vasId = 2;  // the VAS id the plain VIP getters answer for
    options.configFolder = argv[1];
    account.Init(options);
    account.Login(argv[2], Secret("KYACCOUNT_PASSWORD"));
    if (!kyaccount::PumpUntil([&] { return info || failed; }, 30000) || failed) return 1;

    const kyaccount::Profile p = *account.GetProfile();
    std::printf("%s, %s (%s)\n", p.city.c_str(), p.country.c_str(), p.sex.c_str());
    for (int32_t vas : {2, 9}) {
        if (const auto vip = account.GetVip(vas))
            std::printf("VAS %d: level %d, VIP %s until %s\n", vas, vip->level,
                        vip->isVip ? "yes" : "no", vip->expireDate.c_str());
        else
            std::printf("VAS %d: no entry\n", vas);
    }
    return account.LogoutAndWait(10000) == S_OK ? 0 : 1;
}
