// Creates the account object on this thread and initialises it.
//   create CONFIG_FOLDER       (sign key: $KYACCOUNT_SIGN_KEY)
#include <kyaccount/kyaccount.hpp>

#include <cstdio>
#include <cstdlib>

// Secrets come from the environment here; an application asks its user for them.
std::string Secret(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    kyaccount::Account account;  // belongs to this thread from now on
    if (account.Status() != S_OK) return 1;

    kyaccount::InitOptions options;
    options.businessType = 1;
    options.clientVersion = "1.0.0";
    options.packageName = "com.example.app";
    options.signKey = Secret("KYACCOUNT_SIGN_KEY");
    options.vasId = 2;
    options.configFolder = argv[1];  // created when missing; login keys are saved there
    if (account.Init(options) != S_OK) return 1;

    std::string endpoints;
    if (kyaccount::EndpointsStatus(&endpoints) < 0)
        std::fprintf(stderr, "warning: %s\n", endpoints.c_str());
    std::printf("initialised\n");
    return 0;
}
